/*
 * Unit tests for parsing the vendor address, reading the configuration and resolving standard
 * folders, with no network or window. The address test runs a table of input texts with the base
 * URL each must produce, or null where parsing must fail. The configuration test writes a config
 * file, points VELMORA_CONFIG_FILE at it and overrides one key through the environment. The folder
 * tests start from the test home and use ScopedEnvironmentVariable, limited to each block or loop
 * pass, to vary the XDG and presets variables; the last one also depends on whether it runs as
 * root.
 */
#include <velmora_utilities/config/Configuration.h>
#include <velmora_utilities/platform/StandardFolders.h>

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace velmora_utilities;
using velmora_test::ScopedEnvironmentVariable;

TEST (ServiceAddress, AcceptsHostsAndLoopbackHttpOnly)
{
    struct Case
    {
        const char* text;
        const char* baseURL;   // nullptr: must fail
    };

    const Case cases[] = {
        { "vendor.example", "https://vendor.example" },
        { "vendor.example:8443", "https://vendor.example:8443" },
        { "https://127.0.0.1:8443", "https://127.0.0.1:8443" },
        { "https://vendor.example/", "https://vendor.example" },
        { "HTTPS://vendor.example", "https://vendor.example" },
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080" },
        { "http://localhost", "http://localhost" },
        { "http://[::1]:9000", "http://[::1]:9000" },
        { "[::1]", "https://[::1]" },
        { "  vendor.example  ", "https://vendor.example" },
        { "http://vendor.example", nullptr },        // plain http to a remote host
        { "http://10.0.0.1", nullptr },
        { "http://127.0.0.1.evil.example", nullptr },
        { "ftp://vendor.example", nullptr },
        { "vendor.example/path", nullptr },
        { "user@vendor.example", nullptr },
        { "vendor.example:notaport", nullptr },
        { "vendor.example:70000", nullptr },
        { "vendor.example:", nullptr },
        { "vendor example", nullptr },
        { "", nullptr },
        { "https://", nullptr },
    };

    for (auto& c : cases)
    {
        ServiceAddress address;
        // A fresh address per case, so a failure can't be hidden by values left from an earlier
        // case.
        const auto result = ServiceAddress::parse (c.text, address);

        if (c.baseURL == nullptr)
        {
            EXPECT_TRUE (result.failed()) << c.text;
            // A failed parse must also leave the output address invalid, so a partly filled one
            // can't be used.
            EXPECT_FALSE (address.isValid()) << c.text;
        }
        else
        {
            EXPECT_TRUE (result.wasOk()) << c.text << ": " << result.getErrorMessage();
            EXPECT_EQ (address.baseURL, c.baseURL) << c.text;
        }
    }
}

TEST (Configuration, EnvironmentOverridesTheFileAndMissingValuesStayEmpty)
{
    const auto file = velmora_test::TestEnvironment::getHome().getChildFile ("config-test.conf");
    // The file mixes a comment, spaces around "=", a quoted value, a line with no "=" and one with
    // an empty key; the checks below expect trimmed, unquoted values and the odd lines ignored.
    file.replaceWithText ("# installation\n"
                          "VELMORA_VENDOR_HOST = vendor.example:8443\n"
                          "VELMORA_API_KEY=\"from-file\"\n"
                          "not a setting\n"
                          "=nothing\n");

    ScopedEnvironmentVariable configFile ("VELMORA_CONFIG_FILE", file.getFullPathName());
    // The same key set in the environment is expected to win over the file.
    ScopedEnvironmentVariable apiKey ("VELMORA_API_KEY", "from-environment");

    const auto config = Configuration::get();
    EXPECT_EQ (config.vendorHost, "vendor.example:8443");
    EXPECT_EQ (config.apiKey, "from-environment");
    // The file does not set the rules token, and it is expected to come back empty.
    EXPECT_EQ (config.rulesToken, "");
    EXPECT_EQ (Configuration::getValue ("VELMORA_VENDOR_HOST"), "vendor.example:8443");

    // After the file is gone, get() reads again and finds no host, so values are not kept from the
    // earlier call.
    file.deleteFile();
    EXPECT_EQ (Configuration::get().vendorHost, "");
}

TEST (StandardFolders, FollowTheXdgFoldersAndIgnoreRelativeOnes)
{
    const auto home = velmora_test::TestEnvironment::getHome();

    EXPECT_EQ (StandardFolders::getUserApplicationDataFolder(), home.getChildFile (".local/share"));
    EXPECT_EQ (StandardFolders::getApplicationTempFolder().getParentDirectory(), home.getChildFile (".cache"));
    // The temp folder is the executable's name under .cache.
    EXPECT_EQ (StandardFolders::getApplicationTempFolder().getFileName(), StandardFolders::getExecutableName());
    EXPECT_EQ (StandardFolders::getDownloadsFolder(), home.getChildFile ("Downloads"));
    EXPECT_EQ (StandardFolders::getDesktopFolder(), home.getChildFile ("Desktop"));
    EXPECT_EQ (StandardFolders::getPresetsFolder(), home.getChildFile ("presets"));

    {
        // A relative XDG_DATA_HOME is ignored and the default under the home is used.
        ScopedEnvironmentVariable relative ("XDG_DATA_HOME", "relative/path");
        // An empty presets variable falls back to the built-in presets folder.
        ScopedEnvironmentVariable noPresets ("VELMORA_PRESETS_FOLDER", "");
        EXPECT_EQ (StandardFolders::getUserApplicationDataFolder(), home.getChildFile (".local/share"));
        EXPECT_EQ (StandardFolders::getPresetsFolder(), juce::File ("/usr/local/share/Velmora/Presets"));
    }

    {
        ScopedEnvironmentVariable data ("XDG_DATA_HOME", "/somewhere/data");
        ScopedEnvironmentVariable cache ("XDG_CACHE_HOME", "/somewhere/cache");
        EXPECT_EQ (StandardFolders::getUserApplicationDataFolder(), juce::File ("/somewhere/data"));
        EXPECT_EQ (StandardFolders::getApplicationTempFolder().getParentDirectory(), juce::File ("/somewhere/cache"));
    }
}

TEST (StandardFolders, AsRootAPresetsFolderFromTheUserCountsOnlyInsideTheirHome)
{
    const auto home = velmora_test::TestEnvironment::getHome();
    const juce::File builtIn ("/usr/local/share/Velmora/Presets");
    const auto outside = home.getChildFile ("link to etc");
    // A link in the home pointing at /etc; the assertion stops the test if it can't be made.
    ASSERT_EQ (symlink ("/etc", outside.getFullPathName().toRawUTF8()), 0);

    struct Case
    {
        juce::String configured;
        bool insideHome;
    };

    // Inside the home count an existing-style path and one that doesn't exist yet; outside count
    // an absolute path, a ".." escape, the link leading out, a path through that link and the home
    // itself.
    const Case cases[] = {
        { home.getChildFile ("presets").getFullPathName(), true },
        { home.getChildFile ("not/yet/there").getFullPathName(), true },
        { "/etc", false },
        { home.getFullPathName() + "/../../etc", false },
        { outside.getFullPathName(), false },                        // a link inside the home leading out of it
        { outside.getFullPathName() + "/cron.d", false },
        { home.getFullPathName(), false },                           // the home itself
    };

    for (auto& c : cases)
    {
        ScopedEnvironmentVariable presets ("VELMORA_PRESETS_FOLDER", c.configured);
        EXPECT_EQ (StandardFolders::isInside (c.configured, home), c.insideHome) << c.configured;

        // For other users the configured folder is taken as is; as root only paths inside the home
        // count and the rest give the built-in folder.
        const auto expected = (geteuid() != 0 || c.insideHome) ? juce::File (c.configured) : builtIn;
        EXPECT_EQ (StandardFolders::getPresetsFolder(), expected) << c.configured;
    }

    // Removed so a later run can create the link again, since symlink fails when the name exists.
    outside.deleteFile();
}
