#pragma once

#include <juce_core/juce_core.h>

namespace velmora_utilities
{

/** The values that belong to the installation rather than to the user: where the
    vendor's web service is, the keys it expects, and what this platform needs
    to run (the elevation command, an extra CA file, the presets folder).

    Each value is read from an environment variable of the same name, over the
    configuration file. The file is VELMORA_CONFIG_FILE when that is set, else
    $XDG_CONFIG_HOME/velmora/velmora.conf (default ~/.config/velmora/velmora.conf),
    over /etc/velmora/velmora.conf. Its lines are NAME=value; blank lines and
    lines starting with # are skipped; a value may stand in double quotes.

    Nothing here is built in: a value that is missing stays empty, and the
    requests that need it fail the way they fail for any bad reply.
*/
struct Configuration
{
    static constexpr const char* vendorHostKey     = "VELMORA_VENDOR_HOST";
    static constexpr const char* websiteKey        = "VELMORA_WEBSITE";
    static constexpr const char* apiKeyKey         = "VELMORA_API_KEY";
    static constexpr const char* rulesTokenKey     = "VELMORA_RULES_TOKEN";
    static constexpr const char* elevateCommandKey = "VELMORA_ELEVATE_COMMAND";
    static constexpr const char* caFileKey         = "VELMORA_CA_FILE";
    static constexpr const char* presetsFolderKey  = "VELMORA_PRESETS_FOLDER";
    static constexpr const char* configFileKey     = "VELMORA_CONFIG_FILE";

    juce::String vendorHost;      ///< the vendor web host, as configured
    juce::String website;         ///< the vendor web site, as configured
    juce::String apiKey;          ///< the web API key
    juce::String rulesToken;      ///< the install-rules token
    juce::String elevateCommand;  ///< the command that runs a program as administrator; empty: the platform default
    juce::String caFile;          ///< an extra CA bundle trusted for HTTPS
    juce::String presetsFolder;   ///< the machine-wide presets folder; empty: the platform default

    /** Reads the configuration as it stands now (environment over files). */
    static Configuration get();

    /** One value, by its name, environment over files; empty when unset. */
    static juce::String getValue (const juce::String& name);

    /** One value from the machine's configuration file only
        (/etc/velmora/velmora.conf), which only the administrator can change.
    */
    static juce::String getMachineValue (const juce::String& name);

    /** The machine's configuration file. */
    static juce::File getMachineConfigurationFile();

    /** The configuration files that are read, lowest precedence first. */
    static juce::Array<juce::File> getConfigurationFiles();

    /** Parses the text of a configuration file into NAME=value pairs. */
    static juce::StringPairArray parseConfigurationText (const juce::String& text);
};

/** A web service address taken from the configuration. */
struct ServiceAddress
{
    juce::String scheme;   ///< "https", or "http" for a loopback host
    juce::String host;     ///< the host name or address, without brackets
    int port = 0;          ///< 0 when none was given
    juce::String baseURL;  ///< scheme://host[:port], with no trailing slash

    bool isValid() const noexcept { return baseURL.isNotEmpty(); }

    /** Parses "host", "host:port" or "scheme://host[:port][/]". The scheme is
        https when none is given; http is accepted for loopback hosts only.
        Anything else (a path, user information, white space, a bad port) fails.
    */
    static juce::Result parse (const juce::String& text, ServiceAddress& result);

    /** True for localhost, 127.0.0.0/8 and ::1. */
    static bool isLoopbackHost (const juce::String& host);
};

} // namespace velmora_utilities
