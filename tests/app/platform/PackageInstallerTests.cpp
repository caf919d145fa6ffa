/*
 * Tests PackageInstaller::installSilently with real debsig-verify and dpkg runs. Once per process,
 * the fixture makes two signing keys, a policy trusting one of them, and several packages. Each
 * test gets a fresh private dpkg root, chosen through environment variables, so installs land in a
 * folder instead of on the system. A wrapper around dpkg logs the package path of every run, so
 * tests can count how often dpkg was reached and which file it got. Verifier scripts show that the
 * check runs on a private copy, and further tests check the commands built from the configured
 * folders.
 */
#include <app/platform/PackageInstaller.h>

#include "support/JucePrinters.h"
#include "support/PackageScripts.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using platform::PackageInstaller;
using Outcome = PackageInstaller::Outcome;
using velmora_test::ScopedEnvironmentVariable;

using velmora_test::runPackageScript;

namespace
{
    /** Keys, a debsig policy trusting one of them, packages, and a private dpkg
        root, all in a temporary folder; made once for the test process.
    */
    struct PackageInstallerTest : ::testing::Test
    {
        // Runs once before the suite; the keys, policy and packages it makes are shared by every
        // test through the static members.
        static void SetUpTestSuite()
        {
            // The TemporaryFile supplies an unused hidden name, and createDirectory turns it into
            // the folder that holds everything else the suite makes.
            folder = std::make_unique<juce::TemporaryFile> (juce::String(), juce::TemporaryFile::useHiddenFile);
            const auto root = folder->getFile();
            root.createDirectory();

            trustedHome = root.getChildFile ("gnupg-trusted");
            untrustedHome = root.getChildFile ("gnupg-untrusted");
            // The value each key script prints is passed on as that key's fingerprint; only the
            // first key is written into the policy and keyring folders.
            const auto trusted = runPackageScript ("make-signing-key.sh", { trustedHome.getFullPathName() });
            const auto untrusted = runPackageScript ("make-signing-key.sh", { untrustedHome.getFullPathName() });
            runPackageScript ("trust-signing-key.sh", { trustedHome.getFullPathName(), trusted,
                                                 policies().getFullPathName(), keyrings().getFullPathName() });

            const auto make = [&] (const char* file, const char* version, const char* payload,
                                   const juce::File& home, const juce::String& fingerprint, const char* depends)
            {
                // A default-constructed home File becomes an empty argument, which is how the
                // unsigned package is asked for.
                runPackageScript ("make-package.sh", { packages().getChildFile (file).getFullPathName(), "velmora-test",
                                                version, payload, home == juce::File() ? "" : home.getFullPathName(),
                                                fingerprint, depends });
            };

            packages().createDirectory();
            make ("signed.deb", "1.0", "signed payload", trustedHome, trusted, "");
            make ("unsigned.deb", "2.0", "unsigned payload", {}, {}, "");
            make ("untrusted.deb", "1.0", "untrusted payload", untrustedHome, untrusted, "");
            // unmet.deb is signed by the trusted key but depends on a package that does not exist,
            // so it passes the check and fails inside dpkg.
            make ("unmet.deb", "1.0", "unmet payload", trustedHome, trusted, "velmora-no-such-package");
            // text.deb is not a package at all, so it shows the check rejects plain text as well.
            packages().getChildFile ("text.deb").replaceWithText ("not a package\n");
        }

        static void TearDownTestSuite()
        {
            // gpgconf stops the gpg-agent of each key folder, and the short sleep gives the agents
            // time to exit before the folder is released.
            for (auto& home : { trustedHome, untrustedHome })
                juce::ChildProcess().start ("/usr/bin/env GNUPGHOME=" + home.getFullPathName() + " gpgconf --kill gpg-agent");

            juce::Thread::sleep (100);
            folder.reset();
        }

        void SetUp() override
        {
            // A random name gives each call a new, empty dpkg root, which matters because the
            // table test calls SetUp again for every case.
            dpkgRoot = folder->getFile().getChildFile ("root-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));

            // These folders and the empty status file are the dpkg database layout created under
            // the private root.
            for (auto* sub : { "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers" })
                dpkgRoot.getChildFile (sub).createDirectory();

            dpkgRoot.getChildFile ("var/lib/dpkg/status").create();

            downloads = velmora_test::TestEnvironment::getHome().getChildFile ("Downloads");
            downloads.createDirectory();

            // Each old setting is destroyed before its replacement is made, so when SetUp runs
            // again the new value is the one left in place.
            rootSetting.reset();
            policySetting.reset();
            keyringSetting.reset();
            rootSetting = std::make_unique<ScopedEnvironmentVariable> ("VELMORA_DPKG_ROOT", dpkgRoot.getFullPathName());
            policySetting = std::make_unique<ScopedEnvironmentVariable> ("VELMORA_DEBSIG_POLICIES", policies().getFullPathName());
            keyringSetting = std::make_unique<ScopedEnvironmentVariable> ("VELMORA_DEBSIG_KEYRINGS", keyrings().getFullPathName());

            // The package tool through a wrapper that records what it was given.
            tools.installer = velmora_test::writeExecutableScript (folder->getFile().getChildFile ("dpkg-wrapper"),
                                  "#!/bin/sh\nfor last; do :; done\necho \"$last\" >> \"$0.log\"\nexec /usr/bin/dpkg \"$@\"\n")
                                  .getFullPathName();
            // Clearing the log means installerRuns counts only the runs made during the current
            // case.
            installerLog().deleteFile();
        }

        /** A copy of a prepared package in the downloads folder. */
        juce::File download (const char* name)
        {
            // Every download lands at the same name, Product.deb, replacing any earlier copy.
            const auto file = downloads.getChildFile ("Product.deb");
            file.deleteFile();
            packages().getChildFile (name).copyFileTo (file);
            return file;
        }

        juce::File installedPayload() const      { return dpkgRoot.getChildFile ("opt/velmora-test/payload.txt"); }
        juce::File installerLog() const          { return juce::File (tools.installer + ".log"); }
        int installerRuns() const
        {
            // The wrapper logs one line per dpkg run, so the line count is the number of runs, and
            // a missing log means none.
            return installerLog().existsAsFile()
                       ? juce::StringArray::fromLines (installerLog().loadFileAsString().trim()).size() : 0;
        }

        static juce::File packages()    { return folder->getFile().getChildFile ("packages"); }
        static juce::File policies()    { return folder->getFile().getChildFile ("debsig/policies"); }
        static juce::File keyrings()    { return folder->getFile().getChildFile ("debsig/keyrings"); }

        static inline std::unique_ptr<juce::TemporaryFile> folder;
        static inline juce::File trustedHome, untrustedHome;

        juce::File dpkgRoot, downloads;
        PackageInstaller::Tools tools;
        std::unique_ptr<ScopedEnvironmentVariable> rootSetting, policySetting, keyringSetting;
    };
}

TEST_F (PackageInstallerTest, InstallsOnlyPackagesWithATrustedSignature)
{
    struct Case
    {
        const char* package;
        Outcome outcome;
        bool reachesInstaller;
        const char* payload;   // nullptr: nothing installed
    };

    const Case cases[] = {
        { "signed.deb",    Outcome::installed,       true,  "signed payload\n" },
        { "unsigned.deb",  Outcome::notTrusted,      false, nullptr },
        { "untrusted.deb", Outcome::notTrusted,      false, nullptr },
        { "text.deb",      Outcome::notTrusted,      false, nullptr },
        // dpkg unpacks the files, then fails for the missing dependency
        { "unmet.deb",     Outcome::installerFailed, true,  "unmet payload\n" },
    };

    for (auto& c : cases)
    {
        // Calling SetUp again for each row gives every case its own empty dpkg root and log; the
        // first call repeats what the fixture already did.
        SetUp();
        const auto file = download (c.package);

        EXPECT_EQ (PackageInstaller::installSilently (file, tools), c.outcome) << c.package;
        EXPECT_EQ (installerRuns(), c.reachesInstaller ? 1 : 0) << c.package;
        EXPECT_TRUE (file.existsAsFile()) << c.package;   // the download itself stays where it was

        if (c.payload != nullptr)
            EXPECT_EQ (installedPayload().loadFileAsString(), c.payload) << c.package;
        else
            EXPECT_FALSE (installedPayload().exists()) << c.package;
    }
}

TEST_F (PackageInstallerTest, MissingFilesAndLinksAreNotInstalled)
{
    // Neither the missing file nor the link may reach dpkg, which the run count checks below.
    EXPECT_EQ (PackageInstaller::installSilently (downloads.getChildFile ("Missing.deb"), tools), Outcome::couldNotRun);

    const auto link = downloads.getChildFile ("Link.deb");
    // The link points at a valid signed package, so only its being a link can stop the install.
    download ("signed.deb").createSymbolicLink (link, true);
    EXPECT_EQ (PackageInstaller::installSilently (link, tools), Outcome::couldNotRun);

    EXPECT_EQ (installerRuns(), 0);
    EXPECT_FALSE (installedPayload().exists());
}

TEST_F (PackageInstallerTest, BytesChangedAfterTheCheckNeverReachThePackageTool)
{
    const auto file = download ("signed.deb");
    const auto swapped = packages().getChildFile ("unsigned.deb");
    const auto record = folder->getFile().getChildFile ("verifier.log");

    // The check passes, then the downloaded file is replaced at once by another
    // package, as someone who can write the downloads folder might try.
    tools.verifier = velmora_test::writeExecutableScript (folder->getFile().getChildFile ("verify-then-swap"),
        "#!/bin/sh\nfor last; do :; done\n"
        "/usr/bin/debsig-verify \"$@\"; status=$?\n"
        "stat -c '%a %U %n' \"$last\" \"$(dirname \"$last\")\" > '" + record.getFullPathName() + "'\n"
        "cp '" + swapped.getFullPathName() + "' '" + file.getFullPathName() + "'\n"
        "exit $status\n").getFullPathName();

    // The install still succeeds with the signed payload, so overwriting the download did not
    // change what dpkg received.
    EXPECT_EQ (PackageInstaller::installSilently (file, tools), Outcome::installed);
    EXPECT_EQ (installedPayload().loadFileAsString(), "signed payload\n");

    // The file checked was a private copy, and the package tool got that copy.
    const auto lines = juce::StringArray::fromLines (record.loadFileAsString().trim());
    ASSERT_EQ (lines.size(), 2);
    // Mode 600 for the checked file and 700 for its folder, both owned by root, show that only
    // root could read or change them during the check.
    EXPECT_TRUE (lines[0].startsWith ("600 root ")) << lines[0];
    EXPECT_TRUE (lines[1].startsWith ("700 root ")) << lines[1];
    // stat printed mode, owner and then name, so the path is whatever follows " root " in the
    // first line.
    const juce::File checked (lines[0].fromFirstOccurrenceOf (" root ", false, false));
    EXPECT_NE (checked, file);
    // The path logged by the dpkg wrapper is the same copy that was checked, not the download.
    EXPECT_EQ (juce::File (installerLog().loadFileAsString().trim()), checked);

    // And the copy is gone afterwards.
    EXPECT_FALSE (checked.getParentDirectory().exists());
}

TEST (PackageInstallerCommands, TakeOnlyConfiguredFoldersNoOtherUserCanChange)
{
    const auto base = velmora_test::TestEnvironment::getHome().getChildFile ("trust folders");
    const auto policiesFolder = base.getChildFile ("debsig policies");
    const auto openToAll = base.getChildFile ("open");
    const auto keyringsFolder = openToAll.getChildFile ("keyrings");
    ASSERT_TRUE (policiesFolder.createDirectory());
    ASSERT_TRUE (keyringsFolder.createDirectory());
    // base is 0700, so no other user can change the policies folder under it; open is 0777, so
    // anyone could swap the keyrings folder below it.
    ASSERT_EQ (::chmod (base.getFullPathName().toRawUTF8(), 0700), 0);
    ASSERT_EQ (::chmod (openToAll.getFullPathName().toRawUTF8(), 0777), 0);

    const auto home = velmora_test::TestEnvironment::getHome();
    // The test home is an ancestor of both folders, so it is closed to other users as well.
    ASSERT_EQ (::chmod (home.getFullPathName().toRawUTF8(), 0700), 0);

    ScopedEnvironmentVariable policies ("VELMORA_DEBSIG_POLICIES", policiesFolder.getFullPathName());
    ScopedEnvironmentVariable keyrings ("VELMORA_DEBSIG_KEYRINGS", keyringsFolder.getFullPathName());  // ignored: anyone may swap it
    ScopedEnvironmentVariable root ("VELMORA_DPKG_ROOT", "relative/root");                            // ignored: not absolute
    const juce::File package ("/tmp/velmora-package-x/package.deb");

    // Only the policies folder reaches the debsig-verify command; neither the keyrings folder nor
    // the relative dpkg root appears in either command.
    EXPECT_EQ (PackageInstaller::getVerifyCommand (package),
               juce::StringArray (juce::Array<juce::String> { "/usr/bin/debsig-verify", "--quiet", "--policies-dir",
                                    policiesFolder.getFullPathName(), package.getFullPathName() }));
    EXPECT_EQ (PackageInstaller::getInstallCommand (package),
               juce::StringArray (juce::Array<juce::String> { "/usr/bin/dpkg", "--force-confdef", "--force-confold", "--install",
                                    package.getFullPathName() }));
}

TEST_F (PackageInstallerTest, TheCopyIsMadeOnlyWhereNoOtherUserCanSwapFolders)
{
    const auto record = folder->getFile().getChildFile ("checked.log");
    // This verifier logs the path it was asked to check, then replaces itself with the real
    // debsig-verify through exec.
    tools.verifier = velmora_test::writeExecutableScript (folder->getFile().getChildFile ("verify-and-record"),
        "#!/bin/sh\nfor last; do :; done\necho \"$last\" >> '" + record.getFullPathName() + "'\n"
        "exec /usr/bin/debsig-verify \"$@\"\n").getFullPathName();

    const auto open = folder->getFile().getChildFile ("open-to-all");
    const auto own = folder->getFile().getChildFile ("private");
    open.createDirectory();
    own.createDirectory();
    ASSERT_EQ (::chmod (open.getFullPathName().toRawUTF8(), 0777), 0);
    ASSERT_EQ (::chmod (own.getFullPathName().toRawUTF8(), 0700), 0);

    struct Case
    {
        juce::File temporaryFolder;
        juce::File expectedBase;
    };

    // With a TMPDIR open to all, the copy is made under /tmp instead, while a private 0700 TMPDIR
    // is used directly. The copy sits in its own folder one level below that base, hence the two
    // getParentDirectory calls.
    for (auto& c : { Case { open, juce::File ("/tmp") }, Case { own, own } })
    {
        record.deleteFile();
        ScopedEnvironmentVariable tmpdir ("TMPDIR", c.temporaryFolder.getFullPathName());
        EXPECT_EQ (PackageInstaller::installSilently (download ("signed.deb"), tools), Outcome::installed);

        const juce::File checked (record.loadFileAsString().trim());
        EXPECT_EQ (checked.getParentDirectory().getParentDirectory(), c.expectedBase) << checked.getFullPathName();
    }
}
