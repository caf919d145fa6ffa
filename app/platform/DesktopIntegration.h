#pragma once

#include "ChildProcess.h"

namespace platform
{

/** Opening files with the desktop's default applications, through xdg-open. */
struct DesktopIntegration
{
    /** How long to wait for the opener to report; a handler still running after
        this has started, which counts as success.
    */
    static constexpr int openerTimeoutMs = 10000;

    /** Opens an existing file (or folder) with its default application. Fails
        when it does not exist or the opener reports an error.
    */
    static juce::Result openWithDefaultApplication (const juce::File& file);

    /** Shows a file in the file manager by opening the folder that holds it. */
    static juce::Result revealInFileManager (const juce::File& file);

    /** The account the opener runs as: nothing (this process's own) unless this
        process runs as root and the home folder belongs to another user; then
        that user, so that a downloaded file is never opened with
        administrator rights.
    */
    static std::optional<ChildProcess::Account> getOpenerAccount();
};

} // namespace platform
