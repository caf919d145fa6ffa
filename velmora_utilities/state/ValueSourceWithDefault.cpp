/*
 * Binds a juce::Value to one property of a tree through juce::ValueTreePropertyWithDefault. Reads
 * fall back to the default, writes go through the property, optionally under a SettingsLock, and
 * the tree listener forwards changes to that one property to every referring Value as a
 * synchronous change message.
 */
#include "ValueSourceWithDefault.h"

namespace velmora_utilities
{

ValueSourceWithDefault::ValueSourceWithDefault (juce::ValueTree tree,
                                                const juce::Identifier& propertyID,
                                                juce::UndoManager* um,
                                                const juce::var& defaultValue)
    : boundTree (tree),
      boundProperty (propertyID),
      undoManager (um),
      property (boundTree, propertyID, um, defaultValue, juce::StringRef())
{
    boundTree.addListener (this);
}

ValueSourceWithDefault::ValueSourceWithDefault (juce::ValueTree tree,
                                                const juce::Identifier& propertyID,
                                                juce::UndoManager* um,
                                                const juce::var& defaultValue,
                                                const SettingsLock& lockToHold)
    : ValueSourceWithDefault (tree, propertyID, um, defaultValue)
{
    // The delegating constructor has already registered the listener; only this form fills the
    // optional lock.
    lock.emplace (lockToHold);
}

ValueSourceWithDefault::~ValueSourceWithDefault()
{
    boundTree.removeListener (this);
}

juce::var ValueSourceWithDefault::getValue() const
{
    // A tree that is not valid reads as the default without touching the property.
    if (! boundTree.isValid())
        return property.getDefault();

    return property.get();
}

void ValueSourceWithDefault::setValue (const juce::var& newValue)
{
    auto toStore = newValue;

    // An array is stored as one text, its items joined without a delimiter.
    if (auto* items = newValue.getArray())
    {
        juce::String joined;

        for (auto& item : *items)
            joined << item.toString();

        toStore = joined;
    }

    if (lock.has_value())
    {
        // ValueTree notifies its listeners synchronously, so valueTreePropertyChanged and the
        // Values' listeners run while this lock is still held.
        const SettingsLock::ScopedLockType scopedLock (*lock);
        property.setValue (toStore, undoManager);
    }
    else
    {
        property.setValue (toStore, undoManager);
    }
}

void ValueSourceWithDefault::valueTreePropertyChanged (juce::ValueTree& changedTree, const juce::Identifier& changedProperty)
{
    // Changes to other trees or properties are ignored; passing true sends the change message
    // synchronously, on the writing thread.
    if (changedTree == boundTree && changedProperty == boundProperty)
        sendChangeMessage (true);
}

} // namespace velmora_utilities
