/*
 * Runs functions on std::async threads and hands each future to the FutureDeleter singleton, so
 * that callers are not blocked by the future's destructor waiting for the work. Each finished job
 * triggers an async update on the message thread, which releases the futures that are ready.
 * readInputStreamAsync reads a stream completely in 64 KiB chunks on such a thread, reports
 * progress there, and passes the bytes, or an empty block after a failure, to the completion
 * callback on that thread.
 */
#include "BackgroundWork.h"

#include "WebInputStream.h"

namespace velmora_utilities
{

JUCE_IMPLEMENT_SINGLETON (FutureDeleter)

FutureDeleter::~FutureDeleter()
{
    // The instance is cleared first, so that workers ending from now on find no deleter and do not
    // call cleanUp on this object.
    clearSingletonInstance();
    // Stops a queued handleAsyncUpdate from running on a deleter that is being destroyed.
    cancelPendingUpdate();

    std::vector<std::future<void>> remaining;

    {
        std::lock_guard<std::mutex> lock (mutex);
        // The futures are swapped out under the lock and waited on outside it, so add and
        // getNumHandles are not blocked during the waits.
        remaining.swap (futures);
    }

    // Last to first; each wait returns once that piece of work has finished.
    while (! remaining.empty())
    {
        // This blocks until that work returns, so destruction lasts as long as the slowest job
        // still running.
        if (remaining.back().valid())
            remaining.back().wait();

        remaining.pop_back();
    }
}

void FutureDeleter::add (std::future<void> future)
{
    // The check is made before the future is queued: work whose CleanUpAtEnd fired before this
    // point triggered an update that found nothing to release.
    const bool alreadyDone = future.wait_for (std::chrono::seconds (0)) == std::future_status::ready;

    {
        std::lock_guard<std::mutex> lock (mutex);
        futures.push_back (std::move (future));
    }

    // Work that ended before its handle got here asked for its clean-up too early.
    if (alreadyDone)
        cleanUp();
}

void FutureDeleter::cleanUp()
{
    triggerAsyncUpdate();
}

size_t FutureDeleter::getNumHandles() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return futures.size();
}

void FutureDeleter::handleAsyncUpdate()
{
    std::vector<std::future<void>> finished;

    {
        std::lock_guard<std::mutex> lock (mutex);

        // A future that is invalid has already been moved out; a ready one belongs to work that
        // has ended.
        auto isDone = [] (const std::future<void>& f)
        {
            return ! f.valid() || f.wait_for (std::chrono::seconds (0)) == std::future_status::ready;
        };

        // Moving a ready future leaves an invalid one behind, and the erase below removes those.
        for (auto& f : futures)
            if (isDone (f))
                finished.push_back (std::move (f));

        futures.erase (std::remove_if (futures.begin(), futures.end(),
                                       [] (const std::future<void>& f) { return ! f.valid(); }),
                       futures.end());
    }

    // `finished` releases the handles here, outside the lock.
}

//==============================================================================
bool isApplicationQuitting()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // Without a message manager this is false.
    return mm != nullptr && mm->hasStopMessageBeenSent();
}

void callFunctionOnThread (std::function<void()> function)
{
    // During quit the function is dropped and never run.
    if (isApplicationQuitting())
        return;

    // getInstance creates the deleter on first use.
    auto* deleter = FutureDeleter::getInstance();

    auto future = std::async (std::launch::async, [f = std::move (function)]() mutable
    {
        // Its destructor also runs when the work throws, so every job asks for clean-up.
        struct CleanUpAtEnd
        {
            ~CleanUpAtEnd()
            {
                // The WithoutCreating lookup keeps a job that ends during shutdown from creating a
                // new deleter.
                if (auto* d = FutureDeleter::getInstanceWithoutCreating())
                    d->cleanUp();
            }
        } cleanUpAtEnd;

        // The work, and everything it holds, is released here on this thread as
        // soon as it has run, not whenever its handle happens to be released:
        // callers rely on what they captured going away with the work.
        auto work = std::move (f);

        if (work != nullptr)
            work();

        work = nullptr;
    });

    deleter->add (std::move (future));
}

//==============================================================================
namespace
{
    constexpr int chunkSize = 65536;

    // The result is reserved at once up to this size; a longer announced length
    // grows the buffer as data actually arrive.
    constexpr juce::int64 largestReservation = 256 * 1024 * 1024;

    void readWholeStream (juce::InputStream& stream,
                          const ReadCompletionCallback& completion,
                          const ReadProgressCallback& progress)
    {
        // Null for other stream types; the status check below is then skipped.
        auto* web = dynamic_cast<WebInputStream*> (&stream);

        const auto total = stream.getTotalLength();
        juce::MemoryBlock result;

        {
            juce::MemoryOutputStream out (result, false);

            // A total of 0 or less means the length is unknown.
            if (total > 0)
                out.preallocate ((size_t) juce::jmin (total, largestReservation));

            juce::HeapBlock<char> chunk (chunkSize);
            juce::int64 count = 0;

            for (;;)
            {
                auto n = stream.read (chunk.get(), chunkSize);

                // A negative read is treated as the end of the data.
                if (n < 0)
                    n = 0;

                out.write (chunk.get(), (size_t) n);

                if (total > 0)
                {
                    count += n;

                    // With a total of 200000 bytes, the first chunk gives 65536 / 200000 ≈ 0.33; a
                    // false return abandons the read without calling completion.
                    if (progress != nullptr && ! progress ((float) ((double) count / (double) total)))
                        return;

                    // A known length ends on an empty read or once count reaches the total.
                    if (n == 0 || count == total)
                        break;
                }
                else
                {
                    // With an unknown length, progress always receives -1.
                    if (progress != nullptr && ! progress (-1.0f))
                        return;

                    if (n == 0)
                        break;

                    count += n;
                }

                if (stream.isExhausted())
                    break;
            }
        }

        // A failed status or result yields an empty block, but completion is still called.
        if (web != nullptr && (! web->isSuccessStatus() || web->getResult().failed()))
            result.reset();

        if (completion != nullptr)
            completion (std::move (result));
    }
}

void readInputStreamAsync (std::unique_ptr<juce::InputStream> stream,
                           ReadCompletionCallback completion,
                           ReadProgressCallback progress)
{
    // During quit the stream is destroyed on return and completion is never called.
    if (isApplicationQuitting())
        return;

    // std::function must be copyable, so the stream travels in a shared holder.
    auto holder = std::make_shared<std::unique_ptr<juce::InputStream>> (std::move (stream));

    callFunctionOnThread ([holder, completion = std::move (completion), progress = std::move (progress)]
    {
        // A null stream completes at once with an empty block.
        if (*holder != nullptr)
            readWholeStream (**holder, completion, progress);
        else if (completion != nullptr)
            completion ({});

        // The stream is released here on the worker thread, not when the last copy of the function
        // goes.
        holder->reset();
    });
}

void readInputStreamAsync (InputStreamFactory factory,
                           ReadCompletionCallback completion,
                           ReadProgressCallback progress)
{
    // The factory is called on the worker thread, so opening the stream does not block the caller;
    // this overload relies on callFunctionOnThread to skip work during quit.
    callFunctionOnThread ([factory = std::move (factory), completion = std::move (completion), progress = std::move (progress)]
    {
        std::unique_ptr<juce::InputStream> stream;

        if (factory != nullptr)
            stream = factory();

        if (stream == nullptr)
        {
            if (completion != nullptr)
                completion ({});

            return;
        }

        // The reading is handed to a second background job with copies of the callbacks, and this
        // job then ends.
        readInputStreamAsync (std::move (stream), completion, progress);
    });
}

} // namespace velmora_utilities
