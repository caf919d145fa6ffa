// A helper process for the settings tests.
//
//   hold-lock <settings file> <marker> <hold ms>
//       takes the settings lock, creates <marker>.entered, holds the lock for
//       <hold ms>, creates <marker>.released and leaves the lock.
//   wait-lock <settings file> <marker>
//       takes the settings lock, creates <marker>, leaves the lock.
//   write <settings file> <prefix> <properties> <rounds>
//       sets <prefix>_0 ... <prefix>_<properties - 1> to the round number, for
//       every round, each as its own locked write.
//   mark <settings file> <prefix> <count>
//       marks the versions of products <prefix>_0 ... as downloaded, one by one.
//
// Exit code 0 on success, 1 when a write failed, 2 on bad arguments.

#include <velmora_utilities/state/DownloadsState.h>
#include <velmora_utilities/state/GlobalSettings.h>

#include <juce_events/juce_events.h>

#include <iostream>

using namespace velmora_utilities;

namespace
{
    int holdLock (const juce::File& settingsFile, const juce::String& marker, int holdMs)
    {
        SettingsLock lock (settingsFile);
        const SettingsLock::ScopedLockType scopedLock (lock);
        juce::File (marker + ".entered").create();
        juce::Thread::sleep (holdMs);
        juce::File (marker + ".released").create();
        return 0;
    }

    int waitLock (const juce::File& settingsFile, const juce::String& marker)
    {
        SettingsLock lock (settingsFile);
        const SettingsLock::ScopedLockType scopedLock (lock);
        juce::File (marker).create();
        return 0;
    }

    int write (const juce::File& settingsFile, const juce::String& prefix, int numProperties, int rounds)
    {
        GlobalSettings settings (settingsFile);
        auto tree = settings.getTree();
        bool failed = false;

        for (int round = 0; round < rounds; ++round)
        {
            for (int i = 0; i < numProperties; ++i)
            {
                const SettingsLock::ScopedLockType scopedLock (settings.getLock());
                tree.setProperty (prefix + "_" + juce::String (i), round, nullptr);
                failed = failed || settings.getLastWriteResult().failed();
            }
        }

        return failed ? 1 : 0;
    }

    int mark (const juce::File& settingsFile, const juce::String& prefix, int count)
    {
        DownloadsState state (settingsFile, juce::ValueTree ("PRODUCTS"));

        for (int i = 0; i < count; ++i)
            state.markVersionAsDownloaded (prefix + "_" + juce::String (i), "1." + juce::String (i));

        return state.getSettings().getLastWriteResult().wasOk() ? 0 : 1;
    }
}

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    if (args.size() == 4 && args[0] == "hold-lock")
        return holdLock (juce::File (args[1]), args[2], args[3].getIntValue());

    if (args.size() == 3 && args[0] == "wait-lock")
        return waitLock (juce::File (args[1]), args[2]);

    if (args.size() == 5 && args[0] == "write")
        return write (juce::File (args[1]), args[2], args[3].getIntValue(), args[4].getIntValue());

    if (args.size() == 4 && args[0] == "mark")
        return mark (juce::File (args[1]), args[2], args[3].getIntValue());

    std::cerr << "unknown command" << std::endl;
    return 2;
}
