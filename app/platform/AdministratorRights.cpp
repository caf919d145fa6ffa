/*
 * Runs a command with administrator rights by putting the words of an elevation command in front
 * of it and running the whole as one child process. getElevationCommand picks the configured
 * command, else pkexec, else nothing when already root. runAndWait turns the first word into a
 * full path with findProgram, since ChildProcess accepts only absolute paths, and waits with no
 * time limit.
 */
#include "AdministratorRights.h"

#include "ChildProcess.h"

#include <velmora_utilities/config/Configuration.h>
#include <velmora_utilities/state/ListEncodings.h>

#include <unistd.h>

namespace platform
{

juce::StringArray AdministratorRights::getElevationCommand()
{
    const auto configured = velmora_utilities::Configuration::get().elevateCommand;

    // The configured text is split on spaces and tabs with quoting respected, and it is used even
    // when the process is already root.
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

    auto command = programAndArguments;
    // Only the program word is resolved; the arguments pass unchanged.
    command.set (0, findProgram (command[0]));

    const auto outcome = ChildProcess::run (command, -1);

    if (outcome.succeeded())
        return juce::Result::ok();

    if (outcome.exited)
        return juce::Result::fail ("ended with status " + juce::String (outcome.exitStatus));

    return juce::Result::fail (outcome.error);
}

juce::String AdministratorRights::findProgram (const juce::String& name)
{
    // A name containing "/" is taken from the working folder, and an absolute path comes back as
    // it is.
    if (name.isEmpty() || name.containsChar ('/'))
        return juce::File::getCurrentWorkingDirectory().getChildFile (name).getFullPathName();

    const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");

    for (auto& folder : juce::StringArray::fromTokens (path, ":", {}))
    {
        // Relative PATH entries are skipped, so a program is never picked up from wherever the
        // working folder happens to be.
        if (! juce::File::isAbsolutePath (folder))
            continue;

        const auto candidate = juce::File (folder).getChildFile (name);

        if (candidate.existsAsFile() && access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate.getFullPathName();
    }

    // When nothing is found, the bare name is returned, and ChildProcess::run then refuses it for
    // not starting with "/".
    return name;
}

} // namespace platform
