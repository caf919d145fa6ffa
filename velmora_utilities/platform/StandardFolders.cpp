#include "StandardFolders.h"

#include "../config/Configuration.h"

#include <pwd.h>
#include <unistd.h>

namespace velmora_utilities
{

namespace
{
    juce::File absoluteFolderFromEnvironment (const char* name)
    {
        const auto value = juce::SystemStats::getEnvironmentVariable (name, {});

        if (juce::File::isAbsolutePath (value))
            return juce::File (value);

        return {};
    }
}

juce::File StandardFolders::getHomeFolder()
{
    if (auto home = absoluteFolderFromEnvironment ("HOME"); home != juce::File())
        return home;

    if (auto* entry = getpwuid (getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return juce::File (juce::String::fromUTF8 (entry->pw_dir));

    return juce::File ("/");
}

juce::File StandardFolders::getUserApplicationDataFolder()
{
    if (auto folder = absoluteFolderFromEnvironment ("XDG_DATA_HOME"); folder != juce::File())
        return folder;

    return getHomeFolder().getChildFile (".local/share");
}

juce::File StandardFolders::getUserConfigFolder()
{
    if (auto folder = absoluteFolderFromEnvironment ("XDG_CONFIG_HOME"); folder != juce::File())
        return folder;

    return getHomeFolder().getChildFile (".config");
}

juce::File StandardFolders::getApplicationTempFolder()
{
    auto cache = absoluteFolderFromEnvironment ("XDG_CACHE_HOME");

    if (cache == juce::File())
        cache = getHomeFolder().getChildFile (".cache");

    return cache.getChildFile (getExecutableName());
}

juce::File StandardFolders::getDownloadsFolder()
{
    return getHomeFolder().getChildFile ("Downloads");
}

juce::File StandardFolders::getDesktopFolder()
{
    return getHomeFolder().getChildFile ("Desktop");
}

juce::File StandardFolders::getPresetsFolder()
{
    const auto configured = Configuration::get().presetsFolder;

    if (juce::File::isAbsolutePath (configured))
        return juce::File (configured);

    return juce::File ("/usr/local/share/Velmora/Presets");
}

juce::String StandardFolders::getExecutableName()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();
}

} // namespace velmora_utilities
