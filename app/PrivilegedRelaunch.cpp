/*
 * Starts the program again as root by writing a small shell script and handing it to the elevated
 * shell. relaunch fixes the order of steps. First the folder is checked by prepareSafeFolder, and
 * only then does writeScript create a file in it. composeScript turns the executable, the
 * arguments with "isroot" in front, and the variables from getEnvironmentToCarry into one
 * background command. That command runs as "/bin/sh script" through runWithAdministratorRights,
 * and the script is unlinked afterwards. Each step reports through juce::Result, and the first
 * failure is returned unchanged.
 */
#include "PrivilegedRelaunch.h"

#include "platform/AdministratorRights.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

// Example: the word it's becomes 'it'\''s'. The first quoted run ends, \' gives a literal quote,
// and a new run starts. An empty word becomes '' and still counts as one argument.
juce::String PrivilegedRelaunch::quoteForShell (const juce::String& word)
{
    // Inside single quotes the shell takes every character literally; a single
    // quote itself is closed, escaped and reopened.
    return "'" + word.replace ("'", "'\\''") + "'";
}

juce::StringPairArray PrivilegedRelaunch::getEnvironmentToCarry()
{
    static const char* const names[] = { "HOME", "USER", "LOGNAME", "DISPLAY", "XAUTHORITY",
                                         "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                                         "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "LANG", "LC_ALL" };
    juce::StringPairArray carried;

    // Variables missing from this process are left out rather than carried as empty.
    for (auto* name : names)
        if (const char* value = std::getenv (name))
            carried.set (name, juce::String::fromUTF8 (value));

    // Scans the whole environment block, so prefixed variables are found without knowing their
    // names; the null test on environ covers an absent environment.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const auto text = juce::String::fromUTF8 (*entry);
        const auto name = text.upToFirstOccurrenceOf ("=", false, false);

        // The name must be only letters, digits and underscores because composeScript writes it
        // unquoted before "=". The value may hold anything, since it is quoted.
        if (name.startsWith ("VELMORA_")
            && name.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"))
            carried.set (name, text.fromFirstOccurrenceOf ("=", false, false));
    }

    return carried;
}

juce::String PrivilegedRelaunch::composeScript (const juce::File& executable,
                                                const juce::StringArray& arguments,
                                                const juce::StringPairArray& environment)
{
    juce::StringArray words;

    // Example: HOME=/home/a, executable /opt/x and arguments isroot and "a b" give HOME='/home/a'
    // '/opt/x' 'isroot' 'a b' followed by the redirections and &.
    for (auto& name : environment.getAllKeys())
        words.add (name + "=" + quoteForShell (environment[name]));

    // Leading NAME=value words set variables for this one command only, which is how they reach
    // the program through an elevated shell that starts with a cleared environment.
    words.add (quoteForShell (executable.getFullPathName()));

    for (auto& argument : arguments)
        words.add (quoteForShell (argument));

    // Detaching the standard streams and adding & lets the shell end at once, so the elevated call
    // returns when the program has been started, not when it ends.
    return "#!/bin/sh\n" + words.joinIntoString (" ") + " </dev/null >/dev/null 2>&1 &\n";
}

juce::Result PrivilegedRelaunch::prepareSafeFolder (const juce::File& folder)
{
    const auto path = folder.getFullPathName();
    const auto parent = folder.getParentDirectory();

    // A missing parent is created with default permissions; only the folder itself is made with
    // 0700.
    if (! parent.isDirectory() && ! parent.createDirectory())
        return juce::Result::fail ("cannot create " + parent.getFullPathName());

    // EEXIST is accepted because an existing folder then goes through the same checks as a new
    // one. The umask can only narrow 0700, never widen it.
    if (mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return juce::Result::fail ("cannot create " + path + ": " + juce::String (std::strerror (errno)));

    struct stat info {};

    // lstat examines a symbolic link itself instead of following it, so a link here fails the
    // folder test below.
    if (lstat (path.toRawUTF8(), &info) != 0)
        return juce::Result::fail ("cannot examine " + path);

    if (! S_ISDIR (info.st_mode))
        return juce::Result::fail (path + " is not a folder");

    // Belonging to the effective user, with no group or other write bit, means no other user can
    // add, rename or remove files in it.
    if (info.st_uid != geteuid())
        return juce::Result::fail (path + " belongs to another user");

    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return juce::Result::fail (path + " can be written by other users");

    struct stat parentInfo {};

    // If others can write the parent and its sticky bit is off, they could rename this folder away
    // and put another in its place. A parent that cannot be examined is not treated as an error.
    if (stat (parent.getFullPathName().toRawUTF8(), &parentInfo) == 0
        && (parentInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0
        && (parentInfo.st_mode & S_ISVTX) == 0)
        return juce::Result::fail (parent.getFullPathName() + " can be written by other users");

    return juce::Result::ok();
}

juce::Result PrivilegedRelaunch::writeScript (const juce::File& folder,
                                              const juce::String& text,
                                              juce::File& writtenFile)
{
    // Cleared first, so after a failure the caller holds no file name.
    writtenFile = juce::File();
    const auto bytes = text.toStdString();

    // Tries launch.sh, then launch(2).sh up to launch(9999).sh.
    for (int number = 1; number < 10000; ++number)
    {
        const auto name = number == 1 ? juce::String ("launch.sh")
                                       : "launch(" + juce::String (number) + ").sh";
        const auto candidate = folder.getChildFile (name);

        // O_CREAT with O_EXCL refuses any name already present, and O_NOFOLLOW refuses a link
        // there, so the file opened is always one this call created; 0600 keeps others from
        // reading it.
        const int fd = open (candidate.getFullPathName().toRawUTF8(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

        if (fd < 0)
        {
            // Only a taken name moves on to the next number; any other error ends the search.
            if (errno == EEXIST)
                continue;

            return juce::Result::fail ("cannot create " + candidate.getFullPathName() + ": " + juce::String (std::strerror (errno)));
        }

        size_t written = 0;

        // write may take fewer bytes than asked, so this loops. An interrupted call is retried,
        // and an error or a zero-byte write stops the loop with written short.
        while (written < bytes.size())
        {
            const auto n = ::write (fd, bytes.data() + written, bytes.size() - written);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                break;

            written += static_cast<size_t> (n);
        }

        // fsync puts the text on storage before the elevated shell reads it. On a short write or a
        // failed fsync the partial file is removed, so no broken script is left to run.
        const bool ok = written == bytes.size() && fsync (fd) == 0;
        ::close (fd);

        if (! ok)
        {
            unlink (candidate.getFullPathName().toRawUTF8());
            return juce::Result::fail ("cannot write " + candidate.getFullPathName());
        }

        writtenFile = candidate;
        return juce::Result::ok();
    }

    // Reached only when all 9999 names were taken.
    return juce::Result::fail ("no free script name in " + folder.getFullPathName());
}

juce::Result PrivilegedRelaunch::relaunch (const juce::File& executable,
                                           const juce::StringArray& arguments,
                                           const juce::File& temporaryFolder)
{
    auto newArguments = arguments;
    // The new instance always receives "isroot" as its first argument, ahead of the caller's
    // arguments.
    newArguments.insert (0, "isroot");

    if (auto folderOk = prepareSafeFolder (temporaryFolder); folderOk.failed())
        return folderOk;

    juce::File script;

    if (auto written = writeScript (temporaryFolder,
                                    composeScript (executable, newArguments, getEnvironmentToCarry()),
                                    script);
        written.failed())
        return written;

    // The script is an argument of /bin/sh rather than run directly, so it needs no execute bit.
    auto result = platform::AdministratorRights::runWithAdministratorRights ({ "/bin/sh", script.getFullPathName() });

    // Removed once the elevated run has ended, whatever it returned; the shell has read the script
    // by then, because the program itself was only put in the background.
    unlink (script.getFullPathName().toRawUTF8());
    return result;
}
