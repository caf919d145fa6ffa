/*
 * Gives every SettingsLock made for the same settings file one shared lock that a thread may enter
 * again and again. findOrCreate keeps a process-wide registry keyed by the lock file's path and
 * hands out the same Shared state for as long as any SettingsLock still holds it. enter waits on a
 * condition variable until no other thread holds the lock, records the owner and then takes the
 * inter-process file lock. exit counts down and, at zero, releases the file lock and wakes one
 * waiter. Each enter must be matched by an exit on the same thread.
 */
#include "SettingsLock.h"
#include "../platform/UserFiles.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmora_utilities
{

// State shared by all SettingsLock objects for one lock file; mutex guards owner and depth, and
// released is notified when depth returns to zero.
struct SettingsLock::Shared
{
    Shared (juce::String lockName, const juce::File& lockFile)
        : name (std::move (lockName)), fileLock (lockFile)
    {
    }

    const juce::String name;
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    // Number of the owner's unmatched enters; 0 means free, and owner only means something while
    // this is above 0.
    int depth = 0;
    InterProcessFileLock fileLock;
};

SettingsLock::SettingsLock (const juce::File& settingsFile)
    : shared (findOrCreate (settingsFile))
{
}

void SettingsLock::enter() const
{
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard (shared->mutex);

    // Re-entry by the owner only counts, because this thread already holds the file lock.
    if (shared->depth > 0 && shared->owner == self)
    {
        ++shared->depth;
        return;
    }

    // The predicate guards against spurious wake-ups; depth is set to 1 before the file lock is
    // taken, so other threads keep waiting while the owner waits for another process.
    shared->released.wait (guard, [this] { return shared->depth == 0; });
    shared->owner = self;
    shared->depth = 1;
    // The mutex is released before the file lock is taken, so that blocking on another process
    // does not stall isHeldByCurrentThread or exit on other threads.
    guard.unlock();

    // Only the owning thread touches the file lock. If the lock file cannot be
    // opened (the folder is gone or unusable), this process still excludes its
    // own threads; writing the settings will fail in the same way anyway.
    shared->fileLock.lock();
}

void SettingsLock::exit() const
{
    std::unique_lock<std::mutex> guard (shared->mutex);

    jassert (shared->depth > 0 && shared->owner == std::this_thread::get_id());

    // An unmatched exit at depth 0 is ignored in release builds; otherwise only the final exit
    // goes past this point.
    if (shared->depth <= 0 || --shared->depth > 0)
        return;

    shared->fileLock.unlock();
    shared->owner = {};
    guard.unlock();
    // The waiter is notified after the mutex is unlocked, so it wakes to find depth 0.
    shared->released.notify_one();
}

bool SettingsLock::isHeldByCurrentThread() const
{
    const std::lock_guard<std::mutex> guard (shared->mutex);
    return shared->depth > 0 && shared->owner == std::this_thread::get_id();
}

juce::String SettingsLock::getName() const
{
    return shared->name;
}

juce::String SettingsLock::getLockName (const juce::File& settingsFile)
{
    // The hash wraps modulo 2^64; for the path "ab": 97, then 97 * 101 + 98 = 9895, giving "26a7".
    juce::uint64 h = 0;

    for (auto p = settingsFile.getFullPathName().getCharPointer(); ! p.isEmpty(); ++p)
        h = h * 101 + (juce::uint64) *p;

    return juce::String::toHexString ((juce::int64) h);
}

juce::File SettingsLock::getLockFile (const juce::File& settingsFile)
{
    // With that hash the lock file is ".26a7.lock" beside the settings file.
    return settingsFile.getSiblingFile ("." + getLockName (settingsFile) + ".lock");
}

std::shared_ptr<SettingsLock::Shared> SettingsLock::findOrCreate (const juce::File& settingsFile)
{
    // Never destroyed, so that locks used during static destruction still work.
    static auto* registryMutex = new std::mutex();
    // Weak pointers keep the registry from holding state alive, so the state ends with the last
    // SettingsLock that uses it.
    static auto* registry = new std::map<juce::String, std::weak_ptr<SettingsLock::Shared>>();

    const auto lockFile = SettingsLock::getLockFile (settingsFile);
    const auto key = lockFile.getFullPathName();

    const std::lock_guard<std::mutex> guard (*registryMutex);

    // operator[] inserts an empty weak pointer for a new key; lock() then yields null and the
    // entry is filled in below.
    if (auto existing = (*registry)[key].lock())
        return existing;

    // Drop entries whose locks are all gone.
    for (auto it = registry->begin(); it != registry->end();)
        it = it->second.expired() ? registry->erase (it) : std::next (it);

    // Created under the registry mutex, so threads that ask for the same file at the same time get
    // the same state.
    auto created = std::make_shared<SettingsLock::Shared> (SettingsLock::getLockName (settingsFile), lockFile);
    (*registry)[key] = created;
    return created;
}

} // namespace velmora_utilities
