#pragma once

#include <juce_core/juce_core.h>

namespace platform
{

/** Running a program with administrator rights after the system has asked the
    user for credentials once.

    On Linux this is polkit's pkexec: it is called with the program and its
    arguments, shows its own credentials prompt, and its exit status decides
    (126 when the prompt was dismissed or the right refused, 127 when it could
    not ask at all). The command can be replaced by the configuration value
    VELMORA_ELEVATE_COMMAND, which is then always used; only the built-in
    default skips the prompt for a process that already runs as root.
*/
struct AdministratorRights
{
    /** The words of the elevation command in use; empty when the program is to
        be run directly (built-in default, already root).
    */
    static juce::StringArray getElevationCommand();

    /** Runs programAndArguments through the elevation command as one child
        process (no shell in between) and waits for it, checking every 10 ms
        without blocking in the system. Succeeds when it ends with status 0.
    */
    static juce::Result runWithAdministratorRights (const juce::StringArray& programAndArguments);

    /** Runs a program directly and waits for it as above. */
    static juce::Result runAndWait (const juce::StringArray& programAndArguments);

    /** The full path of a program: a name without "/" is looked up in PATH
        (only in absolute folders), a relative path is taken from the working
        folder.
    */
    static juce::String findProgram (const juce::String& name);
};

} // namespace platform
