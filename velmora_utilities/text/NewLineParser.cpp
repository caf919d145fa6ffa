/*
 * Splits streamed text into lines. addText appends each piece to pending, the static parser cuts
 * off the complete lines, and the unterminated tail stays in pending until the next piece or
 * takeRemainder.
 */
#include "NewLineParser.h"

namespace velmora_utilities
{

std::pair<juce::StringArray, juce::String> NewLineParser::parseOutLinesLines (const juce::String& text)
{
    juce::StringArray lines;
    auto lineStart = text.getCharPointer();
    auto p = lineStart;

    for (;;)
    {
        const auto c = *p;

        if (c == 0)
            break;

        if (c == '\r' || c == '\n')
        {
            lines.add (juce::String (lineStart, p));
            ++p;

            // For example, "a\r\nb\rc" gives the lines "a" and "b" and the remainder "c".
            if (c == '\r' && *p == '\n')
                ++p;

            lineStart = p;
            continue;
        }

        ++p;
    }

    // The remainder is empty when the text ends with a break.
    return { lines, juce::String (lineStart) };
}

juce::StringArray NewLineParser::addText (const juce::String& text)
{
    pending += text;
    auto [lines, remainder] = parseOutLinesLines (pending);
    pending = remainder;
    return lines;
}

juce::String NewLineParser::takeRemainder()
{
    auto remainder = pending;
    pending.clear();
    return remainder;
}

} // namespace velmora_utilities
