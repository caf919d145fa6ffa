/*
 * Opens files and folders with the desktop's default handler by running xdg-open as a child
 * process with a time limit. openWithDefaultApplication and revealInFileManager first check that
 * their target exists, then share runOpener. When this process runs as root and the home folder
 * belongs to another account, getOpenerAccount makes the opener run as that account, in the
 * primary group that the password database gives it.
 */
#include "DesktopIntegration.h"

#include "ChildProcess.h"

#include <velmora_utilities/platform/StandardFolders.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

namespace
{
    juce::Result runOpener (const juce::File& target)
    {
        // The account is nothing unless this process is root, so an ordinary instance opens the
        // file as itself.
        const auto outcome = ChildProcess::run ({ "/usr/bin/xdg-open", target.getFullPathName() }, DesktopIntegration::openerTimeoutMs,
                                                DesktopIntegration::getOpenerAccount());

        // A handler still running when the time limit ends has started, so it counts as success.
        if (outcome.succeeded() || outcome.stillRunning)
            return juce::Result::ok();

        // An exit with a non-zero status is reported by its number; any other failure is reported
        // with the child process's own error text.
        if (outcome.exited)
            return juce::Result::fail ("xdg-open ended with status " + juce::String (outcome.exitStatus));

        return juce::Result::fail (outcome.error);
    }
}

std::optional<ChildProcess::Account> DesktopIntegration::getOpenerAccount()
{
    // A process that is not root has no other account to switch to.
    if (::geteuid() != 0)
        return std::nullopt;

    const auto home = velmora_utilities::StandardFolders::getHomeFolder();
    struct stat info {};

    // A home folder owned by root gives no other user to run as, so the opener keeps this
    // process's account.
    if (::stat (home.getFullPathName().toRawUTF8(), &info) != 0 || info.st_uid == 0)
        return std::nullopt;

    ChildProcess::Account account;
    account.uid = info.st_uid;
    // This is the folder's group for now; the password entry below replaces it with the user's
    // primary group when the lookup succeeds.
    account.gid = info.st_gid;
    account.home = home;

    struct passwd entry {};
    struct passwd* found = nullptr;
    // This holds the strings of the password entry. If the lookup fails or finds nothing, the
    // folder's group stays.
    char buffer[4096];

    if (::getpwuid_r (info.st_uid, &entry, buffer, sizeof (buffer), &found) == 0 && found != nullptr)
        account.gid = found->pw_gid;

    return account;
}

juce::Result DesktopIntegration::openWithDefaultApplication (const juce::File& file)
{
    if (! file.exists())
        return juce::Result::fail ("no such file: " + file.getFullPathName());

    return runOpener (file);
}

juce::Result DesktopIntegration::revealInFileManager (const juce::File& file)
{
    // A file is revealed by opening its parent folder, so /home/u/a.txt opens /home/u; a folder is
    // opened as it is.
    const auto folder = file.isDirectory() ? file : file.getParentDirectory();

    if (! folder.isDirectory())
        return juce::Result::fail ("no such folder: " + folder.getFullPathName());

    return runOpener (folder);
}

} // namespace platform
