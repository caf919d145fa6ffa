/*
 * Tests what happens after a download finishes. This covers which action a file gets (open,
 * reveal, silent install, asking to install the download manager, or a move into the content
 * folder), how the download's status and error are set, and when the product's version is recorded
 * in settings. InstallationTest calls handleFinishedDownload with actions that only record their
 * calls, each test in its own folder. PackageDownloadTest builds signed and untrusted .deb files
 * for the local service, a debsig policy and a private dpkg root, then downloads and installs
 * through the Downloader with the real tools. RulesFetchTest and the image test run the default
 * fetch functions against faults the service injects.
 */
#include <app/DownloadBehaviour.h>
#include <app/DownloadInstallation.h>
#include <app/Downloader.h>
#include <app/ProductImages.h>

#include <velmora_utilities/state/Identifiers.h>
#include <velmora_utilities/tasks/SharedPtrWrapper.h>

#include "DownloadTestSupport.h"
#include "support/JucePrinters.h"
#include "support/PackageScripts.h"
#include "support/VendorService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using Outcome = platform::PackageInstaller::Outcome;
using velmora_test::ScopedEnvironmentVariable;
using velmora_test::TestEnvironment;
using velmora_test::VendorService;
using velmora_test::runMessageLoopUntil;
using velmora_utilities::DownloadsState;

namespace
{
    /** A downloads state on its own settings file, with actions that record
        what they were asked to do instead of touching the desktop or dpkg.
    */
    struct InstallationTest : ::testing::Test
    {
        // Each test works in a folder named after the test, deleted first so files from an earlier
        // run cannot affect the result. The downloads state keeps its settings file there and is
        // built on the products tree.
        void SetUp() override
        {
            const auto* info = testing::UnitTest::GetInstance()->current_test_info();
            root = TestEnvironment::getHome().getChildFile ("installation-tests").getChildFile (info->name());
            root.deleteRecursively();
            downloads = root.getChildFile ("Downloads");
            downloads.createDirectory();
            state = std::make_unique<DownloadsState> (root.getChildFile ("settings/VelmoraDownloads.xml"), products);

            // The actions only record the file they were given. open returns openResult, so a case
            // can make opening fail.
            actions.open = [this] (const juce::File& f)   { opened.add (f); return openResult; };
            actions.reveal = [this] (const juce::File& f) { revealed.add (f); return juce::Result::ok(); };
            actions.askToInstallDownloadManager = [this] (const juce::File& f) { asked.add (f); };
            // Counts installs running at the same time. The compare-exchange loop raises
            // mostAtOnce to the current count unless another thread has already raised it higher.
            // The 100 ms sleep widens the window in which two overlapping installs would be
            // noticed.
            actions.installSilently = [this] (const juce::File& f)
            {
                const auto now = ++running;
                for (auto seen = mostAtOnce.load(); now > seen && ! mostAtOnce.compare_exchange_weak (seen, now);) {}
                juce::Thread::sleep (100);
                --running;
                installed.add (f);
                return installOutcome;
            };
        }

        void TearDown() override
        {
            // Runs the message loop for 50 ms (the condition never holds), so callbacks already
            // queued run before the state is destroyed.
            runMessageLoopUntil ([] { return false; }, 50);
            state.reset();
        }

        /** A product with a finished download of a file of this name. */
        juce::ValueTree addDownloadedProduct (const juce::String& id, const juce::String& fileName, bool createFile = true)
        {
            // The tests expect 1.2 as the recorded version of every product made here.
            auto product = velmora_test::makeProduct (id, "Product " + id, "https://127.0.0.1:1/" + fileName);
            const auto file = downloads.getChildFile (fileName);

            // With createFile false, any file of that name is deleted, so the "file gone" case
            // finds none.
            if (createFile)
                file.replaceWithText ("contents of " + fileName);
            else
                file.deleteFile();

            juce::ValueTree download (IDs::DOWNLOAD);
            download.setProperty (IDs::file, file.getFullPathName(), nullptr);
            // The download starts in the downloading state, the state handleFinishedDownload
            // receives at the end of a transfer.
            setDownloadStatus (download, DownloadStatus::downloading);
            product.appendChild (download, nullptr);
            products.appendChild (product, nullptr);
            return product;
        }

        juce::String getRecordedVersion (const juce::String& id) const
        {
            // The tests treat an empty string as "no version recorded for this id".
            return state->getIDVersionSetting (velmora_utilities::IDs::downloaded)[id];
        }

        juce::File root, downloads;
        juce::ValueTree products { "PRODUCTS" };
        std::unique_ptr<DownloadsState> state;

        InstallationActions actions;
        juce::Result openResult = juce::Result::ok();
        Outcome installOutcome = Outcome::installed;
        juce::Array<juce::File> opened, revealed, asked, installed;   // touched on one thread at a time
        std::atomic<int> running { 0 }, mostAtOnce { 0 };
    };
}

// Each case clears the records and sets the automatic-install setting, the install outcome and
// whether opening works. It then calls handleFinishedDownload once and checks the status, error
// text, recorded version and the number of calls to each action. From the table: disk images are
// opened, PDFs are revealed, and .deb files install silently only with installation on and without
// the Linux flag. A product called DownloadManager asks instead of installing. A failed silent
// install falls back to opening, and to revealing as well when opening fails.
TEST_F (InstallationTest, EachKindOfFileIsPutToUseAndRecorded)
{
    struct Case
    {
        const char* name;
        const char* fileName;
        const char* id;
        bool fileExists;
        const char* productFlag;     // a product property set to 1, or nullptr
        bool automaticInstall;
        Outcome installOutcome;
        bool openSucceeds;
        DownloadStatus status;
        const char* error;
        bool recorded;
        int opens, reveals, installs, asks;
    };

    const auto* manually = InstallationMessages::installManually;
    const auto* failed = InstallationMessages::installFailed;
    const auto ok = Outcome::installed;

    const Case cases[] = {
        { "disk image opened",         "Image.dmg",   "p", true,  nullptr, true, ok, true,  DownloadStatus::installed,   "", true,  1, 0, 0, 0 },
        { "disk image gone",           "Image.dmg",   "p", false, nullptr, true, ok, true,  DownloadStatus::downloading, "", false, 0, 0, 0, 0 },
        { "disk image not opened",     "Image.dmg",   "p", true,  nullptr, true, ok, false, DownloadStatus::downloading, "", false, 1, 0, 0, 0 },
        { "document revealed",         "Manual.pdf",  "p", true,  nullptr, true, ok, true,  DownloadStatus::installed,   "", true,  0, 1, 0, 0 },
        { "no rule",                   "Notes.zip",   "p", true,  nullptr, true, ok, true,  DownloadStatus::downloading, "", false, 0, 0, 0, 0 },
        { "own installer",             "Setup.deb",   "DownloadManager", true, nullptr, true, ok, true, DownloadStatus::downloading, "", false, 0, 0, 0, 1 },
        { "installation off",          "Setup.deb",   "p", true,  nullptr, false, ok, true, DownloadStatus::downloading, "", false, 0, 0, 0, 0 },
        { "disabled on Linux",         "Setup.deb",   "p", true,  "disableInstallLinux", true, ok, true, DownloadStatus::downloading, "", false, 0, 0, 0, 0 },
        { "disabled on macOS only",    "Setup.deb",   "p", true,  "disableInstallMac", true, ok, true, DownloadStatus::installed, "", true, 0, 0, 1, 0 },
        { "installed",                 "Setup.deb",   "p", true,  nullptr, true, ok, true,  DownloadStatus::installed,   "", true,  0, 0, 1, 0 },
        { "not trusted, opened",       "Setup.deb",   "p", true,  nullptr, true, Outcome::notTrusted, true, DownloadStatus::error, manually, false, 1, 0, 1, 0 },
        { "tool failed, not opened",   "Setup.deb",   "p", true,  nullptr, true, Outcome::installerFailed, false, DownloadStatus::error, failed, false, 1, 1, 1, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        opened.clear(); revealed.clear(); asked.clear(); installed.clear();
        products.removeAllChildren (nullptr);
        state->getSettings().getTree().setProperty (IDs::install, c.automaticInstall, nullptr);
        installOutcome = c.installOutcome;
        openResult = c.openSucceeds ? juce::Result::ok() : juce::Result::fail ("no opener");

        auto product = addDownloadedProduct (c.id, c.fileName, c.fileExists);
        const auto file = downloads.getChildFile (c.fileName);
        // Clears the recorded versions, so one case's record cannot satisfy the next case's check.
        state->setIDVersionSetting ({}, velmora_utilities::IDs::downloaded);

        if (c.productFlag != nullptr)
            product.setProperty (c.productFlag, 1, nullptr);

        handleFinishedDownload (*state, product, true, {}, actions);

        auto download = product.getChildWithName (IDs::DOWNLOAD);

        // A silent install runs in the background. Right after the call the status is installing,
        // and the final status arrives later through the message loop.
        if (c.installs > 0)
        {
            EXPECT_EQ (getDownloadStatus (download), DownloadStatus::installing);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return getDownloadStatus (download) != DownloadStatus::installing; }));
        }

        EXPECT_EQ (getDownloadStatus (download), c.status);
        EXPECT_EQ (download[IDs::error].toString(), c.error);
        EXPECT_EQ (product[velmora_utilities::IDs::downloadedVersion].toString(), c.recorded ? "1.2" : "");

        // The settings record is awaited rather than read at once, because it is written after the
        // product property is set.
        if (c.recorded)
            EXPECT_TRUE (runMessageLoopUntil ([&] { return getRecordedVersion (c.id) == "1.2"; }));
        else
            EXPECT_EQ (getRecordedVersion (c.id), "");
        EXPECT_EQ (opened.size(), c.opens);
        EXPECT_EQ (revealed.size(), c.reveals);
        EXPECT_EQ (installed.size(), c.installs);
        EXPECT_EQ (asked.size(), c.asks);

        // Every action that ran must have been given this case's file and no other.
        for (auto* list : { &opened, &revealed, &asked, &installed })
            for (auto& f : *list)
                EXPECT_EQ (f, file);
    }
}

// A .content file is moved rather than installed. It ends in the content folder, the download's
// file property follows it, the status is downloaded rather than installed, and the version is
// recorded without waiting.
TEST_F (InstallationTest, AContentFileMovesIntoTheContentFolder)
{
    auto product = addDownloadedProduct ("pack", "Pack.content");
    const auto source = downloads.getChildFile ("Pack.content");
    const auto destination = DownloadBehaviour::getContentFolder().getChildFile ("Pack.content");
    destination.deleteFile();

    handleFinishedDownload (*state, product, true, {}, actions);

    const auto download = product.getChildWithName (IDs::DOWNLOAD);
    EXPECT_EQ (getDownloadStatus (download), DownloadStatus::downloaded);
    EXPECT_EQ (download[IDs::file].toString(), destination.getFullPathName());
    EXPECT_EQ (destination.loadFileAsString(), "contents of Pack.content");
    EXPECT_FALSE (source.exists());
    EXPECT_EQ (getRecordedVersion ("pack"), "1.2");
}

// A folder standing at the destination makes the move fail. The download becomes an error with the
// installFailed message, the source file stays in Downloads and no version is recorded.
TEST_F (InstallationTest, AContentFileThatCannotBeMovedIsAnErrorNotASuccess)
{
    auto product = addDownloadedProduct ("pack", "Pack.content");
    const auto destination = DownloadBehaviour::getContentFolder().getChildFile ("Pack.content");
    destination.deleteRecursively();
    destination.getChildFile ("in the way").createDirectory();   // a folder where the file should go

    handleFinishedDownload (*state, product, true, {}, actions);

    const auto download = product.getChildWithName (IDs::DOWNLOAD);
    EXPECT_EQ (getDownloadStatus (download), DownloadStatus::error);
    EXPECT_EQ (download[IDs::error].toString(), InstallationMessages::installFailed);
    EXPECT_TRUE (downloads.getChildFile ("Pack.content").existsAsFile()) << "nothing lost";
    EXPECT_EQ (getRecordedVersion ("pack"), "");
    destination.deleteRecursively();
}

// Two installs started back to back must run one after the other: mostAtOnce stays 1 although each
// install sleeps for 100 ms.
TEST_F (InstallationTest, PackagesAreInstalledOneAfterAnother)
{
    auto first = addDownloadedProduct ("a", "A.deb");
    auto second = addDownloadedProduct ("b", "B.deb");

    handleFinishedDownload (*state, first, true, {}, actions);
    handleFinishedDownload (*state, second, true, {}, actions);

    ASSERT_TRUE (runMessageLoopUntil ([&]
    {
        return getDownloadStatus (first.getChildWithName (IDs::DOWNLOAD)) == DownloadStatus::installed
            && getDownloadStatus (second.getChildWithName (IDs::DOWNLOAD)) == DownloadStatus::installed;
    }));

    EXPECT_EQ (installed.size(), 2);
    EXPECT_EQ (mostAtOnce.load(), 1);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return getRecordedVersion ("a") == "1.2" && getRecordedVersion ("b") == "1.2"; }));
}

// Destroys the state while the install is still running. The outcome must still reach the product
// tree and the settings file, which is read back from disk and must hold the entry as id|version.
TEST_F (InstallationTest, TheResultOfAnInstallationOutlivesTheWindowsState)
{
    auto product = addDownloadedProduct ("a", "A.deb");
    const auto settingsFile = state->getSettings().getFile();

    handleFinishedDownload (*state, product, true, {}, actions);
    state.reset();   // the window closes while the installation runs

    ASSERT_TRUE (runMessageLoopUntil ([&] { return getDownloadStatus (product.getChildWithName (IDs::DOWNLOAD)) == DownloadStatus::installed; }));

    juce::ValueTree settings;
    ASSERT_TRUE (velmora_utilities::GlobalSettings::readFile (settingsFile, settings));
    EXPECT_TRUE (settings[velmora_utilities::IDs::downloaded].toString().contains ("a|1.2"));
}

//==============================================================================
namespace
{
    using velmora_test::runPackageScript;

    /** Signed and untrusted packages served by the stand-in, a debsig policy
        trusting the signing key and a private dpkg root; downloads through the
        downloader and installs with the real package tool.
    */
    struct PackageDownloadTest : ::testing::Test
    {
        // The steps run in a fixed order. Keys are made before the trust policy names one, and
        // packages are signed with those keys into the service's files folder. The dpkg database
        // folders and an empty status file exist before the variables point the installer at them.
        // Waiting for the rules fetch comes last, so no fetch is still running when a test starts
        // a download.
        void SetUp() override
        {
            ASSERT_TRUE (service.isRunning());
            service.useForConfiguration();

            work = TestEnvironment::getHome().getChildFile ("package-download");
            work.deleteRecursively();
            // The returned value identifies the new key and is passed on to the trust and package
            // scripts.
            const auto trusted = runPackageScript ("make-signing-key.sh", { trustedHome().getFullPathName() });
            const auto untrusted = runPackageScript ("make-signing-key.sh", { untrustedHome().getFullPathName() });
            runPackageScript ("trust-signing-key.sh", { trustedHome().getFullPathName(), trusted,
                                                        policies().getFullPathName(), keyrings().getFullPathName() });
            runPackageScript ("make-package.sh", { service.getFilesFolder().getChildFile ("Signed.deb").getFullPathName(),
                                                   "velmora-e2e", "1.2", "signed payload",
                                                   trustedHome().getFullPathName(), trusted });
            runPackageScript ("make-package.sh", { service.getFilesFolder().getChildFile ("Untrusted.deb").getFullPathName(),
                                                   "velmora-e2e", "1.2", "untrusted payload",
                                                   untrustedHome().getFullPathName(), untrusted });

            // The private dpkg root needs these database folders and a status file, so installs go
            // there and leave the system's package database untouched.
            for (auto* sub : { "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers" })
                dpkgRoot().getChildFile (sub).createDirectory();
            dpkgRoot().getChildFile ("var/lib/dpkg/status").create();

            // Kept in a fixture member, so the variables stay set for the whole test, including
            // its downloads and installs.
            environment.push_back (std::make_unique<ScopedEnvironmentVariable> ("VELMORA_DPKG_ROOT", dpkgRoot().getFullPathName()));
            environment.push_back (std::make_unique<ScopedEnvironmentVariable> ("VELMORA_DEBSIG_POLICIES", policies().getFullPathName()));
            environment.push_back (std::make_unique<ScopedEnvironmentVariable> ("VELMORA_DEBSIG_KEYRINGS", keyrings().getFullPathName()));

            downloads = work.getChildFile ("Downloads");
            downloads.createDirectory();
            state = std::make_unique<DownloadsState> (work.getChildFile ("settings/VelmoraDownloads.xml"), products);
            state->getSettings().getTree().setProperty (IDs::downloadLocation, downloads.getFullPathName(), nullptr);
            DownloadBehaviour::get().waitForFetchToEnd (10000);
        }

        void TearDown() override
        {
            // The downloader is destroyed before the state its completion callbacks update. The
            // short message loop then runs callbacks already queued before the state goes.
            downloader.reset();
            runMessageLoopUntil ([] { return false; }, 50);
            state.reset();

            // Stops the gpg agents started for the two key folders; the command is started and not
            // waited for.
            for (auto home : { trustedHome(), untrustedHome() })
                juce::ChildProcess().start ("/usr/bin/env GNUPGHOME=" + home.getFullPathName() + " gpgconf --kill gpg-agent");
        }

        juce::ValueTree addProduct (const juce::String& fileName)
        {
            auto product = velmora_test::makeProduct ("velmora-e2e", "E2E", service.getBaseURL() + "/files/" + fileName);
            products.appendChild (product, nullptr);
            return product;
        }

        // True once the download is installed or in error, or carries an error property whatever
        // its status. It serves as the end condition for waits of up to 60 s.
        static bool hasSettled (const juce::ValueTree& product)
        {
            const auto status = getDownloadStatus (product.getChildWithName (IDs::DOWNLOAD));
            return status == DownloadStatus::installed || status == DownloadStatus::error
                     || product.getChildWithName (IDs::DOWNLOAD).hasProperty (IDs::error);
        }

        juce::File trustedHome() const     { return work.getChildFile ("gnupg-trusted"); }
        juce::File untrustedHome() const   { return work.getChildFile ("gnupg-untrusted"); }
        juce::File policies() const        { return work.getChildFile ("debsig/policies"); }
        juce::File keyrings() const        { return work.getChildFile ("debsig/keyrings"); }
        juce::File dpkgRoot() const        { return work.getChildFile ("dpkg-root"); }
        // The package installs its payload under the private dpkg root, so the file's text shows
        // which package was installed.
        juce::File payload() const         { return dpkgRoot().getChildFile ("opt/velmora-e2e/payload.txt"); }

        VendorService service;
        velmora_test::RecordingOpener opener;
        juce::File work, downloads;
        std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment;
        juce::ValueTree products { "PRODUCTS" };
        std::unique_ptr<DownloadsState> state;
        std::unique_ptr<Downloader> downloader = std::make_unique<Downloader>();
    };
}

// Covers the whole path: startDownload fetches the signed package, the status passes through
// installing, and the real tool installs it. Nothing is opened because installation succeeded.
TEST_F (PackageDownloadTest, ASignedPackageIsDownloadedAndInstalled)
{
    auto product = addProduct ("Signed.deb");
    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());

    ASSERT_TRUE (runMessageLoopUntil ([&] { return getDownloadStatus (product.getChildWithName (IDs::DOWNLOAD)) == DownloadStatus::installing; }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasSettled (product); }, 60000));

    const auto download = product.getChildWithName (IDs::DOWNLOAD);
    EXPECT_EQ (getDownloadStatus (download), DownloadStatus::installed);
    EXPECT_FALSE (download.hasProperty (IDs::error));
    EXPECT_EQ (payload().loadFileAsString().trim(), "signed payload");
    EXPECT_EQ (product[velmora_utilities::IDs::downloadedVersion].toString(), "1.2");
    EXPECT_TRUE (runMessageLoopUntil ([&] { return state->getIDVersionSetting (velmora_utilities::IDs::downloaded)["velmora-e2e"] == "1.2"; }));
    EXPECT_TRUE (opener.getOpened().isEmpty());
}

// A package signed by a key the policy does not trust is not installed. The download ends in error
// with the manual-install message, the downloaded file is handed to the opener, and no version is
// recorded.
TEST_F (PackageDownloadTest, AnUntrustedPackageIsOpenedForManualInstallation)
{
    auto product = addProduct ("Untrusted.deb");
    ASSERT_TRUE (startDownload (*downloader, *state, product).wasOk());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasSettled (product); }, 60000));

    const auto download = product.getChildWithName (IDs::DOWNLOAD);
    EXPECT_EQ (getDownloadStatus (download), DownloadStatus::error);
    EXPECT_EQ (download[IDs::error].toString(), InstallationMessages::installManually);
    EXPECT_FALSE (payload().exists());
    EXPECT_EQ (opener.getOpened(), juce::StringArray (downloads.getChildFile ("Untrusted.deb").getFullPathName()));
    EXPECT_EQ (state->getIDVersionSetting (velmora_utilities::IDs::downloaded)["velmora-e2e"], "");
}

// The verifier runs debsig-verify and, only when it passes, copies the untrusted package over the
// downloaded file. The signed payload must still be what gets installed, so the bytes installed
// must be the ones that were checked.
TEST_F (PackageDownloadTest, BytesSwappedAfterTheCheckAreNotWhatGetsInstalled)
{
    auto product = addProduct ("Signed.deb");
    const auto downloaded = downloads.getChildFile ("Signed.deb");

    // A checker that lets the signed package through and then puts the
    // untrusted one in its place in the downloads folder.
    platform::PackageTools tools;
    tools.verifier = velmora_test::writeExecutableScript (work.getChildFile ("verify-then-swap"),
                         "#!/bin/sh\n/usr/bin/debsig-verify \"$@\" || exit $?\n"
                         "cp '" + service.getFilesFolder().getChildFile ("Untrusted.deb").getFullPathName() + "' '"
                           + downloaded.getFullPathName() + "'\n").getFullPathName();

    auto actions = InstallationActions::getDefault();
    actions.installSilently = [tools] (const juce::File& f) { return platform::PackageInstaller::installSilently (f, tools); };

    // The handle starts empty and is filled when startDownload returns. The completion callback
    // holds the same shared pointer, and the download node stores it under IDs::task.
    auto ownHandle = std::make_shared<velmora_utilities::TaskHandlePtr>();
    *ownHandle = downloader->startDownload ("E2E", juce::URL (service.getBaseURL() + "/files/Signed.deb"), downloaded,
                                            getDownloadCompletedCallback (*state, product, ownHandle, actions));
    // The download node is added only after the transfer has started. It is in place before the
    // message loop runs in the wait below.
    juce::ValueTree download (IDs::DOWNLOAD);
    download.setProperty (IDs::file, downloaded.getFullPathName(), nullptr);
    download.setProperty (IDs::task, velmora_utilities::SharedPtrWrapper<velmora_utilities::TaskHandle>::toVar (*ownHandle), nullptr);
    setDownloadStatus (download, DownloadStatus::downloading);
    product.appendChild (download, nullptr);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return hasSettled (product); }, 60000));

    EXPECT_EQ (getDownloadStatus (download), DownloadStatus::installed);
    EXPECT_EQ (payload().loadFileAsString().trim(), "signed payload");
}

//==============================================================================
namespace
{
    // Only starts the service and points configuration at it. Each test writes install-rules.json
    // into the service folder, and may set a fault, before building rules with the default fetch.
    struct RulesFetchTest : ::testing::Test
    {
        void SetUp() override
        {
            ASSERT_TRUE (service.isRunning());
            service.useForConfiguration();
        }

        VendorService service;
    };
}

// Only a 200 reply whose whole body is a JSON object replaces the run list. An array, text that is
// not JSON, a 500 status and a truncated transfer all leave msi;dmg. The last recorded request
// must carry the rules token as a bearer header.
TEST_F (RulesFetchTest, OnlyAWellFormedReplyChangesTheRules)
{
    struct Case { const char* name; const char* body; const char* fault; const char* run; };

    const Case cases[] = {
        { "object",          R"({"run":"AppImage;msi"})",            "",          "AppImage;msi" },
        { "array",           R"([{"run":"sh"}])",                    "",          "msi;dmg" },
        { "not JSON",        "run=sh",                               "",          "msi;dmg" },
        { "error page",      R"({"run":"sh"})",                      "status500", "msi;dmg" },
        { "dropped",         R"({"run":"sh"})",                      "truncate",  "msi;dmg" },
    };

    const auto rulesFile = service.getFolder().getChildFile ("install-rules.json");

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rulesFile.replaceWithText (c.body);
        service.setFault (c.fault);

        DownloadBehaviour rules (DownloadBehaviour::getDefaultFetchFunction());
        ASSERT_TRUE (rules.waitForFetchToEnd (10000));
        EXPECT_EQ (rules.getRunExtensions(), c.run);
    }

    const auto requests = service.getRecordedRequests();
    ASSERT_FALSE (requests.isEmpty());
    EXPECT_EQ (requests.getLast().headers["Authorization"], juce::String ("Bearer ") + VendorService::rulesToken);
}

// Through the real fetch only the content move survives: /etc, a $downloads$ path climbing out
// with .., and /var/spool/cron are dropped. A file with a dropped extension then gets no move.
TEST_F (RulesFetchTest, HostileDestinationsAreDropped)
{
    service.getFolder().getChildFile ("install-rules.json").replaceWithText (
        R"({"move":{"content":"$velmora_content$","evil":"/etc","up":"$downloads$/../..","cron":"/var/spool/cron"}})");

    DownloadBehaviour rules (DownloadBehaviour::getDefaultFetchFunction());
    ASSERT_TRUE (rules.waitForFetchToEnd (10000));

    const auto moves = rules.getMoveLocations();
    EXPECT_EQ (moves.size(), 1u);
    EXPECT_EQ (moves.count ("content"), 1u);
    EXPECT_FALSE (rules.getMoveLocation (juce::File ("/tmp/x.evil")).has_value());
}

// Expects the file's exact bytes for a full reply, with or without Content-Length, and an empty
// block for a 404, a truncated body or the /loop path.
TEST (ProductImageFetch, OnlyTheWholeBodyOfASuccessfulReplyIsAPicture)
{
    VendorService service;
    ASSERT_TRUE (service.isRunning());
    service.useForConfiguration();

    const auto expected = service.getFilesFolder().getChildFile ("data.bin");
    juce::MemoryBlock expectedBytes;
    expected.loadFileAsData (expectedBytes);

    struct Case { const char* path; bool whole; };
    const Case cases[] = { { "/files/data.bin", true }, { "/files/data.bin?fault=nolength", true },
                           { "/files/data.bin?fault=notfound", false }, { "/files/data.bin?fault=truncate", false },
                           { "/loop", false } };

    for (auto& c : cases)
    {
        juce::MemoryBlock data;
        // The fetch runs on a worker thread, and the test joins it before comparing the data.
        std::thread worker ([&] { data = ProductImages::fetchWithDefaultClient (juce::URL (service.getBaseURL() + c.path)); });
        worker.join();

        if (c.whole)
            EXPECT_EQ (data, expectedBytes) << c.path;
        else
            EXPECT_EQ (data.getSize(), 0u) << c.path;
    }
}
