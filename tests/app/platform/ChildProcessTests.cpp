/*
 * Runs ChildProcess::run on a table of argument lists and checks every field of the outcome it
 * returns: started, exited, exitStatus, succeeded and stillRunning. A second test starts a program
 * that outlasts the wait, then checks it is reported as still running and goes on to finish by
 * itself.
 */
#include <app/platform/ChildProcess.h>

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using platform::ChildProcess;

TEST (ChildProcess, ReportsHowTheProgramEnded)
{
    struct Case
    {
        juce::StringArray words;
        bool started, exited;
        int status;
    };

    // Each row gives the words and the expected started, exited and status. A program killed by a
    // signal counts as not exited, with status -1. A bare program name without a path does not
    // start.
    const Case cases[] = {
        { { "/bin/true" }, true, true, 0 },
        { { "/bin/sh", "-c", "exit 3" }, true, true, 3 },
        { { "/bin/sh", "-c", "kill -KILL $$" }, true, false, -1 },
        { { "/bin/sh", "-c", "read line; exit $?" }, true, true, 1 },        // standard input is empty
        { { "/bin/sh", "-c", "test \"$0\" = 'a b;$(x)'", "a b;$(x)" }, true, true, 0 },   // one word, no shell
        { { "true" }, false, false, -1 },                                     // not a full path
        { { "/nonexistent/program" }, false, false, -1 },
        { {}, false, false, -1 },
    };

    for (auto& c : cases)
    {
        const auto outcome = ChildProcess::run (c.words, 10000);
        const auto what = c.words.joinIntoString (" ");
        EXPECT_EQ (outcome.started, c.started) << what;
        EXPECT_EQ (outcome.exited, c.exited) << what;
        EXPECT_EQ (outcome.exitStatus, c.status) << what;
        EXPECT_EQ (outcome.succeeded(), c.exited && c.status == 0) << what;
        EXPECT_FALSE (outcome.stillRunning) << what;
    }
}

TEST (ChildProcess, AProgramStillRunningAfterTheWaitIsLeftToFinish)
{
    const auto marker = velmora_test::TestEnvironment::getHome().getChildFile ("finished-later");
    marker.deleteFile();

    // The 50 ms wait is far shorter than the script's one-second sleep, so run returns first; the
    // marker file appears only if the child keeps running afterwards.
    const auto outcome = ChildProcess::run ({ "/bin/sh", "-c", "sleep 1; touch '" + marker.getFullPathName() + "'" }, 50);
    EXPECT_TRUE (outcome.started);
    EXPECT_TRUE (outcome.stillRunning);
    EXPECT_FALSE (outcome.exited);

    EXPECT_TRUE (velmora_test::runMessageLoopUntil ([&] { return marker.exists(); }, 10000));
}
