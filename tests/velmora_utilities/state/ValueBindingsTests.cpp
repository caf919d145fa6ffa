/*
 * Tests ValueSourceWithDefault, a juce::Value source bound to one property of a ValueTree. It
 * reads a default while the property is absent and tells its listeners only when the value it
 * reads changes. Given a SettingsLock, it writes under that lock. The settings test pairs two
 * GlobalSettings on one file and pumps the message loop so that changes made through one reach the
 * other. The last two tests cover ValueChangedCallback and LambdaTimer.
 */
#include "SettingsTestSupport.h"

#include <velmora_utilities/state/LambdaTimer.h>
#include <velmora_utilities/state/ValueChangedCallback.h>
#include <velmora_utilities/state/ValueSourceWithDefault.h>

using namespace velmora_utilities;
using namespace velmora_test;

namespace
{
    // Counts notifications and keeps the last value read, so a test can check how often a listener
    // was told and with what.
    struct ValueCounter : juce::Value::Listener
    {
        void valueChanged (juce::Value& v) override { ++calls; last = v.getValue(); }
        int calls = 0;
        juce::var last;
    };
}

TEST (ValueSourceWithDefault, ReadsTheDefaultUntilSetAndAgainAfterRemoval)
{
    juce::ValueTree tree ("VIEW");
    juce::Value install (new ValueSourceWithDefault (tree, "install", nullptr, true));
    ValueCounter counter;
    install.addListener (&counter);

    EXPECT_TRUE ((bool) install.getValue());
    EXPECT_FALSE (tree.hasProperty ("install"));   // the default is never written

    install = false;
    EXPECT_TRUE (tree.hasProperty ("install"));
    EXPECT_FALSE ((bool) install.getValue());
    EXPECT_EQ (counter.calls, 1);                   // told at once, on this thread

    install = false;                                // same value: nobody is told
    EXPECT_EQ (counter.calls, 1);

    tree.setProperty ("other", 1, nullptr);         // another property: nobody is told
    EXPECT_EQ (counter.calls, 1);

    // Removing the property makes the read value fall back from false to the default true, which
    // is a change, so listeners are told.
    tree.removeProperty ("install", nullptr);
    EXPECT_EQ (counter.calls, 2);
    EXPECT_TRUE ((bool) install.getValue());

    juce::Value categories (new ValueSourceWithDefault (tree, "disabledCategories", nullptr, juce::String()));
    categories = juce::Array<juce::var> { "Synths|", "Effects" };
    EXPECT_EQ (tree["disabledCategories"].toString(), "Synths|Effects");

    juce::Value unbound (new ValueSourceWithDefault (juce::ValueTree(), "x", nullptr, 7));
    EXPECT_EQ ((int) unbound.getValue(), 7);

    install.removeListener (&counter);
}

TEST (ValueSourceWithDefault, OnTheSettingsTreeWritesUnderTheLockAndFollowsOutsideChanges)
{
    const auto file = makeSettingsFile();
    GlobalSettings settings (file), elsewhere (file);
    auto tree = settings.getTree();

    // Checks, during the change itself, that the writer holds the lock.
    struct LockCheck : juce::ValueTree::Listener
    {
        explicit LockCheck (const SettingsLock& l) : lock (l) {}
        // Checked during the change itself, so heldEachTime turns false if any property change
        // happens while this thread does not hold the lock.
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override { heldEachTime = heldEachTime && lock.isHeldByCurrentThread(); ++calls; }
        const SettingsLock& lock;
        bool heldEachTime = true;
        int calls = 0;
    } lockCheck (settings.getLock());

    tree.addListener (&lockCheck);

    // Given the settings lock, each write through this Value takes the lock for the change and
    // releases it afterwards, as the checks below show.
    juce::Value install (new ValueSourceWithDefault (tree, "install", nullptr, true, settings.getLock()));
    ValueCounter counter;
    install.addListener (&counter);

    install = false;
    EXPECT_EQ (lockCheck.calls, 1);
    EXPECT_TRUE (lockCheck.heldEachTime);
    EXPECT_FALSE (settings.getLock().isHeldByCurrentThread());

    // Another object on the file removes the property: the bound value reads
    // the default again and its listeners are told.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return elsewhere.getTree().hasProperty ("install"); }, 5000));
    // The wait above lets the write reach the second object through the file; only then is
    // removing the property there a real change to send back.
    elsewhere.getTree().removeProperty ("install", nullptr);

    // The removal reaches the first object only through the message loop, which brings the second
    // notification, carrying the default.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return counter.calls == 2; }, 5000));
    EXPECT_TRUE ((bool) install.getValue());
    EXPECT_TRUE ((bool) counter.last);

    install.removeListener (&counter);
    tree.removeListener (&lockCheck);
}

TEST (ValueChangedCallback, CallsItsCallbackWithTheWatchedValue)
{
    juce::ValueTree tree ("VIEW");
    juce::Value source (new ValueSourceWithDefault (tree, "hiddenProductIDs", nullptr, juce::String()));

    ValueChangedCallback watcher;
    juce::StringArray seen;

    source = "before";   // no callback set yet: nothing happens
    watcher.value.referTo (source);

    watcher.callback = [&] (juce::Value& v) { seen.add (v.toString()); };
    source = "a|b";
    source = "a|b|c";

    EXPECT_EQ (seen, juce::StringArray ({ "a|b", "a|b|c" }));
}

TEST (LambdaTimer, TicksCallItsCallbackAndTicksWithoutOneAreHarmless)
{
    LambdaTimer timer;
    timer.startTimer (10);
    // Ticks during this wait find no callback and must do nothing.
    runMessageLoopUntil ([] { return false; }, 100);   // no callback yet

    int ticks = 0;
    timer.callback = [&] { ++ticks; };
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ticks >= 3; }, 5000));

    timer.stopTimer();
    const int stoppedAt = ticks;
    runMessageLoopUntil ([] { return false; }, 100);
    // No tick arrives during the wait after stopTimer, so the count stays where it stopped.
    EXPECT_EQ (ticks, stoppedAt);
}
