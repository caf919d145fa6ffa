#pragma once

#include "../state/GlobalSettings.h"
#include "../state/ValueTreePropertyChangeListener.h"

#include <juce_events/juce_events.h>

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

private:
    juce::String readSetting (const juce::Identifier& name) const;

    GlobalSettings settings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AuthorisationState)
};

} // namespace velmora_utilities
