#include "PackageInstaller.h"

#include "ChildProcess.h"

#include <velmora_utilities/config/Configuration.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

namespace
{
    bool writeAll (int fd, const char* data, ssize_t size)
    {
        while (size > 0)
        {
            const auto written = ::write (fd, data, (size_t) size);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
                return false;

            data += written;
            size -= written;
        }

        return true;
    }

    /** True when nobody but this user and root can rename or replace anything
        on the way to the folder: every folder from it up to / is owned by root
        or this user, and is writable by no one else or has the sticky bit.
    */
    bool isSafeBaseFolder (const juce::File& folder)
    {
        for (auto f = folder;; f = f.getParentDirectory())
        {
            struct stat info {};

            if (::lstat (f.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
                return false;

            if (info.st_uid != 0 && info.st_uid != ::geteuid())
                return false;

            if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
                return false;

            if (f.getParentDirectory() == f)
                return true;
        }
    }

    /** A configured folder that decides what is trusted or where packages go.
        The privileged instance reads the user's configuration too, so such a
        folder counts only where no one but this account (or root) can change
        it, all the way up; otherwise the system's default applies.
    */
    juce::String configuredTrustFolder (const char* name)
    {
        const auto value = velmora_utilities::Configuration::getValue (name).trim();

        if (! value.startsWithChar ('/') || ! isSafeBaseFolder (juce::File (value)))
            return {};

        return value;
    }

    /** Copies a regular file (never through a link) into a new file that must
        not exist yet.
    */
    bool copyPrivately (const juce::File& source, const juce::File& destination)
    {
        const int in = ::open (source.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

        if (in < 0)
            return false;

        struct stat info {};
        bool ok = ::fstat (in, &info) == 0 && S_ISREG (info.st_mode);

        const int out = ok ? ::open (destination.getFullPathName().toRawUTF8(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                           : -1;
        ok = ok && out >= 0;

        char buffer[65536];

        while (ok)
        {
            const auto n = ::read (in, buffer, sizeof (buffer));

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
            {
                ok = (n == 0);
                break;
            }

            ok = writeAll (out, buffer, n);
        }

        if (out >= 0)
        {
            ok = ::fchmod (out, 0600) == 0 && ok;
            ok = ::close (out) == 0 && ok;
        }

        ::close (in);
        return ok;
    }
}

PackageInstaller::StagedCopy::StagedCopy (const juce::File& package)
{
    auto base = juce::File::getSpecialLocation (juce::File::tempDirectory);

    if (! isSafeBaseFolder (base))
        base = juce::File ("/tmp");

    if (! isSafeBaseFolder (base))
        return;

    auto pattern = base.getChildFile ("velmora-package-XXXXXX").getFullPathName().toStdString();

    if (::mkdtemp (pattern.data()) == nullptr)
        return;

    folder = juce::File (juce::String (pattern));

    // mkdtemp makes the folder 0700 and ours; make sure of it before use.
    struct stat info {};

    if (::lstat (pattern.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode)
         || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
        return;

    const auto candidate = folder.getChildFile ("package.deb");

    if (copyPrivately (package, candidate))
        copy = candidate;
}

PackageInstaller::StagedCopy::~StagedCopy()
{
    if (folder != juce::File())
        folder.deleteRecursively();
}

juce::StringArray PackageInstaller::getVerifyCommand (const juce::File& package, const Tools& tools)
{
    juce::StringArray words { tools.verifier, "--quiet" };

    if (auto policies = configuredTrustFolder ("VELMORA_DEBSIG_POLICIES"); policies.isNotEmpty())
        words.addArray ({ "--policies-dir", policies });

    if (auto keyrings = configuredTrustFolder ("VELMORA_DEBSIG_KEYRINGS"); keyrings.isNotEmpty())
        words.addArray ({ "--keyrings-dir", keyrings });

    words.add (package.getFullPathName());
    return words;
}

juce::StringArray PackageInstaller::getInstallCommand (const juce::File& package, const Tools& tools)
{
    juce::StringArray words { tools.installer };

    if (auto root = configuredTrustFolder ("VELMORA_DPKG_ROOT"); root.isNotEmpty())
        words.addArray ({ "--root=" + root, "--log=" + juce::File (root).getChildFile ("dpkg.log").getFullPathName() });

    // No questions: keep a changed configuration file, take the default otherwise.
    words.addArray ({ "--force-confdef", "--force-confold", "--install", package.getFullPathName() });
    return words;
}

PackageInstaller::Outcome PackageInstaller::installSilently (const juce::File& package, const Tools& tools)
{
    StagedCopy staged (package);

    if (! staged.isValid())
        return Outcome::couldNotRun;

    const auto verified = ChildProcess::run (getVerifyCommand (staged.getFile(), tools));

    if (! verified.started)
        return Outcome::couldNotRun;

    if (! verified.succeeded())
        return Outcome::notTrusted;

    const auto installed = ChildProcess::run (getInstallCommand (staged.getFile(), tools));

    if (! installed.started)
        return Outcome::couldNotRun;

    return installed.succeeded() ? Outcome::installed : Outcome::installerFailed;
}

} // namespace platform
