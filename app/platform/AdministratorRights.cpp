#include "AdministratorRights.h"

#include <velmora_utilities/config/Configuration.h>
#include <velmora_utilities/state/ListEncodings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform
{

juce::StringArray AdministratorRights::getElevationCommand()
{
    const auto configured = velmora_utilities::Configuration::get().elevateCommand;

    if (configured.isNotEmpty())
        return velmora_utilities::splitQuotedTokens (configured, " \t", false);

    if (geteuid() == 0)
        return {};

    return { "/usr/bin/pkexec" };
}

juce::Result AdministratorRights::runWithAdministratorRights (const juce::StringArray& programAndArguments)
{
    auto command = getElevationCommand();
    command.addArray (programAndArguments);
    return runAndWait (command);
}

juce::Result AdministratorRights::runAndWait (const juce::StringArray& programAndArguments)
{
    if (programAndArguments.isEmpty())
        return juce::Result::fail ("nothing to run");

    std::vector<std::string> words;
    for (auto& word : programAndArguments)
        words.push_back (word.toStdString());

    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);

    pid_t pid = 0;
    const auto spawnError = posix_spawnp (&pid, argv[0], nullptr, nullptr, argv.data(), environ);

    if (spawnError != 0)
        return juce::Result::fail ("could not start " + programAndArguments[0] + ": "
                                   + juce::String (std::strerror (spawnError)));

    int status = 0;

    for (;;)
    {
        const auto ended = waitpid (pid, &status, WNOHANG);

        if (ended == pid)
            break;

        if (ended < 0 && errno != EINTR)
            return juce::Result::fail ("lost the started process");

        timespec pause { 0, 10'000'000 };
        nanosleep (&pause, nullptr);
    }

    if (WIFEXITED (status) && WEXITSTATUS (status) == 0)
        return juce::Result::ok();

    if (WIFEXITED (status))
        return juce::Result::fail ("ended with status " + juce::String (WEXITSTATUS (status)));

    return juce::Result::fail ("ended by a signal");
}

} // namespace platform
