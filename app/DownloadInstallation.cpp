/*
 * Acts on a finished download on the message thread. The completion callback posts there and does
 * nothing if its DownloadsState is gone. handleFinishedDownload ignores stale completions, then
 * tries in order the download manager's own installer, a move rule, silent installation, opening
 * and revealing. It records the outcome as status and error text on the product's DOWNLOAD node.
 * Silent installation runs as a task on the shared InstallRunner through an InstallJob that owns
 * all it needs, and its result is applied back on the message thread.
 */
#include "DownloadInstallation.h"

#include "DownloadBehaviour.h"
#include "Identifiers.h"

#include "platform/ContentPermissions.h"
#include "platform/DesktopIntegration.h"

#include <velmora_utilities/state/ListEncodings.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

using velmora_utilities::DownloadsState;
using velmora_utilities::TaskHandlePtr;

namespace
{
    /** The product property that turns silent installation off on this platform. */
    const juce::Identifier& getDisableInstallProperty()
    {
       #if JUCE_MAC
        // Each platform build reads its own product property, so silent installation can be turned
        // off per platform.
        return IDs::disableInstallMac;
       #elif JUCE_WINDOWS
        return IDs::disableInstallWindows;
       #else
        return IDs::disableInstallLinux;
       #endif
    }

    bool isAutomaticInstallationOn (DownloadsState& state)
    {
        auto& settings = state.getSettings();
        // Read under the settings lock; a missing install property reads as true, so automatic
        // installation is on unless a setting turns it off.
        const velmora_utilities::SettingsLock::ScopedLockType lock (settings.getLock());
        return velmora_utilities::textToBool (settings.getTree().getProperty (IDs::install, true));
    }

    void recordInstalled (DownloadsState& state, juce::ValueTree product, juce::ValueTree download, DownloadStatus status)
    {
        setDownloadStatus (download, status);
        state.markVersionAsDownloaded (product);
    }

    void moveContentFile (DownloadsState& state, juce::ValueTree product, juce::ValueTree download,
                          const juce::File& file, const juce::File& folder)
    {
        folder.createDirectory();
        const auto destination = folder.getChildFile (file.getFileName());

        // moveFileTo can fail, for example across file systems; the copy below covers that case.
        bool moved = file.moveFileTo (destination);

        if (! moved)
        {
            // Another file system: copy beside the destination first, so that no
            // half-copied file ever stands where the vendor's applications look.
            juce::TemporaryFile copy (destination);
            // The temporary file lies next to the destination, and
            // overwriteTargetFileWithTemporary replaces the destination only after the copy is
            // complete.
            moved = file.copyFileTo (copy.getFile()) && copy.overwriteTargetFileWithTemporary();

            if (moved)
                file.deleteFile();
        }

        if (! moved)
        {
            // The content is not where the vendor's applications look for it.
            setDownloadStatus (download, DownloadStatus::error);
            // The node's file property still names the original download.
            download.setProperty (IDs::error, TRANS (InstallationMessages::installFailed), nullptr);
            return;
        }

        // Points the node at the moved file so later reads find it in its new place.
        download.setProperty (IDs::file, destination.getFullPathName(), nullptr);
        platform::ContentPermissions::giveToHomeOwner (destination);
        platform::ContentPermissions::openPresetsFolderToAllUsers();

        recordInstalled (state, product, download, DownloadStatus::downloaded);
    }

    /** What a silent installation holds until its result is applied on the
        message thread, where it is released.
    */
    struct InstallJob
    {
        // Holding the runner keeps the shared InstallRunner alive until the result has been
        // applied.
        std::shared_ptr<InstallRunner> runner;
        // An own DownloadsState built from the settings file and products and owned by the job, so
        // the task never refers to the caller's state, which may be destroyed first.
        std::shared_ptr<DownloadsState> state;
        juce::File package;
        juce::ValueTree product, download;
        InstallationActions actions;
        bool installed = false, opened = false;
    };

    void applyInstallResult (InstallJob& job)
    {
        // A failed install is an error whose text asks the user to finish by hand when the package
        // was opened, and a plain failure otherwise.
        setDownloadStatus (job.download, job.installed ? DownloadStatus::installed : DownloadStatus::error);

        if (job.installed)
            job.state->markVersionAsDownloaded (job.product);
        else
            job.download.setProperty (IDs::error, TRANS (job.opened ? InstallationMessages::installManually
                                                                    : InstallationMessages::installFailed), nullptr);
    }
}

//==============================================================================
std::shared_ptr<InstallRunner> InstallRunner::getShared()
{
    // The weak pointer lets the runner exist only while a job holds it; every call made meanwhile
    // gets that same runner, and a new one is made once all holders have released it. The mutex
    // guards the check and the creation.
    static std::mutex lock;
    static std::weak_ptr<InstallRunner> current;

    const std::lock_guard<std::mutex> sl (lock);
    auto runner = current.lock();

    if (runner == nullptr)
    {
        runner = std::make_shared<InstallRunner>();
        current = runner;
    }

    return runner;
}

InstallationActions InstallationActions::getDefault()
{
    InstallationActions actions;
    actions.open = [] (const juce::File& f)   { return platform::DesktopIntegration::openWithDefaultApplication (f); };
    actions.reveal = [] (const juce::File& f) { return platform::DesktopIntegration::revealInFileManager (f); };
    actions.installSilently = [] (const juce::File& f) { return platform::PackageInstaller::installSilently (f); };
    actions.askToInstallDownloadManager = showDownloadManagerInstallDialog;
    return actions;
}

//==============================================================================
Downloader::Completion getDownloadCompletedCallback (DownloadsState& state, juce::ValueTree product,
                                                     std::shared_ptr<TaskHandlePtr> ownHandle,
                                                     InstallationActions actions)
{
    // A weak reference, so a callback that outlives its state does nothing instead of touching a
    // destroyed object.
    juce::WeakReference<DownloadsState> weakState (&state);

    return [weakState, product, ownHandle, actions] (bool success)
    {
        juce::MessageManager::callAsync ([weakState, product, ownHandle, actions, success]
        {
            // The window whose download this was may have closed meanwhile.
            if (auto* liveState = weakState.get())
                handleFinishedDownload (*liveState, product, success,
                                        ownHandle != nullptr ? *ownHandle : TaskHandlePtr(), actions);
        });
    };
}

void handleFinishedDownload (DownloadsState& state, juce::ValueTree product, bool success,
                             const TaskHandlePtr& ownHandle, const InstallationActions& actions)
{
    // May be invalid if the node was removed, for example by a cancel.
    auto download = product.getChildWithName (IDs::DOWNLOAD);

    // A cancelled download, or one replaced by a newer download of the product.
    if (ownHandle != nullptr && (! download.isValid() || getDownloadHandle (download) != ownHandle))
        return;

    // A failed transfer records only the error text; the status is not changed here.
    if (! success)
    {
        if (download.isValid())
            download.setProperty (IDs::error, TRANS (InstallationMessages::downloadFailed), nullptr);

        return;
    }

    // Needed when no handle was given, since the check above then skips the missing node.
    if (! download.isValid())
        return;

    auto& rules = DownloadBehaviour::get();
    const juce::File file (download[IDs::file].toString());

    // This application's own installer is never moved or installed, only offered to the user
    // through the dialog action.
    if (product[IDs::id].toString() == "DownloadManager")
    {
        if (actions.askToInstallDownloadManager != nullptr)
            actions.askToInstallDownloadManager (file);

        return;
    }

    // Move rules come before installing; getMoveLocation never returns a folder for files on the
    // install or run list.
    if (const auto folder = rules.getMoveLocation (file))
    {
        moveContentFile (state, product, download, file, *folder);
        return;
    }

    // Silent installation needs the product not to disable it for this platform, the file on the
    // install list and the user setting on.
    if (! velmora_utilities::textToBool (product[getDisableInstallProperty()])
         && rules.matchesInstallSilentlyList (file)
         && isAutomaticInstallationOn (state))
    {
        runInstallerSilentlyAsTask (state, file, product, actions);
        return;
    }

    if (rules.matchesRunList (file))
    {
        // Recorded only when the file exists and opens; otherwise no status or error is set.
        if (file.existsAsFile() && actions.open (file).wasOk())
            recordInstalled (state, product, download, DownloadStatus::installed);

        return;
    }

    // Reveal counts as installed whatever the reveal call returns; a file on none of the lists is
    // left unchanged.
    if (rules.matchesRevealList (file))
    {
        actions.reveal (file);
        recordInstalled (state, product, download, DownloadStatus::installed);
    }
}

void runInstallerSilentlyAsTask (DownloadsState& state, const juce::File& package, juce::ValueTree product,
                                 const InstallationActions& actions)
{
    auto job = std::make_shared<InstallJob>();
    job->download = product.getChildWithName (IDs::DOWNLOAD);
    // Set at once on the message thread, before the task starts.
    setDownloadStatus (job->download, DownloadStatus::installing);

    job->runner = InstallRunner::getShared();
    job->state = std::make_shared<DownloadsState> (state.getSettings().getFile(), state.getProducts());
    job->package = package;
    job->product = product;
    job->actions = actions;

    auto* runner = job->runner.get();

    runner->addTask ([job]() mutable
    {
        auto& work = *job;

        // Checked again when the task runs, since a rules fetch may have replaced the list since
        // queuing; a file no longer on it goes straight to opening.
        if (DownloadBehaviour::get().matchesInstallSilentlyList (work.package))
            work.installed = work.actions.installSilently (work.package) == platform::PackageInstaller::Outcome::installed;

        // Fallbacks: open with the default application, and reveal only if that fails too.
        if (! work.installed)
        {
            if (work.package.existsAsFile())
                work.opened = work.actions.open (work.package).wasOk();

            if (! work.opened)
                work.actions.reveal (work.package);
        }

        // The runner and the state are released on the message thread.
        juce::MessageManager::callAsync ([finished = std::move (job)]() mutable
        {
            applyInstallResult (*finished);
            // Dropping the last reference here releases the runner and the job's state on the
            // message thread.
            finished.reset();
        });
    });
}

void showDownloadManagerInstallDialog (const juce::File& installer)
{
    // "XYZ" is replaced after translation, so a translated text may place the quoted path
    // anywhere.
    const auto message = TRANS ("In order to install the Download Manager, you will need to quit and manually complete the install.")
                         + "\r\n\r\n"
                         + TRANS ("Press \"OK\" to do this now or \"Cancel\" to install later from XYZ")
                               .replace ("XYZ", installer.getFullPathName().quoted());

    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::QuestionIcon)
                             .withTitle (TRANS ("Update Download Manager?"))
                             .withMessage (message)
                             .withButton (TRANS ("OK"))
                             .withButton (TRANS ("Cancel"));

    juce::AlertWindow::showAsync (options, [installer] (int result)
    {
        // 1 is the "OK" button; any other result does nothing.
        if (result != 1)
            return;

        if (! (installer.existsAsFile() && platform::DesktopIntegration::openWithDefaultApplication (installer).wasOk()))
            platform::DesktopIntegration::revealInFileManager (installer);

        // Quits whether the installer was opened or only revealed.
        juce::JUCEApplicationBase::quit();
    });
}
