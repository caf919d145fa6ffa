/*
 * Starts the application in two steps. A start whose arguments contain "isroot" silences standard
 * output and error and shows the main window. Any other start relaunches the executable with
 * administrator rights through PrivilegedRelaunch and quits, or shows a warning and quits when
 * that fails. Both kinds of start create the DownloadBehaviour instance first, which starts its
 * rules fetch.
 */
#include "DownloadManagerApplication.h"

#include "DownloadBehaviour.h"

#include "MainContentComponent.h"
#include "PresetColours.h"
#include "PrivilegedRelaunch.h"

#include <velmora_utilities/platform/StandardFolders.h>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    /** Points standard output and error at /dev/null. Closing them outright would
        let the next file opened take descriptor 1 or 2 and receive whatever a
        library prints there.
    */
    void silenceStandardStreams()
    {
        // O_CLOEXEC keeps this descriptor out of child processes.
        const int devNull = open ("/dev/null", O_WRONLY | O_CLOEXEC);

        if (devNull < 0)
            return;

        dup2 (devNull, STDOUT_FILENO);
        dup2 (devNull, STDERR_FILENO);

        // If open returned 1 or 2 because that stream was closed, the descriptor is now that
        // stream itself and must stay open.
        if (devNull > STDERR_FILENO)
            close (devNull);
    }
}

DownloadManagerApplication::DownloadManagerApplication() = default;
DownloadManagerApplication::~DownloadManagerApplication() = default;

const juce::String DownloadManagerApplication::getApplicationName()    { return VELMORA_APPLICATION_NAME; }
const juce::String DownloadManagerApplication::getApplicationVersion() { return VELMORA_APPLICATION_VERSION; }
// The relaunched copy is another instance of the same executable.
bool DownloadManagerApplication::moreThanOneInstanceAllowed()          { return true; }

bool DownloadManagerApplication::isPrivilegedStart (const juce::StringArray& arguments)
{
    // An exact, case-sensitive match of a whole argument.
    return arguments.contains ("isroot", false);
}

void DownloadManagerApplication::initialise (const juce::String& commandLine)
{
    // Called first so the rules fetch starts as early as possible in both the launching and the
    // privileged process.
    DownloadBehaviour::get();

    const auto arguments = getCommandLineParameterArray();

    if (isPrivilegedStart (arguments))
        startPrivileged (commandLine);
    else
        relaunchWithAdministratorRights (arguments);
}

void DownloadManagerApplication::relaunchWithAdministratorRights (const juce::StringArray& arguments)
{
    using velmora_utilities::StandardFolders;

    // The same folder DownloadBehaviour::getContentFolder names, created by the unprivileged
    // process before the relaunch.
    StandardFolders::getUserApplicationDataFolder().getChildFile ("Velmora/Content").createDirectory();

    const auto result = PrivilegedRelaunch::relaunch (juce::File::getSpecialLocation (juce::File::currentExecutableFile),
                                                      arguments,
                                                      StandardFolders::getApplicationTempFolder());

    // On success this process quits and leaves the relaunched copy to run.
    if (result.wasOk())
    {
        quit();
        return;
    }

    // On failure the user is told, and the application quits once the box is closed.
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon,
                                            TRANS ("Unable to Open Download Manager"),
                                            TRANS ("You must enter your username and password to be able to install using the dowload manager"),
                                            TRANS ("Close Download Manager"),
                                            nullptr,
                                            juce::ModalCallbackFunction::create ([] (int) { quit(); }));
}

void DownloadManagerApplication::startPrivileged (const juce::String&)
{
    silenceStandardStreams();
    juce::Process::makeForegroundProcess();

    mainWindow = createMainWindow();
    mainWindow->setVisible (true);
}

std::unique_ptr<DownloadManagerApplication::MainWindow> DownloadManagerApplication::createMainWindow (bool addToDesktop)
{
    const auto title = juce::String (VELMORA_APPLICATION_NAME) + " v" + VELMORA_APPLICATION_VERSION;

    auto window = std::make_unique<MainWindow> (title, PresetColours::background, addToDesktop);
    window->setContentOwned (new MainContentComponent(), true);
    window->setResizable (true, false);
    // The window can be resized between 800 by 600 and 3200 by 2400.
    window->setResizeLimits (800, 600, 3200, 2400);

    // Only a window placed on the desktop is centred, keeping its current size.
    if (addToDesktop)
        window->centreWithSize (window->getWidth(), window->getHeight());

    return window;
}

void DownloadManagerApplication::shutdown()
{
    // Releasing the window destroys it and its content before shutdown ends.
    mainWindow = nullptr;
}

void DownloadManagerApplication::anotherInstanceStarted (const juce::String&)
{
}

void DownloadManagerApplication::systemRequestedQuit()
{
    quit();
}

//==============================================================================
DownloadManagerApplication::MainWindow::MainWindow (const juce::String& title, juce::Colour background, bool addToDesktop)
    : DocumentWindow (title, background, DocumentWindow::allButtons, addToDesktop)
{
    setUsingNativeTitleBar (true);
}

void DownloadManagerApplication::MainWindow::closeButtonPressed()
{
    // The close button quits through the same path as a system quit request.
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
