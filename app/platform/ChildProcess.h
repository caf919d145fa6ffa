#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <sys/types.h>

namespace platform
{

/** Runs a program as a child process, without a shell: the program and each
    argument are passed as separate words. Standard input is /dev/null.
*/
struct ChildProcess
{
    /** What became of a run. */
    struct Outcome
    {
        bool started = false;      ///< the program could be started
        bool exited = false;       ///< it ended by itself within the wait
        bool stillRunning = false; ///< it was still running when the wait ended
        int exitStatus = -1;       ///< its exit status when it exited, else -1
        juce::String error;        ///< why it could not be started, or how it ended abnormally

        /** True when it started and exited with status 0. */
        bool succeeded() const noexcept   { return started && exited && exitStatus == 0; }
    };

    /** Starts programAndArguments[0] (an absolute path) and waits up to timeoutMs
        (negative: for ever) for it to end. A child still running after the wait
        is left to run; it is reaped in the background when it ends.
    */
    static Outcome run (const juce::StringArray& programAndArguments, int timeoutMs = -1);

    /** A user account to run a program as. */
    struct Account
    {
        uid_t uid = 0;
        gid_t gid = 0;
        juce::File home;
    };

    /** The same, with the child running as the given account (its user, its
        group as the only group, HOME set to its home folder). Changing the
        account needs root; without it the program is not started.
    */
    static Outcome run (const juce::StringArray& programAndArguments, int timeoutMs,
                        const std::optional<Account>& account);
};

} // namespace platform
