#pragma once

#include "support/TestEnvironment.h"

#include <velmora_utilities/state/GlobalSettings.h>

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

namespace velmora_test
{

/** A settings file for the running test, in a folder of its own (not created)
    inside the temporary home.
*/
inline juce::File makeSettingsFile (const juce::String& fileName = "VelmoraDownloads.xml")
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const auto folder = TestEnvironment::getHome().getChildFile (".local/share")
                            .getChildFile (juce::String (info->test_suite_name()) + "-" + info->name());
    folder.deleteRecursively();
    return folder.getChildFile (fileName);
}

/** The file's bytes as text (no conversion of line breaks). */
inline std::string readBytes (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return data.toString().toStdString();
}

/** Replaces a file's content as another program would (through a sibling). */
inline void writeAsAnotherProgram (const juce::File& file, const juce::String& text)
{
    auto temp = file.getSiblingFile ("other-program.tmp");
    ASSERT_TRUE (temp.replaceWithText (text, false, false, "\r\n"));
    ASSERT_TRUE (temp.moveFileTo (file));
}

/** The helper process of the settings tests. */
inline juce::String getSettingsTool()
{
    return juce::File (VELMORA_BIN_DIR).getChildFile ("velmora-settings-test-tool").getFullPathName();
}

/** Runs the helper process with the arguments; false if it cannot start. */
inline bool startSettingsTool (juce::ChildProcess& process, juce::StringArray args)
{
    args.insert (0, getSettingsTool());
    return process.start (args, 0);
}

} // namespace velmora_test
