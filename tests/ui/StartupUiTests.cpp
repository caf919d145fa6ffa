/*
 * Starts the application on a virtual X display to check its start with and without the "isroot"
 * argument. The tests expect that without it the app runs the command named by
 * VELMORA_ELEVATE_COMMAND, here a small shell script that either exits with 126 or runs its
 * arguments. They check the main window's size, the alert shown on refusal, that no "launch*" file
 * is left in the cache folder, the first argument of the relaunched process, and that this process
 * ends once its window is closed.
 */
#include "support/AppUnderTest.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstring>

using namespace velmora_test;

namespace
{
    const juce::String mainWindowTitle = "^Velmora Download Manager v1\\.5\\.3$";

    juce::File scriptFolder()
    {
        // Folder searched, without recursion, for leftover "launch*" files.
        return TestEnvironment::getHome().getChildFile (".cache/velmora-download-manager");
    }

    juce::StringPairArray withElevation (const juce::File& standIn)
    {
        juce::StringPairArray environment;
        environment.set ("VELMORA_ELEVATE_COMMAND", standIn.getFullPathName());
        return environment;
    }

    bool processHasEnded (int pid)
    {
        // In /proc/<pid>/stat the state letter follows the last ")" that closes the command name,
        // which may itself contain ")"; empty text means the process is gone and "Z" means it
        // ended but was not yet reaped.
        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        return stat.isEmpty() || stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
    }

    std::string testName()
    {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
}

class StartupUi : public ::testing::Test
{
protected:
    XvfbDisplay display;

    void SetUp() override
    {
        ASSERT_TRUE (display.isRunning()) << "Xvfb could not be started";
    }

    void keepScreenshot (const juce::String& suffix)
    {
        display.screenshot (AppUnderTest::getArtifactsFolder().getChildFile (juce::String (testName()) + "-" + suffix + ".png"));
    }
};

TEST_F (StartupUi, PrivilegedStartShowsTheWindowAndQuitsWhenItIsClosed)
{
    // With "isroot" the app shows its window directly; no elevation command is set.
    AppUnderTest app (display, { "--productID=abc", "isroot" });

    const auto window = app.waitForWindow (mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty()) << "no main window appeared";
    EXPECT_EQ (app.getWindowSize (window), "950x680");
    keepScreenshot ("window");

    app.closeWindow (window);
    EXPECT_EQ (app.waitForExit(), 0);
}

TEST_F (StartupUi, RefusedCredentialsShowTheAlertAndLeaveNoScript)
{
    // Exit status 126 from the elevation command is the refused case.
    const auto standIn = writeExecutableScript (TestEnvironment::getHome().getChildFile ("ui-cancelled.sh"),
                                                "#!/bin/sh\nexit 126\n");
    AppUnderTest app (display, { "some argument" }, withElevation (standIn));

    const auto alert = app.waitForWindow ("^Unable to Open Download Manager$");
    ASSERT_TRUE (alert.isNotEmpty()) << "no alert appeared";
    // The main window must not appear within 500 ms while the alert is up.
    EXPECT_TRUE (app.waitForWindow (mainWindowTitle, 500).isEmpty());
    keepScreenshot ("alert");

    EXPECT_TRUE (scriptFolder().findChildFiles (juce::File::findFiles, false, "launch*").isEmpty());

    // "Close Download Manager" sits centred, 38 pixels above the box's bottom edge.
    const auto size = app.getWindowSize (alert);
    // getWindowSize gives "WIDTHxHEIGHT"; for "400x200" the click lands at (200, 162).
    const int width = size.upToFirstOccurrenceOf ("x", false, false).getIntValue();
    const int height = size.fromFirstOccurrenceOf ("x", false, false).getIntValue();
    // Makes sure height - 38 falls well inside the box.
    ASSERT_GT (height, 100) << size;
    app.click (alert, width / 2, height - 38);
    EXPECT_EQ (app.waitForExit(), 0);
}

TEST_F (StartupUi, GrantedCredentialsStartThePrivilegedInstance)
{
    // exec "$@" replaces the shell with the command the app passes, so the relaunched app runs
    // with the arguments it was given.
    const auto standIn = writeExecutableScript (TestEnvironment::getHome().getChildFile ("ui-granted.sh"),
                                                "#!/bin/sh\nexec \"$@\"\n");
    AppUnderTest launcher (display, {}, withElevation (standIn));

    // The launcher exits first; the window found next belongs to the relaunched process on the
    // same display.
    EXPECT_EQ (launcher.waitForExit(), 0) << "the launching instance quits after the relaunch";

    const auto window = launcher.waitForWindow (mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty()) << "the privileged instance did not show its window";
    EXPECT_TRUE (scriptFolder().findChildFiles (juce::File::findFiles, false, "launch*").isEmpty());

    // xdotool reports the process that owns the window.
    const auto pid = display.run ("xdotool getwindowpid " + window).getIntValue();
    ASSERT_GT (pid, 0);
    juce::MemoryBlock commandLine;
    juce::File ("/proc/" + juce::String (pid) + "/cmdline").loadFileAsData (commandLine);
    juce::StringArray arguments;
    // /proc/<pid>/cmdline holds the arguments separated by NUL bytes; each step skips one string
    // and its terminator.
    for (auto* p = static_cast<const char*> (commandLine.getData()), * end = p + commandLine.getSize(); p < end; p += strlen (p) + 1)
        arguments.add (juce::String::fromUTF8 (p));
    ASSERT_GE (arguments.size(), 2);
    // Index 0 is the program path, so index 1 is the first argument.
    EXPECT_EQ (arguments[1], "isroot") << "\"isroot\" comes first";

    launcher.closeWindow (window);

    // Waits up to 200 × 50 ms = 10 seconds for the process to end.
    for (int i = 0; i < 200 && ! processHasEnded (pid); ++i)
        juce::Thread::sleep (50);

    EXPECT_TRUE (processHasEnded (pid));

    // Kills a process that outlived the wait so it does not stay behind after the test.
    if (! processHasEnded (pid))
        kill (pid, SIGKILL);
}
