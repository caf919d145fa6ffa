#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora_utilities
{

/** Keeps the completion handles of work started by `callFunctionOnThread` and
    `readInputStreamAsync`, so that no caller has to wait for it.

    Finished handles are released on the message thread after each piece of work
    ends. At shutdown the deleter releases the remaining handles from the last
    to the first, and releasing a handle of unfinished work waits for it: the
    application does not finish shutting down while background work still runs.
*/
class FutureDeleter  : private juce::AsyncUpdater,
                       private juce::DeletedAtShutdown
{
public:
    ~FutureDeleter() override;

    /** Adds the handle of work that has just been started. Any thread. */
    void add (std::future<void> future);

    /** Asks for the finished handles to be released on the message thread. Any thread. */
    void cleanUp();

    /** The number of handles still held. */
    size_t getNumHandles() const;

    JUCE_DECLARE_SINGLETON (FutureDeleter, false)

private:
    FutureDeleter() = default;

    void handleAsyncUpdate() override;

    mutable std::mutex mutex;
    std::vector<std::future<void>> futures;

    JUCE_DECLARE_NON_COPYABLE (FutureDeleter)
};

/** True once the application has been asked to quit (the message manager
    exists and has received its quit message). Background work is then dropped.
*/
bool isApplicationQuitting();

/** Runs a function on a thread of its own. Nothing happens when the application
    is quitting. An exception thrown by the function is kept in its handle and
    goes no further.
*/
void callFunctionOnThread (std::function<void()> function);

/** Called on the worker thread with every byte read. */
using ReadCompletionCallback = std::function<void (juce::MemoryBlock)>;

/** Called on the worker thread after each block of 65536 bytes with the fraction
    read (or -1.0 when the length is not known); returning false cancels the read,
    and the completion callback is then not called.
*/
using ReadProgressCallback = std::function<bool (float)>;

/** Opens a stream on the worker thread; returns none when it cannot. */
using InputStreamFactory = std::function<std::unique_ptr<juce::InputStream>()>;

/** Reads a whole stream on a thread of its own.

    When the stream is a `WebInputStream` whose transfer broke off, or whose
    server answered with an error status, the completion callback receives an
    empty block: half a reply, or an error page, is not a reply.
*/
void readInputStreamAsync (std::unique_ptr<juce::InputStream> stream,
                           ReadCompletionCallback completion,
                           ReadProgressCallback progress);

/** Opens the stream with the factory on a thread of its own, then reads it as
    the first form does. A factory that gives no stream yields one completion
    call with an empty block.
*/
void readInputStreamAsync (InputStreamFactory factory,
                           ReadCompletionCallback completion,
                           ReadProgressCallback progress);

} // namespace velmora_utilities
