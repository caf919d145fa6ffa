/*
 * Detects changes to one file by comparing its modification time, identity and size with the
 * values recorded when it was last seen. The timer calls checkForChanges, which reports to the
 * listeners and then records the new state. markCurrentStateAsSeen lets the owner hide its own
 * writes.
 */
#include "FileWatcher.h"
#include "../platform/UserFiles.h"

namespace velmora_utilities
{

FileWatcher::FileWatcher (const juce::File& fileToWatch)
    : file (fileToWatch)
{
    markCurrentStateAsSeen();
    startTimer (1000);
}

FileWatcher::~FileWatcher()
{
    stopTimer();
}

void FileWatcher::addListener (Listener* listener)
{
    const juce::ScopedLock sl (callbackLock);
    listeners.add (listener);
}

void FileWatcher::removeListener (Listener* listener)
{
    const juce::ScopedLock sl (callbackLock);
    listeners.remove (listener);
}

void FileWatcher::markCurrentStateAsSeen()
{
    const auto state = UserFiles::getFileState (file);
    lastModificationTime = state.modificationTimeMs;
    lastFileIdentity = state.identity;
    lastFileSize = state.size;
}

void FileWatcher::checkForChanges()
{
    const auto state = UserFiles::getFileState (file);

    // A missing file never counts as another file, so only its time can trigger a report.
    const bool otherFile = state.exists()
                            && (state.identity != lastFileIdentity.load() || state.size != lastFileSize.load());

    if (lastModificationTime.load() >= state.modificationTimeMs && ! otherFile)
        return;

    {
        // Listeners are called under callbackLock, which is why removeListener waits for a call in
        // progress.
        const juce::ScopedLock sl (callbackLock);
        listeners.call ([] (Listener& l) { l.fileChanged(); });
    }

    lastModificationTime = state.modificationTimeMs;
    lastFileIdentity = state.identity;
    lastFileSize = state.size;
}

void FileWatcher::timerCallback()
{
    checkForChanges();
}

} // namespace velmora_utilities
