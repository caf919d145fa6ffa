/*
 * Gives tests a throwaway home folder and a controlled environment, plus helpers for message-loop
 * waits and script files. TestEnvironment creates a temporary folder, points HOME, the XDG folders
 * and the application's paths inside it, and unsets variables that name external services; its
 * destructor deletes the folder but leaves the environment as it is. ScopedEnvironmentVariable
 * restores one variable exactly when it is destroyed.
 */
#include "TestEnvironment.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <sys/stat.h>

namespace velmora_test
{

namespace
{
    // Set by the most recently constructed TestEnvironment and never cleared, so getHome still
    // returns it after that object is destroyed.
    juce::File currentHome;
}

TestEnvironment::TestEnvironment()
{
    root = juce::File::createTempFile ("velmora-test-home");
    root.createDirectory();
    currentHome = root;

    setenv ("HOME", root.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DATA_HOME", root.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CACHE_HOME", root.getChildFile (".cache").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", root.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    setenv ("VELMORA_PRESETS_FOLDER", root.getChildFile ("presets").getFullPathName().toRawUTF8(), 1);
    setenv ("VELMORA_CONFIG_FILE", root.getChildFile (".config/velmora/velmora.conf").getFullPathName().toRawUTF8(), 1);

    // Unset so values from the surrounding shell cannot reach the code under test.
    for (auto* name : { "VELMORA_VENDOR_HOST", "VELMORA_WEBSITE", "VELMORA_API_KEY", "VELMORA_RULES_TOKEN",
                        "VELMORA_ELEVATE_COMMAND", "VELMORA_CA_FILE" })
        unsetenv (name);
}

TestEnvironment::~TestEnvironment()
{
    root.deleteRecursively();
}

juce::File TestEnvironment::getHome()
{
    return currentHome;
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable (const char* n, const juce::String& value)
    : name (n)
{
    // getenv returns null only when the variable is unset, so an empty previous value is restored
    // as empty rather than removed.
    if (const char* old = std::getenv (n))
    {
        hadValue = true;
        previous = old;
    }

    setenv (n, value.toRawUTF8(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (hadValue)
        setenv (name.c_str(), previous.c_str(), 1);
    else
        unsetenv (name.c_str());
}

bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

    while (! condition())
    {
        // The condition is checked first, so one that already holds returns true even with a zero
        // time-out.
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        // Dispatches pending messages for at most 10 ms per round.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    return true;
}

juce::File writeExecutableScript (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text, false, false, "\n");
    // 0755 lets the owner write it and everyone run it directly.
    chmod (file.getFullPathName().toRawUTF8(), 0755);
    return file;
}

} // namespace velmora_test
