#pragma once

#include <juce_core/juce_core.h>

#include <utility>

namespace velmora_utilities
{

/** Splits text that arrives in pieces (console output with carriage-return
    progress lines, for example) into lines.

    A line ends at a CR, an LF, or a CR directly followed by an LF within the
    same piece. A CR that ends one piece and an LF that starts the next are two
    breaks, with an empty line between them.
*/
class NewLineParser
{
public:
    NewLineParser() = default;

    /** Splits a text into its complete lines and the unterminated remainder. */
    static std::pair<juce::StringArray, juce::String> parseOutLinesLines (const juce::String& text);

    /** Adds a piece of text; returns the lines it completes. */
    juce::StringArray addText (const juce::String& text);

    /** Returns the pending unterminated line and forgets it. */
    juce::String takeRemainder();

private:
    juce::String pending;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NewLineParser)
};

} // namespace velmora_utilities
