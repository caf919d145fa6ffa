/*
 * Starts a program from its absolute path, with each argument as a separate word, and polls until
 * it ends. Without an account, run uses posix_spawn with the inherited environment. With an
 * account, it forks through startAsAccount, which switches to that account's user and group and
 * reports any failure before exec back through a pipe. Both paths set standard input to /dev/null,
 * then share one loop that polls waitpid every 10 ms until the child ends or the timeout passes. A
 * child still running at the timeout is left running and reaped by a detached thread.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform
{

namespace
{
    /** Starts the child as another account: fork, then in the child only
        system calls before exec. Returns the child's pid, or -1 with errno.
    */
    pid_t startAsAccount (char* const* argv, char* const* envp, const ChildProcess::Account& account)
    {
        int reportPipe[2];

        // The pipe is close-on-exec: a successful execve closes the child's write end and the
        // parent reads end of file, while a failure sends errno first.
        if (::pipe2 (reportPipe, O_CLOEXEC) != 0)
            return -1;

        const auto pid = ::fork();

        if (pid == 0)
        {
            ::close (reportPipe[0]);
            // If /dev/null cannot be opened, the child keeps the inherited standard input.
            const int devNull = ::open ("/dev/null", O_RDONLY);

            if (devNull >= 0)
                ::dup2 (devNull, STDIN_FILENO);

            // The groups and group are set while still root, because after setuid to another user
            // they can no longer be changed.
            const gid_t groups[] = { account.gid };

            // For an account other than root, setuid(0) must then fail, proving that root cannot
            // be regained; if it succeeds, exec is skipped and the child reports failure.
            if (::setgroups (1, groups) == 0 && ::setgid (account.gid) == 0 && ::setuid (account.uid) == 0
                 && (account.uid == 0 || ::setuid (0) != 0))
            {
                ::execve (argv[0], argv, envp);
            }

            // Reached only when a step or execve failed: the child sends its errno and ends with
            // 127 through _exit.
            const int error = errno;
            [[maybe_unused]] const auto written = ::write (reportPipe[1], &error, sizeof (error));
            ::_exit (127);
        }

        ::close (reportPipe[1]);

        if (pid < 0)
        {
            ::close (reportPipe[0]);
            return -1;
        }

        // The pipe closes on exec; anything read from it is why the child failed.
        int childError = 0;
        ssize_t got = 0;

        do { got = ::read (reportPipe[0], &childError, sizeof (childError)); } while (got < 0 && errno == EINTR);

        ::close (reportPipe[0]);

        // A whole int means the child failed before exec. It is reaped here so no zombie is left,
        // and its errno is handed to the caller. End of file means exec succeeded.
        if (got == (ssize_t) sizeof (childError))
        {
            int ignored = 0;
            while (::waitpid (pid, &ignored, 0) < 0 && errno == EINTR) {}
            errno = childError;
            return -1;
        }

        return pid;
    }
}

ChildProcess::Outcome ChildProcess::run (const juce::StringArray& programAndArguments, int timeoutMs)
{
    return run (programAndArguments, timeoutMs, std::nullopt);
}

ChildProcess::Outcome ChildProcess::run (const juce::StringArray& programAndArguments, int timeoutMs,
                                         const std::optional<Account>& account)
{
    Outcome outcome;

    // A relative name is refused because neither execve nor posix_spawn searches PATH.
    if (programAndArguments.isEmpty() || ! programAndArguments[0].startsWithChar ('/'))
    {
        outcome.error = "no program given by its full path";
        return outcome;
    }

    // words owns the strings that argv points into, so it lives until the child has been started;
    // argv ends with the null pointer that exec requires.
    std::vector<std::string> words;
    for (auto& word : programAndArguments)
        words.push_back (word.toStdString());

    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);

    pid_t pid = 0;

    if (account.has_value())
    {
        // The environment of the account: ours, with its own home.
        std::vector<std::string> variables;

        for (auto** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp (*entry, "HOME=", 5) != 0)
                variables.emplace_back (*entry);

        variables.push_back ("HOME=" + account->home.getFullPathName().toStdString());

        std::vector<char*> envp;
        for (auto& variable : variables)
            envp.push_back (variable.data());
        envp.push_back (nullptr);

        pid = startAsAccount (argv.data(), envp.data(), *account);

        if (pid < 0)
        {
            outcome.error = "could not start " + programAndArguments[0] + " as user " + juce::String ((int) account->uid)
                              + ": " + juce::String (std::strerror (errno));
            return outcome;
        }
    }
    else
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // Standard input becomes /dev/null in the child only; output and error are inherited.
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        // posix_spawn returns its error code rather than setting errno, so that code is what is
        // passed to strerror.
        const auto spawnError = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);

        if (spawnError != 0)
        {
            outcome.error = "could not start " + programAndArguments[0] + ": " + juce::String (std::strerror (spawnError));
            return outcome;
        }
    }

    outcome.started = true;
    // With a negative timeout the deadline is never checked, so the loop waits until the child
    // ends.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    int status = 0;

    for (;;)
    {
        const auto ended = waitpid (pid, &status, WNOHANG);

        if (ended == pid)
            break;

        // EINTR just retries, and a result of 0 means the child is still running.
        if (ended < 0 && errno != EINTR)
        {
            outcome.error = "lost the started process";
            return outcome;
        }

        // Example: timeoutMs 0 checks once; if the child has not ended, the call returns at once
        // with stillRunning set.
        if (timeoutMs >= 0 && juce::Time::getMillisecondCounterHiRes() >= deadline)
        {
            // Still running (a viewer that stays open, say): reap it when it ends.
            std::thread ([pid] { int ignored = 0; while (waitpid (pid, &ignored, 0) < 0 && errno == EINTR) {} }).detach();
            outcome.stillRunning = true;
            return outcome;
        }

        timespec pause { 0, 10'000'000 };
        nanosleep (&pause, nullptr);
    }

    // A child ended by a signal keeps exitStatus at -1 and gets an error text instead.
    outcome.exited = WIFEXITED (status);

    if (outcome.exited)
        outcome.exitStatus = WEXITSTATUS (status);
    else
        outcome.error = "ended by a signal";

    return outcome;
}

} // namespace platform
