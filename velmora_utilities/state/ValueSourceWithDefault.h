#pragma once

#include "SettingsLock.h"
#include "ValueTreePropertyChangeListener.h"

#include <optional>

namespace velmora_utilities
{

/** A value source bound to one property of a tree, reading a default while the
    property is absent. Hand it to a juce::Value to bind a view to the property:

    @code
    juce::Value install (new ValueSourceWithDefault (settingsTree, "install", nullptr, true, settings.getLock()));
    @endcode

    Setting the value writes the property (the default is never written by the
    source itself). Every Value referring to the source is told at once, on the
    changing thread, when the property changes or is removed. When the source is
    given a settings lock, it holds that lock while it writes.
*/
class ValueSourceWithDefault : public juce::Value::ValueSource,
                               private ValueTreePropertyChangeListener
{
public:
    ValueSourceWithDefault (juce::ValueTree tree,
                            const juce::Identifier& property,
                            juce::UndoManager* undoManager,
                            const juce::var& defaultValue);

    /** The same, holding the given settings lock while writing. */
    ValueSourceWithDefault (juce::ValueTree tree,
                            const juce::Identifier& property,
                            juce::UndoManager* undoManager,
                            const juce::var& defaultValue,
                            const SettingsLock& lockToHold);

    ~ValueSourceWithDefault() override;

    /** The property's value, or the default when it is absent. */
    juce::var getValue() const override;

    /** Writes the property; an array is joined into one text. */
    void setValue (const juce::var& newValue) override;

private:
    void valueTreePropertyChanged (juce::ValueTree& changedTree, const juce::Identifier& changedProperty) override;

    juce::ValueTree boundTree;
    juce::Identifier boundProperty;
    juce::UndoManager* undoManager = nullptr;
    juce::ValueTreePropertyWithDefault property;
    std::optional<SettingsLock> lock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ValueSourceWithDefault)
};

} // namespace velmora_utilities
