/*
 * Runs product downloads and keeps their state in each product's "DOWNLOAD" node. The free
 * function startDownload checks the target, builds the node and hands the transfer to
 * Downloader::startDownload, which queues a task on the task runner. That task calls transfer on
 * the runner's thread and then the completion. During transfer a TransferWatch thread copies
 * progress into the shared TaskHandle and cancels the stream once the handle's flag is set, which
 * cancelDownload does from the message thread. The node's "task" property carries the handle,
 * which lets getDownloadHandle and getDownloadForHandle map between node and handle.
 */
#include "Downloader.h"

#include "DownloadInstallation.h"
#include "Identifiers.h"

#include <velmora_utilities/downloads/DownloadsDirectory.h>
#include <velmora_utilities/platform/StandardFolders.h>
#include <velmora_utilities/tasks/SharedPtrWrapper.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

using velmora_utilities::DownloadsState;
using velmora_utilities::SharedPtrWrapper;
using velmora_utilities::TaskHandle;
using velmora_utilities::TaskHandlePtr;
using velmora_utilities::WebInputStream;

namespace
{
    // Indexed by the DownloadStatus value minus one, so the order must match the enum: downloading
    // (1) reads entry 0.
    const char* const statusTexts[] = { "downloading", "installing", "downloaded", "installed", "error" };

    /** Publishes progress and watches for a cancel while the transfer runs on
        the calling thread: every pollIntervalMs it stores the ratio of bytes
        written to the announced length in the handle, and stops the stream when
        the handle is cancelled or the transfer's thread is asked to exit.
    */
    class TransferWatch
    {
    public:
        // Members are built in declaration order and watcher is declared last, so the lock, the
        // condition variable and finished already exist when its thread starts.
        TransferWatch (TaskHandle& h, WebInputStream& s)
            : handle (h), stream (s), owner (juce::Thread::getCurrentThread()),
              watcher ([this] { run(); })
        {
        }

        // finished is set under the lock so the watcher cannot miss it between its check and its
        // wait. The final publish makes the handle show the last bytes written.
        ~TransferWatch()
        {
            {
                const std::lock_guard<std::mutex> sl (lock);
                finished = true;
            }

            wake.notify_all();
            watcher.join();
            publish();
        }

        // Called from both threads. The read loop in transfer ends the same way at the end of data
        // and after a cancel, so transfer asks here again once the loop is over.
        bool shouldStop() const
        {
            return handle.cancelled.load() || (owner != nullptr && owner->threadShouldExit());
        }

        // written grows on the transfer thread; total stays -1 until transfer stores the reply's
        // length, and a negative value means no length was announced.
        std::atomic<juce::int64> written { 0 };
        std::atomic<juce::int64> total { -1 };

    private:
        // Holds the lock except while waiting, so finished is read consistently. On a stop it
        // cancels the stream and returns at once; the destructor's join then still succeeds.
        void run()
        {
            std::unique_lock<std::mutex> sl (lock);

            while (! finished)
            {
                if (shouldStop())
                {
                    stream.cancel();
                    return;
                }

                publish();
                wake.wait_for (sl, std::chrono::milliseconds (Downloader::pollIntervalMs));
            }
        }

        // The ratio is written over total: 5,000,000 of 20,000,000 bytes gives 0.25. A zero length
        // is skipped so nothing is divided by zero.
        void publish()
        {
            const auto length = total.load();

            if (length != 0)
                handle.progress = (double) ((float) written.load() / (float) length);
        }

        TaskHandle& handle;
        WebInputStream& stream;
        juce::Thread* owner;
        std::mutex lock;
        std::condition_variable wake;
        bool finished = false;
        std::thread watcher;
    };

    juce::Result downloadFailed (const juce::String& why)
    {
        return juce::Result::fail (why);
    }
}

//==============================================================================
juce::String getDownloadStatusText (DownloadStatus status)
{
    // none (0) gives index -1 and an empty string; installing (2) gives index 1, "installing".
    const auto index = (int) status - 1;
    return index >= 0 && index < (int) std::size (statusTexts) ? juce::String (statusTexts[index]) : juce::String();
}

DownloadStatus getDownloadStatus (const juce::ValueTree& download)
{
    const auto* property = download.getPropertyPointer (IDs::status);

    if (property == nullptr || ! property->isString())
        return DownloadStatus::none;

    const auto text = property->toString();

    // The matching entry's index plus one is the enum value: "error" at index 4 gives 5.
    for (int i = 0; i < (int) std::size (statusTexts); ++i)
        if (text == statusTexts[i])
            return (DownloadStatus) (i + 1);

    return DownloadStatus::none;
}

void setDownloadStatus (juce::ValueTree download, DownloadStatus status)
{
    if (status == DownloadStatus::none)
        download.removeProperty (IDs::status, nullptr);
    else
        download.setProperty (IDs::status, getDownloadStatusText (status), nullptr);
}

//==============================================================================
Downloader::Downloader() : taskRunner (juce::String()) {}

Downloader::~Downloader() = default;

TaskHandlePtr Downloader::startDownload (const juce::String& name, const juce::URL& url,
                                         const juce::File& file, Completion completion)
{
    // Recorded before queueing, so getTargetFile answers for this name at once; a later download
    // of the same name replaces the entry.
    targetFiles.set (name, file);

    auto handle = std::make_shared<TaskHandle> (name);
    addHandle (handle);

    // The lambda copies the url, the file and the shared handle, so the queued task does not
    // depend on the caller's objects.
    taskRunner.addTask ([url, file, handle, completion = std::move (completion)]
    {
        const auto outcome = transfer (url, file, *handle);

        if (completion != nullptr)
            completion (outcome.wasOk());
    });

    return handle;
}

juce::File Downloader::getTargetFile (const juce::String& name) const
{
    return targetFiles.contains (name) ? targetFiles[name] : juce::File();
}

WebInputStream::Options Downloader::getTransferOptions()
{
    WebInputStream::Options options;
    options.stallTimeoutMs = stallTimeoutMs;
    return options;
}

juce::Result Downloader::transfer (const juce::URL& url, const juce::File& target, TaskHandle& handle)
{
    // A transfer cancelled while queued stops before it connects.
    if (handle.cancelled.load() || juce::Thread::currentThreadShouldExit())
        return downloadFailed (WebInputStream::cancelledMessage);

    // A sibling of target. Every early return below destroys it together with the partial data and
    // leaves target untouched.
    juce::TemporaryFile temporary (target);   // removes what it holds when it goes
    const auto& partial = temporary.getFile();
    juce::Result outcome = juce::Result::ok();

    {
        // The stream is declared before the watch, so the watch and its thread are gone before the
        // stream is destroyed.
        WebInputStream stream (url, getTransferOptions());
        TransferWatch watch (handle, stream);

        if (auto connected = stream.connect(); connected.failed())
            return connected;

        if (! stream.isSuccessStatus())
            return downloadFailed ("The server answered with status " + juce::String (stream.getStatusCode()));

        watch.total = stream.getTotalLength();

        // Writes go through a 1,048,576-byte buffer; reads use 262,144-byte chunks.
        std::unique_ptr<juce::FileOutputStream> out (partial.createOutputStream (1 << 20));

        if (out == nullptr || out->failedToOpen())
            return downloadFailed ("Unable to write to " + partial.getFullPathName());

        juce::HeapBlock<char> chunk (1 << 18);

        for (;;)
        {
            const auto n = stream.read (chunk.get(), 1 << 18);

            if (n <= 0)
                break;

            if (! out->write (chunk.get(), (size_t) n))
            {
                outcome = downloadFailed ("Unable to write to " + partial.getFullPathName());
                break;
            }

            watch.written += n;
        }

        // The writer is flushed and closed before the checks below, so an error from the flush
        // counts and the file is complete on disk before it can replace the target.
        out->flush();

        if (outcome.wasOk() && out->getStatus().failed())
            outcome = out->getStatus();

        out.reset();

        if (outcome.wasOk() && watch.shouldStop())
            outcome = downloadFailed (WebInputStream::cancelledMessage);

        if (outcome.wasOk())
            outcome = stream.getResult();

        // Catches a connection that ended before the whole body arrived even though reading
        // stopped without an error.
        if (outcome.wasOk() && ! stream.isComplete())
            outcome = downloadFailed ("The transfer ended early");

        // Without an announced length there is no ratio to reach 1.0; mark the
        // finished transfer so that it leaves the list of running ones.
        if (outcome.wasOk() && watch.total.load() < 0)
            watch.total = watch.written.load();
    }

    if (outcome.failed())
        return outcome;

    // Reached only on success: replacing the target is the last step, so no earlier failure can
    // touch it.
    if (! temporary.overwriteTargetFileWithTemporary())
        return downloadFailed ("Unable to replace " + target.getFullPathName());

    return outcome;
}

//==============================================================================
juce::String getDownloadFileName (const juce::URL& url)
{
    const auto address = url.toString (false).upToFirstOccurrenceOf ("#", false, false);
    const auto decoded = juce::URL::removeEscapeChars (address);
    return decoded.fromLastOccurrenceOf ("/", false, false);
}

juce::File getDownloadFolder (DownloadsState& state)
{
    using velmora_utilities::StandardFolders;

    const auto fallback = velmora_utilities::getDownloadsDirectory (StandardFolders::getDesktopFolder());
    juce::String text;

    {
        auto& settings = state.getSettings();
        // The lock is held only while the text is copied out of the settings tree.
        const velmora_utilities::SettingsLock::ScopedLockType lock (settings.getLock());
        text = settings.getTree().getProperty (IDs::downloadLocation, fallback.getFullPathName()).toString();
    }

    // A relative path or a folder that no longer exists falls back to the temporary-files folder
    // instead of failing.
    if (text.isNotEmpty() && juce::File::isAbsolutePath (text))
        if (const juce::File folder (text); folder.isDirectory())
            return folder;

    auto temporary = StandardFolders::getApplicationTempFolder();
    temporary.createDirectory();
    return temporary;
}

juce::Result startDownload (Downloader& downloader, DownloadsState& state, juce::ValueTree product)
{
    const auto url = DownloadsState::getDownloadURL (product);
    const auto folder = getDownloadFolder (state);
    const auto fileName = getDownloadFileName (url);

    // The name comes from the server: it must name a file inside the folder.
    const auto target = folder.getChildFile (fileName);

    // Rejects "", "." and ".." (an address ending in "/" gives ""). The parent comparison catches
    // any other name that getChildFile resolves outside folder.
    if (fileName.isEmpty() || fileName == "." || fileName == ".." || fileName.containsChar ('/')
         || target.getParentDirectory() != folder)
    {
        return juce::Result::fail (TRANS ("Velmora is unable to download this product: its download address does not name a file."));
    }

    const auto parent = target.getParentDirectory();

    // POSIX write-permission check on the real folder, made before any node changes so that a
    // failure leaves the product as it was.
    if (::access (parent.getFullPathName().toRawUTF8(), W_OK) != 0)
        return juce::Result::fail (TRANS ("Velmora is unable to download to XYYX, please choose a suitable downloads location from the settings.")
                                       .replace ("XYYX", parent.getFullPathName().quoted()));

    // The completion must exist before startDownload returns the handle, so it gets a shared slot
    // that is filled in right after queueing.
    auto ownHandle = std::make_shared<TaskHandlePtr>();
    auto completion = getDownloadCompletedCallback (state, product, ownHandle);

    // A product keeps one "DOWNLOAD" node; an older one is dropped before the new one is added.
    if (auto previous = product.getChildWithName (IDs::DOWNLOAD); previous.isValid())
        product.removeChild (previous, nullptr);

    const auto name = product[IDs::name].toString();

    auto handle = downloader.startDownload (name, url, target, std::move (completion));
    *ownHandle = handle;

    juce::ValueTree download (IDs::DOWNLOAD);
    download.setProperty (IDs::file, target.getFullPathName(), nullptr);
    // getDownloadHandle reads the handle back from here, and getDownloadForHandle compares it by
    // pointer.
    download.setProperty (IDs::task, SharedPtrWrapper<TaskHandle>::toVar (handle), nullptr);
    setDownloadStatus (download, DownloadStatus::downloading);
    product.appendChild (download, nullptr);

    return juce::Result::ok();
}

TaskHandlePtr getDownloadHandle (const juce::ValueTree& download)
{
    return SharedPtrWrapper<TaskHandle>::getFromVar (download[IDs::task]);
}

juce::ValueTree getDownloadForHandle (DownloadsState& state, const TaskHandlePtr& handle)
{
    if (handle == nullptr)
        return {};

    // A linear scan of each product's first "DOWNLOAD" child. The null check above keeps nodes
    // without a task from matching a null handle.
    for (const auto& product : state.getProducts())
    {
        const auto download = product.getChildWithName (IDs::DOWNLOAD);

        if (download.isValid() && getDownloadHandle (download) == handle)
            return download;
    }

    return {};
}

void cancelDownload (juce::ValueTree download)
{
    const auto handle = getDownloadHandle (download);

    if (handle == nullptr)
        return;

    // The flag alone stops the transfer: a queued one returns before connecting, and a running one
    // is cancelled by its watch within a poll interval. The node is removed without waiting for
    // that.
    handle->cancelled = true;

    auto parent = download.getParent();

    if (parent.isValid())
        parent.removeChild (download, nullptr);
}
