#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace velmora_utilities
{

/** A timer that calls a function on each tick (on the message thread). Set
    `callback`, then start the timer with the period wanted.
*/
class LambdaTimer : public juce::Timer
{
public:
    LambdaTimer() = default;
    ~LambdaTimer() override { stopTimer(); }

    void timerCallback() override
    {
        if (callback != nullptr)
            callback();
    }

    std::function<void()> callback;   ///< may be empty: the tick then does nothing

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LambdaTimer)
};

} // namespace velmora_utilities
