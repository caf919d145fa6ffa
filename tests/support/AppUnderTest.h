#pragma once

#include <juce_graphics/juce_graphics.h>

#include <sys/types.h>

namespace velmora_test
{

/** An Xvfb server of the test's own, on the first free display number. */
class XvfbDisplay
{
public:
    XvfbDisplay();
    ~XvfbDisplay();

    bool isRunning() const noexcept { return pid > 0; }

    /** The DISPLAY value, e.g. ":101". */
    juce::String getName() const { return ":" + juce::String (number); }

    /** Runs a command line (through /bin/sh) with DISPLAY set; returns its
        standard output, and its exit status through the pointer when given.
    */
    juce::String run (const juce::String& commandLine, int* exitStatus = nullptr) const;

    /** Saves a screenshot of the whole screen as PNG. */
    bool screenshot (const juce::File& png) const;

private:
    int number = 0;
    pid_t pid = 0;
};

/** The real application, started as a child process on a test display, with its
    own environment (the test's temporary home, the display, any extra values).
*/
class AppUnderTest
{
public:
    AppUnderTest (const XvfbDisplay& display,
                  const juce::StringArray& arguments,
                  const juce::StringPairArray& extraEnvironment = {});
    ~AppUnderTest();

    /** Waits for a window whose name matches the pattern (an xdotool regular
        expression); returns its X window id, or an empty string.
    */
    juce::String waitForWindow (const juce::String& namePattern, int timeoutMs = 20000) const;

    /** The window's size as reported by the X server, e.g. "950x680". */
    juce::String getWindowSize (const juce::String& windowId) const;

    /** Asks a window to close, as a window manager's close button does. */
    void closeWindow (const juce::String& windowId) const;

    /** The colour of one pixel of a window, as "#RRGGBB"; empty when it cannot be read. */
    juce::String getPixel (const juce::String& windowId, int x, int y) const;

    /** Waits until the pixel at (x, y) differs from the pixel at the reference
        point, that is until something is drawn there; returns whether it happened.
    */
    bool waitUntilDrawn (const juce::String& windowId, juce::Point<int> where, juce::Point<int> reference,
                         int timeoutMs = 20000) const;

    void click (const juce::String& windowId, int x, int y) const;
    void typeText (const juce::String& windowId, const juce::String& text) const;
    void pressKey (const juce::String& windowId, const juce::String& key) const;

    /** Waits for the process to end; returns its exit status, or -1 when it
        did not end in time (it is then killed) or ended by a signal.
    */
    int waitForExit (int timeoutMs = 20000);

    /** The folder where tests keep their screenshots. */
    static juce::File getArtifactsFolder();

private:
    const XvfbDisplay& display;
    pid_t pid = 0;
    bool ended = false;
    int exitStatus = -1;
};

} // namespace velmora_test
