#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace velmora_utilities
{

/** The lock that guards a shared settings file and the trees loaded from it.

    It excludes other processes (through a lock file beside the settings file)
    and other threads of this process, and a thread that holds it may enter it
    again. Every SettingsLock made for the same file refers to the same lock, so
    any number of them may be created and copied freely.

    The lock's name is the 64-bit hash of the settings file's full path
    (h = h * 101 + code point, unsigned), written in lower-case hexadecimal; the
    lock file is ".<name>.lock" in the settings file's folder, which is private
    to the user. Other programs that share the file take the same lock file.
*/
class SettingsLock
{
public:
    /** The lock of the given settings file. */
    explicit SettingsLock (const juce::File& settingsFile);

    /** Waits without a time limit until this thread holds the lock. */
    void enter() const;

    /** Leaves the lock once; it is released when every enter has been matched. */
    void exit() const;

    /** True when the calling thread holds the lock. */
    bool isHeldByCurrentThread() const;

    /** The lock's name: the hash of the settings file's path. */
    juce::String getName() const;

    /** The name for a settings file, as described above. */
    static juce::String getLockName (const juce::File& settingsFile);

    /** The lock file for a settings file. */
    static juce::File getLockFile (const juce::File& settingsFile);

    using ScopedLockType = juce::GenericScopedLock<SettingsLock>;

private:
    struct Shared;
    std::shared_ptr<Shared> shared;

    static std::shared_ptr<Shared> findOrCreate (const juce::File& settingsFile);
};

} // namespace velmora_utilities
