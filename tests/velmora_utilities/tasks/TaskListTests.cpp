/*
 * Tests TaskList, which keeps TaskHandles in the order added and announces changes with change
 * messages. While it holds handles, it keeps checking for expired ones and removes them; a handle
 * expires when its progress reaches 1.0 or more, or when it is cancelled. The fixture registers a
 * ChangeCounter for every test. Change messages and removals arrive through the message loop, so
 * the tests pump it with runMessageLoopUntil.
 */
#include <velmora_utilities/tasks/TaskList.h>

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace velmora_utilities;
using velmora_test::runMessageLoopUntil;

namespace
{
    struct ChangeCounter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
        int count = 0;
    };

    struct TaskListTest : ::testing::Test
    {
        void SetUp() override
        {
            list.addChangeListener (&changes);
        }

        void TearDown() override
        {
            list.removeChangeListener (&changes);
        }

        /** Lets pending change messages arrive. */
        void settle()
        {
            // The condition never holds, so the loop always runs to its full limit of 50.
            runMessageLoopUntil ([] { return false; }, 50);
        }

        TaskList list;
        ChangeCounter changes;
    };
}

TEST_F (TaskListTest, AddingAHandleAppendsItAndAnnouncesIt)
{
    auto a = std::make_shared<TaskHandle> ("a");
    auto b = std::make_shared<TaskHandle> ("b");

    list.addHandle (a);
    list.addHandle (b);

    ASSERT_EQ (list.getHandles().size(), 2u);
    EXPECT_EQ (list.getHandles()[0], a);
    EXPECT_EQ (list.getHandles()[1], b);
    EXPECT_TRUE (list.isCheckingForExpiredHandles());

    settle();
    EXPECT_GE (changes.count, 1);   // change messages coalesce
}

TEST_F (TaskListTest, FinishedAndCancelledHandlesLeaveTheListOthersKeepTheirOrder)
{
    struct Case
    {
        const char* what;
        std::function<void (TaskHandle&)> expire;
    };

    const Case cases[] = {
        { "progress reaches 1.0", [] (TaskHandle& h) { h.progress = 1.0; } },
        { "progress goes past 1.0", [] (TaskHandle& h) { h.progress = 1.5; } },
        { "cancelled below 1.0", [] (TaskHandle& h) { h.progress = 0.3; h.cancelled = true; } },
    };

    for (auto& c : cases)
    {
        auto first = std::make_shared<TaskHandle> ("first");
        auto middle = std::make_shared<TaskHandle> ("middle");
        auto last = std::make_shared<TaskHandle> ("last");
        // Set just below 1.0, so the first handle must stay: a handle expires only at 1.0.
        first->progress = 0.999;

        list.addHandle (first);
        list.addHandle (middle);
        list.addHandle (last);
        settle();
        // Counting restarts after the additions' messages have arrived, so only the removal is
        // counted.
        changes.count = 0;

        c.expire (*middle);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return list.getHandles().size() == 2; }, 5000)) << c.what;
        settle();
        EXPECT_EQ (list.getHandles()[0], first) << c.what;
        EXPECT_EQ (list.getHandles()[1], last) << c.what;
        // Removing one handle gives exactly one message.
        EXPECT_EQ (changes.count, 1) << c.what;

        // Expires the remaining two handles so that each case starts with the shared fixture list
        // empty.
        first->cancelled = true;
        last->progress = 1.0;
        ASSERT_TRUE (runMessageLoopUntil ([&] { return list.getHandles().empty(); }, 5000)) << c.what;
    }
}

TEST_F (TaskListTest, TimerRunsOnlyWhileHandlesAreHeld)
{
    auto handle = std::make_shared<TaskHandle> ("a");
    list.addHandle (handle);
    handle->progress = 1.0;

    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! list.isCheckingForExpiredHandles(); }, 5000));
    EXPECT_TRUE (list.getHandles().empty());

    // Nothing is removed without a change: no message while the list stays empty.
    settle();
    changes.count = 0;
    // Called directly with nothing to remove, it sends no message.
    list.removeExpiredProgresses();
    settle();
    EXPECT_EQ (changes.count, 0);

    list.addHandle (std::make_shared<TaskHandle> ("b"));
    // Adding a handle starts the check again.
    EXPECT_TRUE (list.isCheckingForExpiredHandles());
}
