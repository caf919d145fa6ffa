#pragma once

#include <juce_core/juce_core.h>

namespace velmora_test
{

/** Runs one of the package helper scripts of tests/support/packages (signing
    keys, debsig policies, packages) with /bin/sh; returns its trimmed output
    and fails the running test when the script fails.
*/
juce::String runPackageScript (const juce::String& name, juce::StringArray arguments);

} // namespace velmora_test
