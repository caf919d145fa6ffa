/*
 * Tests ContentPermissions. giveToHomeOwner hands a file to the account whose home holds it,
 * setting owner, group and mode 0600, and leaves links and files outside every home unchanged.
 * getAccounts and findHomeOwner are checked to find root's real home. openPresetsFolderToAllUsers
 * is checked to open the presets folder itself without following links or changing files. statusOf
 * reads mode and owner with lstat, so each check sees a link itself rather than its target.
 */
#include <app/platform/ContentPermissions.h>

#include <velmora_utilities/platform/StandardFolders.h>

#include "support/JucePrinters.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using platform::ContentPermissions;

namespace
{
    struct Status
    {
        int mode = -1;
        uid_t uid = 0;
        gid_t gid = 0;
    };

    // lstat reports on a link itself, not the file it points to, which the link tests depend on; a
    // failed call gives mode -1 with owner and group 0.
    Status statusOf (const juce::File& file)
    {
        struct stat info {};

        if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return {};

        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits, so a regular file at 0600 compares equal to 0600.
        return { (int) (info.st_mode & 07777), info.st_uid, info.st_gid };
    }

    void setMode (const juce::File& file, int mode)
    {
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), (mode_t) mode), 0) << file.getFullPathName();
    }

    juce::File home()    { return velmora_test::TestEnvironment::getHome(); }
}

TEST (ContentPermissions, AMovedContentFileBelongsToTheUserWhoseHomeHoldsIt)
{
    const auto users = home().getChildFile ("users");
    const auto alice = users.getChildFile ("alice");
    const auto bob = alice.getChildFile ("nested-home-bob");
    // Bob's home is nested inside Alice's, so a file under it lies in two homes at once; the third
    // case checks a file that lies in neither.
    const std::vector<ContentPermissions::HomeOwner> accounts {
        { alice, 4101, 4102 },
        { bob, 4201, 4202 },
        { juce::File ("/"), 4301, 4302 },    // a home of "/" owns nothing
    };

    const auto content = alice.getChildFile (".local/share/Velmora/Content");
    content.createDirectory();
    bob.createDirectory();

    struct Case
    {
        juce::File file;
        bool ok;
        uid_t uid;
        gid_t gid;
    };

    const Case cases[] = {
        { content.getChildFile ("Pack.content"), true, 4101, 4102 },
        { bob.getChildFile ("Pack.content"), true, 4201, 4202 },       // the deepest home wins
        { home().getChildFile ("outside.content"), false, 0, 0 },      // in no account's home: unchanged
    };

    for (auto& c : cases)
    {
        c.file.replaceWithText ("pack");
        // Starting from 0777 makes the drop to 0600 visible, and the status taken before the call
        // is what the unchanged case is compared against.
        setMode (c.file, 0777);
        const auto before = statusOf (c.file);

        const auto result = ContentPermissions::giveToHomeOwner (c.file, accounts);
        const auto after = statusOf (c.file);
        EXPECT_EQ (result.wasOk(), c.ok) << c.file.getFullPathName();

        if (c.ok)
        {
            EXPECT_EQ (after.mode, 0600) << c.file.getFullPathName();
            EXPECT_EQ (after.uid, c.uid);
            EXPECT_EQ (after.gid, c.gid);
        }
        else
        {
            EXPECT_EQ (after.mode, before.mode);
            EXPECT_EQ (after.uid, before.uid);
        }
    }
}

TEST (ContentPermissions, LinksAreNeverFollowed)
{
    const auto alice = home().getChildFile ("users/alice");
    alice.createDirectory();
    const std::vector<ContentPermissions::HomeOwner> accounts { { alice, 4101, 4102 } };

    const auto precious = home().getChildFile ("precious");
    precious.replaceWithText ("keep");
    setMode (precious, 0640);
    const auto before = statusOf (precious);

    const auto link = alice.getChildFile ("Pack.content");
    // The link sits inside Alice's home but points at a file outside it; the call must fail and
    // leave the target's mode and owner as they were.
    ASSERT_TRUE (precious.createSymbolicLink (link, true));

    EXPECT_TRUE (ContentPermissions::giveToHomeOwner (link, accounts).failed());
    EXPECT_EQ (statusOf (precious).mode, before.mode);
    EXPECT_EQ (statusOf (precious).uid, before.uid);
}

TEST (ContentPermissions, TheHomeOfARealAccountIsFound)
{
    const auto accounts = ContentPermissions::getAccounts();
    // The test needs the uid 0 entry among the accounts getAccounts returns; a file under that
    // home must map back to uid 0.
    const auto root = std::find_if (accounts.begin(), accounts.end(), [] (auto& a) { return a.uid == 0; });
    ASSERT_NE (root, accounts.end());

    const auto owner = ContentPermissions::findHomeOwner (root->home.getChildFile ("x.content"), accounts);
    ASSERT_TRUE (owner.has_value());
    EXPECT_EQ (owner->uid, 0u);
}

TEST (ContentPermissions, PresetsFolderOpensOnlyItsOwnFolders)
{
    const auto presets = velmora_utilities::StandardFolders::getPresetsFolder();
    ASSERT_TRUE (presets.isAChildOf (home()));   // the test configuration's own folder
    const auto sub = presets.getChildFile ("Factory/Bank");
    sub.createDirectory();

    const auto outside = home().getChildFile ("not-presets");
    outside.createDirectory();
    // A link named Linked inside the presets folder points at a folder outside it, so a call that
    // followed links would reach that folder.
    ASSERT_TRUE (outside.createSymbolicLink (presets.getChildFile ("Linked"), true));

    // Every folder starts at 0755, so any folder the call opens shows up as 0777.
    for (auto& folder : { presets, presets.getChildFile ("Factory"), sub, outside })
        setMode (folder, 0755);

    const auto file = sub.getChildFile ("Preset.fxp");
    file.replaceWithText ("preset");
    setMode (file, 0644);

    ContentPermissions::openPresetsFolderToAllUsers();

    EXPECT_EQ (statusOf (presets).mode, 0777);
    EXPECT_EQ (statusOf (outside).mode, 0755);     // reached only through a link: untouched
    EXPECT_EQ (statusOf (file).mode, 0644);        // files keep their mode

    // Folders below that this process can write keep their mode (as root it
    // can write them all).
    if (::geteuid() == 0)
    {
        EXPECT_EQ (statusOf (sub).mode, 0755);
    }
}

TEST (ContentPermissions, APresetsFolderThatIsALinkIsLeftAlone)
{
    const auto elsewhere = home().getChildFile ("elsewhere");
    elsewhere.createDirectory();
    setMode (elsewhere, 0755);

    const auto presets = velmora_utilities::StandardFolders::getPresetsFolder();
    presets.deleteRecursively();
    // The presets path itself is now a link to another folder, whose mode must stay 0755;
    // deleteFile at the end removes that link.
    ASSERT_TRUE (elsewhere.createSymbolicLink (presets, true));

    ContentPermissions::openPresetsFolderToAllUsers();
    EXPECT_EQ (statusOf (elsewhere).mode, 0755);
    presets.deleteFile();
}
