#pragma once

#include <velmora_utilities/state/DownloadsState.h>
#include <velmora_utilities/tasks/TaskList.h>
#include <velmora_utilities/tasks/TaskRunner.h>
#include <velmora_utilities/web/WebInputStream.h>

#include <functional>

/** The states of a "DOWNLOAD" node, stored as the text of its "status" property. */
enum class DownloadStatus
{
    none = 0,       ///< no "status" property (or a text that is none of the others)
    downloading,    ///< queued or transferring
    installing,     ///< a silent installation is queued or running
    downloaded,     ///< a content file was moved into its folder
    installed,      ///< installed, opened or revealed
    error           ///< the silent installation failed
};

/** The text stored for a status; empty for `none`. */
juce::String getDownloadStatusText (DownloadStatus status);

/** Reads a "DOWNLOAD" node's status: an exact, case-sensitive match of one of
    the texts, else `none`.
*/
DownloadStatus getDownloadStatus (const juce::ValueTree& download);

/** Sets a "DOWNLOAD" node's status; `none` removes the property. */
void setDownloadStatus (juce::ValueTree download, DownloadStatus status);

//==============================================================================
/** The queue of product transfers of one main window, and the list of the
    transfers in progress that the downloads panel shows.

    Transfers run one at a time on the downloader's own thread, in the order
    they were started. Each one writes into a temporary file beside its target
    and replaces the target only when the whole body of a 2xx reply arrived, so
    a failed or cancelled transfer leaves no partial file and leaves an older
    file of the same name in place. Progress is published through the handle
    every pollIntervalMs; setting the handle's cancel flag stops the transfer
    within about that time. Message thread only, except the transfers.
*/
class Downloader : public velmora_utilities::TaskList
{
public:
    /** Called on the downloader's thread when a transfer has ended. */
    using Completion = std::function<void (bool success)>;

    static constexpr int pollIntervalMs = 200;

    /** A transfer fails when no byte arrives for this long. */
    static constexpr int stallTimeoutMs = 60000;

    Downloader();

    /** Stops the running transfer (waiting for it as the task runner does) and
        drops the queued ones.
    */
    ~Downloader() override;

    /** Queues a transfer of url into file; returns its handle, which is also in
        this task list.
    */
    velmora_utilities::TaskHandlePtr startDownload (const juce::String& name,
                                                    const juce::URL& url,
                                                    const juce::File& file,
                                                    Completion completion);

    /** The target of the most recent download of this product name, or an
        empty File.
    */
    juce::File getTargetFile (const juce::String& name) const;

    /** The transfer itself, on the calling thread: downloads url into a temporary
        sibling of target and replaces target with it when the transfer was
        complete. Returns failed (and leaves target alone) for a connection error,
        a non-2xx reply, a short body, a write error, a cancel through the
        handle, or a request to the calling juce::Thread to exit.
    */
    static juce::Result transfer (const juce::URL& url, const juce::File& target,
                                  velmora_utilities::TaskHandle& handle);

    /** The request options of a transfer. */
    static velmora_utilities::WebInputStream::Options getTransferOptions();

private:
    juce::HashMap<juce::String, juce::File> targetFiles;
    velmora_utilities::TaskRunner taskRunner;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Downloader)
};

//==============================================================================
/** The file name a download URL gives: the last "/"-separated part of its
    address (without query or anchor), URL-unescaped.
*/
juce::String getDownloadFileName (const juce::URL& url);

/** The folder a download goes to: the "downloadLocation" setting when it names
    an existing folder, else the application's temporary-files folder (created
    when missing). The setting's default is the user's downloads folder, or the
    Desktop when there is none.
*/
juce::File getDownloadFolder (velmora_utilities::DownloadsState& state);

/** Starts the download of a product: picks the folder and file name, checks
    that the folder can be written, replaces the product's "DOWNLOAD" node with
    a new one in the state "downloading" and queues the transfer. Returns a
    failed result, with the message to show, when the download cannot start;
    nothing has changed then. Message thread only.
*/
juce::Result startDownload (Downloader& downloader,
                            velmora_utilities::DownloadsState& state,
                            juce::ValueTree product);

/** The "DOWNLOAD" node whose "task" holds exactly this handle, or an invalid node. */
juce::ValueTree getDownloadForHandle (velmora_utilities::DownloadsState& state,
                                      const velmora_utilities::TaskHandlePtr& handle);

/** The handle a "DOWNLOAD" node's "task" holds, or null. */
velmora_utilities::TaskHandlePtr getDownloadHandle (const juce::ValueTree& download);

/** Cancels a download's transfer and removes its node from the product; a node
    without a handle is left alone.
*/
void cancelDownload (juce::ValueTree download);
