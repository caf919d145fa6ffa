#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace velmora_utilities
{

/** One worker thread that runs queued functions one after another, in the order
    they were added.

    The thread starts with the first task and then idles, waking at least once a
    second, until the runner is destroyed. A long task should poll
    juce::Thread::currentThreadShouldExit() and return early once it is set.

    Destruction asks the thread to exit and waits up to destructionTimeoutMs for
    the running task to return; tasks still queued are discarded without being
    run. The queue and the flags live in a state object that the worker thread
    shares, so a task that outlasts the wait finishes against that state, never
    against the destroyed runner, and the thread ends as soon as it returns.
*/
class TaskRunner
{
public:
    using Task = std::function<void()>;

    static constexpr int destructionTimeoutMs = 5000;
    static constexpr int idleWakeUpMs = 1000;

    /** Creates an idle runner; the thread starts with the first task. */
    explicit TaskRunner (const juce::String& threadName = {});

    /** Stops the thread (see the class description) and discards queued tasks. */
    ~TaskRunner();

    /** Queues a task and makes sure the thread runs it. Any thread. */
    void addTask (Task task);

    /** The number of tasks waiting to start. */
    int getNumQueuedTasks() const;

private:
    struct State;
    std::shared_ptr<State> state;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TaskRunner)
};

} // namespace velmora_utilities
