/*
 * Tests for the shared identifiers and the text encodings used in settings: bar-separated lists,
 * space-separated id|version maps, and text-to-bool and text-to-int conversion. Each parser is
 * checked against a table of texts, and each formatter by reading its output back.
 */
#include <velmora_utilities/state/Identifiers.h>
#include <velmora_utilities/state/ListEncodings.h>
#include <app/Identifiers.h>

#include <gtest/gtest.h>

using namespace velmora_utilities;

TEST (Identifiers, TextEqualsNameAndSharedTextsAreTheSameIdentifier)
{
    EXPECT_EQ (velmora_utilities::IDs::downloadManagerPath.toString(), "downloadManagerPath");
    EXPECT_EQ (::IDs::disableInstallMac.toString(), "disableInstallMac");

    // Identifiers with the same text from the app and the library compare equal.
    EXPECT_EQ (::IDs::DOWNLOAD, velmora_utilities::IDs::DOWNLOAD);
    EXPECT_EQ (::IDs::name, velmora_utilities::IDs::name);
    EXPECT_EQ (::IDs::id, velmora_utilities::IDs::id);
    EXPECT_EQ (::IDs::sizeKB, velmora_utilities::IDs::sizeKB);
    EXPECT_EQ (::IDs::version, velmora_utilities::IDs::version);
    EXPECT_EQ (::IDs::notifyRevisions, velmora_utilities::IDs::notifyRevisions);

    // interned: equal identifiers share one text pointer
    EXPECT_EQ (::IDs::DOWNLOAD.getCharPointer().getAddress(),
               velmora_utilities::IDs::DOWNLOAD.getCharPointer().getAddress());
}

struct BarListCase
{
    const char* text;
    std::vector<juce::String> items;
};

TEST (BarList, ParsesItemsWithQuotedBars)
{
    // An empty text gives no items, while empty items between or after bars are kept; a quoted
    // item may hold a bar.
    const BarListCase cases[] = {
        { "", {} },
        { "Synths|Effects", { "Synths", "Effects" } },
        { "one", { "one" } },
        { "\"a|b\"|c", { "a|b", "c" } },
        { "a||b", { "a", "", "b" } },
        { "with space|x", { "with space", "x" } },
        { "trailing|", { "trailing", "" } },
    };

    for (auto& c : cases)
    {
        const auto parsed = parseBarList (c.text);
        ASSERT_EQ (parsed.size(), (int) c.items.size()) << c.text;

        for (size_t i = 0; i < c.items.size(); ++i)
            EXPECT_EQ (parsed[(int) i], c.items[i]) << c.text;
    }
}

TEST (BarList, FormatReadsBackUnchanged)
{
    // An item holding a bar must be quoted by formatBarList for parsing to give it back whole.
    const juce::StringArray lists[] = { {}, { "Synths", "Effects" }, { "a|b", "c" }, { "x y" } };

    for (auto& list : lists)
        EXPECT_EQ (parseBarList (formatBarList (list)), list) << formatBarList (list);

    EXPECT_EQ (formatBarList ({ "Synths", "Effects" }), "Synths|Effects");
}

TEST (VersionMap, ParsesTokensAsTheEncodingSays)
{
    struct Case
    {
        const char* text;
        IDVersionMap expected;
    };

    // Tokens split on spaces, tabs and line ends outside quotes, and the id ends at the first bar.
    const Case cases[] = {
        { "", {} },
        { "abc|1.2.0 def|3.0.1", { { "abc", "1.2.0" }, { "def", "3.0.1" } } },
        { "a|1.0 b|2.0 a|1.5", { { "a", "1.5" }, { "b", "2.0" } } },             // last one wins
        { "\"x y|1.0\"", { { "x y", "1.0" } } },                               // quoted token with a space
        { "\"x y\"|1.0", { { "x y", "1.0" } } },                               // quoted id only
        { "noversion", { { "noversion", "" } } },                              // no "|": empty version
        { "a|1|2", { { "a", "1|2" } } },                                       // split at the first "|"
        { "  a|1\t\tb|2\r\nc|3  ", { { "a", "1" }, { "b", "2" }, { "c", "3" } } },
        { "|9", { { "", "9" } } },
    };

    for (auto& c : cases)
        EXPECT_EQ (parseVersionMap (c.text), c.expected) << c.text;
}

TEST (VersionMap, FormatIsSingleSpacedAndReadsBack)
{
    // "x y" needs quotes to survive as one token.
    const IDVersionMap map { { "abc", "1.2.0" }, { "def", "3.0.1" }, { "x y", "1.0" } };
    const auto text = formatVersionMap (map);

    EXPECT_FALSE (text.startsWith (" "));
    EXPECT_FALSE (text.endsWith (" "));
    EXPECT_FALSE (text.contains ("  "));
    EXPECT_TRUE (text.contains ("abc|1.2.0"));
    EXPECT_EQ (parseVersionMap (text), map);
    EXPECT_EQ (formatVersionMap ({}), "");
}

TEST (TextConversion, BooleansAndIntegers)
{
    struct Case
    {
        juce::var value;
        bool asBool;
        int asInt;
    };

    // textToBool takes 1, yes and true in any case, ignoring surrounding spaces, and nonzero
    // numbers such as 2, -3 and 12abc. textToInt reads a leading integer and stops at the first
    // non-digit, so 12abc gives 12 and abc12 gives 0.
    const Case cases[] = {
        { "1", true, 1 },      { "0", false, 0 },      { "", false, 0 },
        { " TRUE ", true, 0 }, { "yes", true, 0 },     { "Yes", true, 0 },
        { "no", false, 0 },    { "false", false, 0 },  { "2", true, 2 },
        { "-3", true, -3 },    { "12abc", true, 12 },  { "abc12", false, 0 },
        { true, true, 1 },     { false, false, 0 },    { 7, true, 7 },
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (textToBool (c.value), c.asBool) << c.value.toString();
        EXPECT_EQ (textToInt (c.value), c.asInt) << c.value.toString();
    }
}
