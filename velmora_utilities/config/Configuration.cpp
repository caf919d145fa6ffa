/*
 * Reads installation settings from NAME=value files and the environment, and checks web service
 * addresses. getConfigurationFiles lists the files lowest precedence first, readConfigurationFiles
 * merges their pairs so later files win, and lookUp prefers an environment variable over that
 * merge. ServiceAddress::parse splits an address into scheme, host and port, allowing plain http
 * only where isLoopbackHost agrees.
 */
#include "Configuration.h"

#include "../platform/StandardFolders.h"

namespace velmora_utilities
{

juce::StringPairArray Configuration::parseConfigurationText (const juce::String& text)
{
    juce::StringPairArray values;

    // Lines are trimmed first, so indented comments and spaces around the = are ignored; a name
    // repeated within one text keeps its last value.
    for (auto line : juce::StringArray::fromLines (text))
    {
        line = line.trim();

        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;

        const auto equals = line.indexOfChar ('=');

        // Skips lines with no = (index -1) or a leading one (index 0, which would give an empty
        // name).
        if (equals <= 0)
            continue;

        const auto name = line.substring (0, equals).trim();
        auto value = line.substring (equals + 1).trim();

        // Strips one pair of surrounding quotes: "a" in quotes gives a, a pair of quotes alone
        // gives an empty value, and a lone quote of length 1 stays as it is.
        if (value.length() >= 2 && value.startsWithChar ('"') && value.endsWithChar ('"'))
            value = value.substring (1, value.length() - 1);

        values.set (name, value);
    }

    return values;
}

juce::Array<juce::File> Configuration::getConfigurationFiles()
{
    // A set variable replaces both default files, the machine file included; a relative name
    // resolves against the current working directory.
    const auto explicitFile = juce::SystemStats::getEnvironmentVariable (configFileKey, {});

    if (explicitFile.isNotEmpty())
        return { juce::File::getCurrentWorkingDirectory().getChildFile (explicitFile) };

    // Machine file first, so the user's file overrides it.
    return { getMachineConfigurationFile(),
             StandardFolders::getUserConfigFolder().getChildFile ("velmora/velmora.conf") };
}

juce::File Configuration::getMachineConfigurationFile()
{
    return juce::File ("/etc/velmora/velmora.conf");
}

juce::String Configuration::getMachineValue (const juce::String& name)
{
    const auto file = getMachineConfigurationFile();
    return file.existsAsFile() ? parseConfigurationText (file.loadFileAsString())[name] : juce::String();
}

namespace
{
    /** The values of every configuration file, later files overriding earlier ones. */
    juce::StringPairArray readConfigurationFiles()
    {
        juce::StringPairArray values;

        // Missing files are skipped; addArray sets each pair in turn, so a later file's value
        // replaces the same name from an earlier one.
        for (auto& file : Configuration::getConfigurationFiles())
            if (file.existsAsFile())
                values.addArray (Configuration::parseConfigurationText (file.loadFileAsString()));

        return values;
    }

    /** A value from the environment, else from the files. */
    juce::String lookUp (const juce::StringPairArray& fromFiles, const juce::String& name)
    {
        // A variable set to an empty string still wins and hides the file value; only an unset
        // variable falls through to the files.
        if (const char* fromEnvironment = std::getenv (name.toRawUTF8()))
            return juce::String::fromUTF8 (fromEnvironment).trim();

        return fromFiles[name];
    }
}

juce::String Configuration::getValue (const juce::String& name)
{
    // Re-reads every file on each call, whereas get reads them once for all its fields.
    return lookUp (readConfigurationFiles(), name);
}

Configuration Configuration::get()
{
    const auto fromFiles = readConfigurationFiles();

    Configuration c;
    c.vendorHost     = lookUp (fromFiles, vendorHostKey);
    c.website        = lookUp (fromFiles, websiteKey);
    c.apiKey         = lookUp (fromFiles, apiKeyKey);
    c.rulesToken     = lookUp (fromFiles, rulesTokenKey);
    c.elevateCommand = lookUp (fromFiles, elevateCommandKey);
    c.caFile         = lookUp (fromFiles, caFileKey);
    c.presetsFolder  = lookUp (fromFiles, presetsFolderKey);
    return c;
}

//==============================================================================
bool ServiceAddress::isLoopbackHost (const juce::String& host)
{
    if (host.equalsIgnoreCase ("localhost") || host == "::1")
        return true;

    const auto parts = juce::StringArray::fromTokens (host, ".", {});

    if (parts.size() != 4 || parts[0] != "127")
        return false;

    for (auto& part : parts)
        if (part.isEmpty() || ! part.containsOnly ("0123456789") || part.length() > 3 || part.getIntValue() > 255)
            return false;

    return true;
}

juce::Result ServiceAddress::parse (const juce::String& text, ServiceAddress& result)
{
    // Cleared first, so a failed parse leaves an empty baseURL and isValid returns false.
    result = {};
    auto rest = text.trim();

    if (rest.isEmpty())
        return juce::Result::fail ("no address is configured");

    // Rejects user information (@), a query (?), a fragment (#) and white space before anything is
    // split.
    if (rest.containsAnyOf (" \t\r\n@?#\\"))
        return juce::Result::fail ("the address holds characters that do not belong in a host address");

    juce::String scheme = "https";

    if (rest.contains ("://"))
    {
        scheme = rest.upToFirstOccurrenceOf ("://", false, false).toLowerCase();
        rest = rest.fromFirstOccurrenceOf ("://", false, false);

        if (scheme != "https" && scheme != "http")
            return juce::Result::fail ("only https (and http for a local service) is supported");
    }

    // Only one trailing slash is dropped; host// still holds a slash and fails as a path.
    if (rest.endsWithChar ('/'))
        rest = rest.dropLastCharacters (1);

    if (rest.containsChar ('/'))
        return juce::Result::fail ("the address must not hold a path");

    juce::String host;
    juce::String portText;
    bool hasPort = false;

    if (rest.startsWithChar ('['))
    {
        const auto close = rest.indexOfChar (']');

        if (close < 0)
            return juce::Result::fail ("unbalanced brackets in the address");

        host = rest.substring (1, close);
        const auto after = rest.substring (close + 1);

        if (after.isNotEmpty())
        {
            if (! after.startsWithChar (':'))
                return juce::Result::fail ("unexpected text after the host");

            hasPort = true;
            portText = after.substring (1);
        }
    }
    else
    {
        // More than one colon outside brackets means an unbracketed IPv6 address; [::1]:8080
        // instead gives host ::1 and port 8080.
        if (rest.indexOfChar (':') != rest.lastIndexOfChar (':'))
            return juce::Result::fail ("an IPv6 address must stand in brackets");

        host = rest.upToFirstOccurrenceOf (":", false, false);
        hasPort = rest.containsChar (':');
        portText = rest.fromFirstOccurrenceOf (":", false, false);
    }

    if (host.isEmpty())
        return juce::Result::fail ("the address has no host");

    int port = 0;

    if (hasPort)
    {
        // Five digits at most keeps getIntValue from overflowing; 0 and 65536 then fail the range
        // check.
        if (portText.isEmpty() || ! portText.containsOnly ("0123456789") || portText.length() > 5)
            return juce::Result::fail ("the port is not a number");

        port = portText.getIntValue();

        if (port < 1 || port > 65535)
            return juce::Result::fail ("the port is out of range");
    }

    if (scheme == "http" && ! isLoopbackHost (host))
        return juce::Result::fail ("plain http is accepted only for a service on this machine");

    result.scheme = scheme;
    result.host = host;
    result.port = port;
    result.baseURL = scheme + "://" + (host.containsChar (':') ? "[" + host + "]" : host)
                   + (port != 0 ? ":" + juce::String (port) : juce::String());
    return juce::Result::ok();
}

} // namespace velmora_utilities
