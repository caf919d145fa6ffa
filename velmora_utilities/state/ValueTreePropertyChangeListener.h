#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace velmora_utilities
{

/** A tree listener with empty handlers for everything but property changes, so
    that a class overrides only what it needs.
*/
class ValueTreePropertyChangeListener : public juce::ValueTree::Listener
{
public:
    ~ValueTreePropertyChangeListener() override = default;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override {}
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override {}
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override {}
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override {}
    void valueTreeParentChanged (juce::ValueTree&) override {}
    void valueTreeRedirected (juce::ValueTree&) override {}
};

} // namespace velmora_utilities
