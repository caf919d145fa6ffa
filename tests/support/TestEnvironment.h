#pragma once

#include <juce_core/juce_core.h>

namespace velmora_test
{

/** A temporary home with its own XDG folders, set in the process environment for
    the lifetime of the object; removed afterwards.
*/
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();

    /** The temporary home folder in use. */
    static juce::File getHome();

private:
    juce::File root;
};

/** Sets an environment variable for the lifetime of the object, restoring the
    previous value (or its absence) afterwards.
*/
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* name, const juce::String& value);
    ~ScopedEnvironmentVariable();

private:
    std::string name;
    bool hadValue = false;
    std::string previous;
};

/** Runs the message loop until the condition holds or the time-out passes;
    returns whether the condition held.
*/
bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs = 10000);

/** Writes an executable shell script and returns it. */
juce::File writeExecutableScript (const juce::File& file, const juce::String& text);

} // namespace velmora_test
