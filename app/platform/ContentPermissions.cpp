/*
 * Changes owners and permissions on disk through open descriptors, without following symbolic
 * links. giveToHomeOwner finds the account whose home folder most closely contains a file,
 * comparing real paths. It then makes that account the file's owner with mode 0600, which needs
 * root when the account is another user. openPresetsFolderToAllUsers adds group and other write
 * permission to the presets folder and to folders below it. The walk goes with openat relative to
 * each parent's descriptor.
 */
#include "ContentPermissions.h"

#include <velmora_utilities/platform/StandardFolders.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

namespace
{
    // Resolves links and "." or ".." parts. A path that cannot be resolved gives the default File,
    // which callers treat as no match.
    juce::File resolved (const juce::File& file)
    {
        if (char* real = ::realpath (file.getFullPathName().toRawUTF8(), nullptr))
        {
            juce::File result (juce::String::fromUTF8 (real));
            std::free (real);
            return result;
        }

        return {};
    }

    /** Adds group and other write to one folder, opened without following a link. */
    void addWriteForAll (int folderFd)
    {
        struct stat info {};

        // Only the permission, set-id and sticky bits are kept from the old mode, and only a
        // folder is changed.
        if (::fstat (folderFd, &info) == 0 && S_ISDIR (info.st_mode))
            ::fchmod (folderFd, (info.st_mode & 07777) | S_IWGRP | S_IWOTH);
    }

    /** Walks the folders below an opened folder, never through links. */
    void openSubfolders (int folderFd, int depth)
    {
        // The walk stops 64 levels below the top folder.
        if (depth > 64)
            return;

        // fdopendir takes over the descriptor it is given and closedir closes it. A duplicate is
        // listed, so folderFd stays open for openat and for the caller.
        const int listFd = ::dup (folderFd);

        if (listFd < 0)
            return;

        DIR* dir = ::fdopendir (listFd);

        if (dir == nullptr)
        {
            ::close (listFd);
            return;
        }

        while (auto* entry = ::readdir (dir))
        {
            const juce::String name (entry->d_name);

            if (name == "." || name == "..")
                continue;

            // Opened relative to the parent's descriptor with O_DIRECTORY and O_NOFOLLOW, so only
            // real subfolders are entered and a name replaced by a link is skipped.
            const int childFd = ::openat (folderFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

            if (childFd < 0)
                continue;   // not a folder, or a link

            // Write permission is added only when the access check reports that this process
            // cannot write the folder.
            if (::faccessat (folderFd, entry->d_name, W_OK, AT_SYMLINK_NOFOLLOW) != 0)
                addWriteForAll (childFd);

            openSubfolders (childFd, depth + 1);
            ::close (childFd);
        }

        ::closedir (dir);
    }
}

std::vector<ContentPermissions::HomeOwner> ContentPermissions::getAccounts()
{
    std::vector<HomeOwner> accounts;

    ::setpwent();

    // Reads the password database in one pass, keeping each account whose home exists as a folder
    // and is not "/".
    while (auto* entry = ::getpwent())
    {
        if (entry->pw_dir == nullptr)
            continue;

        const juce::File home (juce::String::fromUTF8 (entry->pw_dir));

        if (home.isDirectory() && home != juce::File ("/"))
            accounts.push_back ({ home, entry->pw_uid, entry->pw_gid });
    }

    ::endpwent();
    return accounts;
}

std::optional<ContentPermissions::HomeOwner> ContentPermissions::findHomeOwner (const juce::File& file,
                                                                                const std::vector<HomeOwner>& accounts)
{
    // Compared by real paths, so links in the file's path or in a home folder do not decide the
    // match; the file's folder must exist.
    const auto folder = resolved (file.getParentDirectory());

    if (folder == juce::File())
        return std::nullopt;

    std::optional<HomeOwner> best;

    for (auto& account : accounts)
    {
        const auto home = resolved (account.home);

        if (home == juce::File() || home == juce::File ("/"))
            continue;

        // The deepest matching home wins. Example: /home and /home/a both contain /home/a/x/f.
        // /home/a is a child of /home, so it wins whichever comes first in the list.
        if ((folder == home || folder.isAChildOf (home))
             && (! best || home.isAChildOf (resolved (best->home))))
            best = HomeOwner { home, account.uid, account.gid };
    }

    return best;
}

juce::Result ContentPermissions::giveToHomeOwner (const juce::File& file)
{
    return giveToHomeOwner (file, getAccounts());
}

juce::Result ContentPermissions::giveToHomeOwner (const juce::File& file, const std::vector<HomeOwner>& accounts)
{
    const auto owner = findHomeOwner (file, accounts);

    if (! owner)
        return juce::Result::fail ("not inside a user's home folder");

    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps open from waiting on a FIFO, which fstat
    // then rejects as not a regular file.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);

    if (fd < 0)
        return juce::Result::fail ("cannot open " + file.getFullPathName());

    struct stat info {};
    auto ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode);
    // Each step runs only if the one before succeeded, and the owner is changed before the mode.
    ok = ok && ::fchown (fd, owner->uid, owner->gid) == 0;
    ok = ok && ::fchmod (fd, S_IRUSR | S_IWUSR) == 0;
    ::close (fd);

    return ok ? juce::Result::ok() : juce::Result::fail ("cannot change the owner of " + file.getFullPathName());
}

void ContentPermissions::openPresetsFolderToAllUsers()
{
    const auto presetsFolder = velmora_utilities::StandardFolders::getPresetsFolder();
    const int rootFd = ::open (presetsFolder.getFullPathName().toRawUTF8(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    if (rootFd < 0)
        return;   // missing, not a folder, or a link to somewhere else

    // The top folder gets write for all without the access check that the subfolders get.
    addWriteForAll (rootFd);
    openSubfolders (rootFd, 0);
    ::close (rootFd);
}

} // namespace platform
