/*
 * Runs a named script from tests/support/packages with /bin/sh and returns its trimmed stdout; a
 * failed start or a nonzero exit adds a non-fatal test failure.
 */
#include "PackageScripts.h"

#include <gtest/gtest.h>

namespace velmora_test
{

juce::String runPackageScript (const juce::String& name, juce::StringArray arguments)
{
    // Inserted at index 0 in reverse order, so the command reads /bin/sh, then the script path,
    // then the caller's arguments.
    arguments.insert (0, juce::File (VELMORA_SOURCE_DIR).getChildFile ("tests/support/packages").getChildFile (name).getFullPathName());
    arguments.insert (0, "/bin/sh");

    juce::ChildProcess process;
    EXPECT_TRUE (process.start (arguments, juce::ChildProcess::wantStdOut));
    const auto output = process.readAllProcessOutput();
    EXPECT_EQ (process.getExitCode(), 0u) << name << ": " << output;
    return output.trim();
}

} // namespace velmora_test
