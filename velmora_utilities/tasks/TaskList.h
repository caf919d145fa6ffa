#pragma once

#include "TaskHandle.h"

#include <juce_events/juce_events.h>

#include <vector>

namespace velmora_utilities
{

/** The handles of work in progress, in the order they were added.

    While it holds handles, a 100 ms timer drops those whose work has finished
    or was cancelled and sends a change message when the list got shorter.
    Message thread only.
*/
class TaskList : public juce::ChangeBroadcaster,
                 private juce::Timer
{
public:
    static constexpr int timerIntervalMs = 100;

    TaskList() = default;
    ~TaskList() override;

    /** Appends a handle, (re)starts the timer and sends a change message. */
    void addHandle (TaskHandlePtr handle);

    /** Drops the finished and cancelled handles; sends a change message when any
        was dropped.
    */
    void removeExpiredProgresses();

    /** The handles of work in progress, oldest first. */
    const std::vector<TaskHandlePtr>& getHandles() const noexcept    { return handles; }

    /** True while the expiry timer runs. */
    bool isCheckingForExpiredHandles() const noexcept                { return isTimerRunning(); }

private:
    void timerCallback() override;

    std::vector<TaskHandlePtr> handles;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TaskList)
};

} // namespace velmora_utilities
