#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace velmora_utilities
{

/** The shared progress and cancel flag of one piece of background work.

    The work writes progress and reads cancelled on its own thread; the message
    thread reads progress and may set cancelled. Always held by shared ownership.
*/
struct TaskHandle
{
    TaskHandle() = default;
    explicit TaskHandle (const juce::String& taskName) : name (taskName) {}

    /** True once the work has finished (progress 1.0 or more) or was cancelled. */
    bool isExpired() const noexcept   { return cancelled.load() || progress.load() >= 1.0; }

    const juce::String name;              ///< what the work is about
    std::atomic<double> progress { 0.0 }; ///< fraction done; 1.0 or more means finished
    std::atomic<bool> cancelled { false };///< set to ask the work to stop

    JUCE_DECLARE_NON_COPYABLE (TaskHandle)
};

using TaskHandlePtr = std::shared_ptr<TaskHandle>;

} // namespace velmora_utilities
