#include "ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform
{

ChildProcess::Outcome ChildProcess::run (const juce::StringArray& programAndArguments, int timeoutMs)
{
    Outcome outcome;

    if (programAndArguments.isEmpty() || ! programAndArguments[0].startsWithChar ('/'))
    {
        outcome.error = "no program given by its full path";
        return outcome;
    }

    std::vector<std::string> words;
    for (auto& word : programAndArguments)
        words.push_back (word.toStdString());

    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    const auto spawnError = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);

    if (spawnError != 0)
    {
        outcome.error = "could not start " + programAndArguments[0] + ": " + juce::String (std::strerror (spawnError));
        return outcome;
    }

    outcome.started = true;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    int status = 0;

    for (;;)
    {
        const auto ended = waitpid (pid, &status, WNOHANG);

        if (ended == pid)
            break;

        if (ended < 0 && errno != EINTR)
        {
            outcome.error = "lost the started process";
            return outcome;
        }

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

    outcome.exited = WIFEXITED (status);

    if (outcome.exited)
        outcome.exitStatus = WEXITSTATUS (status);
    else
        outcome.error = "ended by a signal";

    return outcome;
}

} // namespace platform
