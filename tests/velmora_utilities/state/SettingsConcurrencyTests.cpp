#include "SettingsTestSupport.h"

#include <velmora_utilities/state/DownloadsState.h>
#include <velmora_utilities/state/GlobalSettings.h>

#include <csignal>
#include <thread>
#include <vector>

using namespace velmora_utilities;
using namespace velmora_test;

namespace
{
    struct Writer
    {
        juce::String prefix;
        std::unique_ptr<juce::ChildProcess> process;   // none for a thread of this process
    };
}

// Several processes and several threads of this process each set their own
// properties many times, each value its own locked write through its own
// GlobalSettings: the file ends with every writer's last values, and parses.
TEST (SettingsConcurrency, NoUpdateIsLostAcrossProcessesAndThreads)
{
    const auto file = makeSettingsFile();
    constexpr int numProcesses = 3, numThreads = 3, numProperties = 4, rounds = 30;

    GlobalSettings opened (file);   // creates the folder before the writers start

    std::vector<Writer> processes;

    for (int p = 0; p < numProcesses; ++p)
    {
        Writer w { "process" + juce::String (p), std::make_unique<juce::ChildProcess>() };
        ASSERT_TRUE (startSettingsTool (*w.process, { "write", file.getFullPathName(), w.prefix,
                                                     juce::String (numProperties), juce::String (rounds) }));
        processes.push_back (std::move (w));
    }

    std::vector<std::thread> threads;
    std::atomic<int> failedWrites { 0 };

    for (int t = 0; t < numThreads; ++t)
    {
        threads.emplace_back ([&, t]
        {
            GlobalSettings settings (file);
            auto tree = settings.getTree();

            for (int round = 0; round < rounds; ++round)
            {
                for (int i = 0; i < numProperties; ++i)
                {
                    const SettingsLock::ScopedLockType scopedLock (settings.getLock());
                    tree.setProperty ("thread" + juce::String (t) + "_" + juce::String (i), round, nullptr);

                    if (settings.getLastWriteResult().failed())
                        ++failedWrites;
                }
            }
        });
    }

    for (auto& t : threads)
        t.join();

    for (auto& w : processes)
    {
        ASSERT_TRUE (w.process->waitForProcessToFinish (120000)) << w.prefix;
        EXPECT_EQ (w.process->getExitCode(), 0u) << w.prefix;
    }

    EXPECT_EQ (failedWrites.load(), 0);

    juce::ValueTree onDisk;
    ASSERT_TRUE (GlobalSettings::readFile (file, onDisk));

    juce::StringArray prefixes;

    for (int p = 0; p < numProcesses; ++p)  prefixes.add ("process" + juce::String (p));
    for (int t = 0; t < numThreads; ++t)    prefixes.add ("thread" + juce::String (t));

    for (auto& prefix : prefixes)
        for (int i = 0; i < numProperties; ++i)
            EXPECT_EQ (onDisk[juce::Identifier (prefix + "_" + juce::String (i))].toString(), juce::String (rounds - 1))
                << prefix << "_" << i;

    EXPECT_EQ (onDisk.getNumProperties(), prefixes.size() * numProperties);

    // An object that only watched takes in every writer's last values.
    const auto lastRound = juce::String (rounds - 1);
    EXPECT_TRUE (runMessageLoopUntil ([&]
    {
        for (auto& prefix : prefixes)
            for (int i = 0; i < numProperties; ++i)
                if (opened.getTree()[juce::Identifier (prefix + "_" + juce::String (i))].toString() != lastRound)
                    return false;

        return true;
    }, 5000));
}

// Entries of one version map recorded at the same time by several processes
// and threads all end up in the map.
TEST (SettingsConcurrency, VersionMapEntriesRecordedConcurrentlyAreAllKept)
{
    const auto file = makeSettingsFile();
    constexpr int numProcesses = 2, numThreads = 2, count = 20;

    GlobalSettings opened (file);

    std::vector<std::unique_ptr<juce::ChildProcess>> processes;

    for (int p = 0; p < numProcesses; ++p)
    {
        processes.push_back (std::make_unique<juce::ChildProcess>());
        ASSERT_TRUE (startSettingsTool (*processes.back(), { "mark", file.getFullPathName(), "p" + juce::String (p), juce::String (count) }));
    }

    std::vector<std::thread> threads;

    for (int t = 0; t < numThreads; ++t)
    {
        threads.emplace_back ([&, t]
        {
            DownloadsState state (file, juce::ValueTree ("PRODUCTS"));

            for (int i = 0; i < count; ++i)
                state.markVersionAsDownloaded ("t" + juce::String (t) + "_" + juce::String (i), "1." + juce::String (i));
        });
    }

    for (auto& t : threads)
        t.join();

    for (auto& p : processes)
    {
        ASSERT_TRUE (p->waitForProcessToFinish (120000));
        EXPECT_EQ (p->getExitCode(), 0u);
    }

    juce::ValueTree onDisk;
    ASSERT_TRUE (GlobalSettings::readFile (file, onDisk));
    const auto map = parseVersionMap (onDisk["downloaded"].toString());

    EXPECT_EQ ((int) map.size(), (numProcesses + numThreads) * count);

    for (auto& prefix : { "p0", "p1", "t0", "t1" })
        for (int i = 0; i < count; ++i)
            EXPECT_EQ (map.count (juce::String (prefix) + "_" + juce::String (i)) == 1 ? map.at (juce::String (prefix) + "_" + juce::String (i)) : juce::String ("<missing>"),
                       "1." + juce::String (i)) << prefix << "_" << i;
}

// A reader that takes no lock (as any program reading the file may) sees the
// old or the new file, whole, while a writer runs and when it is killed.
TEST (SettingsConcurrency, ReadersNeverSeeAPartialFileEvenWhenTheWriterIsKilled)
{
    const auto file = makeSettingsFile();
    GlobalSettings opened (file);

    juce::ChildProcess writer;
    ASSERT_TRUE (startSettingsTool (writer, { "write", file.getFullPathName(), "big", "300", "100000" }));

    int reads = 0, changes = 0;
    std::string previous;

    while (changes < 30)
    {
        juce::ValueTree onDisk;
        ASSERT_TRUE (GlobalSettings::readFile (file, onDisk)) << "read " << reads;
        ASSERT_TRUE (onDisk.hasType ("SETTINGS"));
        ++reads;

        const auto now = readBytes (file);

        if (now != previous)
        {
            ++changes;
            previous = now;
        }

        ASSERT_TRUE (writer.isRunning());
    }

    ASSERT_TRUE (writer.kill());
    writer.waitForProcessToFinish (20000);

    juce::ValueTree afterKill;
    ASSERT_TRUE (GlobalSettings::readFile (file, afterKill));
    EXPECT_TRUE (afterKill.hasType ("SETTINGS"));

    // The next writer still gets the lock: the killed one's lock went with it.
    opened.getTree().setProperty ("afterKill", "1", nullptr);
    EXPECT_TRUE (opened.getLastWriteResult().wasOk());

    // Whatever temporary file the killed writer left is removed by the next
    // object that opens the file.
    const auto leftoverPattern = ".VelmoraDownloads.xml.??????";
    ASSERT_TRUE (file.getSiblingFile (".VelmoraDownloads.xml.AbC123").replaceWithText ("<SETT"));
    GlobalSettings reopened (file);
    EXPECT_EQ (file.getParentDirectory().findChildFiles (juce::File::findFiles, false, leftoverPattern).size(), 0);
    EXPECT_EQ (reopened.getTree()["afterKill"].toString(), "1");
}
