/*
 * Tests that SharedPtrWrapper puts a shared_ptr into a juce::var so that a ValueTree property owns
 * the object. getFromVar must give back that same pointer, or nullptr for any other value.
 */
#include <velmora_utilities/tasks/SharedPtrWrapper.h>
#include <velmora_utilities/tasks/TaskHandle.h>

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

using namespace velmora_utilities;

TEST (SharedPtrWrapper, ATreePropertyKeepsTheObjectAliveAndGivesTheSameOneBack)
{
    juce::ValueTree node ("DOWNLOAD");
    auto handle = std::make_shared<TaskHandle> ("Product");
    std::weak_ptr<TaskHandle> weak = handle;

    node.setProperty ("task", SharedPtrWrapper<TaskHandle>::toVar (handle), nullptr);
    // The property now holds the only reference, so the weak pointer staying alive shows that the
    // property owns the object.
    handle.reset();

    ASSERT_FALSE (weak.expired());
    EXPECT_EQ (SharedPtrWrapper<TaskHandle>::getFromVar (node["task"]), weak.lock());

    auto copy = node.createCopy();   // a copied tree shares the holder
    EXPECT_EQ (SharedPtrWrapper<TaskHandle>::getFromVar (copy["task"]), weak.lock());

    node.removeProperty ("task", nullptr);
    copy.removeProperty ("task", nullptr);
    // The object expires only once both trees have dropped the property.
    EXPECT_TRUE (weak.expired());
}

TEST (SharedPtrWrapper, OtherValuesHoldNothing)
{
    // The last value wraps another type, which must not be read as a TaskHandle.
    const juce::var values[] = { {}, 1, "text", juce::var (new juce::DynamicObject()),
                                 SharedPtrWrapper<int>::toVar (std::make_shared<int> (4)) };

    for (auto& value : values)
        EXPECT_EQ (SharedPtrWrapper<TaskHandle>::getFromVar (value), nullptr) << value.toString();
}
