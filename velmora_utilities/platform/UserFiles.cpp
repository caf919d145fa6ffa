/*
 * Performs POSIX file work on the user's private data: creating private folders, replacing file
 * content atomically, reading regular files only, reporting file state and taking a cross-process
 * lock. When the effective uid is 0 and a path is inside the home folder, each file or folder it
 * creates is given to the home folder's owner via handOver and getOwnerForPlace. Writes go to a
 * temporary sibling file that is synced and then renamed over the target. Opens that matter use
 * O_NOFOLLOW and O_CLOEXEC.
 */
#include "UserFiles.h"
#include "StandardFolders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora_utilities
{

namespace
{
    juce::String describeError (const juce::String& what, const juce::File& file, int error)
    {
        // strerror turns the errno value captured by the caller into readable text after the path.
        return what + " " + file.getFullPathName() + ": " + juce::String (std::strerror (error));
    }

    void handOver (int handle, const juce::File& place)
    {
        // Ownership changes only when getOwnerForPlace returns true, that is, running as uid 0
        // inside a home folder not owned by root.
        unsigned int userID = 0, groupID = 0;

        if (UserFiles::getOwnerForPlace (place, userID, groupID))
            if (fchown (handle, (uid_t) userID, (gid_t) groupID) != 0) {} // a failure leaves the owner as it was
    }

    bool makeFolder (const juce::File& folder)
    {
        if (folder.isDirectory())
            return true;

        const auto parent = folder.getParentDirectory();

        // The recursion creates parents from the top down. Reaching the root, whose parent is
        // itself, without finding a directory gives false.
        if (parent == folder || ! makeFolder (parent))
            return false;

        // EEXIST is accepted, so a folder created at the same moment by another process still
        // counts as success.
        if (mkdir (folder.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
            return false;

        // O_NOFOLLOW makes a symbolic link in the folder's place fail to open, so ownership is
        // never passed through a link.
        const int handle = open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

        if (handle < 0)
            return false;

        handOver (handle, folder);
        close (handle);
        return true;
    }

    bool writeAll (int handle, const char* data, size_t numBytes)
    {
        while (numBytes > 0)
        {
            // write may store fewer bytes than asked; the loop advances past what was written and
            // retries on EINTR.
            const auto written = write (handle, data, numBytes);

            if (written < 0)
            {
                if (errno == EINTR)
                    continue;

                return false;
            }

            data += written;
            numBytes -= (size_t) written;
        }

        return true;
    }
}

juce::Result UserFiles::preparePrivateFolder (const juce::File& folder)
{
    // errno still holds the failing call's code, because makeFolder returns straight after the
    // failure.
    if (! makeFolder (folder))
        return juce::Result::fail (describeError ("Cannot create the folder", folder, errno));

    const int handle = open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    if (handle < 0)
        return juce::Result::fail (describeError ("Cannot open the folder", folder, errno));

    handOver (handle, folder);

    // Only the owner may change the mode; for a folder of someone else the
    // mode stays as it is.
    if (fchmod (handle, 0700) != 0) {}

    close (handle);
    return juce::Result::ok();
}

juce::Result UserFiles::replaceFileContent (const juce::File& file, const void* data, size_t numBytes)
{
    const auto folder = file.getParentDirectory();
    // For "settings.xml" the pattern is ".settings.xml.XXXXXX". mkostemp replaces the X's in
    // place, so the pattern then names the created file for the later rename and unlink.
    auto pattern = folder.getChildFile ("." + file.getFileName() + ".XXXXXX").getFullPathName().toStdString();

    const int handle = mkostemp (pattern.data(), O_CLOEXEC);

    if (handle < 0)
        return juce::Result::fail (describeError ("Cannot create a temporary file beside", file, errno));

    handOver (handle, file);
    fchmod (handle, 0600);

    // errno is saved at once, so that close below does not overwrite the cause of the first
    // failure.
    bool ok = writeAll (handle, static_cast<const char*> (data), numBytes) && fsync (handle) == 0;
    int error = errno;

    // A failing close after a successful write still counts as a failure and replaces the saved
    // error.
    if (close (handle) != 0 && ok)
    {
        ok = false;
        error = errno;
    }

    // rename within one folder replaces the target in one step, so readers see either the old file
    // or the new one.
    if (ok && rename (pattern.c_str(), file.getFullPathName().toRawUTF8()) != 0)
    {
        ok = false;
        error = errno;
    }

    if (! ok)
    {
        // The temporary file is removed on every failure path, and the original file stays
        // untouched.
        unlink (pattern.c_str());
        return juce::Result::fail (describeError ("Cannot write", file, error));
    }

    // Make the rename itself durable; the new content is already in place.
    const int folderHandle = open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (folderHandle >= 0)
    {
        fsync (folderHandle);
        close (folderHandle);
    }

    return juce::Result::ok();
}

bool UserFiles::readTextFile (const juce::File& file, juce::String& result)
{
    // Non-blocking, so that a FIFO put in the file's place cannot stall us.
    const int handle = open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

    if (handle < 0)
        return false;

    struct stat info {};
    // Only regular files are read; a directory, FIFO or device gives false even though the open
    // succeeded.
    bool ok = fstat (handle, &info) == 0 && S_ISREG (info.st_mode);
    juce::MemoryBlock data;

    while (ok)
    {
        char buffer[16384];
        const auto numRead = read (handle, buffer, sizeof (buffer));

        // An interrupted read is retried; any other error makes the whole read fail and leaves
        // result unchanged.
        if (numRead < 0 && errno == EINTR)
            continue;

        if (numRead < 0)
            ok = false;
        else if (numRead == 0)
            break;
        else
            data.append (buffer, (size_t) numRead);
    }

    close (handle);

    if (ok)
        result = juce::String::createStringFromData (data.getData(), (int) data.getSize());

    return ok;
}

juce::int64 UserFiles::getModificationTimeMs (const juce::File& file)
{
    return getFileState (file).modificationTimeMs;
}

UserFiles::FileState UserFiles::getFileState (const juce::File& file)
{
    struct stat info {};

    if (file.getFullPathName().isEmpty() || stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return {};

    // For example, tv_sec = 10 and tv_nsec = 500000000 give 10500 ms. The inode becomes the
    // identity, and a missing file gives all zeros.
    return { (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000,
             (juce::uint64) info.st_ino,
             (juce::int64) info.st_size };
}

bool UserFiles::getOwnerForPlace (const juce::File& file, unsigned int& userID, unsigned int& groupID)
{
    if (geteuid() != 0)
        return false;

    const auto home = StandardFolders::getHomeFolder();

    if (! file.isAChildOf (home))
        return false;

    struct stat info {};

    // A home folder owned by root yields no hand-over, so the file keeps root as its owner.
    if (stat (home.getFullPathName().toRawUTF8(), &info) != 0 || info.st_uid == 0)
        return false;

    userID = (unsigned int) info.st_uid;
    groupID = (unsigned int) info.st_gid;
    return true;
}

int UserFiles::getPermissionBits (const juce::File& file)
{
    struct stat info {};

    if (lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return -1;

    // The mask keeps the set-id and sticky bits with rwx: a mode of 0100600 gives 0600.
    return (int) (info.st_mode & 07777);
}

//==============================================================================
InterProcessFileLock::InterProcessFileLock (const juce::File& lockFile)
    : file (lockFile)
{
}

InterProcessFileLock::~InterProcessFileLock()
{
    unlock();
}

bool InterProcessFileLock::lock()
{
    // Calling lock again while holding the lock returns at once without a second open.
    if (handle >= 0)
        return true;

    const auto path = file.getFullPathName().toStdString();

    for (;;)
    {
        // A new handle is opened on each pass, because after a replacement the path may name a
        // different file.
        handle = open (path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

        if (handle < 0)
            return false;

        handOver (handle, file);

        // flock blocks with no time limit; only a non-EINTR error ends the wait with false.
        while (flock (handle, LOCK_EX) != 0)
        {
            if (errno != EINTR)
            {
                close (handle);
                handle = -1;
                return false;
            }
        }

        // If the lock file was removed or replaced while we waited, the lock we
        // hold is on a file nobody else will open: start again on the new one.
        struct stat held {}, current {};

        if (fstat (handle, &held) == 0 && lstat (path.c_str(), &current) == 0
             && held.st_dev == current.st_dev && held.st_ino == current.st_ino)
            return true;

        close (handle);
        handle = -1;
    }
}

void InterProcessFileLock::unlock()
{
    if (handle >= 0)
    {
        // The explicit unlock releases the lock before close, then the handle is reset so lock can
        // be taken again.
        flock (handle, LOCK_UN);
        close (handle);
        handle = -1;
    }
}

} // namespace velmora_utilities
