/*
 * Reads the sign-in values from the shared settings tree while holding its SettingsLock, and
 * checks the stored token on a background thread through callFunctionOnThread.
 */
#include "AuthorisationState.h"

#include "BackgroundWork.h"
#include "WebAPI.h"
#include "../state/Identifiers.h"

namespace velmora_utilities
{

AuthorisationState::AuthorisationState (const juce::File& settingsFile)
    : settings (settingsFile)
{
}

AuthorisationState::~AuthorisationState() = default;

juce::String AuthorisationState::getEmail() const
{
    return readSetting (IDs::email);
}

juce::String AuthorisationState::getAuthorisationToken() const
{
    return readSetting (IDs::authToken);
}

juce::String AuthorisationState::readSetting (const juce::Identifier& name) const
{
    // Holding the lock keeps the read from interleaving with a writer on another thread or in
    // another process; a missing property reads as an empty text.
    const SettingsLock::ScopedLockType scopedLock (settings.getLock());
    return settings.getTree().getProperty (name).toString();
}

void AuthorisationState::isAuthorisationTokenValid (std::function<void (bool)> callback) const
{
    // The token is read on the calling thread, so the check uses the token stored at the time of
    // the call.
    const auto token = getAuthorisationToken();

    // During quit callFunctionOnThread returns without running this, so the callback is never
    // called.
    callFunctionOnThread ([token, callback = std::move (callback)]
    {
        const bool valid = auth::refreshAuthToken (token);

        if (callback)
            callback (valid);
    });
}

} // namespace velmora_utilities
