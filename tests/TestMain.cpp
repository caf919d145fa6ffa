#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // Every test runs with a home, XDG folders and configuration of its own, so
    // nothing touches the user's real settings or the machine's folders.
    velmora_test::TestEnvironment environment;

    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
