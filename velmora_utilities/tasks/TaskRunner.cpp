#include "TaskRunner.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace velmora_utilities
{

struct TaskRunner::State
{
    explicit State (const juce::String& name) : threadName (name) {}

    bool shouldExit() const
    {
        return exitRequested.load() || juce::Thread::currentThreadShouldExit();
    }

    /** The body of the worker thread. */
    void runWorker()
    {
        {
            const std::lock_guard<std::recursive_mutex> sl (lock);
            worker = juce::Thread::getCurrentThread();

            if (exitRequested.load() && worker != nullptr)
                worker->signalThreadShouldExit();
        }

        if (threadName.isNotEmpty())
            juce::Thread::setCurrentThreadName (threadName);

        while (! shouldExit())
        {
            Task task;

            {
                const std::lock_guard<std::recursive_mutex> sl (lock);

                if (! tasks.empty())
                {
                    task = std::move (tasks.front());
                    tasks.pop_front();
                }
            }

            if (! task)
            {
                wakeUp.wait (idleWakeUpMs);
                continue;
            }

            try
            {
                task();
            }
            catch (...)
            {
                // A task's exception must not end the thread or cross into another.
            }

            task = nullptr;
        }

        {
            const std::lock_guard<std::recursive_mutex> sl (lock);
            worker = nullptr;
        }

        finished.signal();
    }

    const juce::String threadName;
    mutable std::recursive_mutex lock;
    std::deque<Task> tasks;
    juce::WaitableEvent wakeUp;
    juce::WaitableEvent finished { true };
    std::atomic<bool> exitRequested { false };
    bool launched = false;              // guarded by lock
    juce::Thread* worker = nullptr;     // guarded by lock; valid while the worker runs
};

TaskRunner::TaskRunner (const juce::String& threadName)
    : state (std::make_shared<State> (threadName))
{
}

TaskRunner::~TaskRunner()
{
    bool shouldWait = false;

    {
        const std::lock_guard<std::recursive_mutex> sl (state->lock);
        state->exitRequested = true;

        // Destroyed from one of its own tasks: the worker ends after that task.
        shouldWait = state->launched && (state->worker == nullptr
                                          || state->worker != juce::Thread::getCurrentThread());

        if (state->worker != nullptr)
            state->worker->signalThreadShouldExit();
    }

    state->wakeUp.signal();

    if (shouldWait)
        state->finished.wait (destructionTimeoutMs);

    std::deque<Task> discarded;

    {
        const std::lock_guard<std::recursive_mutex> sl (state->lock);
        discarded.swap (state->tasks);
    }

    // The discarded tasks are destroyed here, outside the lock. A worker that is
    // still stuck in its task keeps `state` alive and ends once the task returns.
}

void TaskRunner::addTask (Task task)
{
    if (! task)
        return;

    bool needsThread = false;

    {
        const std::lock_guard<std::recursive_mutex> sl (state->lock);
        state->tasks.push_back (std::move (task));

        if (! state->launched && ! state->exitRequested.load())
            needsThread = state->launched = true;
    }

    if (needsThread)
    {
        auto shared = state;

        if (! juce::Thread::launch (juce::Thread::Priority::low, [shared] { shared->runWorker(); }))
        {
            const std::lock_guard<std::recursive_mutex> sl (state->lock);
            state->launched = false;
        }
    }

    state->wakeUp.signal();
}

int TaskRunner::getNumQueuedTasks() const
{
    const std::lock_guard<std::recursive_mutex> sl (state->lock);
    return static_cast<int> (state->tasks.size());
}

} // namespace velmora_utilities
