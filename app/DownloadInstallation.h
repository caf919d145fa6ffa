#pragma once

#include "Downloader.h"

#include "platform/PackageInstaller.h"

#include <functional>
#include <memory>

/** The runner on which every silent installation of the process runs, one
    after another. Shared: it exists while an installation holds it.
*/
class InstallRunner : public velmora_utilities::TaskRunner
{
public:
    InstallRunner() : velmora_utilities::TaskRunner (juce::String()) {}

    /** The process's runner, created when none exists. Message thread. */
    static std::shared_ptr<InstallRunner> getShared();
};

/** What the handling of a finished download does to the desktop and the
    system; the defaults are the real ones, tests observe them through others.
*/
struct InstallationActions
{
    /** Opens a file with its default application. */
    std::function<juce::Result (const juce::File&)> open;
    /** Shows a file in the file manager. */
    std::function<juce::Result (const juce::File&)> reveal;
    /** Checks and installs a package without questions (blocking). */
    std::function<platform::PackageInstaller::Outcome (const juce::File&)> installSilently;
    /** Asks the user to quit and install the application's own installer. */
    std::function<void (const juce::File&)> askToInstallDownloadManager;

    /** The real actions. */
    static InstallationActions getDefault();
};

/** The callback that a download's transfer calls when it ends (on any thread):
    it hands the handling of the finished download to the message thread. When
    ownHandle is given, the handling acts only while the product's "DOWNLOAD"
    node still holds the handle it points to, so a stale completion never acts
    on a newer download of the product.
*/
Downloader::Completion getDownloadCompletedCallback (velmora_utilities::DownloadsState& state,
                                                     juce::ValueTree product,
                                                     std::shared_ptr<velmora_utilities::TaskHandlePtr> ownHandle = {},
                                                     InstallationActions actions = InstallationActions::getDefault());

/** Puts a finished download to use according to the install rules and records
    the outcome on the product's "DOWNLOAD" node. Message thread.
*/
void handleFinishedDownload (velmora_utilities::DownloadsState& state,
                             juce::ValueTree product,
                             bool success,
                             const velmora_utilities::TaskHandlePtr& ownHandle = {},
                             const InstallationActions& actions = InstallationActions::getDefault());

/** Marks the product's download "installing" and queues its silent
    installation on the shared InstallRunner; returns at once. Message thread.
*/
void runInstallerSilentlyAsTask (velmora_utilities::DownloadsState& state,
                                 const juce::File& package,
                                 juce::ValueTree product,
                                 const InstallationActions& actions = InstallationActions::getDefault());

/** Asks whether to quit now and install the downloaded Download Manager by hand. */
void showDownloadManagerInstallDialog (const juce::File& installer);

/** The message texts recorded on a "DOWNLOAD" node (before translation). */
namespace InstallationMessages
{
    inline const char* const downloadFailed = "There was a problem downloading this product";
    inline const char* const installManually = "There was a problem installing this product automatically, please complete installation manually";
    inline const char* const installFailed = "There was a problem installing this product";
}
