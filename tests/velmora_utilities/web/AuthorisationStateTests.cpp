/*
 * Checks that AuthorisationState reads the e-mail address and token from a settings file that
 * other instances share. It also checks that a token changed under the settings lock can be read
 * from a worker thread while the writes go on. Every change in these tests is made to the settings
 * tree while holding its lock.
 */
#include "../state/SettingsTestSupport.h"

#include <velmora_utilities/state/Identifiers.h>
#include <velmora_utilities/web/AuthorisationState.h>

#include <atomic>
#include <thread>

using namespace velmora_utilities;
using namespace velmora_test;

TEST (AuthorisationState, ReadsEmailAndTokenFromTheSharedSettings)
{
    const auto file = makeSettingsFile();
    AuthorisationState state (file);

    EXPECT_EQ (state.getEmail(), "");
    EXPECT_EQ (state.getAuthorisationToken(), "");

    {
        // Sign-in: e-mail, then token, each its own locked write.
        const SettingsLock::ScopedLockType scopedLock (state.getSettings().getLock());
        state.getSettings().getTree().setProperty (IDs::email, "me@example.com", nullptr);
        state.getSettings().getTree().setProperty (IDs::authToken, "tok+en/1", nullptr);
    }

    EXPECT_EQ (state.getEmail(), "me@example.com");
    EXPECT_EQ (state.getAuthorisationToken(), "tok+en/1");

    // Sign-out elsewhere (a temporary state on the same file) shows here
    // within about a second; the e-mail stays.
    {
        AuthorisationState signOut (file);
        const SettingsLock::ScopedLockType scopedLock (signOut.getSettings().getLock());
        signOut.getSettings().getTree().removeProperty (IDs::authToken, nullptr);
    }

    // The message loop is run for up to 5000 ms until the removal made through the other instance
    // shows up here.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return state.getAuthorisationToken().isEmpty(); }, 5000));
    EXPECT_EQ (state.getEmail(), "me@example.com");

    // A new instance opened on the same file sees the saved state: the e-mail address is kept and
    // the token is gone.
    AuthorisationState reopened (file);
    EXPECT_EQ (reopened.getEmail(), "me@example.com");
    EXPECT_EQ (reopened.getAuthorisationToken(), "");
}

TEST (AuthorisationState, TokenCanBeReadOnAWorkerThreadWhileTheSettingsChange)
{
    const auto file = makeSettingsFile();
    AuthorisationState state (file);

    std::atomic<bool> done { false };
    std::atomic<int> unexpected { 0 }, reads { 0 };

    std::thread reader ([&]
    {
        while (! done)
        {
            const auto token = state.getAuthorisationToken();

            // Any non-empty token must be one of the values written below, so a mixed or partial
            // value counts as unexpected.
            if (token.isNotEmpty() && ! token.startsWith ("token-"))
                ++unexpected;

            ++reads;
        }
    });

    // Each write holds the settings lock. With i running from 0 to 199, the last value written is
    // token-199.
    for (int i = 0; i < 200; ++i)
    {
        const SettingsLock::ScopedLockType scopedLock (state.getSettings().getLock());
        state.getSettings().getTree().setProperty (IDs::authToken, "token-" + juce::String (i), nullptr);
    }

    done = true;
    reader.join();

    EXPECT_EQ (unexpected.load(), 0);
    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (state.getAuthorisationToken(), "token-199");
}
