/*
 * Splits and joins text lists in which double quotes protect separators. It also reads and writes
 * id-to-version maps as space-separated "id|version" tokens, and turns var values into bool or
 * int.
 */
#include "ListEncodings.h"

namespace velmora_utilities
{

juce::StringArray splitQuotedTokens (const juce::String& text,
                                     const juce::String& separators,
                                     bool keepEmptyTokens)
{
    juce::StringArray tokens;

    if (text.isEmpty())
        return tokens;

    juce::String current;
    bool inQuotes = false;
    bool tokenHasContent = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        // The quotes themselves are dropped. An empty pair still marks content, so `a "" b` split
        // on white space gives "a", "" and "b".
        if (c == '"')
        {
            inQuotes = ! inQuotes;
            tokenHasContent = true;
        }
        else if (! inQuotes && separators.containsChar (c))
        {
            // With keepEmptyTokens, "a||b" gives "a", "" and "b"; without it the empty token is
            // dropped.
            if (tokenHasContent || keepEmptyTokens)
                tokens.add (current);

            current.clear();
            tokenHasContent = false;
        }
        else
        {
            current += juce::String::charToString (c);
            tokenHasContent = true;
        }
    }

    // An unclosed quote takes the rest of the text into this last token.
    if (tokenHasContent || keepEmptyTokens)
        tokens.add (current);

    return tokens;
}

juce::StringArray parseBarList (const juce::String& text)
{
    // An empty text gives no items, not one empty item.
    return splitQuotedTokens (text, "|", true);
}

juce::String formatBarList (const juce::StringArray& items)
{
    juce::StringArray written;

    for (auto& item : items)
        written.add (item.containsAnyOf ("|\"") ? item.replace ("\"", "").quoted() : item);

    return written.joinIntoString ("|");
}

IDVersionMap parseVersionMap (const juce::String& text)
{
    IDVersionMap map;

    for (auto& token : splitQuotedTokens (text, " \t\r\n", false))
    {
        const auto bar = token.indexOfChar ('|');

        // A token without a bar maps its id to an empty version; when an id repeats, the later
        // token wins.
        if (bar < 0)
            map[token] = {};
        else
            map[token.substring (0, bar)] = token.substring (bar + 1);
    }

    return map;
}

juce::String formatVersionMap (const IDVersionMap& map)
{
    juce::StringArray tokens;

    for (auto& [id, version] : map)
    {
        const auto token = id + "|" + version;
        const bool needsQuotes = token.containsAnyOf (" \t\r\n\"");

        // A double quote cannot be written inside the encoding; it is dropped
        // rather than left to break the tokens around it.
        tokens.add (needsQuotes ? token.removeCharacters ("\"").quoted() : token);
    }

    return tokens.joinIntoString (" ");
}

bool textToBool (const juce::var& value)
{
    if (value.isBool() || value.isInt() || value.isInt64() || value.isDouble())
        return static_cast<bool> (value);

    const auto text = value.toString().trim();
    // "2", "true" and "YES" give true; "0", "no" and "on" give false.
    return text.getIntValue() != 0
        || text.equalsIgnoreCase ("true")
        || text.equalsIgnoreCase ("yes");
}

int textToInt (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return static_cast<int> (value);

    // Only a leading number is read: "12abc" gives 12, and "abc" gives 0.
    return value.toString().getIntValue();
}

} // namespace velmora_utilities
