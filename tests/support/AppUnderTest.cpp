/*
 * Starts a private Xvfb server and the application as child processes, then drives the
 * application's windows through shell commands run on that display. XvfbDisplay picks a free
 * display number, owns the server process and runs every command with DISPLAY set. AppUnderTest
 * holds a reference to one XvfbDisplay, so the display must outlive it, and sends xdotool and
 * ImageMagick import commands through its run method. The waiting methods poll with short sleeps
 * until a deadline taken from the millisecond counter. Both destructors reap their child, killing
 * it first if it still runs.
 */
#include "AppUnderTest.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <ctime>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The current process's environment, which spawn copies for the child.
extern char** environ;

namespace velmora_test
{

namespace
{
    void sleepMs (int ms)
    {
        // Splits milliseconds into seconds and nanoseconds, e.g. 1250 ms gives {1, 250000000}.
        timespec pause { ms / 1000, (ms % 1000) * 1'000'000L };
        nanosleep (&pause, nullptr);
    }

    // Starts a program found on PATH with this process's environment, where any variable named in
    // overrides is replaced; the child's stdin is /dev/null; returns the pid, or 0 when
    // posix_spawnp fails.
    pid_t spawn (const juce::StringArray& arguments, const juce::StringPairArray& overrides)
    {
        // These strings must stay alive until posix_spawnp returns, because argv and envp point
        // into their buffers.
        std::vector<std::string> words;
        for (auto& a : arguments)
            words.push_back (a.toStdString());

        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back (w.data());
        argv.push_back (nullptr);

        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
        {
            // The name is the text before the first '=', so an inherited DISPLAY entry is dropped
            // when overrides set DISPLAY, and each name appears once.
            const auto name = juce::String (*e).upToFirstOccurrenceOf ("=", false, false);
            if (! overrides.containsKey (name))
                environment.push_back (*e);
        }
        for (auto& name : overrides.getAllKeys())
            environment.push_back ((name + "=" + overrides[name]).toStdString());

        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        pid_t pid = 0;
        // argv[0] is both the program looked up on PATH and the child's first argument.
        if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = 0;

        posix_spawn_file_actions_destroy (&actions);
        return pid;
    }
}

//==============================================================================
XvfbDisplay::XvfbDisplay()
{
    // Starting at 100 plus pid modulo 50 lets test processes running at once try different numbers
    // first; e.g. pid 4321 starts at 121.
    for (int candidate = 100 + (int) (getpid() % 50); candidate < 400; ++candidate)
    {
        const auto lock = juce::File ("/tmp/.X" + juce::String (candidate) + "-lock");
        const auto socket = juce::File ("/tmp/.X11-unix/X" + juce::String (candidate));

        // A lock file or socket means another server holds this number.
        if (lock.exists() || socket.exists())
            continue;

        number = candidate;
        // number is set first because getName builds ":<number>" from it; -noreset keeps the
        // server alive when its last client disconnects.
        pid = spawn ({ "Xvfb", getName(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset" }, {});

        // A failed spawn stops the search with pid 0, so isRunning reports false.
        if (pid <= 0)
            return;

        // Waits up to about 5 seconds (500 rounds of 10 ms) for the server's socket.
        for (int i = 0; i < 500 && ! socket.exists(); ++i)
        {
            int status = 0;
            // WNOHANG reaps the server if it has already exited, without blocking.
            if (waitpid (pid, &status, WNOHANG) == pid)
            {
                pid = 0;   // lost a race for this number: try the next one
                break;
            }

            sleepMs (10);
        }

        // Ready only when the server is still running and its socket exists; otherwise the next
        // number is tried.
        if (pid > 0 && socket.exists())
        {
            run (juce::String (VELMORA_BIN_DIR) + "/velmora-x11-close --prepare");
            return;
        }
    }

    // No number worked, so the display counts as not running.
    pid = 0;
}

XvfbDisplay::~XvfbDisplay()
{
    if (pid > 0)
    {
        // SIGTERM, then a blocking waitpid, so the server is reaped before the destructor returns.
        kill (pid, SIGTERM);
        int status = 0;
        waitpid (pid, &status, 0);
    }
}

juce::String XvfbDisplay::run (const juce::String& commandLine, int* exitStatus) const
{
    // A prefix assignment on the shell line sets DISPLAY for that command only, leaving this
    // process's environment unchanged.
    const auto full = "DISPLAY=" + getName() + " " + commandLine;
    juce::String output;

    // popen runs the line through /bin/sh; if popen fails, the output is empty and *exitStatus is
    // left untouched.
    if (FILE* pipe = popen (full.toRawUTF8(), "r"))
    {
        char buffer[4096];
        size_t n = 0;

        while ((n = fread (buffer, 1, sizeof (buffer), pipe)) > 0)
            output += juce::String::fromUTF8 (buffer, (int) n);

        // pclose waits for the shell and returns its wait status, decoded to the exit code, or -1
        // when a signal ended it.
        const int status = pclose (pipe);

        if (exitStatus != nullptr)
            *exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    // Drops the trailing newline that most commands print.
    return output.trimEnd();
}

bool XvfbDisplay::screenshot (const juce::File& png) const
{
    png.getParentDirectory().createDirectory();
    int status = -1;
    // Single quotes keep a path with spaces as one shell word.
    run ("import -window root '" + png.getFullPathName() + "'", &status);
    // Needs both a zero exit status and the file on disk.
    return status == 0 && png.existsAsFile();
}

//==============================================================================
AppUnderTest::AppUnderTest (const XvfbDisplay& d,
                            const juce::StringArray& arguments,
                            const juce::StringPairArray& extraEnvironment)
    : display (d)
{
    juce::StringArray command { juce::String (VELMORA_BIN_DIR) + "/velmora-download-manager" };
    command.addArray (arguments);

    auto environment = extraEnvironment;
    // Set after copying the extra values, so it overrides any DISPLAY passed in them.
    environment.set ("DISPLAY", display.getName());
    pid = spawn (command, environment);
}

AppUnderTest::~AppUnderTest()
{
    // A child already reaped by waitForExit is skipped; otherwise SIGKILL and a wait, so no zombie
    // remains.
    if (pid > 0 && ! ended)
    {
        kill (pid, SIGKILL);
        int status = 0;
        waitpid (pid, &status, 0);
    }
}

juce::String AppUnderTest::waitForWindow (const juce::String& namePattern, int timeoutMs) const
{
    // A window can be replaced while the application sets itself up (the
    // native title bar recreates it), so a window counts as found only when
    // two searches a moment apart give the same one and it can be examined.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    // The id seen in the previous round; it starts empty, so the first round can never match.
    juce::String candidate;

    while (juce::Time::getMillisecondCounter() < end)
    {
        // Only the first matching window is used; stderr is discarded, so no match gives an empty
        // string.
        const auto found = juce::StringArray::fromLines (display.run ("xdotool search --onlyvisible --name '" + namePattern
                                                                      + "' 2>/dev/null"))[0].trim();

        if (found.isNotEmpty() && found == candidate)
        {
            int status = -1;
            // The exit status shows whether the window can still be queried; the output itself is
            // discarded.
            display.run ("xdotool getwindowgeometry " + found + " >/dev/null 2>&1", &status);

            if (status == 0)
                return found;
        }

        candidate = found;
        sleepMs (150);
    }

    return {};
}

juce::String AppUnderTest::getWindowSize (const juce::String& windowId) const
{
    const auto geometry = display.run ("xdotool getwindowgeometry " + windowId);
    // Keeps the text after "Geometry: " up to the end of that line.
    return geometry.fromFirstOccurrenceOf ("Geometry: ", false, false).upToFirstOccurrenceOf ("\n", false, false).trim();
}

void AppUnderTest::closeWindow (const juce::String& windowId) const
{
    display.run (juce::String (VELMORA_BIN_DIR) + "/velmora-x11-close " + windowId + " 2>/dev/null");
}

juce::String AppUnderTest::getPixel (const juce::String& windowId, int x, int y) const
{
    // Crops the window to the single pixel at (x, y) and prints it as text with 8 bits per
    // channel.
    const auto text = display.run ("import -window " + windowId + " -crop 1x1+" + juce::String (x) + "+" + juce::String (y)
                                   + " -depth 8 txt:- 2>/dev/null");
    // The first line is a comment; the second reads "0,0: (r,g,b)  #RRGGBB  srgb(...)".
    const auto pixelLine = text.fromFirstOccurrenceOf ("\n", false, false);
    const auto hash = pixelLine.indexOfChar ('#');
    // Seven characters: '#' and six hex digits; empty when no '#' appears, e.g. when import
    // failed.
    return hash >= 0 ? pixelLine.substring (hash, hash + 7) : juce::String();
}

bool AppUnderTest::waitUntilDrawn (const juce::String& windowId, juce::Point<int> where, juce::Point<int> reference,
                                   int timeoutMs) const
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (juce::Time::getMillisecondCounter() < end)
    {
        const auto pixel = getPixel (windowId, where.x, where.y);

        // The reference pixel is read again each round, so both reads come from nearly the same
        // moment; an unreadable pixel never counts as drawn.
        if (pixel.isNotEmpty() && pixel != getPixel (windowId, reference.x, reference.y))
            return true;

        sleepMs (100);
    }

    return false;
}

void AppUnderTest::click (const juce::String& windowId, int x, int y) const
{
    // The coordinates are relative to the window; then button 1 is clicked.
    display.run ("xdotool mousemove --window " + windowId + " " + juce::String (x) + " " + juce::String (y)
                 + " click 1 2>/dev/null");
}

void AppUnderTest::typeText (const juce::String& windowId, const juce::String& text) const
{
    // Each single quote becomes '\'' so the whole text stays one shell word; 20 ms pass between
    // keystrokes.
    display.run ("xdotool type --window " + windowId + " --delay 20 '" + text.replace ("'", "'\\''") + "'");
}

void AppUnderTest::pressKey (const juce::String& windowId, const juce::String& key) const
{
    display.run ("xdotool key --window " + windowId + " " + key + " 2>/dev/null");
}

int AppUnderTest::waitForExit (int timeoutMs)
{
    // A repeated call returns the stored status without waiting again.
    if (ended)
        return exitStatus;

    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    int status = 0;

    while (juce::Time::getMillisecondCounter() < end)
    {
        // WNOHANG polls every 20 ms without blocking.
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            ended = true;
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            return exitStatus;
        }

        sleepMs (20);
    }

    // On time-out the child is killed and reaped, and ended is set so the destructor does not kill
    // it again.
    kill (pid, SIGKILL);
    waitpid (pid, &status, 0);
    ended = true;
    exitStatus = -1;
    return -1;
}

juce::File AppUnderTest::getArtifactsFolder()
{
    // A folder named test-artifacts next to the build's bin folder.
    return juce::File (VELMORA_BIN_DIR).getParentDirectory().getChildFile ("test-artifacts");
}

} // namespace velmora_test
