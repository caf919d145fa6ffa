/*
 * Shows the look-and-feel's spinning animation by repainting on a timer started at construction,
 * drawing over the whole component in the stored colour.
 */
#include "SpinningWaitComponent.h"

namespace velmora_utilities
{

SpinningWaitComponent::SpinningWaitComponent (juce::Colour colourToUse)
    : colour (colourToUse)
{
    startTimer (40);
}

SpinningWaitComponent::~SpinningWaitComponent() = default;

void SpinningWaitComponent::paint (juce::Graphics& g)
{
    getLookAndFeel().drawSpinningWaitAnimation (g, colour, 0, 0, getWidth(), getHeight());
}

void SpinningWaitComponent::timerCallback()
{
    // A hidden component skips the repaint, though the timer keeps running.
    if (isShowing())
        repaint();
}

} // namespace velmora_utilities
