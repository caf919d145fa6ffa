#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace velmora_utilities
{

/** The busy indicator: the look-and-feel's spinning animation, redrawn every
    40 ms while the component is showing.
*/
class SpinningWaitComponent : public juce::Component,
                              private juce::Timer
{
public:
    /** Starts animating at once, in the given colour. */
    explicit SpinningWaitComponent (juce::Colour colourToUse);
    ~SpinningWaitComponent() override;

    void paint (juce::Graphics&) override;

private:
    void timerCallback() override;

    juce::Colour colour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpinningWaitComponent)
};

} // namespace velmora_utilities
