/*
 * Checks that NewLineParser splits text into lines at LF, CR and CR LF in two ways: through the
 * static parseOutLinesLines on a whole text, and through a parser object fed piece by piece with
 * addText and ended with takeRemainder. A CR LF pair counts as one break only when both characters
 * arrive in the same piece; split across two pieces it makes two breaks. The feed helper and the
 * cut loop check that any other way of cutting the text gives the same lines as reading it whole.
 */
#include <velmora_utilities/text/NewLineParser.h>

#include <gtest/gtest.h>

using velmora_utilities::NewLineParser;

namespace
{
    /** Feeds the pieces through addText, then takeRemainder; returns every line. */
    juce::StringArray feed (std::initializer_list<juce::String> pieces)
    {
        NewLineParser parser;
        juce::StringArray lines;

        for (auto& piece : pieces)
            lines.addArray (parser.addText (piece));

        // takeRemainder is appended even when it is empty, so the result always ends with whatever
        // followed the last break.
        lines.add (parser.takeRemainder());
        return lines;
    }
}

TEST (NewLineParser, SplitsWholeTextsAtEveryKindOfBreak)
{
    struct Case
    {
        juce::String text;
        juce::StringArray lines;
        juce::String remainder;
    };

    // Each case lists the lines closed by a break and the remainder after the last break. A
    // trailing CR or CR LF closes its line at once and leaves an empty remainder. Two breaks in a
    // row, other than one CR LF pair, yield an empty line between them.
    const Case cases[] = {
        { "", {}, "" },
        { "no break", {}, "no break" },
        { "a\nb", { "a" }, "b" },
        { "a\rb", { "a" }, "b" },
        { "a\r\nb", { "a" }, "b" },          // CR LF within one text: one break
        { "a\n\rb", { "a", "" }, "b" },      // LF CR: two breaks
        { "a\n\nb", { "a", "" }, "b" },
        { "a\r\rb", { "a", "" }, "b" },
        { "a\r\n\r\nb", { "a", "" }, "b" },
        { "\n", { "" }, "" },
        { "a\r", { "a" }, "" },
        { "a\r\n", { "a" }, "" },
        { "  padded  \n", { "  padded  " }, "" },
        { juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9\r\xe2\x96\x88"),
          { juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")) },
          juce::CharPointer_UTF8 ("\xe2\x96\x88") },
        { "This is a larger block of text.\nIt contains new lines and line feeds.\r"
          "It also contains both in the middle\r\nof a sentance.",
          { "This is a larger block of text.", "It contains new lines and line feeds.",
            "It also contains both in the middle" },
          "of a sentance." },
    };

    for (auto& c : cases)
    {
        const auto [lines, remainder] = NewLineParser::parseOutLinesLines (c.text);
        // The message shows the case text with CR and LF spelled out, because raw control
        // characters would not be visible in the failure output.
        EXPECT_EQ (lines, c.lines) << c.text.replace ("\r", "<CR>").replace ("\n", "<LF>");
        EXPECT_EQ (remainder, c.remainder) << c.text.replace ("\r", "<CR>").replace ("\n", "<LF>");
    }
}

TEST (NewLineParser, GivesTheSameLinesWhateverTheTextIsCutInto)
{
    const juce::String whole = "This is a larger block of text.\nIt contains new lines and line feeds.\r"
                               "It also contains both in the middle\r\nof a sentance.";
    const juce::StringArray expected { "This is a larger block of text.",
                                       "It contains new lines and line feeds.",
                                       "It also contains both in the middle",
                                       "of a sentance." };

    EXPECT_EQ (feed ({ whole }), expected);
    // The same text in three pieces whose cuts fall inside words, not at breaks, must give the
    // same lines as the whole text.
    EXPECT_EQ (feed ({ "This is a larger block",
                       " of text.\nIt contains new lines and line feeds.\rIt also ",
                       "contains both in the middle\r\nof a sentance." }), expected);

    // Every cut that does not fall between the CR and LF of the one CR LF pair.
    const auto crlf = whole.indexOf ("\r\n");

    for (int cut = 0; cut <= whole.length(); ++cut)
    {
        // A cut at crlf + 1 leaves the CR at the end of one piece and the LF at the start of the
        // next. The parser counts that as two breaks (see the last test), which would add an empty
        // line, so this cut is skipped.
        if (cut == crlf + 1)
            continue;

        const auto lines = feed ({ whole.substring (0, cut), whole.substring (cut) });
        EXPECT_EQ (lines, expected) << "cut at " << cut;
        EXPECT_EQ (lines.joinIntoString ("\n"), expected.joinIntoString ("\n"));
    }
}

TEST (NewLineParser, KeepsProgressLinesUnchanged)
{
    const juce::String first (juce::CharPointer_UTF8 (
        "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x8d"
        "                                | 117.0/216.45 [00:42<00:22,  4.34seconds/s]"));
    const juce::String second (juce::CharPointer_UTF8 (
        " 57%|\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88"
        "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88"
        "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88"
        "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88"
        "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x8b     "));
    ASSERT_EQ (first.length(), 85);
    ASSERT_EQ (second.length(), 50);

    // The CR between the two strings closes the first as a line, and the second comes back from
    // takeRemainder. The length asserts above confirm each string was built with the expected
    // number of characters before the split is checked.
    EXPECT_EQ (feed ({ first + "\r" + second }), juce::StringArray (first, second));
}

TEST (NewLineParser, CarriageReturnAndLineFeedInSeparatePiecesAreTwoBreaks)
{
    NewLineParser parser;
    EXPECT_EQ (parser.addText ("one\r"), juce::StringArray ("one"));
    // The CR at the end of the previous piece is not remembered, so the LF that opens this piece
    // is a break of its own. It closes an empty line, and "two" stays pending.
    EXPECT_EQ (parser.addText ("\ntwo"), juce::StringArray (""));
    // Here CR and LF arrive in one piece, so they close "two" with a single break.
    EXPECT_EQ (parser.addText ("\r\n"), juce::StringArray ("two"));
    // Taking the remainder empties it, so a second take also gives an empty string.
    EXPECT_EQ (parser.takeRemainder(), "");
    EXPECT_EQ (parser.takeRemainder(), "");
    // Text without a break yields no lines and waits for a later piece or for takeRemainder.
    EXPECT_TRUE (parser.addText ("tail").isEmpty());
    EXPECT_EQ (parser.takeRemainder(), "tail");
}
