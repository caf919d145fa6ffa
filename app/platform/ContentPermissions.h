#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform
{

/** Permissions of the files that the privileged instance puts in place for the
    user: moved content files and the machine-wide presets folder.
*/
struct ContentPermissions
{
    /** A user account and its home folder. */
    struct HomeOwner
    {
        juce::File home;
        uid_t uid = 0;
        gid_t gid = 0;
    };

    /** Every account of the password database with a real home folder. */
    static std::vector<HomeOwner> getAccounts();

    /** The account whose home folder holds the file (the deepest such home,
        links resolved), or nothing.
    */
    static std::optional<HomeOwner> findHomeOwner (const juce::File& file, const std::vector<HomeOwner>& accounts);

    /** Gives a moved content file to the user whose home it is in: owned by that
        user and group, mode 0600. A link is never followed; a file outside every
        home keeps its owner and mode.
    */
    static juce::Result giveToHomeOwner (const juce::File& file);
    static juce::Result giveToHomeOwner (const juce::File& file, const std::vector<HomeOwner>& accounts);

    /** Adds group and other write permission to the presets folder and to every
        folder below it that this process cannot write. Only real folders inside
        the configured presets folder are changed: links are not followed.
    */
    static void openPresetsFolderToAllUsers();
};

} // namespace platform
