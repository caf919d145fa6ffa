#pragma once

#include "../state/GlobalSettings.h"
#include "../state/ValueTreePropertyChangeListener.h"

#include <juce_events/juce_events.h>

#include <functional>

namespace velmora_utilities
{

/** The account's sign-in state: the e-mail address and session token kept in
    the shared settings file, so that every application sharing the file shares
    the sign-in.

    Writers (sign-in, sign-out) change the tree of getSettings() directly,
    holding its lock.
*/
class AuthorisationState : public juce::ChangeBroadcaster,
                           private ValueTreePropertyChangeListener
{
public:
    /** Opens the settings file (loads it and starts watching it). */
    explicit AuthorisationState (const juce::File& settingsFile);
    ~AuthorisationState() override;

    /** The settings this state reads, with their tree and lock. */
    GlobalSettings& getSettings() noexcept               { return settings; }
    const GlobalSettings& getSettings() const noexcept   { return settings; }

    /** The account's e-mail address; empty when none is stored. Any thread. */
    juce::String getEmail() const;

    /** The stored session token; empty when signed out. Any thread. */
    juce::String getAuthorisationToken() const;

    /** Checks the stored token with the web service ("refreshAuthToken") on a
        worker thread and calls back there with the answer: true for a valid or
        refreshed session, false for anything else, including no answer. When
        the application is quitting the callback is never called.
    */
    void isAuthorisationTokenValid (std::function<void (bool)> callback) const;

private:
    juce::String readSetting (const juce::Identifier& name) const;

    GlobalSettings settings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AuthorisationState)
};

} // namespace velmora_utilities
