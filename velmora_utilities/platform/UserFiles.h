#pragma once

#include <juce_core/juce_core.h>

namespace velmora_utilities
{

/** File operations for the user's private data (the shared settings file and
    its folder): created for the user alone, written without ever exposing a
    half-written file, and handed to the user whose home they are in when this
    process runs as the administrator.

    None of these calls follows a symbolic link at the final path component, so
    a program running as the administrator cannot be led into reading or
    changing another file through a link planted in the user's folder.
*/
struct UserFiles
{
    /** Creates the folder (and any missing parents) if needed, then makes the
        folder itself private to its user (mode 0700) and, when running as the
        administrator inside a user's home, hands it to that user.
    */
    static juce::Result preparePrivateFolder (const juce::File& folder);

    /** Replaces the file's content: the data are written to a new temporary
        sibling (mode 0600, owned as preparePrivateFolder describes), flushed to
        the disk, and the sibling is renamed over the file. A reader sees either
        the old or the new content, never a mixture, even if this process dies
        part way. On failure the old file is left as it was.
    */
    static juce::Result replaceFileContent (const juce::File& file, const void* data, size_t numBytes);

    /** Reads the whole file as UTF-8 text. A missing file, a link or anything
        that is not a regular file gives false.
    */
    static bool readTextFile (const juce::File& file, juce::String& result);

    /** Modification time in milliseconds since 1970 (seconds x 1000 plus
        nanoseconds / 1000000), 0 when the file cannot be examined.
    */
    static juce::int64 getModificationTimeMs (const juce::File& file);

    /** What tells one version of a file from another without reading it. */
    struct FileState
    {
        juce::int64 modificationTimeMs = 0;   ///< as getModificationTimeMs
        juce::uint64 identity = 0;            ///< the inode: changes when the file is replaced
        juce::int64 size = 0;                 ///< the size in bytes

        bool exists() const noexcept   { return identity != 0; }
    };

    /** The file's state; all zero when it cannot be examined. */
    static FileState getFileState (const juce::File& file);

    /** The file's inode, 0 when it cannot be examined. */
    static juce::uint64 getFileIdentity (const juce::File& file)   { return getFileState (file).identity; }

    /** The user id and group id that a file at this place should belong to, or
        false when ownership is left alone (not running as the administrator, or
        the place is not inside the home folder).
    */
    static bool getOwnerForPlace (const juce::File& file, unsigned int& userID, unsigned int& groupID);

    /** The permission bits of the file (without following a link), -1 when it
        cannot be examined.
    */
    static int getPermissionBits (const juce::File& file);
};

/** An exclusive advisory lock on a file that other processes take too. The
    file is created if needed (mode 0600) and opened without following a link.
    The lock is tied to this object: it is released by unlock() or by the
    destructor, or by the system when the process ends.
*/
class InterProcessFileLock
{
public:
    explicit InterProcessFileLock (const juce::File& lockFile);
    ~InterProcessFileLock();

    /** Waits without limit until the lock is held; false if the lock file
        cannot be opened.
    */
    bool lock();

    /** Releases the lock (if held) and closes the file. */
    void unlock();

private:
    juce::File file;
    int handle = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterProcessFileLock)
};

} // namespace velmora_utilities
