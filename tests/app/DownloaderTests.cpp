/*
 * Tests the download feature in two layers: plain helpers (status text, file name from an address,
 * folder choice), and the path from startDownload through the Downloader's queue to the completion
 * that lands on a product's DOWNLOAD node. DownloadStateTest gives each test its own folder,
 * settings file, products tree, DownloadsState and Downloader. TransferTest adds a running
 * VendorService and a RecordingOpener so real transfers can be checked end to end. Completions
 * reach the tree through the message loop, so tests pump it with runMessageLoopUntil before
 * checking nodes. The fixture tears down the downloader before the state, pumping the loop in
 * between.
 */
#include <app/DownloadBehaviour.h>
#include <app/DownloadInstallation.h>
#include <app/Downloader.h>

#include <velmora_utilities/platform/StandardFolders.h>
#include <velmora_utilities/state/Identifiers.h>
#include <velmora_utilities/tasks/SharedPtrWrapper.h>

#include "DownloadTestSupport.h"
#include "support/JucePrinters.h"
#include "support/VendorService.h"

#include <gtest/gtest.h>

#include <thread>

using velmora_test::ScopedEnvironmentVariable;
using velmora_test::TestEnvironment;
using velmora_test::VendorService;
using velmora_test::runMessageLoopUntil;
using velmora_utilities::DownloadsState;
using velmora_utilities::TaskHandlePtr;

//==============================================================================
TEST (DownloadStatus, TextsAreReadExactlyAndNoneRemovesTheProperty)
{
    // A bare node with no status property; setDownloadStatus writes one.
    juce::ValueTree download (IDs::DOWNLOAD);

    // Each status other than none must read back as the value that was set.
    for (auto status : { DownloadStatus::downloading, DownloadStatus::installing, DownloadStatus::downloaded,
                         DownloadStatus::installed, DownloadStatus::error })
    {
        setDownloadStatus (download, status);
        EXPECT_EQ (getDownloadStatus (download), status);
    }

    // The loop ends on error, so this shows a status is stored as its lowercase text.
    EXPECT_EQ (download[IDs::status].toString(), "error");

    // none removes the property outright instead of storing a text.
    setDownloadStatus (download, DownloadStatus::none);
    EXPECT_FALSE (download.hasProperty (IDs::status));

    // Reading is exact: a different case, a trailing space, empty text or an unknown word all read
    // as none.
    for (auto* text : { "Downloading", "installed ", "", "done" })
    {
        download.setProperty (IDs::status, text, nullptr);
        EXPECT_EQ (getDownloadStatus (download), DownloadStatus::none) << text;
    }

    // A number, not a text, also reads as none.
    download.setProperty (IDs::status, 4, nullptr);
    EXPECT_EQ (getDownloadStatus (download), DownloadStatus::none);
}

TEST (DownloadFileName, IsTheUnescapedLastPartOfTheAddress)
{
    // Each case pairs an address with the name getDownloadFileName must give for it.
    struct Case { const char* url; const char* name; };

    // Percent escapes and + are decoded, and query and fragment are dropped. Only the text after
    // the last slash is kept, decoded slashes included: x%2F..%2F..%2Fevil.deb decodes to
    // x/../../evil.deb, whose last part is evil.deb, while ..%2F..%2F decodes to ../../ and leaves
    // nothing.
    const Case cases[] = {
        { "https://example.test/files/Product%20Name%201.2.pkg", "Product Name 1.2.pkg" },
        { "https://example.test/files/My+Pack.content",          "My Pack.content" },
        { "https://example.test/a/b/Setup.deb?token=1&x=/y",     "Setup.deb" },
        { "https://example.test/a/Manual.pdf#page=2",            "Manual.pdf" },
        { "https://example.test/a/caf%C3%A9.pdf",                "caf\xc3\xa9.pdf" },
        { "https://example.test/a/",                             "" },
        { "https://example.test/a/..%2F..%2F",                   "" },
        { "https://example.test/a/%2E%2E",                       ".." },
        { "https://example.test/a/x%2F..%2F..%2Fevil.deb",       "evil.deb" },
    };

    // fromUTF8 makes the expected é the decoded character, not its raw bytes read as another
    // encoding.
    for (auto& c : cases)
        EXPECT_EQ (getDownloadFileName (juce::URL (c.url)), juce::String::fromUTF8 (c.name)) << c.url;
}

//==============================================================================
namespace
{
    /** A downloads state on a settings file of its own, with a products tree. */
    struct DownloadStateTest : ::testing::Test
    {
        // Each test works in a folder named after itself, cleared first so files left by an
        // earlier run cannot change the outcome.
        void SetUp() override
        {
            const auto* info = testing::UnitTest::GetInstance()->current_test_info();
            root = TestEnvironment::getHome().getChildFile ("download-tests").getChildFile (info->name());
            root.deleteRecursively();
            root.createDirectory();
            downloads = root.getChildFile ("Downloads");
            downloads.createDirectory();

            // The state keeps its settings inside this test's folder and is given the fixture's
            // products tree.
            state = std::make_unique<DownloadsState> (root.getChildFile ("settings/VelmoraDownloads.xml"), products);
            // Downloads go to the per-test folder unless a test sets another location.
            setDownloadLocation (downloads.getFullPathName());
        }

        // The downloader goes first, and the loop then runs for the full 50 (the predicate never
        // holds), so completions it posted run while the state still exists; only then is the
        // state destroyed.
        void TearDown() override
        {
            downloader.reset();
            runMessageLoopUntil ([] { return false; }, 50);
            state.reset();
        }

        void setDownloadLocation (const juce::String& path)
        {
            // An empty path removes the setting, which lets getDownloadFolder fall back to the
            // standard folders.
            if (path.isEmpty())
                state->getSettings().getTree().removeProperty (IDs::downloadLocation, nullptr);
            else
                state->getSettings().getTree().setProperty (IDs::downloadLocation, path, nullptr);
        }

        juce::ValueTree addProduct (const juce::String& id, const juce::String& url)
        {
            // The name is "Product " plus the id, which is the key getTargetFile is later asked
            // with.
            auto product = velmora_test::makeProduct (id, "Product " + id, url);
            products.appendChild (product, nullptr);
            return product;
        }

        static juce::ValueTree getDownload (const juce::ValueTree& product)
        {
            // Gives the first DOWNLOAD child, or an invalid tree once a cancel has removed it.
            return product.getChildWithName (IDs::DOWNLOAD);
        }

        /** The download folder, its files and what the settings recorded. */
        juce::String getRecordedVersion (const juce::String& id) const
        {
            // Looks the id up in the setting of versions recorded as downloaded; tests expect
            // empty text when nothing was recorded for it.
            return state->getIDVersionSetting (velmora_utilities::IDs::downloaded)[id];
        }

        juce::File root, downloads;
        juce::ValueTree products { "PRODUCTS" };
        std::unique_ptr<DownloadsState> state;
        // Built with the fixture, before SetUp runs; TearDown resets it before the state.
        std::unique_ptr<Downloader> downloader = std::make_unique<Downloader>();
    };
}

// Walks the fallback order: with no location set and no Downloads folder, the Desktop; once
// Downloads exists, Downloads; a missing or relative location gives the application temp folder; a
// valid one is used as is.
TEST_F (DownloadStateTest, TheFolderFallsBackToDownloadsDesktopOrTheTemporaryFolder)
{
    using velmora_utilities::StandardFolders;
    const auto home = TestEnvironment::getHome();
    const auto homeDownloads = home.getChildFile ("Downloads");
    const auto desktop = StandardFolders::getDesktopFolder();

    // Both candidate folders are removed so the first check can only land on the Desktop.
    homeDownloads.deleteRecursively();
    home.getChildFile ("My Downloads").deleteRecursively();
    desktop.createDirectory();

    setDownloadLocation ({});
    EXPECT_EQ (getDownloadFolder (*state), desktop) << "no Downloads folder: the Desktop";

    homeDownloads.createDirectory();
    EXPECT_EQ (getDownloadFolder (*state), homeDownloads);

    setDownloadLocation (root.getChildFile ("gone").getFullPathName());
    EXPECT_EQ (getDownloadFolder (*state), StandardFolders::getApplicationTempFolder());
    // The temp folder must exist as a directory after the fallback picks it.
    EXPECT_TRUE (StandardFolders::getApplicationTempFolder().isDirectory());

    setDownloadLocation ("relative/folder");
    EXPECT_EQ (getDownloadFolder (*state), StandardFolders::getApplicationTempFolder());

    setDownloadLocation (downloads.getFullPathName());
    EXPECT_EQ (getDownloadFolder (*state), downloads);
}

TEST_F (DownloadStateTest, ANameThatIsNoFileInTheFolderFailsTheDownloadAndChangesNothing)
{
    // A file outside the downloads folder that a bad name could resolve to.
    const auto outside = root.getChildFile ("evil.deb");

    // Each address ends in a name that is empty, a dot, two dots, or decoded slashes.
    for (auto* url : { "https://127.0.0.1:1/files/", "https://127.0.0.1:1/files/%2E",
                       "https://127.0.0.1:1/files/%2E%2E", "https://127.0.0.1:1/files/..%2F..%2F" })
    {
        auto product = addProduct ("p", url);
        // Stands for an earlier download; after the refused start it must still be the product's
        // node.
        juce::ValueTree older (IDs::DOWNLOAD);
        setDownloadStatus (older, DownloadStatus::installed);
        product.appendChild (older, nullptr);

        const auto result = startDownload (*downloader, *state, product);

        EXPECT_TRUE (result.failed()) << url;
        EXPECT_TRUE (result.getErrorMessage().contains ("does not name a file")) << result.getErrorMessage();
        EXPECT_EQ (getDownload (product), older) << url;
        EXPECT_TRUE (downloader->getHandles().empty()) << url;
        // Removing the product lets the next round add one with the same id from scratch.
        products.removeChild (product, nullptr);
    }

    // No round may have written the file outside the downloads folder.
    EXPECT_FALSE (outside.exists());
}

TEST_F (DownloadStateTest, AReadOnlyFolderFailsWithAMessageNamingIt)
{
    // The tmpfs is mounted over the downloads folder itself, so the folder exists but cannot be
    // written.
    velmora_test::ScopedTmpfs readOnly (downloads, "size=64k", true);

    if (! readOnly.isMounted())
        GTEST_SKIP() << "a read-only tmpfs cannot be mounted here (needs root)";

    auto product = addProduct ("p", "https://127.0.0.1:1/files/Setup.deb");
    juce::ValueTree older (IDs::DOWNLOAD);
    older.setProperty (IDs::file, "older", nullptr);
    product.appendChild (older, nullptr);

    const auto result = startDownload (*downloader, *state, product);

    ASSERT_TRUE (result.failed());
    // The message quotes the full path of the unwritable folder.
    EXPECT_EQ (result.getErrorMessage(),
               "Velmora is unable to download to \"" + downloads.getFullPathName()
                 + "\", please choose a suitable downloads location from the settings.");
    // The failed start neither replaces the older node nor changes its file property.
    EXPECT_EQ (getDownload (product), older);
    EXPECT_EQ (older[IDs::file].toString(), "older");
    EXPECT_TRUE (downloader->getHandles().empty());
}

TEST_F (DownloadStateTest, CancelRemovesTheNodeAndFindsDownloadsByTheirOwnHandle)
{
    auto first = addProduct ("a", "https://127.0.0.1:1/files/A.txt");
    auto second = addProduct ("b", "https://127.0.0.1:1/files/B.txt");

    // A download that cannot connect: port 1 refuses at once.
    ASSERT_TRUE (startDownload (*downloader, *state, first).wasOk());
    // Both are queued; port 1 makes their transfers fail quickly.
    ASSERT_TRUE (startDownload (*downloader, *state, second).wasOk());

    // Each started download holds its own handle on its node, and getDownloadForHandle finds a
    // node by that handle.
    const auto firstHandle = getDownloadHandle (getDownload (first));
    const auto secondHandle = getDownloadHandle (getDownload (second));
    ASSERT_NE (firstHandle, nullptr);
    EXPECT_EQ (getDownloadForHandle (*state, firstHandle), getDownload (first));
    EXPECT_EQ (getDownloadForHandle (*state, secondHandle), getDownload (second));
    // A handle that no node holds finds nothing.
    EXPECT_FALSE (getDownloadForHandle (*state, std::make_shared<velmora_utilities::TaskHandle>()).isValid());
    // getTargetFile is keyed by product name, here "Product a", and gives the download folder plus
    // the name from the address.
    EXPECT_EQ (downloader->getTargetFile ("Product a"), downloads.getChildFile ("A.txt"));

    // The cancel both flags the handle, which the transfer can see, and detaches the node at once.
    cancelDownload (getDownload (first));
    EXPECT_TRUE (firstHandle->cancelled.load());
    EXPECT_FALSE (getDownload (first).isValid());
    EXPECT_FALSE (getDownloadForHandle (*state, firstHandle).isValid());

    // A node without a handle stays.
    juce::ValueTree bare (IDs::DOWNLOAD);
    first.appendChild (bare, nullptr);
    // With no handle there is nothing to cancel, so the node is left attached.
    cancelDownload (bare);
    EXPECT_EQ (getDownload (first), bare);

    // The refused connection of the second ends as a failed download.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return getDownload (second).hasProperty (IDs::error); }));
    // A failed transfer keeps the downloading status and adds an error text, which is why tests
    // wait on the error property.
    EXPECT_EQ (getDownloadStatus (getDownload (second)), DownloadStatus::downloading);
    EXPECT_EQ (getDownload (second)[IDs::error].toString(), "There was a problem downloading this product");
    // The bare node now in the first product's place gets no error from the cancelled transfer.
    EXPECT_FALSE (first.getChildWithName (IDs::DOWNLOAD).hasProperty (IDs::error));
}

TEST_F (DownloadStateTest, ACompletionActsOnlyOnTheDownloadThatHoldsItsHandle)
{
    auto product = addProduct ("p", "https://127.0.0.1:1/files/A.txt");
    // Two handles for one product: older stands for a download that was replaced, newer for the
    // one now on the node.
    const auto older = std::make_shared<velmora_utilities::TaskHandle> ("older");
    const auto newer = std::make_shared<velmora_utilities::TaskHandle> ("newer");

    juce::ValueTree download (IDs::DOWNLOAD);
    // The task property carries the handle as a var; this is how a completion is matched to its
    // node.
    download.setProperty (IDs::task, velmora_utilities::SharedPtrWrapper<velmora_utilities::TaskHandle>::toVar (newer), nullptr);
    setDownloadStatus (download, DownloadStatus::downloading);
    product.appendChild (download, nullptr);

    // A failed completion with a handle the node does not hold must be ignored.
    handleFinishedDownload (*state, product, false, older);
    EXPECT_FALSE (download.hasProperty (IDs::error)) << "a stale completion must not touch the newer download";

    // The matching handle gets the failure recorded, with the status left at downloading.
    handleFinishedDownload (*state, product, false, newer);
    EXPECT_TRUE (download.hasProperty (IDs::error));
    EXPECT_EQ (getDownloadStatus (download), DownloadStatus::downloading);
}

//==============================================================================
namespace
{
    /** Downloads from the stand-in vendor service over HTTPS. */
    struct TransferTest : DownloadStateTest
    {
        void SetUp() override
        {
            // The service must be up and used for configuration before the base SetUp builds the
            // downloads state.
            ASSERT_TRUE (service.isRunning());
            service.useForConfiguration();
            DownloadStateTest::SetUp();
            // Waits up to 10000 for DownloadBehaviour's fetch to end before the test starts.
            DownloadBehaviour::get().waitForFetchToEnd (10000);
        }

        juce::String url (const juce::String& path) const    { return service.getBaseURL() + path; }

        /** True once the download's outcome is on its node. */
        static bool hasEnded (const juce::ValueTree& product)
        {
            // A node that is gone, has an error, or has left downloading means the outcome is in;
            // failure alone leaves the status unchanged, so the status check is not enough.
            const auto download = getDownload (product);
            return ! download.isValid() || download.hasProperty (IDs::error)
                     || getDownloadStatus (download) != DownloadStatus::downloading;
        }

        // The paths the service was asked for, used to prove a queued transfer never connected.
        juce::StringArray getRequestedTargets() const
        {
            juce::StringArray targets;
            for (auto& request : service.getRecordedRequests())
                targets.add (request.target);
            return targets;
        }

        VendorService service;
        // Its constructor points file opening at a recording script, so revealing a download only
        // writes a log line.
        velmora_test::RecordingOpener opener;
    };
}

TEST_F (TransferTest, DownloadsAFileAndRecordsItsVersion)
{
    // An older file of the same name must be replaced by the download.
    const auto target = downloads.getChildFile ("hello.txt");
    target.replaceWithText ("an older file of the same name");
    auto product = addProduct ("test-hello", url ("/files/hello.txt"));

    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    // Taken now because the handle is no longer reachable once the node is gone.
    const auto handle = getDownloadHandle (getDownload (product));
    ASSERT_EQ (downloader->getHandles().size(), 1u);
    EXPECT_EQ (getDownloadStatus (getDownload (product)), DownloadStatus::downloading);
    // The node records the full target path as soon as the download starts.
    EXPECT_EQ (getDownload (product)[IDs::file].toString(), target.getFullPathName());

    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasEnded (product); }));

    // The install rules reveal text files.
    EXPECT_EQ (getDownloadStatus (getDownload (product)), DownloadStatus::installed);
    EXPECT_FALSE (getDownload (product).hasProperty (IDs::error));
    EXPECT_EQ (target.loadFileAsString(), service.getFilesFolder().getChildFile ("hello.txt").loadFileAsString());
    // Progress ends at exactly 1.0.
    EXPECT_EQ (handle->progress.load(), 1.0);
    // makeProduct's default version 1.2 is recorded both in the settings and on the product.
    EXPECT_EQ (getRecordedVersion ("test-hello"), "1.2");
    EXPECT_EQ (product[velmora_utilities::IDs::downloadedVersion].toString(), "1.2");
    // The partial file written during the transfer is gone once it ends.
    EXPECT_TRUE (velmora_test::findPartialFiles (downloads).isEmpty());
    EXPECT_TRUE (runMessageLoopUntil ([&] { return downloader->getHandles().empty(); }));
    // Revealing opens the downloads folder, whose path the recording opener logs.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return opener.getOpened().contains (downloads.getFullPathName()); }));
}

TEST_F (TransferTest, ABrokenReplyFailsAndLeavesTheOlderFileInPlace)
{
    struct Case { const char* path; const char* fileName; };

    // Each case ends in a failure: a dropped connection, an error page, a missing file, a redirect
    // loop or a short generated body.
    const Case cases[] = {
        { "/files/data.bin?fault=truncate",  "data.bin" },   // connection dropped half-way
        { "/files/data.bin?fault=notfound",  "data.bin" },   // 404 page
        { "/files/data.bin?fault=status500", "data.bin" },   // 500 page
        { "/files/data.bin?fault=html500",   "data.bin" },
        { "/files/missing.bin",              "missing.bin" },
        { "/loop",                           "loop" },       // redirect loop
        { "/generate/300000?fault=truncate", "300000" },
    };

    for (auto& c : cases)
    {
        const auto target = downloads.getChildFile (c.fileName);
        target.replaceWithText ("older");
        // The same id is reused each round; the product is removed at the end of the round.
        auto product = addProduct ("p", url (c.path));

        ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk()) << c.path;
        ASSERT_TRUE (runMessageLoopUntil ([&] { return hasEnded (product); })) << c.path;

        const auto download = getDownload (product);
        EXPECT_EQ (getDownloadStatus (download), DownloadStatus::downloading) << c.path;
        EXPECT_EQ (download[IDs::error].toString(), "There was a problem downloading this product") << c.path;
        // The older file of the same name is left untouched by the failure.
        EXPECT_EQ (target.loadFileAsString(), "older") << c.path;
        EXPECT_TRUE (velmora_test::findPartialFiles (downloads).isEmpty()) << c.path;
        EXPECT_EQ (getRecordedVersion ("p"), "") << c.path;
        products.removeChild (product, nullptr);
    }

    // The four names data.bin, missing.bin, loop and 300000 were written as older files; failures
    // neither add nor remove any.
    EXPECT_EQ (downloads.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 4);
}

TEST_F (TransferTest, AReplyWithoutLengthIsSavedWhole)
{
    auto product = addProduct ("p", url ("/generate/300000?fault=nolength"));

    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    const auto handle = getDownloadHandle (getDownload (product));

    // The file matches no install rule, so its node stays "downloading": wait
    // for the handle, then for the file.
    const auto target = downloads.getChildFile ("300000");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return target.existsAsFile(); }));
    // Without a length the transfer still ends at progress 1.0.
    EXPECT_EQ (handle->progress.load(), 1.0);
    EXPECT_EQ (target.getSize(), 300000);

    juce::MemoryBlock data;
    target.loadFileAsData (data);
    bool patternHolds = true;
    // The generated body repeats byte values 0 to 250, so byte 251 must be 0 and byte 252 must be
    // 1; the loop stops at the first mismatch.
    for (size_t i = 0; i < data.getSize() && patternHolds; ++i)
        patternHolds = (unsigned char) data[i] == (unsigned char) (i % 251);
    EXPECT_TRUE (patternHolds);
    EXPECT_TRUE (velmora_test::findPartialFiles (downloads).isEmpty());
}

TEST_F (TransferTest, ASlowTransferShowsProgressAndStopsSoonAfterACancel)
{
    const auto target = downloads.getChildFile ("10000000");
    target.replaceWithText ("older");
    auto product = addProduct ("p", url ("/generate/10000000?fault=slow"));

    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    const auto handle = getDownloadHandle (getDownload (product));

    // The first progress comes while under half the 10000000 bytes have arrived.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return handle->progress.load() > 0.0; }));
    EXPECT_LT (handle->progress.load(), 0.5);
    // During the transfer a file with _temp in its name sits in the downloads folder.
    EXPECT_FALSE (velmora_test::findPartialFiles (downloads).isEmpty()) << "the transfer writes beside the target";

    cancelDownload (getDownload (product));
    // The node goes at once; the transfer stops later.
    EXPECT_FALSE (getDownload (product).isValid());

    // Within 5000 the partial file is removed and the older target is kept.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return velmora_test::findPartialFiles (downloads).isEmpty(); }, 5000));
    EXPECT_EQ (target.loadFileAsString(), "older");
    EXPECT_TRUE (runMessageLoopUntil ([&] { return downloader->getHandles().empty(); }));

    // The completion of the cancelled transfer leaves the product alone.
    runMessageLoopUntil ([] { return false; }, 300);
    // No node was added back by the late completion.
    EXPECT_EQ (product.getNumChildren(), 0);
}

TEST_F (TransferTest, TransfersRunInTurnAndACancelledQueuedOneNeverConnects)
{
    auto slow = addProduct ("slow", url ("/generate/10000000?fault=slow"));
    auto queued = addProduct ("queued", url ("/files/hello.txt"));
    auto last = addProduct ("last", url ("/files/hello.txt?last=1"));

    ASSERT_TRUE (startDownload (*downloader, *state, slow).wasOk());
    ASSERT_TRUE (startDownload (*downloader, *state, queued).wasOk());
    ASSERT_TRUE (startDownload (*downloader, *state, last).wasOk());

    const auto slowHandle = getDownloadHandle (getDownload (slow));
    const auto queuedHandle = getDownloadHandle (getDownload (queued));
    const auto lastHandle = getDownloadHandle (getDownload (last));

    // While the slow one makes progress, the two queued ones have none, showing one transfer at a
    // time.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return slowHandle->progress.load() > 0.0; }));
    EXPECT_EQ (queuedHandle->progress.load(), 0.0);
    EXPECT_EQ (lastHandle->progress.load(), 0.0);

    // The queued one is cancelled before the slow one so it never gets a turn.
    cancelDownload (getDownload (queued));
    cancelDownload (getDownload (slow));

    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasEnded (last); }));
    EXPECT_EQ (getDownloadStatus (getDownload (last)), DownloadStatus::installed);
    // The cancelled queued one's path never reached the service; ?last=1 keeps the last one's
    // request apart from it.
    EXPECT_FALSE (getRequestedTargets().contains ("/files/hello.txt")) << getRequestedTargets().joinIntoString (", ");
    EXPECT_TRUE (getRequestedTargets().contains ("/files/hello.txt?last=1"));
    EXPECT_EQ (slow.getNumChildren() + queued.getNumChildren(), 0);
}

// Once a download has ended, cancelling only drops its node: the file and recorded version stay.
TEST_F (TransferTest, CancelAfterTheEndRemovesOnlyTheRecord)
{
    auto product = addProduct ("p", url ("/files/hello.txt"));
    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasEnded (product); }));

    cancelDownload (getDownload (product));

    EXPECT_FALSE (getDownload (product).isValid());
    EXPECT_TRUE (downloads.getChildFile ("hello.txt").existsAsFile());
    EXPECT_EQ (getRecordedVersion ("p"), "1.2");
}

TEST_F (TransferTest, StartingAgainReplacesTheRecordAndTheOldCompletionIsIgnored)
{
    auto product = addProduct ("p", url ("/generate/200000?fault=slow"));
    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    // The first node is kept to check later that it was replaced.
    const auto first = getDownload (product);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return getDownloadHandle (first)->progress.load() > 0.0; }));

    // The second download of the same product waits for the first, which is
    // not cancelled and succeeds; only the second's outcome reaches the node.
    product.setProperty ("linuxURL", url ("/files/data.bin?fault=notfound"), nullptr);
    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    const auto second = getDownload (product);
    // The new start puts a new node in place of the first, leaving one child.
    EXPECT_NE (first, second);
    EXPECT_EQ (product.getNumChildren(), 1);

    // The wait is long because the second transfer runs only after the slow first one ends.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasEnded (product); }, 20000));
    EXPECT_TRUE (downloads.getChildFile ("200000").existsAsFile()) << "the first transfer went on";
    EXPECT_EQ (getDownload (product), second);
    // Only the second's failure is on the node, and no version was recorded from the first's
    // success.
    EXPECT_EQ (second[IDs::error].toString(), "There was a problem downloading this product");
    EXPECT_EQ (getRecordedVersion ("p"), "");
}

TEST_F (TransferTest, DestroyingTheDownloaderMidTransferLeavesNoPartialFile)
{
    auto product = addProduct ("p", url ("/generate/10000000?fault=slow"));
    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    const auto handle = getDownloadHandle (getDownload (product));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return handle->progress.load() > 0.0; }));

    downloader.reset();

    // Destroying the downloader mid-transfer removes the partial file and writes no target.
    EXPECT_TRUE (velmora_test::findPartialFiles (downloads).isEmpty());
    EXPECT_FALSE (downloads.getChildFile ("10000000").exists());

    // The window's state goes too before the posted completion runs.
    state.reset();
    runMessageLoopUntil ([] { return false; }, 300);
    // With the state gone, the posted completion leaves the detached node without an error.
    EXPECT_FALSE (getDownload (product).hasProperty (IDs::error));
}

TEST_F (TransferTest, AFullDiskFailsTheTransferAndKeepsTheOlderFile)
{
    // 256k cannot hold the 2000000 bytes the service generates, so writing fails partway.
    velmora_test::ScopedTmpfs small (downloads, "size=256k");

    if (! small.isMounted())
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";

    const auto target = downloads.getChildFile ("2000000");
    target.replaceWithText ("older");
    auto product = addProduct ("p", url ("/generate/2000000"));

    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasEnded (product); }));

    EXPECT_EQ (getDownload (product)[IDs::error].toString(), "There was a problem downloading this product");
    EXPECT_EQ (target.loadFileAsString(), "older");
    EXPECT_TRUE (velmora_test::findPartialFiles (downloads).isEmpty());
}

TEST_F (TransferTest, AMissingFolderSendsTheFileToTheTemporaryFolder)
{
    // The location names a folder that does not exist.
    setDownloadLocation (root.getChildFile ("removed").getFullPathName());
    auto product = addProduct ("p", url ("/files/hello.txt"));

    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasEnded (product); }));

    const auto expected = velmora_utilities::StandardFolders::getApplicationTempFolder().getChildFile ("hello.txt");
    EXPECT_EQ (getDownload (product)[IDs::file].toString(), expected.getFullPathName());
    EXPECT_TRUE (expected.existsAsFile());
    // The fallback does not create the missing folder.
    EXPECT_FALSE (root.getChildFile ("removed").exists());
}

TEST_F (TransferTest, PlainHttpTransfersWorkToo)
{
    // A second service with its own options, separate from the fixture's.
    VendorService plain (VendorService::Options { true, {} });
    ASSERT_TRUE (plain.isRunning());

    const auto target = downloads.getChildFile ("data.bin");
    velmora_utilities::TaskHandle handle;
    auto outcome = juce::Result::fail ("not run");
    // transfer is called directly on a thread of its own with a local handle, leaving out the
    // state and the queue; join finishes it before the checks.
    std::thread worker ([&] { outcome = Downloader::transfer (juce::URL (plain.getBaseURL() + "/files/data.bin"), target, handle); });
    worker.join();

    ASSERT_TRUE (outcome.wasOk()) << outcome.getErrorMessage();

    // The whole 100000-byte file arrives and progress ends at 1.0.
    EXPECT_EQ (target.getSize(), 100000);
    EXPECT_EQ (handle.progress.load(), 1.0);
}
