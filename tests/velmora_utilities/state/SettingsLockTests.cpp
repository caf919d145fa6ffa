/*
 * Checks SettingsLock, the lock that guards one settings file. Its name and lock file are derived
 * from the file's full path. It is reentrant within a thread even across separate lock objects,
 * and it excludes other threads and other processes. The tests that take the lock first create the
 * test folder, since makeSettingsFile leaves it absent and the lock file sits beside the settings
 * file. The cross-process test drives the helper tool and learns its progress only from marker
 * files whose existence it polls.
 */
#include "SettingsTestSupport.h"

#include <velmora_utilities/state/SettingsLock.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmora_utilities;
using namespace velmora_test;

TEST (SettingsLock, NameIsTheHashOfTheFullPathByCodePoint)
{
    // Each case pairs a path, given as UTF-8 bytes, with the lock name expected for it; the static
    // getter, a constructed lock and the lock file's name must all give that same name.
    struct Case { const char* pathUTF8; const char* name; };

    const Case cases[] = {
        { "/ab", "7777e" },
        { "/\xc3\xa9", "1374" },                                       // one code point, not two bytes
        { "/home/j\xc3\xbcrgen/\xf0\x9f\x8e\xb9/s.xml", "b285c06a0aa2de46" }, // wraps; a code point above 0xFFFF
    };

    for (auto& c : cases)
    {
        const juce::File file (juce::String (juce::CharPointer_UTF8 (c.pathUTF8)));
        EXPECT_EQ (SettingsLock::getLockName (file), c.name) << c.pathUTF8;
        EXPECT_EQ (SettingsLock (file).getName(), c.name) << c.pathUTF8;
        // The lock file is a sibling named "." plus the hash plus ".lock", so every object on the
        // same path opens the same file.
        EXPECT_EQ (SettingsLock::getLockFile (file), file.getSiblingFile (juce::String (".") + c.name + ".lock"));
    }
}

TEST (SettingsLock, IsReentrantWithinAThreadAcrossLockObjects)
{
    const auto file = makeSettingsFile();
    file.getParentDirectory().createDirectory();
    SettingsLock first (file), second (file);

    first.enter();
    second.enter();   // the same lock: must not wait for itself
    // Three entries in all, two of them through first: the lock is released only after as many
    // exits, counted per thread across both objects.
    first.enter();

    EXPECT_TRUE (second.isHeldByCurrentThread());

    std::atomic<bool> otherThreadGotIt { false };
    std::thread other ([&] { SettingsLock lock (file); SettingsLock::ScopedLockType l (lock); otherThreadGotIt = true; });

    first.exit();
    second.exit();
    juce::Thread::sleep (100);
    EXPECT_FALSE (otherThreadGotIt.load());   // still held once
    EXPECT_TRUE (first.isHeldByCurrentThread());

    first.exit();
    other.join();
    EXPECT_TRUE (otherThreadGotIt.load());
    EXPECT_FALSE (first.isHeldByCurrentThread());
}

TEST (SettingsLock, ExcludesOtherThreads)
{
    const auto file = makeSettingsFile();
    file.getParentDirectory().createDirectory();

    constexpr int numThreads = 4, rounds = 500;
    std::atomic<int> inside { 0 }, overlaps { 0 };
    // Read, yield, write: without exclusion the yield invites interleaving, updates get lost and
    // the total falls below 4 × 500 = 2000.
    int counter = 0;   // guarded by the lock alone

    std::vector<std::thread> threads;

    for (int t = 0; t < numThreads; ++t)
    {
        threads.emplace_back ([&]
        {
            SettingsLock lock (file);   // each thread with its own lock object

            for (int i = 0; i < rounds; ++i)
            {
                const SettingsLock::ScopedLockType scopedLock (lock);

                // fetch_add returns the count from before this thread entered, so any non-zero
                // value means another thread is inside at the same time.
                if (inside.fetch_add (1) != 0)
                    ++overlaps;

                const int seen = counter;
                std::this_thread::yield();
                counter = seen + 1;

                inside.fetch_sub (1);
            }
        });
    }

    for (auto& t : threads)
        t.join();

    EXPECT_EQ (overlaps.load(), 0);
    EXPECT_EQ (counter, numThreads * rounds);
}

TEST (SettingsLock, ExcludesOtherProcessesBothWays)
{
    const auto file = makeSettingsFile();
    file.getParentDirectory().createDirectory();
    const auto marker = file.getSiblingFile ("marker").getFullPathName();

    // Another process holds the lock: this process gets it only after the other
    // has let it go.
    {
        juce::ChildProcess child;
        ASSERT_TRUE (startSettingsTool (child, { "hold-lock", file.getFullPathName(), marker, "700" }));
        // Waits until the helper holds the lock, so the lock taken below has to wait for it.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return juce::File (marker + ".entered").exists(); }, 20000));

        {
            SettingsLock lock (file);
            const SettingsLock::ScopedLockType scopedLock (lock);
            EXPECT_TRUE (juce::File (marker + ".released").exists());
        }

        ASSERT_TRUE (child.waitForProcessToFinish (20000));
        EXPECT_EQ (child.getExitCode(), 0u);
    }

    // This process holds the lock: the other process waits for it.
    {
        const auto waitMarker = juce::File (marker + ".waited");
        juce::ChildProcess child;

        {
            SettingsLock lock (file);
            const SettingsLock::ScopedLockType scopedLock (lock);
            // The helper starts while this process holds the lock, and it must not write the
            // waited marker until it gets the lock itself.
            ASSERT_TRUE (startSettingsTool (child, { "wait-lock", file.getFullPathName(), waitMarker.getFullPathName() }));
            juce::Thread::sleep (700);
            EXPECT_FALSE (waitMarker.exists());
        }

        ASSERT_TRUE (child.waitForProcessToFinish (20000));
        EXPECT_EQ (child.getExitCode(), 0u);
        EXPECT_TRUE (waitMarker.exists());
    }
}
