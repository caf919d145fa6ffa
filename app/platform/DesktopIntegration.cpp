#include "DesktopIntegration.h"

#include "ChildProcess.h"

namespace platform
{

namespace
{
    juce::Result runOpener (const juce::File& target)
    {
        const auto outcome = ChildProcess::run ({ "/usr/bin/xdg-open", target.getFullPathName() }, DesktopIntegration::openerTimeoutMs);

        if (outcome.succeeded() || outcome.stillRunning)
            return juce::Result::ok();

        if (outcome.exited)
            return juce::Result::fail ("xdg-open ended with status " + juce::String (outcome.exitStatus));

        return juce::Result::fail (outcome.error);
    }
}

juce::Result DesktopIntegration::openWithDefaultApplication (const juce::File& file)
{
    if (! file.exists())
        return juce::Result::fail ("no such file: " + file.getFullPathName());

    return runOpener (file);
}

juce::Result DesktopIntegration::revealInFileManager (const juce::File& file)
{
    const auto folder = file.isDirectory() ? file : file.getParentDirectory();

    if (! folder.isDirectory())
        return juce::Result::fail ("no such folder: " + folder.getFullPathName());

    return runOpener (folder);
}

} // namespace platform
