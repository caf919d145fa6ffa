/*
 * Tests how DesktopIntegration opens documents and folders through the desktop's default handler.
 * The fixture writes a desktop entry into the test home's XDG folders and makes it the default for
 * PDF files and folders; its command appends each path it is given to opened.log. Each test then
 * reads that log to see which path was handed over. The root-only test builds a home owned by
 * account 65534. It checks that getOpenerAccount picks that account and that the handler runs with
 * its ids and home, and that a home of root's own gives no other account.
 */
#include <app/platform/DesktopIntegration.h>

#include "support/JucePrinters.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using platform::DesktopIntegration;
using velmora_test::ScopedEnvironmentVariable;

namespace
{
    /** Registers, in the test's own XDG folders, a handler for documents and
        folders that records what it was asked to open.
    */
    struct DesktopIntegrationTest : ::testing::Test
    {
        void SetUp() override
        {
            const auto home = velmora_test::TestEnvironment::getHome();
            opened = home.getChildFile ("opened.log");
            opened.deleteFile();

            // printf with %s writes the first argument as exactly one line, even when the path
            // holds spaces or percent signs, so each open adds one log entry.
            const auto handler = velmora_test::writeExecutableScript (home.getChildFile ("bin/record-open"),
                                     "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.getFullPathName() + "'\n");

            const auto applications = home.getChildFile (".local/share/applications");
            applications.createDirectory();
            // %f in Exec passes the opened path as a single file argument. The MimeType line lists
            // inode/directory beside PDF, so the same handler also serves the folder that a reveal
            // opens.
            applications.getChildFile ("velmora-test-open.desktop").replaceWithText (
                "[Desktop Entry]\nType=Application\nName=Record Open\nExec=" + handler.getFullPathName() + " %f\n"
                "MimeType=application/pdf;inode/directory;\nNoDisplay=true\n", false, false, "\n");

            home.getChildFile (".config").createDirectory();
            // mimeapps.list makes the desktop entry the default for both types, so the handler is
            // the one chosen for them.
            home.getChildFile (".config/mimeapps.list").replaceWithText (
                "[Default Applications]\napplication/pdf=velmora-test-open.desktop\n"
                "inode/directory=velmora-test-open.desktop\n", false, false, "\n");

            documents = home.getChildFile ("Documents");
            documents.createDirectory();
        }

        juce::StringArray openedPaths() const
        {
            // Trimming drops the final newline before splitting, so the array holds only the
            // recorded paths.
            return juce::StringArray::fromLines (opened.loadFileAsString().trim());
        }

        // xdg-open looks for desktop handlers only when a display is named; it
        // does not connect to it.
        ScopedEnvironmentVariable display { "DISPLAY", ":97" };
        ScopedEnvironmentVariable desktop { "XDG_CURRENT_DESKTOP", "" };
        ScopedEnvironmentVariable browser { "BROWSER", "/bin/false" };   // no fallback opener
        juce::File opened, documents;
    };
}

TEST_F (DesktopIntegrationTest, OpensADocumentWithItsDefaultApplication)
{
    // The name contains a space and extra dots, so the check shows the path reaches the handler as
    // one unbroken argument.
    const auto manual = documents.getChildFile ("Manual 1.0.pdf");
    manual.replaceWithText ("%PDF-1.4\n");

    EXPECT_TRUE (DesktopIntegration::openWithDefaultApplication (manual).wasOk());
    EXPECT_EQ (openedPaths(), juce::StringArray (manual.getFullPathName()));
}

TEST_F (DesktopIntegrationTest, RevealOpensTheFolderThatHoldsTheFile)
{
    const auto manual = documents.getChildFile ("Manual.pdf");
    manual.replaceWithText ("%PDF-1.4\n");

    EXPECT_TRUE (DesktopIntegration::revealInFileManager (manual).wasOk());
    // Revealing a file opens the folder that holds it, which is why SetUp registered the directory
    // type as well.
    EXPECT_EQ (openedPaths(), juce::StringArray (documents.getFullPathName()));
}

TEST_F (DesktopIntegrationTest, FailuresAreReported)
{
    const auto noHandler = documents.getChildFile ("Image.unknownkind");
    // The unusual extension and the binary bytes give a type that no registered handler claims.
    noHandler.replaceWithText ("\x01\x02\x03 nothing anyone opens");

    struct Case
    {
        const char* what;
        std::function<juce::Result()> call;
    };

    const Case cases[] = {
        { "missing file", [&] { return DesktopIntegration::openWithDefaultApplication (documents.getChildFile ("gone.pdf")); } },
        { "no handler", [&] { return DesktopIntegration::openWithDefaultApplication (noHandler); } },
        { "missing folder", [&] { return DesktopIntegration::revealInFileManager (documents.getChildFile ("gone/x.pdf")); } },
    };

    for (auto& c : cases)
        EXPECT_TRUE (c.call().failed()) << c.what;

    // None of the failed calls may reach the handler, so the log must stay empty.
    EXPECT_TRUE (openedPaths().isEmpty());
}

TEST (DesktopIntegrationAsRoot, TheOpenerRunsAsTheOwnerOfTheHomeFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a process running as root changes the opener's account";

    // A home folder that belongs to another account (nobody), with its own
    // handler that records who ran it.
    const uid_t otherUser = 65534;
    const gid_t otherGroup = 65534;
    auto pattern = std::string ("/tmp/velmora-home-XXXXXX");
    // mkdtemp replaces the XXXXXX in the buffer and creates the folder, so after the check,
    // pattern holds the folder's real name.
    ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
    const juce::File home (pattern);

    const auto log = home.getChildFile ("opened-by.log");
    const auto handler = velmora_test::writeExecutableScript (home.getChildFile ("bin/record-open"),
                             "#!/bin/sh\necho \"$(id -u) $(id -G) $HOME $1\" >> '" + log.getFullPathName() + "'\n");
    home.getChildFile (".local/share/applications").createDirectory();
    home.getChildFile (".local/share/applications/velmora-test-open.desktop").replaceWithText (
        "[Desktop Entry]\nType=Application\nName=Record Open\nExec=" + handler.getFullPathName() + " %f\n"
        "MimeType=application/pdf;\nNoDisplay=true\n", false, false, "\n");
    home.getChildFile (".config").createDirectory();
    home.getChildFile (".config/mimeapps.list").replaceWithText (
        "[Default Applications]\napplication/pdf=velmora-test-open.desktop\n", false, false, "\n");
    const auto manual = home.getChildFile ("Manual.pdf");
    manual.replaceWithText ("%PDF-1.4\n");

    // Handing the whole tree to 65534 makes that account the owner of the home folder, and chmod
    // 755 lets other accounts enter it.
    ASSERT_EQ (std::system (("chown -R 65534:65534 '" + home.getFullPathName() + "' && chmod 755 '"
                               + home.getFullPathName() + "'").toRawUTF8()), 0);

    {
        // All six variables live in this one scope, so the opener sees the other account's home
        // and XDG folders, and they are all restored before the log is read.
        ScopedEnvironmentVariable homeVariable ("HOME", home.getFullPathName());
        ScopedEnvironmentVariable data ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName());
        ScopedEnvironmentVariable config ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName());
        ScopedEnvironmentVariable display ("DISPLAY", ":97");
        ScopedEnvironmentVariable desktop ("XDG_CURRENT_DESKTOP", "");
        ScopedEnvironmentVariable browser ("BROWSER", "/bin/false");

        const auto account = DesktopIntegration::getOpenerAccount();
        ASSERT_TRUE (account.has_value());
        EXPECT_EQ (account->uid, otherUser);
        EXPECT_EQ (account->gid, otherGroup);

        EXPECT_TRUE (DesktopIntegration::openWithDefaultApplication (manual).wasOk());
    }

    // A single matching line shows that the handler ran once, as uid and gid 65534, with HOME set
    // to the other account's folder.
    EXPECT_EQ (log.loadFileAsString().trim(),
               "65534 65534 " + home.getFullPathName() + " " + manual.getFullPathName());

    // A home folder of root's own: root opens as itself.
    {
        ScopedEnvironmentVariable homeVariable ("HOME", velmora_test::TestEnvironment::getHome().getFullPathName());
        EXPECT_FALSE (DesktopIntegration::getOpenerAccount().has_value());
    }

    home.deleteRecursively();
}
