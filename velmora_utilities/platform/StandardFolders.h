#pragma once

#include <juce_core/juce_core.h>

namespace velmora_utilities
{

/** The user's standard folders, mapped once for this platform.

    On Linux the user's application data is the XDG data home
    ($XDG_DATA_HOME, default ~/.local/share) and the application's temporary
    files live in the XDG cache home ($XDG_CACHE_HOME, default ~/.cache) under
    the executable's name. Relative XDG values are ignored, as the XDG rules say.
*/
struct StandardFolders
{
    /** The user's home folder ($HOME, else the password database). */
    static juce::File getHomeFolder();

    /** Where applications keep the user's data (the XDG data home). */
    static juce::File getUserApplicationDataFolder();

    /** The folder for this application's temporary files, named after the
        executable inside the user's cache folder. It is never the shared /tmp.
    */
    static juce::File getApplicationTempFolder();

    /** The user's configuration folder ($XDG_CONFIG_HOME, default ~/.config). */
    static juce::File getUserConfigFolder();

    /** The user's downloads folder, ~/Downloads. */
    static juce::File getDownloadsFolder();

    /** The user's desktop folder, ~/Desktop. */
    static juce::File getDesktopFolder();

    /** The machine-wide presets folder: the configured one, else
        /usr/local/share/Velmora/Presets. When running as root, a folder
        configured by the user (environment or the user's configuration file)
        is used only inside the user's home; the machine's configuration file
        may name any folder.
    */
    static juce::File getPresetsFolder();

    /** True when the path lies strictly inside the folder, after resolving
        links in the parts that exist.
    */
    static bool isInside (const juce::String& path, const juce::File& folder);

    /** The file name of the running executable, without its folder. */
    static juce::String getExecutableName();
};

} // namespace velmora_utilities
