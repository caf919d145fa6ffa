#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace velmora_utilities
{

/** Holds a std::shared_ptr inside a juce::var, so that a tree property can keep
    a shared object alive (a download's TaskHandle, a product's image).

    Store it with `tree.setProperty (id, new SharedPtrWrapper<T> (ptr), nullptr)`
    and read it back with getFromVar().
*/
template <typename ObjectType>
class SharedPtrWrapper : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<SharedPtrWrapper>;

    explicit SharedPtrWrapper (std::shared_ptr<ObjectType> objectToHold)
        : object (std::move (objectToHold)) {}

    /** The held object (may be null). */
    const std::shared_ptr<ObjectType>& get() const noexcept    { return object; }

    /** Wraps an object for a var. */
    static juce::var toVar (std::shared_ptr<ObjectType> objectToHold)
    {
        return juce::var (new SharedPtrWrapper (std::move (objectToHold)));
    }

    /** The object held by a var, or null when the var holds no wrapper of this type. */
    static std::shared_ptr<ObjectType> getFromVar (const juce::var& value)
    {
        if (auto* wrapper = dynamic_cast<SharedPtrWrapper*> (value.getObject()))
            return wrapper->object;

        return {};
    }

private:
    std::shared_ptr<ObjectType> object;

    JUCE_DECLARE_NON_COPYABLE (SharedPtrWrapper)
};

} // namespace velmora_utilities
