#pragma once

#include <juce_core/juce_core.h>

/** Starts a second instance of this program with administrator rights and the
    argument "isroot", through a small launch script that the elevated shell runs.

    The script is run as root, so it is written where nobody else can replace or
    read it between writing and running: in a folder that only this user can
    write, created exclusively, never through a symbolic link. It is deleted
    whatever the outcome.
*/
struct PrivilegedRelaunch
{
    /** Quotes one word for /bin/sh so that it arrives as one unchanged argument. */
    static juce::String quoteForShell (const juce::String& word);

    /** The environment the new instance keeps: the user's home, display and X
        authority, the XDG folders, the locale and the configuration values.
        The elevation tool clears the environment, so these travel in the script.
    */
    static juce::StringPairArray getEnvironmentToCarry();

    /** The text of the launch script: the interpreter line, then one command that
        starts the executable with the arguments, in the background.
    */
    static juce::String composeScript (const juce::File& executable,
                                       const juce::StringArray& arguments,
                                       const juce::StringPairArray& environment);

    /** Checks that a folder may hold a script that root runs: it is a real folder
        (not a link), belongs to this user and nobody else can write it. Creates
        it, with mode 0700, when it is missing.
    */
    static juce::Result prepareSafeFolder (const juce::File& folder);

    /** Writes the script to a new file "launch.sh" in the folder, or
        "launch(N).sh" with the first free N when that name is taken. The file is
        created exclusively, with mode 0600, without following links.
    */
    static juce::Result writeScript (const juce::File& folder,
                                     const juce::String& text,
                                     juce::File& writtenFile);

    /** The whole relaunch: "isroot" first, then the arguments; the script in the
        temporary folder; the elevated shell; the script deleted afterwards.
    */
    static juce::Result relaunch (const juce::File& executable,
                                  const juce::StringArray& arguments,
                                  const juce::File& temporaryFolder);
};
