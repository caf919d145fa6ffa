#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The application object: start-up, the relaunch with administrator rights, and
    quitting.

    A start without the argument "isroot" shows no window: it asks for
    administrator credentials, starts a second instance with "isroot", and quits.
    The instance started with "isroot" opens the main window.
*/
class DownloadManagerApplication : public juce::JUCEApplication
{
public:
    DownloadManagerApplication();
    ~DownloadManagerApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** True when the argument list selects the privileged start-up. */
    static bool isPrivilegedStart (const juce::StringArray& arguments);

    /** The main window: closing it quits the program. */
    class MainWindow : public juce::DocumentWindow
    {
    public:
        MainWindow (const juce::String& title, juce::Colour background, bool addToDesktop = true);
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    /** Creates the main window with its content, title, colour and size limits,
        centred; the caller makes it visible.
    */
    static std::unique_ptr<MainWindow> createMainWindow (bool addToDesktop = true);

private:
    void startPrivileged (const juce::String& commandLine);
    void relaunchWithAdministratorRights (const juce::StringArray& arguments);

    std::unique_ptr<MainWindow> mainWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadManagerApplication)
};
