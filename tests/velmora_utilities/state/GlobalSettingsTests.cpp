/*
 * Tests of GlobalSettings, which keeps a ValueTree and a settings XML file in step, and of the
 * FileWatcher it uses. Construction reads or creates the file and its folder with private
 * permissions. A property change that alters a value writes the whole tree back, first merging
 * file changes not yet seen. Outside changes reach the tree through the watcher's timer on the
 * message thread or a direct call to mergeChangesFromFile. Other tests force write failures, put a
 * link in place of the file and run as the administrator on Linux.
 */
#include "SettingsTestSupport.h"

#include <velmora_utilities/platform/StandardFolders.h>
#include <velmora_utilities/platform/UserFiles.h>
#include <velmora_utilities/state/GlobalSettings.h>

#include <csignal>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace velmora_utilities;
using namespace velmora_test;

namespace
{
    // The exact bytes of an empty document: declaration, blank line and empty SETTINGS root, each
    // line ending in CRLF.
    const std::string emptyDocument = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<SETTINGS/>\r\n";

    struct PropertyChangeCounter : juce::ValueTree::Listener
    {
        // Records the name of each property whose change the tree reports.
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& p) override { changed.add (p.toString()); }
        juce::StringArray changed;
    };
}

TEST (GlobalSettings, DefaultFileIsInTheUserDataFolder)
{
    // The folder name and file name go under .local/share in the test home.
    EXPECT_EQ (GlobalSettings::getDefaultFile ("Velmora", "VelmoraDownloads.xml"),
               TestEnvironment::getHome().getChildFile (".local/share/Velmora/VelmoraDownloads.xml"));
}

TEST (GlobalSettings, MissingFileAndFolderAreCreatedAsAnEmptyPrivateDocument)
{
    const auto file = makeSettingsFile();
    // The folder does not exist yet, so the constructor has to make it as well as the file.
    ASSERT_FALSE (file.getParentDirectory().exists());

    GlobalSettings settings (file);

    EXPECT_EQ (readBytes (file), emptyDocument);
    EXPECT_EQ (settings.getTree().getType().toString(), "SETTINGS");
    EXPECT_EQ (settings.getTree().getNumProperties(), 0);

    // Private to the user, unlike a world-writable shared file.
    EXPECT_EQ (UserFiles::getPermissionBits (file), 0600);
    EXPECT_EQ (UserFiles::getPermissionBits (file.getParentDirectory()), 0700);
    // The lock file kept beside the settings file gets the same private bits.
    EXPECT_EQ (UserFiles::getPermissionBits (SettingsLock::getLockFile (file)), 0600);
}

TEST (GlobalSettings, WorldWritableFileAndFolderBecomePrivateAtTheNextWrite)
{
    const auto file = makeSettingsFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // The file holds a value, then file and folder are opened to everyone before the object is
    // built.
    writeAsAnotherProgram (file, "<SETTINGS authToken=\"secret\"/>");
    ASSERT_EQ (chmod (file.getFullPathName().toRawUTF8(), 0666), 0);
    ASSERT_EQ (chmod (file.getParentDirectory().getFullPathName().toRawUTF8(), 0777), 0);

    GlobalSettings settings (file);

    // Construction alone brings both back to 0600 and 0700, and the stored value survives.
    EXPECT_EQ (UserFiles::getPermissionBits (file), 0600);
    EXPECT_EQ (UserFiles::getPermissionBits (file.getParentDirectory()), 0700);
    EXPECT_EQ (settings.getTree()["authToken"].toString(), "secret");
}

TEST (GlobalSettings, FileFormatWrapsAttributesAndWritesBooleansAsDigits)
{
    const auto file = makeSettingsFile();
    GlobalSettings settings (file);
    auto tree = settings.getTree();

    tree.setProperty ("email", "someone@example.com", nullptr);
    // false is written as 0 and true as 1.
    tree.setProperty ("install", false, nullptr);
    tree.setProperty ("downloadLocation", "/home/user/Downloads/Velmora Stuff", nullptr);
    tree.setProperty ("notifyRevisions", true, nullptr);
    tree.setProperty ("other", "a&b<c>\"d\"", nullptr);

    // After the third attribute the line holds more than 60 characters of
    // attributes, so the fourth starts a new line indented by "SETTINGS" + 1.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "\r\n"
        "<SETTINGS email=\"someone@example.com\" install=\"0\" downloadLocation=\"/home/user/Downloads/Velmora Stuff\"\r\n"
        "          notifyRevisions=\"1\" other=\"a&amp;b&lt;c&gt;&quot;d&quot;\"/>\r\n";

    EXPECT_EQ (readBytes (file), expected);
    // createFileText builds the same bytes that reach the file.
    EXPECT_EQ (GlobalSettings::createFileText (tree).toStdString(), expected);

    // Every value reads back as it was written.
    juce::ValueTree reread;
    ASSERT_TRUE (GlobalSettings::readFile (file, reread));
    EXPECT_EQ (reread["other"].toString(), "a&b<c>\"d\"");
    // The file keeps only text, so the boolean reads back as "0".
    EXPECT_EQ (reread["install"].toString(), "0");
}

TEST (GlobalSettings, NonAsciiTextIsKeptThroughTheFile)
{
    const auto file = makeSettingsFile();
    // Non-ASCII text given as UTF-8 bytes.
    const auto text = juce::String (juce::CharPointer_UTF8 ("J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x8e\xb9"));

    {
        GlobalSettings settings (file);
        settings.getTree().setProperty ("email", text, nullptr);
    }

    GlobalSettings reopened (file);
    EXPECT_EQ (reopened.getTree()["email"].toString(), text);
    // The raw bytes on disk must also be valid UTF-8.
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (readBytes (file).c_str(), (int) readBytes (file).size()));
}

TEST (GlobalSettings, UnreadableFilesAtStartAreReplacedByAnEmptyDocument)
{
    // Empty, non-XML, truncated, declaration-only and malformed contents; strlen stops at the zero
    // byte in the fifth, so only its first two bytes are written.
    const char* contents[] = { "", "garbage", "<SETTINGS email=\"x\"", "<?xml version=\"1.0\"?>", "\xff\xfe\x00<", "<<>>" };

    for (auto* content : contents)
    {
        const auto file = makeSettingsFile();
        // Each case uses a fresh path, whose folder is created here before the bytes are written.
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithData (content, strlen (content)));

        GlobalSettings settings (file);

        // The unreadable file is overwritten with the empty document, not just left aside.
        EXPECT_EQ (readBytes (file), emptyDocument) << content;
        EXPECT_EQ (settings.getTree().getNumProperties(), 0) << content;
    }
}

TEST (GlobalSettings, ExistingContentIsKeptInItsOrderWithUnknownPropertiesAndAnyRoot)
{
    struct Case { const char* content; const char* expectedAfterChange; };

    // Attribute order from the file is kept, unknown names stay, and the new attribute goes last.
    const Case cases[] = {
        { "<SETTINGS zeta=\"1\" email=\"e@x\" unknownFlag=\"yes\"/>",
          "<SETTINGS zeta=\"1\" email=\"e@x\" unknownFlag=\"yes\" install=\"0\"/>" },
        // Another root is taken as it is, children included.
        { "<OTHER a=\"1\"><CHILD b=\"2\"/></OTHER>",
          "<OTHER a=\"1\" install=\"0\">\r\n  <CHILD b=\"2\"/>\r\n</OTHER>" },
    };

    for (auto& c : cases)
    {
        const auto file = makeSettingsFile();
        file.getParentDirectory().createDirectory();
        writeAsAnotherProgram (file, c.content);

        GlobalSettings settings (file);
        settings.getTree().setProperty ("install", false, nullptr);

        // Children are written on their own lines, indented two spaces.
        EXPECT_EQ (readBytes (file), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                                        + std::string (c.expectedAfterChange) + "\r\n") << c.content;
    }
}

TEST (GlobalSettings, SettingTheSameValueWritesNothing)
{
    const auto file = makeSettingsFile();
    GlobalSettings settings (file);
    settings.getTree().setProperty ("email", "a@b", nullptr);

    // The identity is taken after the first write; an equal second value must not replace the
    // file.
    const auto identity = UserFiles::getFileIdentity (file);
    settings.getTree().setProperty ("email", "a@b", nullptr);

    EXPECT_EQ (UserFiles::getFileIdentity (file), identity);
}

TEST (GlobalSettings, WatcherMergesOutsideChangesIntoTheTreeButNoChildren)
{
    const auto file = makeSettingsFile();
    GlobalSettings settings (file);
    auto tree = settings.getTree();
    // Both are set before the listener is added, so their own writes are not counted.
    tree.setProperty ("keep", "1", nullptr);
    tree.setProperty ("drop", "1", nullptr);

    PropertyChangeCounter counter;
    tree.addListener (&counter);

    // The outside file keeps keep, drops drop, adds added and has a child.
    writeAsAnotherProgram (file, "<SETTINGS keep=\"1\" added=\"new\"><CHILD x=\"1\"/></SETTINGS>");

    ASSERT_TRUE (runMessageLoopUntil ([&] { return tree.hasProperty ("added"); }, 5000));

    EXPECT_EQ (tree["added"].toString(), "new");
    EXPECT_FALSE (tree.hasProperty ("drop"));
    // Only root properties are merged; the child is not copied in.
    EXPECT_EQ (tree.getNumChildren(), 0);
    EXPECT_TRUE (counter.changed.contains ("added"));
    EXPECT_TRUE (counter.changed.contains ("drop"));
    // keep's value did not change, so no change is reported for it.
    EXPECT_FALSE (counter.changed.contains ("keep"));

    tree.removeListener (&counter);
}

TEST (GlobalSettings, TwoObjectsOnOneFileKeepInStep)
{
    const auto file = makeSettingsFile();
    // Two objects on one path; each sees the other's writes only once the message loop runs.
    GlobalSettings first (file), second (file);

    first.getTree().setProperty ("email", "one@example.com", nullptr);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return second.getTree()["email"] == "one@example.com"; }, 5000));

    second.getTree().removeProperty ("email", nullptr);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! first.getTree().hasProperty ("email"); }, 5000));
}

TEST (GlobalSettings, UnparsableFileWhileRunningIsIgnoredUntilItParsesAgain)
{
    const auto file = makeSettingsFile();
    GlobalSettings settings (file);
    auto tree = settings.getTree();
    tree.setProperty ("email", "kept@example.com", nullptr);

    // Each bad content is merged by hand rather than waiting for the watcher.
    for (auto* bad : { "garbage", "", "<SETTINGS email=" })
    {
        writeAsAnotherProgram (file, bad);
        settings.mergeChangesFromFile();
        EXPECT_EQ (tree["email"].toString(), "kept@example.com") << bad;
    }

    writeAsAnotherProgram (file, "<SETTINGS email=\"new@example.com\"/>");
    settings.mergeChangesFromFile();
    // Once the file parses again its value is taken.
    EXPECT_EQ (tree["email"].toString(), "new@example.com");
}

TEST (GlobalSettings, WriteMergesChangesTheWatcherHasNotSeenYet)
{
    const auto file = makeSettingsFile();
    GlobalSettings settings (file);
    auto tree = settings.getTree();
    tree.setProperty ("mine", "1", nullptr);
    tree.setProperty ("removedElsewhere", "1", nullptr);

    // Another program changes the file; no message loop runs, so the watcher
    // has not merged it when this object writes.
    writeAsAnotherProgram (file, "<SETTINGS mine=\"1\" theirs=\"2\"/>");
    tree.setProperty ("mine", "3", nullptr);

    juce::ValueTree onDisk;
    ASSERT_TRUE (GlobalSettings::readFile (file, onDisk));
    // The object's value wins for mine, theirs comes in from the file, and removedElsewhere, gone
    // from the file, is not written back.
    EXPECT_EQ (onDisk["mine"].toString(), "3");
    EXPECT_EQ (onDisk["theirs"].toString(), "2");
    EXPECT_FALSE (onDisk.hasProperty ("removedElsewhere"));
    // The merged property also reaches the tree.
    EXPECT_EQ (tree["theirs"].toString(), "2");
}

TEST (GlobalSettings, DeletedFileIsRecreatedByTheNextWrite)
{
    const auto file = makeSettingsFile();
    GlobalSettings settings (file);
    settings.getTree().setProperty ("a", "1", nullptr);

    // Removes the folder as well as the file.
    ASSERT_TRUE (file.getParentDirectory().deleteRecursively());
    settings.getTree().setProperty ("b", "2", nullptr);

    juce::ValueTree onDisk;
    ASSERT_TRUE (GlobalSettings::readFile (file, onDisk));
    // Both values are written, so the write starts from the tree rather than from the deleted
    // file.
    EXPECT_EQ (onDisk["a"].toString(), "1");
    EXPECT_EQ (onDisk["b"].toString(), "2");
}

//==============================================================================
namespace
{
    // Makes writes fail for the lifetime of the object.
    struct WriteFailure
    {
        // A subclass sets its failure up in the constructor and undoes it in the destructor; name
        // labels the test output.
        virtual ~WriteFailure() = default;
        virtual const char* name() const = 0;
    };

    // A full disk: the file size limit makes every write of more than a few bytes fail.
    struct FullDisk : WriteFailure
    {
        FullDisk()
        {
            // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process;
            // ignoring it makes the write fail with an error instead.
            std::signal (SIGXFSZ, SIG_IGN);
            getrlimit (RLIMIT_FSIZE, &previous);
            rlimit small = previous;
            // Only the soft limit is lowered, so the destructor can raise it back to the saved
            // value.
            small.rlim_cur = 16;
            setrlimit (RLIMIT_FSIZE, &small);
        }

        ~FullDisk() override { setrlimit (RLIMIT_FSIZE, &previous); }
        const char* name() const override { return "full disk"; }

        rlimit previous {};
    };

    // A read-only folder. The administrator ignores permission bits, so this
    // thread also gives up the capabilities that allow that while the folder is
    // read-only.
    struct ReadOnlyFolder : WriteFailure
    {
        explicit ReadOnlyFolder (const juce::File& f) : folder (f)
        {
            chmod (folder.getFullPathName().toRawUTF8(), 0500);
            // Version 3 headers use two data structs, hence the arrays of two.
            header.version = _LINUX_CAPABILITY_VERSION_3;

            if (syscall (SYS_capget, &header, saved) == 0)
            {
                __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
                // All three capabilities are numbered below 32, so clearing them in the first
                // struct's effective set is enough.
                reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
                // Records success so the destructor restores the saved sets only when they were
                // changed.
                haveCapabilities = syscall (SYS_capset, &header, reduced) == 0;
            }
        }

        ~ReadOnlyFolder() override
        {
            if (haveCapabilities)
                syscall (SYS_capset, &header, saved);

            // The folder goes back to 0700 so the rest of the test can write and check it.
            chmod (folder.getFullPathName().toRawUTF8(), 0700);
        }

        const char* name() const override { return "read-only folder"; }

        juce::File folder;
        __user_cap_header_struct header {};
        __user_cap_data_struct saved[2] {};
        bool haveCapabilities = false;
    };
}

TEST (GlobalSettings, FailedWriteKeepsTheTreeAndIsRetriedOnTheNextChange)
{
    // kind 0 uses the full disk and kind 1 the read-only folder.
    for (int kind = 0; kind < 2; ++kind)
    {
        const auto file = makeSettingsFile();
        GlobalSettings settings (file);
        auto tree = settings.getTree();
        tree.setProperty ("before", "1", nullptr);
        // Content after a successful write, used to show the failed write left the file unchanged.
        const auto contentBefore = readBytes (file);

        std::string failureName;

        {
            // The failure lasts only for this block; its destructor ends it.
            std::unique_ptr<WriteFailure> failure;

            if (kind == 0)
                failure = std::make_unique<FullDisk>();
            else
                failure = std::make_unique<ReadOnlyFolder> (file.getParentDirectory());

            failureName = failure->name();
            // The write for this change runs while the failure is active.
            tree.setProperty ("pending", "during the failure", nullptr);

            EXPECT_TRUE (settings.getLastWriteResult().failed()) << failureName;
        }

        // The tree keeps the change the file did not get.
        EXPECT_EQ (tree["pending"].toString(), "during the failure") << failureName;
        EXPECT_EQ (readBytes (file), contentBefore) << failureName;

        // An outside change merged meanwhile does not drop the pending change.
        settings.mergeChangesFromFile();
        tree.setProperty ("after", "2", nullptr);

        // The next change retries the write and takes the pending change with it.
        EXPECT_TRUE (settings.getLastWriteResult().wasOk()) << failureName;

        juce::ValueTree onDisk;
        ASSERT_TRUE (GlobalSettings::readFile (file, onDisk)) << failureName;
        EXPECT_EQ (onDisk["before"].toString(), "1") << failureName;
        EXPECT_EQ (onDisk["pending"].toString(), "during the failure") << failureName;
        EXPECT_EQ (onDisk["after"].toString(), "2") << failureName;

        // No temporary file is left behind.
        EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles), 1) << failureName;
        // Nor does any hidden file named after the settings file with a suffix remain.
        EXPECT_EQ (file.getParentDirectory().findChildFiles (juce::File::findFiles, false, ".VelmoraDownloads.xml.*").size(), 0) << failureName;
    }
}

TEST (GlobalSettings, LinkInPlaceOfTheFileIsNeitherReadNorWrittenThrough)
{
    const auto file = makeSettingsFile();
    file.getParentDirectory().createDirectory();

    // A file outside the settings folder, with content of its own.
    const auto secret = TestEnvironment::getHome().getChildFile ("secret.xml");
    ASSERT_TRUE (secret.replaceWithText ("<SETTINGS password=\"hunter2\"/>"));
    // The settings path is made a link to it before the object is built.
    ASSERT_EQ (symlink (secret.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);

    GlobalSettings settings (file);

    // The target is not read, the link is replaced by a regular file holding the empty document,
    // and the target keeps its text.
    EXPECT_FALSE (settings.getTree().hasProperty ("password"));
    EXPECT_FALSE (file.isSymbolicLink());
    EXPECT_EQ (readBytes (file), emptyDocument);
    EXPECT_EQ (secret.loadFileAsString(), "<SETTINGS password=\"hunter2\"/>");
}

TEST (GlobalSettings, AsAdministratorTheFilesBelongToTheHomesOwner)
{
    // Only the administrator can hand files to another user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the administrator to hand files to another user";

    const auto home = TestEnvironment::getHome().getChildFile ("other-user-home");
    home.deleteRecursively();
    ASSERT_TRUE (home.createDirectory());
    // The home is given to uid and gid 65534 rather than to the process.
    ASSERT_EQ (chown (home.getFullPathName().toRawUTF8(), 65534, 65534), 0);

    // Both variables point into that home until the test ends, so getDefaultFile resolves inside
    // it.
    const ScopedEnvironmentVariable homeVariable ("HOME", home.getFullPathName());
    const ScopedEnvironmentVariable dataVariable ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName());

    const auto file = GlobalSettings::getDefaultFile ("Velmora", "VelmoraDownloads.xml");
    GlobalSettings settings (file);
    settings.getTree().setProperty ("authToken", "secret", nullptr);

    // The file, its folder, the folder above that, and the lock file.
    for (auto& f : { file, file.getParentDirectory(), file.getParentDirectory().getParentDirectory(), SettingsLock::getLockFile (file) })
    {
        struct stat info {};
        // lstat reports on a link itself rather than on its target.
        ASSERT_EQ (lstat (f.getFullPathName().toRawUTF8(), &info), 0) << f.getFullPathName();
        EXPECT_EQ (info.st_uid, 65534u) << f.getFullPathName();
        EXPECT_EQ (info.st_gid, 65534u) << f.getFullPathName();
    }

    EXPECT_EQ (UserFiles::getPermissionBits (file), 0600);
    EXPECT_EQ (UserFiles::getPermissionBits (file.getParentDirectory()), 0700);
}

//==============================================================================
namespace
{
    struct CountingListener : FileWatcher::Listener
    {
        void fileChanged() override { ++calls; }
        int calls = 0;
    };
}

TEST (FileWatcher, ReportsOutsideChangesOnceAndNotWhatWasMarkedAsSeen)
{
    const auto file = makeSettingsFile ("watched.xml");
    file.getParentDirectory().createDirectory();
    writeAsAnotherProgram (file, "<A/>");

    FileWatcher watcher (file);
    CountingListener listener;
    watcher.addListener (&listener);

    // Nothing is reported for the state already present when the watcher was made.
    watcher.checkForChanges();
    EXPECT_EQ (listener.calls, 0);

    // Two replacements between checks, within one tick of the clock or not, are
    // reported once.
    writeAsAnotherProgram (file, "<BB/>");
    writeAsAnotherProgram (file, "<CCC/>");
    watcher.checkForChanges();
    // A second check finds nothing new.
    watcher.checkForChanges();
    EXPECT_EQ (listener.calls, 1);

    // The owner's own write, marked as seen, is not reported.
    writeAsAnotherProgram (file, "<DDDD/>");
    watcher.markCurrentStateAsSeen();
    watcher.checkForChanges();
    EXPECT_EQ (listener.calls, 1);

    // A deleted file is not reported.
    file.deleteFile();
    watcher.checkForChanges();
    EXPECT_EQ (listener.calls, 1);

    // The timer does the same once a second on the message thread.
    writeAsAnotherProgram (file, "<EEEEE/>");
    // No check is called here; the watcher's timer must find the change while the loop runs.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return listener.calls == 2; }, 5000));

    watcher.removeListener (&listener);
}
