#pragma once

#include <juce_events/juce_events.h>

namespace velmora_utilities
{

/** Polls a file once a second on the message thread and tells its listeners
    when the file has changed since it was last seen: when its modification
    time has moved forward, or when it has been replaced by another file or
    changed its size. The last two catch most writes made within one tick of
    the file system's clock, which the time alone cannot tell apart.
*/
class FileWatcher : private juce::Timer
{
public:
    /** Told when the watched file has changed. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** Called on the message thread after the file has changed. */
        virtual void fileChanged() = 0;
    };

    /** Starts watching; the file's present state counts as seen. */
    explicit FileWatcher (const juce::File& fileToWatch);
    ~FileWatcher() override;

    void addListener (Listener* listener);

    /** Removes a listener; if the watcher is calling listeners on another
        thread, this waits until that call has finished.
    */
    void removeListener (Listener* listener);

    /** Takes the file's present state as seen, so that a change made by the
        owner itself is not reported.
    */
    void markCurrentStateAsSeen();

    /** The modification time last seen, in milliseconds since 1970; 0 for none. */
    juce::int64 getLastModificationTime() const noexcept { return lastModificationTime; }

    /** Checks the file now, as the timer does. */
    void checkForChanges();

private:
    void timerCallback() override;

    const juce::File file;
    std::atomic<juce::int64> lastModificationTime { 0 };
    std::atomic<juce::uint64> lastFileIdentity { 0 };
    std::atomic<juce::int64> lastFileSize { 0 };
    juce::ListenerList<Listener> listeners;
    juce::CriticalSection callbackLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileWatcher)
};

} // namespace velmora_utilities
