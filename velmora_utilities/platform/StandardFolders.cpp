/*
 * Maps the user's standard folders on a POSIX system from the environment, the password database
 * and fixed names under the home folder. XDG variables are honoured only when they hold absolute
 * paths. The presets folder also takes the configured value into account: when the process runs
 * with an effective uid of 0, a configured path is accepted only if it resolves inside the home
 * folder or matches the machine-level configuration. isInside does that resolution with realpath
 * on the longest existing prefix.
 */
#include "StandardFolders.h"

#include "../config/Configuration.h"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace velmora_utilities
{

namespace
{
    // An unset, empty or relative value gives the default File, which every caller tests against
    // juce::File().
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

    // Used when HOME is unset or relative; the password entry for the real user id supplies the
    // directory.
    if (auto* entry = getpwuid (getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return juce::File (juce::String::fromUTF8 (entry->pw_dir));

    // Last resort, so callers always receive some absolute folder.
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

    // For example, an executable named "app" with no XDG_CACHE_HOME gives ~/.cache/app.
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
    const juce::File builtIn ("/usr/local/share/Velmora/Presets");
    const auto configured = Configuration::get().presetsFolder;

    // An empty or relative configured value always falls back to the built-in folder.
    if (! juce::File::isAbsolutePath (configured))
        return builtIn;

    // The privileged instance opens this folder to all users, so as root a
    // folder named by the user's own configuration or environment counts only
    // inside the user's home (links resolved); elsewhere only the machine's
    // configuration may move it.
    if (geteuid() != 0 || isInside (configured, getHomeFolder())
         || Configuration::getMachineValue (Configuration::presetsFolderKey) == configured)
        return juce::File (configured);

    return builtIn;
}

bool StandardFolders::isInside (const juce::String& path, const juce::File& folder)
{
    auto resolve = [] (const juce::String& p) -> juce::String
    {
        // The longest existing part is resolved; the rest may not exist yet.
        juce::File f (p);
        juce::String rest;

        // For "/home/u/new/sub" where only "/home/u" exists, the loop stops at "/home/u" with rest
        // = "/new/sub". It also stops at the root, whose parent is itself.
        while (! f.exists() && f.getParentDirectory() != f)
        {
            rest = "/" + f.getFileName() + rest;
            f = f.getParentDirectory();
        }

        char buffer[PATH_MAX];

        // If realpath fails, the result is empty, and isInside then returns false.
        if (realpath (f.getFullPathName().toRawUTF8(), buffer) == nullptr)
            return {};

        return juce::String::fromUTF8 (buffer) + rest;
    };

    const auto resolvedPath = resolve (path);
    const auto resolvedFolder = resolve (folder.getFullPathName());

    // Appending "/" means "/home/user2" is not inside "/home/user", and the folder itself is not
    // inside itself. A root folder is refused, and ".." left in the unresolved rest is rejected.
    return resolvedPath.isNotEmpty() && resolvedFolder.isNotEmpty() && resolvedFolder != "/"
        && ! resolvedPath.contains ("/../") && ! resolvedPath.endsWith ("/..")
        && resolvedPath.startsWith (resolvedFolder + "/");
}

juce::String StandardFolders::getExecutableName()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();
}

} // namespace velmora_utilities
