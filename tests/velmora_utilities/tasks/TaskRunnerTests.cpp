#include <velmora_utilities/tasks/TaskRunner.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

using velmora_utilities::TaskRunner;

namespace
{
    /** Waits, on the test thread, until the condition holds (or a generous limit). */
    bool waitFor (std::function<bool()> condition, int limitMs = 10000)
    {
        for (int waited = 0; ! condition(); waited += 5)
        {
            if (waited > limitMs)
                return false;

            juce::Thread::sleep (5);
        }

        return true;
    }

    /** Sets a flag when destroyed: tells whether a queued task was destroyed. */
    struct DestructionFlag
    {
        explicit DestructionFlag (std::shared_ptr<std::atomic<bool>> f) : flag (std::move (f)) {}
        ~DestructionFlag() { *flag = true; }
        std::shared_ptr<std::atomic<bool>> flag;
    };
}

TEST (TaskRunner, RunsTasksOneAtATimeInTheOrderAdded)
{
    std::mutex orderLock;
    std::vector<int> order;
    std::atomic<int> running { 0 }, maxRunning { 0 }, done { 0 };
    std::vector<std::thread::id> threadIds (6);

    {
        TaskRunner runner;

        for (int i = 0; i < 6; ++i)
        {
            runner.addTask ([&, i]
            {
                const auto now = ++running;
                maxRunning = std::max (maxRunning.load(), now);
                juce::Thread::sleep (20);

                {
                    const std::lock_guard<std::mutex> sl (orderLock);
                    order.push_back (i);
                    threadIds[(size_t) i] = std::this_thread::get_id();
                }

                --running;
                ++done;
            });
        }

        ASSERT_TRUE (waitFor ([&] { return done == 6; }));
    }

    EXPECT_EQ (order, (std::vector<int> { 0, 1, 2, 3, 4, 5 }));
    EXPECT_EQ (maxRunning.load(), 1);

    for (auto& id : threadIds)
    {
        EXPECT_EQ (id, threadIds.front());
        EXPECT_NE (id, std::this_thread::get_id());
    }
}

TEST (TaskRunner, WakesAtOnceForATaskAddedWhileIdle)
{
    TaskRunner runner;
    juce::WaitableEvent first, second;

    runner.addTask ([&] { first.signal(); });
    ASSERT_TRUE (first.wait (10000));

    // The runner is idle now, waiting for up to its idle period: a new task must
    // wake it rather than wait for the period to end. A wait shorter than that
    // period tells the two apart without measuring time.
    juce::Thread::sleep (50);
    runner.addTask ([&] { second.signal(); });
    EXPECT_TRUE (second.wait (TaskRunner::idleWakeUpMs / 2));
}

TEST (TaskRunner, TasksAddedFromAnyThreadAllRun)
{
    std::atomic<int> count { 0 };
    TaskRunner runner;
    std::vector<std::thread> adders;

    for (int t = 0; t < 4; ++t)
        adders.emplace_back ([&] { for (int i = 0; i < 50; ++i) runner.addTask ([&] { ++count; }); });

    for (auto& a : adders)
        a.join();

    EXPECT_TRUE (waitFor ([&] { return count == 200; }));
}

TEST (TaskRunner, DestructionDiscardsQueuedTasksWithoutRunningThem)
{
    juce::WaitableEvent started, release;
    std::atomic<bool> firstReturned { false }, queuedRan { false };
    auto queuedDestroyed = std::make_shared<std::atomic<bool>> (false);

    {
        TaskRunner runner;
        runner.addTask ([&]
        {
            started.signal();

            // Returns as soon as the runner asks it to, like a polling download.
            while (! juce::Thread::currentThreadShouldExit())
                release.wait (5);

            firstReturned = true;
        });

        for (int i = 0; i < 3; ++i)
        {
            auto flag = std::make_shared<DestructionFlag> (queuedDestroyed);
            runner.addTask ([&queuedRan, flag] { queuedRan = true; });
        }

        ASSERT_TRUE (started.wait (10000));
        EXPECT_EQ (runner.getNumQueuedTasks(), 3);
    }

    EXPECT_TRUE (firstReturned);   // the destructor waited for the running task
    EXPECT_FALSE (queuedRan);
    EXPECT_TRUE (queuedDestroyed->load());
}

TEST (TaskRunner, AStuckTaskOutlivesItsRunnerSafely)
{
    // A task that ignores the exit request past the destructor's wait. The
    // destructor returns, the queued task is dropped, and when the stuck task
    // finally returns, its thread ends without touching the destroyed runner
    // (AddressSanitizer would report it).
    auto release = std::make_shared<juce::WaitableEvent>();
    auto stuckReturned = std::make_shared<std::atomic<bool>> (false);
    auto stuckDestroyed = std::make_shared<std::atomic<bool>> (false);
    auto queuedRan = std::make_shared<std::atomic<bool>> (false);
    juce::WaitableEvent started;

    {
        auto runner = std::make_unique<TaskRunner>();
        auto flag = std::make_shared<DestructionFlag> (stuckDestroyed);

        runner->addTask ([release, stuckReturned, flag, &started]
        {
            started.signal();
            release->wait (-1);
            *stuckReturned = true;
        });
        runner->addTask ([queuedRan] { *queuedRan = true; });
        flag.reset();

        ASSERT_TRUE (started.wait (10000));
        runner.reset();
    }

    EXPECT_FALSE (stuckReturned->load());
    EXPECT_FALSE (stuckDestroyed->load());

    release->signal();

    EXPECT_TRUE (waitFor ([&] { return stuckDestroyed->load(); }));
    EXPECT_TRUE (stuckReturned->load());
    juce::Thread::sleep (100);
    EXPECT_FALSE (queuedRan->load());
}

TEST (TaskRunner, ATaskMayAddTasksAndAnExceptionDoesNotStopTheQueue)
{
    TaskRunner runner;
    juce::WaitableEvent secondQueued, done;
    std::vector<int> order;

    runner.addTask ([&]
    {
        // Wait until the second task stands in the queue, so that the task
        // added from here must come after it.
        secondQueued.wait (10000);
        order.push_back (1);
        runner.addTask ([&] { order.push_back (3); done.signal(); });
        throw std::runtime_error ("a failing task");
    });
    runner.addTask ([&] { order.push_back (2); });
    secondQueued.signal();

    ASSERT_TRUE (done.wait (10000));
    EXPECT_EQ (order, (std::vector<int> { 1, 2, 3 }));
}

TEST (TaskRunner, ARunnerReleasedByItsOwnTaskDoesNotWaitForItself)
{
    auto runner = std::make_shared<TaskRunner>();
    std::weak_ptr<TaskRunner> weak = runner;
    std::atomic<bool> carriedOn { false };
    juce::WaitableEvent go;

    runner->addTask ([holder = runner, &go, &carriedOn]() mutable
    {
        go.wait (-1);
        holder.reset();     // the last reference: the runner is destroyed on its own thread
        carriedOn = true;
    });

    runner.reset();
    go.signal();

    // Waiting for itself would hold the task for the whole destruction wait.
    EXPECT_TRUE (waitFor ([&] { return carriedOn.load(); }, TaskRunner::destructionTimeoutMs / 2));
    EXPECT_TRUE (weak.expired());
}
