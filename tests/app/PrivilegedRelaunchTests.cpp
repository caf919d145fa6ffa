#include <app/DownloadManagerApplication.h>
#include <app/PrivilegedRelaunch.h>

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using velmora_test::ScopedEnvironmentVariable;
using velmora_test::writeExecutableScript;

namespace
{
    /** A folder of its own per test, inside the temporary home. */
    struct RelaunchFixture : public ::testing::Test
    {
        // The folder is named after the running test, so each test's files are separate and one
        // test's leftovers cannot affect another.
        juce::File folder = velmora_test::TestEnvironment::getHome()
                                .getChildFile ("relaunch-" + juce::String (::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Not created here; PrivilegedRelaunch::prepareSafeFolder makes it, and scripts named
        // launch* appear in it.
        juce::File tempFolder = folder.getChildFile ("cache/velmora");
        juce::File argumentsFile = folder.getChildFile ("arguments.bin");
        juce::File environmentFile = folder.getChildFile ("home.txt");
        juce::File callsFile = folder.getChildFile ("calls.txt");
        juce::File recorder;

        void SetUp() override
        {
            // Deletes first so output from a previous run of the same test cannot satisfy the
            // waits below.
            folder.deleteRecursively();
            // The recorder writes to a .tmp file and then moves it into place, so each output file
            // appears only once complete and the existence poll never reads half of it. Its path
            // contains spaces, so the composed script must quote the program path to reach it.
            folder.createDirectory();

            // Stands in for the program: writes each argument followed by a NUL byte.
            recorder = writeExecutableScript (folder.getChildFile ("recorder dir/record args.sh"),
                                              "#!/bin/sh\n"
                                              "printf '%s\\n' \"$HOME\" > '" + environmentFile.getFullPathName() + ".tmp'\n"
                                              "mv '" + environmentFile.getFullPathName() + ".tmp' '" + environmentFile.getFullPathName() + "'\n"
                                              "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + argumentsFile.getFullPathName() + ".tmp'\n"
                                              "mv '" + argumentsFile.getFullPathName() + ".tmp' '" + argumentsFile.getFullPathName() + "'\n");
        }

        juce::File makeElevationStandIn (const juce::String& name, const juce::String& behaviour)
        {
            return writeExecutableScript (folder.getChildFile (name),
                                          "#!/bin/sh\n"
                                          "printf '%s\\n' \"$@\" >> '" + callsFile.getFullPathName() + "'\n"
                                          + behaviour + "\n");
        }

        // Pumps the message loop for up to 10000 ms until the recorder's file exists, then splits
        // its bytes back into arguments.
        juce::StringArray waitForRecordedArguments()
        {
            velmora_test::runMessageLoopUntil ([this] { return argumentsFile.existsAsFile(); }, 10000);
            juce::MemoryBlock data;
            argumentsFile.loadFileAsData (data);

            juce::StringArray arguments;
            auto* bytes = static_cast<const char*> (data.getData());
            size_t start = 0;

            // Each NUL ends one argument, so "a\0\0b\0" gives "a", "" and "b". Bytes after the
            // last NUL would be dropped, but the recorder ends every argument with a NUL.
            for (size_t i = 0; i < data.getSize(); ++i)
            {
                if (bytes[i] == 0)
                {
                    arguments.add (juce::String::fromUTF8 (bytes + start, (int) (i - start)));
                    start = i + 1;
                }
            }

            return arguments;
        }

        juce::Array<juce::File> leftoverScripts() const
        {
            // A non-recursive search for files matching launch*, used to see whether any script
            // survived a relaunch.
            return tempFolder.findChildFiles (juce::File::findFiles, false, "launch*");
        }
    };

    // Covers quoting, variable expansion, command substitution, a command separator, an embedded
    // newline, an empty string and a glob. Each must reach the program exactly as written.
    const juce::StringArray awkwardArguments { "plain",
                                               "with space",
                                               "double \"quote\"",
                                               "single 'quote'",
                                               "$HOME and ${PATH}",
                                               "semi; rm -rf /nonexistent",
                                               "back `id` tick $(id)",
                                               "new\nline",
                                               "",
                                               "--productID=abc def",
                                               "*" };
}

TEST (StartupDispatch, OnlyAnExactIsrootArgumentSelectsThePrivilegedStart)
{
    struct Case
    {
        juce::StringArray arguments;
        bool privileged;
    };

    // The privileged start is chosen only when some element equals "isroot" exactly and in lower
    // case, in any position; prefixed, suffixed, upper-case or embedded forms do not count.
    const Case cases[] = {
        { { "isroot" }, true },
        { { "a", "b", "isroot" }, true },
        { { "--productID=x", "isroot" }, true },
        { {}, false },
        { { "ISROOT" }, false },
        { { "--isroot" }, false },
        { { "isroot2" }, false },
        { { "a isroot" }, false },
    };

    // The joined arguments are printed on failure to show which case broke.
    for (auto& c : cases)
        EXPECT_EQ (DownloadManagerApplication::isPrivilegedStart (c.arguments), c.privileged)
            << c.arguments.joinIntoString (",");
}

TEST (MainWindow, HasTheTitleSizeAndLimits)
{
    auto window = DownloadManagerApplication::createMainWindow (false);

    EXPECT_EQ (window->getName(), "Velmora Download Manager v1.5.3");
    EXPECT_EQ (window->getBackgroundColour(), juce::Colour (0xff181d29));
    ASSERT_NE (window->getContentComponent(), nullptr);
    EXPECT_EQ (window->getContentComponent()->getWidth(), 950);
    EXPECT_EQ (window->getContentComponent()->getHeight(), 680);
    EXPECT_TRUE (window->isResizable());
    EXPECT_TRUE (window->isUsingNativeTitleBar());

    auto* limits = window->getConstrainer();
    ASSERT_NE (limits, nullptr);
    EXPECT_EQ (limits->getMinimumWidth(), 800);
    EXPECT_EQ (limits->getMinimumHeight(), 600);
    EXPECT_EQ (limits->getMaximumWidth(), 3200);
    EXPECT_EQ (limits->getMaximumHeight(), 2400);

    // A 100 × 100 request must be pushed up to the 800 × 600 minimum, and a 5000 × 5000 one down
    // to the 3200 × 2400 maximum.
    window->setBoundsConstrained ({ 0, 0, 100, 100 });
    EXPECT_GE (window->getWidth(), 800);
    EXPECT_GE (window->getHeight(), 600);
    window->setBoundsConstrained ({ 0, 0, 5000, 5000 });
    EXPECT_LE (window->getWidth(), 3200);
    EXPECT_LE (window->getHeight(), 2400);
}

TEST (ShellQuoting, QuotesEveryWordAsOneLiteralArgument)
{
    // Single quotes stop the shell from expanding anything. An embedded quote closes the quoted
    // part, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    EXPECT_EQ (PrivilegedRelaunch::quoteForShell ("abc"), "'abc'");
    EXPECT_EQ (PrivilegedRelaunch::quoteForShell (""), "''");
    EXPECT_EQ (PrivilegedRelaunch::quoteForShell ("it's"), "'it'\\''s'");
}

TEST_F (RelaunchFixture, ScriptPassesEveryArgumentUnchanged)
{
    ASSERT_TRUE (PrivilegedRelaunch::prepareSafeFolder (tempFolder).wasOk());

    // The environment passed in is what later lets HOME reach the program; this test only checks
    // the arguments.
    const auto text = PrivilegedRelaunch::composeScript (recorder, awkwardArguments, PrivilegedRelaunch::getEnvironmentToCarry());
    EXPECT_TRUE (text.startsWith ("#!/bin/sh\n"));
    // One line for the shebang and one for the command; the argument containing a newline adds a
    // third.
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), 2 + 1)   // the argument with a newline spans two lines
        << text;

    juce::File script;
    ASSERT_TRUE (PrivilegedRelaunch::writeScript (tempFolder, text, script).wasOk());
    // The script path is quoted too, because the temporary home may contain spaces; system returns
    // 0 only when the shell exits with 0.
    ASSERT_EQ (system (("/bin/sh " + PrivilegedRelaunch::quoteForShell (script.getFullPathName())).toRawUTF8()), 0);

    // StringArray equality compares every element in order, so a lost empty argument or a
    // reordering fails here.
    EXPECT_EQ (waitForRecordedArguments(), awkwardArguments);
}

TEST_F (RelaunchFixture, ScriptNamesAreNumberedAndCreatedPrivately)
{
    ASSERT_TRUE (PrivilegedRelaunch::prepareSafeFolder (tempFolder).wasOk());
    struct stat folderInfo {};
    ASSERT_EQ (lstat (tempFolder.getFullPathName().toRawUTF8(), &folderInfo), 0);
    // Only the owner may read, write or enter the prepared folder.
    EXPECT_EQ (folderInfo.st_mode & 0777, 0700u);

    // A launch.sh that writeScript did not create must be neither overwritten nor reused, so
    // numbering begins at launch(2).sh.
    tempFolder.getChildFile ("launch.sh").replaceWithText ("someone else's");

    juce::File first, second;
    ASSERT_TRUE (PrivilegedRelaunch::writeScript (tempFolder, "one", first).wasOk());
    ASSERT_TRUE (PrivilegedRelaunch::writeScript (tempFolder, "two", second).wasOk());

    EXPECT_EQ (first.getFileName(), "launch(2).sh");
    EXPECT_EQ (second.getFileName(), "launch(3).sh");
    EXPECT_EQ (tempFolder.getChildFile ("launch.sh").loadFileAsString(), "someone else's");
    EXPECT_EQ (first.loadFileAsString(), "one");

    struct stat fileInfo {};
    ASSERT_EQ (lstat (first.getFullPathName().toRawUTF8(), &fileInfo), 0);
    // The script file is readable and writable by its owner alone.
    EXPECT_EQ (fileInfo.st_mode & 0777, 0600u);

    // A link planted under the next free name is not followed.
    const auto target = folder.getChildFile ("target.txt");
    target.replaceWithText ("untouched");
    // A link planted at launch(4).sh must be skipped rather than written through, giving
    // launch(5).sh and leaving the target's text unchanged.
    ASSERT_EQ (symlink (target.getFullPathName().toRawUTF8(),
                        tempFolder.getChildFile ("launch(4).sh").getFullPathName().toRawUTF8()), 0);
    juce::File third;
    ASSERT_TRUE (PrivilegedRelaunch::writeScript (tempFolder, "three", third).wasOk());
    EXPECT_EQ (third.getFileName(), "launch(5).sh");
    EXPECT_EQ (target.loadFileAsString(), "untouched");
}

TEST_F (RelaunchFixture, UnsafeFoldersAreRefused)
{
    const auto shared = folder.getChildFile ("shared");
    ASSERT_TRUE (shared.createDirectory());
    // chmod sets the mode explicitly, independent of the umask, so the folder really is writable
    // by everyone when it is checked.
    chmod (shared.getFullPathName().toRawUTF8(), 0777);
    EXPECT_TRUE (PrivilegedRelaunch::prepareSafeFolder (shared).failed());

    const auto real = folder.getChildFile ("real");
    ASSERT_TRUE (real.createDirectory());
    chmod (real.getFullPathName().toRawUTF8(), 0700);
    const auto link = folder.getChildFile ("link");
    // A link to a private folder is refused while the same folder by its real path is accepted, so
    // the check looks at the path itself, not at where it points.
    ASSERT_EQ (symlink (real.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    EXPECT_TRUE (PrivilegedRelaunch::prepareSafeFolder (link).failed());
    EXPECT_TRUE (PrivilegedRelaunch::prepareSafeFolder (real).wasOk());
}

TEST_F (RelaunchFixture, ElevationOutcomes)
{
    struct Case
    {
        const char* name;
        const char* behaviour;
        bool succeeds;
    };

    const Case cases[] = {
        { "granted.sh", "exec \"$@\"", true },
        { "refused.sh", "exit 1", false },
        { "cancelled.sh", "exit 126", false },      // what pkexec reports for a dismissed prompt
        { "runs-but-fails.sh", "\"$@\"; exit 127", false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Cleared for each case, so calls and arguments are read only from the current run.
        callsFile.deleteFile();
        argumentsFile.deleteFile();

        const auto standIn = makeElevationStandIn (c.name, c.behaviour);
        ScopedEnvironmentVariable elevate ("VELMORA_ELEVATE_COMMAND", PrivilegedRelaunch::quoteForShell (standIn.getFullPathName()).replace ("'", "\""));

        const auto result = PrivilegedRelaunch::relaunch (recorder, awkwardArguments, tempFolder);
        EXPECT_EQ (result.wasOk(), c.succeeds) << result.getErrorMessage();

        // The elevation command is called the way pkexec is: the shell, then the script.
        const auto calls = juce::StringArray::fromLines (callsFile.loadFileAsString().trimEnd());
        // Exactly two recorded lines: the shell, then the script path inside the prepared folder.
        ASSERT_EQ (calls.size(), 2);
        EXPECT_EQ (calls[0], "/bin/sh");
        EXPECT_EQ (juce::File (calls[1]).getParentDirectory(), tempFolder);
        EXPECT_TRUE (juce::File (calls[1]).getFileName().startsWith ("launch"));

        // This holds for granted, refused, cancelled and failing elevation alike.
        EXPECT_TRUE (leftoverScripts().isEmpty()) << "the script is deleted whatever the outcome";

        if (c.succeeds)
        {
            // relaunch puts "isroot" before the original arguments, which is what
            // isPrivilegedStart looks for on the elevated start.
            auto expected = awkwardArguments;
            expected.insert (0, "isroot");
            EXPECT_EQ (waitForRecordedArguments(), expected);
            // The recorder saw the test's HOME, so the carried environment survived elevation.
            EXPECT_EQ (environmentFile.loadFileAsString().trimEnd(),
                       velmora_test::TestEnvironment::getHome().getFullPathName());
        }
    }
}

TEST_F (RelaunchFixture, AMissingElevationCommandFailsAndLeavesNoScript)
{
    // Points at a path that does not exist, so starting the elevation command itself fails.
    ScopedEnvironmentVariable elevate ("VELMORA_ELEVATE_COMMAND", folder.getChildFile ("no-such-tool").getFullPathName());

    // An empty argument list is enough here, because the failure comes before the program could
    // run.
    EXPECT_TRUE (PrivilegedRelaunch::relaunch (recorder, {}, tempFolder).failed());
    EXPECT_TRUE (leftoverScripts().isEmpty());
}
