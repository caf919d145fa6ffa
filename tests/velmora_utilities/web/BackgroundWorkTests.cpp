/*
 * Tests three background helpers. readInputStreamAsync reads a given stream, or one made by a
 * factory, on a worker thread; it reports progress per chunk and hands the whole body to a single
 * completion. callFunctionOnThread runs a function off the message thread, and FutureDeleter holds
 * the handles of running jobs. TestStream serves pattern bytes, with or without a known length,
 * and flags its own destruction, while ReadRecorder collects what the callbacks receive. Each test
 * runs waitForBackgroundWork before it checks results, so every job has ended and been cleaned up.
 */
#include "support/TestEnvironment.h"
#include "support/VendorService.h"

#include <velmora_utilities/web/BackgroundWork.h>
#include <velmora_utilities/web/WebInputStream.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace velmora_utilities;

namespace
{
    /** A stream of pattern bytes that may hide its length and that reports
        when it has been closed.
    */
    class TestStream  : public juce::InputStream
    {
    public:
        // When closedFlag is given, it is set on destruction so a test can tell the stream was
        // released. With lengthKnown false, the stream hides its length the way a chunked reply
        // does.
        TestStream (juce::int64 size, bool lengthKnown, std::atomic<bool>* closedFlag = nullptr)
            : total (size), known (lengthKnown), closed (closedFlag) {}

        ~TestStream() override
        {
            if (closed != nullptr)
                *closed = true;
        }

        // -1 is the InputStream value for an unknown length.
        juce::int64 getTotalLength() override   { return known ? total : -1; }

        // Like a socket: it only knows it is at the end after a read found nothing.
        bool isExhausted() override             { return known ? position == total : sawEnd; }

        int read (void* dest, int bytes) override
        {
            // n is capped at the bytes left, so it is 0 once the end is reached. Each byte is its
            // absolute position modulo 251, so a test can check any byte by its index.
            const auto n = (int) juce::jmin ((juce::int64) bytes, total - position);
            for (int i = 0; i < n; ++i)
                static_cast<char*> (dest)[i] = (char) ((position + i) % 251);
            position += n;
            // sawEnd becomes true only after a read returned nothing, and that is what isExhausted
            // reports when the length is unknown.
            sawEnd = n == 0;
            return n;
        }

        juce::int64 getPosition() override      { return position; }
        // Seeking is refused, so the reader has to consume the stream in order.
        bool setPosition (juce::int64) override { return false; }

    private:
        juce::int64 total, position = 0;
        bool known, sawEnd = false;
        std::atomic<bool>* closed;
    };

    /** Collects what the callbacks of one read receive. */
    struct ReadRecorder
    {
        // Guards the two vectors, which the callbacks fill from the worker thread.
        std::mutex lock;
        std::vector<float> progress;
        std::vector<juce::MemoryBlock> completions;
        // Set by TestStream's destructor, which may run on the worker thread.
        std::atomic<bool> closed { false };

        ReadCompletionCallback completion()
        {
            return [this] (juce::MemoryBlock block)
            {
                std::lock_guard<std::mutex> l (lock);
                completions.push_back (std::move (block));
            };
        }

        // goOn is the answer given to every progress call; false asks the read to stop.
        ReadProgressCallback progressAnswering (bool goOn)
        {
            return [this, goOn] (float fraction)
            {
                std::lock_guard<std::mutex> l (lock);
                progress.push_back (fraction);
                return goOn;
            };
        }
    };

    /** Waits until every background job has ended and been cleaned up. */
    bool waitForBackgroundWork()
    {
        // Finished when the deleter was never created or holds no more handles.
        // runMessageLoopUntil keeps the message loop running in the meantime, because the
        // deleter's clean-up needs it.
        return velmora_test::runMessageLoopUntil ([]
        {
            auto* deleter = FutureDeleter::getInstanceWithoutCreating();
            return deleter == nullptr || deleter->getNumHandles() == 0;
        });
    }
}

TEST (ReadInputStreamAsync, KnownLengthReportsFractionsPerChunkThenCompletesOnce)
{
    ReadRecorder recorder;
    readInputStreamAsync (std::make_unique<TestStream> (100000, true, &recorder.closed),
                          recorder.completion(), recorder.progressAnswering (true));

    ASSERT_TRUE (waitForBackgroundWork());
    EXPECT_TRUE (recorder.closed);

    // A known length of 100000 read in 65536-byte chunks gives two reports: 65536 / 100000 =
    // 0.65536, then 1.0 after the remaining 34464 bytes. No third report follows, because
    // isExhausted is already true.
    ASSERT_EQ (recorder.progress.size(), (size_t) 2);
    EXPECT_NEAR (recorder.progress[0], 65536.0f / 100000.0f, 1.0e-6);
    EXPECT_FLOAT_EQ (recorder.progress[1], 1.0f);

    ASSERT_EQ (recorder.completions.size(), (size_t) 1);
    ASSERT_EQ (recorder.completions[0].getSize(), (size_t) 100000);
    for (size_t i = 0; i < 100000; i += 997)
        ASSERT_EQ ((unsigned char) recorder.completions[0][i], (unsigned char) (i % 251));
}

TEST (ReadInputStreamAsync, UnknownLengthReportsMinusOneForEveryReadIncludingTheLastEmptyOne)
{
    ReadRecorder recorder;
    // With no known length, every progress report is -1, and reading only stops after an empty
    // read sets sawEnd.
    readInputStreamAsync (std::make_unique<TestStream> (150000, false),
                          recorder.completion(), recorder.progressAnswering (true));

    ASSERT_TRUE (waitForBackgroundWork());

    // 65536 + 65536 + 18928, then the empty read.
    EXPECT_EQ (recorder.progress, std::vector<float> (4, -1.0f));
    ASSERT_EQ (recorder.completions.size(), (size_t) 1);
    EXPECT_EQ (recorder.completions[0].getSize(), (size_t) 150000);
}

TEST (ReadInputStreamAsync, ProgressAnsweringFalseCancelsWithoutCompletion)
{
    ReadRecorder recorder;
    readInputStreamAsync (std::make_unique<TestStream> (1000000, true, &recorder.closed),
                          recorder.completion(), recorder.progressAnswering (false));

    ASSERT_TRUE (waitForBackgroundWork());
    EXPECT_TRUE (recorder.closed);
    // The first progress call answers false, so reading stops after one chunk and no completion is
    // made. The stream is still destroyed.
    EXPECT_EQ (recorder.progress.size(), (size_t) 1);
    EXPECT_TRUE (recorder.completions.empty());
}

TEST (ReadInputStreamAsync, FactoryWithoutStreamGivesOneEmptyCompletion)
{
    ReadRecorder recorder;
    // A factory that yields no stream still produces exactly one completion, with an empty block
    // and no progress reports.
    readInputStreamAsync ([]() -> std::unique_ptr<juce::InputStream> { return {}; },
                          recorder.completion(), recorder.progressAnswering (true));

    ASSERT_TRUE (waitForBackgroundWork());
    ASSERT_EQ (recorder.completions.size(), (size_t) 1);
    EXPECT_EQ (recorder.completions[0].getSize(), (size_t) 0);
    EXPECT_TRUE (recorder.progress.empty());
}

TEST (ReadInputStreamAsync, FactoryStreamIsReadLikeAGivenOne)
{
    ReadRecorder recorder;
    // An empty progress callback is accepted.
    readInputStreamAsync ([]() -> std::unique_ptr<juce::InputStream> { return std::make_unique<TestStream> (70000, true); },
                          recorder.completion(), {});

    ASSERT_TRUE (waitForBackgroundWork());
    ASSERT_EQ (recorder.completions.size(), (size_t) 1);
    EXPECT_EQ (recorder.completions[0].getSize(), (size_t) 70000);
}

TEST (ReadInputStreamAsync, BrokenOrFailedWebTransfersGiveAnEmptyBlock)
{
    velmora_test::VendorService service;
    ASSERT_TRUE (service.isRunning());
    service.useForConfiguration();

    struct Case { const char* path; size_t expectedSize; };
    // A body is delivered only when it is complete. An announced length is not required, but a
    // truncated body or a 500 status gives an empty block.
    const Case cases[] = { { "/generate/300000", 300000 },
                           { "/generate/300000?fault=nolength", 300000 },
                           { "/generate/300000?fault=truncate", 0 },
                           { "/status/500", 0 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        ReadRecorder recorder;
        const auto address = service.getBaseURL() + c.path;

        readInputStreamAsync ([address]() -> std::unique_ptr<juce::InputStream>
                              {
                                  auto stream = std::make_unique<WebInputStream> (juce::URL (address), WebInputStream::Options{});
                                  // When connect fails the factory returns nullptr, which ends in
                                  // one empty completion, as the no-stream factory test shows.
                                  return stream->connect().wasOk() ? std::move (stream) : nullptr;
                              },
                              recorder.completion(), {});

        ASSERT_TRUE (waitForBackgroundWork());
        ASSERT_EQ (recorder.completions.size(), (size_t) 1);
        EXPECT_EQ (recorder.completions[0].getSize(), c.expectedSize);
    }
}

TEST (ReadInputStreamAsync, CancellingASlowWebTransferStopsIt)
{
    velmora_test::VendorService service;
    ASSERT_TRUE (service.isRunning());
    service.useForConfiguration();

    ReadRecorder recorder;
    std::atomic<int> calls { 0 };
    const auto address = service.getBaseURL() + "/generate/100000000?fault=slow";

    readInputStreamAsync ([address]() -> std::unique_ptr<juce::InputStream>
                          { return std::make_unique<WebInputStream> (juce::URL (address), WebInputStream::Options{}); },
                          recorder.completion(),
                          [&calls] (float fraction) { EXPECT_GT (fraction, 0.0f); return ++calls < 3; });

    ASSERT_TRUE (waitForBackgroundWork());
    EXPECT_EQ (calls.load(), 3);
    EXPECT_TRUE (recorder.completions.empty());
}

TEST (CallFunctionOnThread, RunsOffTheMessageThreadAndSurvivesExceptions)
{
    std::atomic<bool> ranOffMessageThread { false };

    // The exception thrown here must not stop the next job from running.
    callFunctionOnThread ([] { throw std::runtime_error ("ignored"); });
    callFunctionOnThread ([&] { ranOffMessageThread = ! juce::MessageManager::getInstance()->isThisTheMessageThread(); });

    ASSERT_TRUE (waitForBackgroundWork());
    EXPECT_TRUE (ranOffMessageThread);
}

TEST (CallFunctionOnThread, WhatTheWorkHoldsIsReleasedAsSoonAsItHasRun)
{
    // Callers hand over tokens whose release they wait for (the sign-in page's
    // waiters); those must not wait for the deleter's next clean-up, which
    // needs the message loop and may never come.
    auto released = std::make_shared<std::atomic<bool>> (false);
    // The custom deleter flags when the last copy of the token is released.
    std::shared_ptr<int> token (new int (0), [released] (int* p) { delete p; *released = true; });

    callFunctionOnThread ([token] {});
    // After this reset, the only copy left is the one captured by the job. released turns true
    // once the job has run and dropped its function.
    token.reset();

    // Polls for up to 1000 × 5 ms = 5 s.
    for (int i = 0; i < 1000 && ! *released; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));   // no message loop here

    EXPECT_TRUE (*released);
    ASSERT_TRUE (waitForBackgroundWork());
}

TEST (CallFunctionOnThread, NothingStartsOnceQuitWasRequested)
{
    // Stopping the dispatch loop is what makes isApplicationQuitting report true here.
    juce::MessageManager::getInstance()->stopDispatchLoop();
    ASSERT_TRUE (isApplicationQuitting());

    std::atomic<bool> ran { false };
    ReadRecorder recorder;

    callFunctionOnThread ([&] { ran = true; });
    // A stream handed over while quitting is destroyed at once, which recorder.closed shows below.
    readInputStreamAsync (std::make_unique<TestStream> (10, true, &recorder.closed), recorder.completion(), recorder.progressAnswering (true));
    // The factory must not be called either, so ran stays false.
    readInputStreamAsync ([&]() -> std::unique_ptr<juce::InputStream> { ran = true; return {}; }, recorder.completion(), {});

    // Dropped work never reaches the deleter, so there is nothing to wait for.
    auto* deleter = FutureDeleter::getInstanceWithoutCreating();
    EXPECT_TRUE (deleter == nullptr || deleter->getNumHandles() == 0);
    EXPECT_TRUE (recorder.closed);   // the given stream was closed at once
    EXPECT_FALSE (ran);
    EXPECT_TRUE (recorder.completions.empty());
}

TEST (FutureDeleter, ShutdownWaitsForRunningWork)
{
    // The job below must be able to start, which it would not do while the application is
    // quitting.
    ASSERT_FALSE (isApplicationQuitting());
    std::atomic<bool> started { false }, finished { false };

    callFunctionOnThread ([&]
    {
        started = true;
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        finished = true;
    });

    // The test waits until the job is running before destroying the deleter, so deleteInstance
    // meets the job in the middle of its sleep.
    ASSERT_TRUE (velmora_test::runMessageLoopUntil ([&] { return started.load(); }));
    ASSERT_NE (FutureDeleter::getInstanceWithoutCreating(), nullptr);
    // deleteInstance returns only after the 300 ms job has ended, so finished is already true
    // afterwards.
    FutureDeleter::deleteInstance();

    EXPECT_TRUE (finished);
    EXPECT_EQ (FutureDeleter::getInstanceWithoutCreating(), nullptr);
}
