#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace velmora_utilities
{

/** Splits text into tokens at any of the separator characters. A stretch in
    double quotes belongs to the token it stands in, separators included; the
    quote characters themselves are not part of the token. Empty tokens between
    two separators are kept when keepEmptyTokens is true.
*/
juce::StringArray splitQuotedTokens (const juce::String& text,
                                     const juce::String& separators,
                                     bool keepEmptyTokens);

/** Reads a bar list: items joined by "|", an item in double quotes may hold "|".
    The empty text is the empty list.
*/
juce::StringArray parseBarList (const juce::String& text);

/** Writes a bar list; items that hold "|" or a double quote are quoted. */
juce::String formatBarList (const juce::StringArray& items);

/** The in-memory form of a version map: product id to version. */
using IDVersionMap = std::map<juce::String, juce::String>;

/** Reads a version map: white-space separated tokens "id|version", split at the
    first "|" (a token without one gives its id an empty version); a token in
    double quotes may hold white space; the last token for an id wins.
*/
IDVersionMap parseVersionMap (const juce::String& text);

/** Writes a version map as "id|version" tokens joined by single spaces, with no
    leading or trailing space. A token holding white space is written in quotes
    so that it reads back as one token; double quotes are dropped.
*/
juce::String formatVersionMap (const IDVersionMap& map);

/** A property value read as a boolean: true for a non-zero integer or, ignoring
    case and surrounding white space, "true" or "yes".
*/
bool textToBool (const juce::var& value);

/** A property value read as an integer: its leading integer, 0 when there is none. */
int textToInt (const juce::var& value);

} // namespace velmora_utilities
