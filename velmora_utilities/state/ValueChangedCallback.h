#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>

namespace velmora_utilities
{

/** Calls a function whenever a value changes. Make `value` refer to the value
    to watch and set `callback`:

    @code
    watcher.callback = [] (juce::Value& v) { ... };
    watcher.value.referTo (someValue);
    @endcode
*/
class ValueChangedCallback : public juce::Value::Listener
{
public:
    ValueChangedCallback()                 { value.addListener (this); }
    ~ValueChangedCallback() override       { value.removeListener (this); }

    void valueChanged (juce::Value&) override
    {
        if (callback != nullptr)
            callback (value);
    }

    juce::Value value;                              ///< the watched value
    std::function<void (juce::Value&)> callback;    ///< called with `value` on each change

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ValueChangedCallback)
};

} // namespace velmora_utilities
