/*
 * Drives the built application on a virtual X display to check signing in through its window. Each
 * test gets a fresh local vendor service and a deleted settings folder, starts the app with
 * "isroot", waits for the main window by title, then clicks into the fields at coordinates worked
 * out from the page layout and types the credentials. Results are read back from the settings file
 * the app writes under the test home, and screenshots named after the test go to the artifacts
 * folder. Both tests end by closing the main window and expecting exit code 0.
 */
#include "support/AppUnderTest.h"
#include "support/TestEnvironment.h"
#include "support/VendorService.h"

#include <velmora_utilities/state/GlobalSettings.h>
#include <velmora_utilities/state/Identifiers.h>

#include <gtest/gtest.h>

using namespace velmora_test;

namespace
{
    // Anchored and with escaped dots, so only this exact title matches.
    const juce::String mainWindowTitle = "^Velmora Download Manager v1\\.5\\.3$";

    // Where the sign-in page puts its fields in a window of 950 x 680: the panel
    // is inset by 8 pixels, the e-mail field sits at (242, 302), the password
    // field at (242, 330), both 450 x 24.
    constexpr int fieldX = 8 + 242 + 200;
    // Each y adds half the 24-pixel field height to land in the middle: 8 + 302 + 12 = 322 for the
    // e-mail field and 8 + 330 + 12 = 350 for the password; fieldX, 450, is 200 pixels into both
    // 450-wide fields.
    constexpr int emailY = 8 + 302 + 12;
    constexpr int passwordY = 8 + 330 + 12;

    juce::File settingsFile()
    {
        return TestEnvironment::getHome().getChildFile (".local/share/Velmora/VelmoraDownloads.xml");
    }

    juce::String storedSetting (const juce::Identifier& name)
    {
        juce::ValueTree tree;
        // An unreadable or missing file gives an empty string, so the polling loop below treats it
        // as "no token yet".
        return velmora_utilities::GlobalSettings::readFile (settingsFile(), tree) ? tree[name].toString() : juce::String();
    }

    std::string testName()
    {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
}

class SignInUi : public ::testing::Test
{
protected:
    XvfbDisplay display;
    VendorService service;

    void SetUp() override
    {
        ASSERT_TRUE (display.isRunning());
        ASSERT_TRUE (service.isRunning());
        service.useForConfiguration();
        // Removing the folder means no e-mail or token is stored, so the app's first attempt at
        // start has nothing to use.
        settingsFile().getParentDirectory().deleteRecursively();
    }

    void keepScreenshot (const juce::String& suffix)
    {
        display.screenshot (AppUnderTest::getArtifactsFolder().getChildFile (juce::String (testName()) + "-" + suffix + ".png"));
    }

    /** Waits for the form: the e-mail field's left border is drawn once the
        first sign-in attempt has ended and the overlay has gone.
    */
    static bool waitForForm (const AppUnderTest& app, const juce::String& window)
    {
        // The first point is the field's left edge, 8 + 242 = 250 across and emailY down; (20, 20)
        // is the point whose colour the failure message prints next to it.
        return app.waitUntilDrawn (window, { 8 + 242, emailY }, { 20, 20 });
    }

    void typeCredentials (AppUnderTest& app, const juce::String& window, const juce::String& email, const juce::String& password)
    {
        app.click (window, fieldX, emailY);
        // Selects any e-mail already in the field so the typed one replaces it instead of being
        // appended.
        app.pressKey (window, "ctrl+a");
        app.typeText (window, email);
        app.click (window, fieldX, passwordY);
        app.typeText (window, password);
        keepScreenshot ("typed");
        // Return is sent while the password field has focus, which is how the form is submitted
        // here.
        app.pressKey (window, "Return");
    }
};

TEST_F (SignInUi, TheDemoAccountSignsInWithReturn)
{
    AppUnderTest app (display, { "isroot" });
    const auto window = app.waitForWindow (mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty());

    // The first attempt at start finds no token and ends silently on the form.
    const bool formShown = waitForForm (app, window);
    // Taken before the assertion so a failed wait still leaves an image of the screen.
    keepScreenshot ("form");
    ASSERT_TRUE (formShown) << "pixel " << app.getPixel (window, 8 + 242, emailY) << " against "
                            << app.getPixel (window, 20, 20);

    typeCredentials (app, window, VendorService::email, juce::String::fromUTF8 (VendorService::password));

    // Polls every 100 ms for up to 20 seconds; a stored token is the sign of a finished sign-in.
    const auto end = juce::Time::getMillisecondCounter() + 20000;
    while (storedSetting (velmora_utilities::IDs::authToken).isEmpty() && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (100);

    EXPECT_TRUE (storedSetting (velmora_utilities::IDs::authToken).isNotEmpty()) << "no token was stored";
    EXPECT_EQ (storedSetting (velmora_utilities::IDs::email), VendorService::email);
    // A pause after the token appears, before the screenshot and the check of recorded requests.
    juce::Thread::sleep (1000);
    keepScreenshot ("signed-in");

    bool listRequested = false;
    // Passes if any recorded request body carries the product-list request.
    for (auto& request : service.getRecordedRequests())
        listRequested = listRequested || request.getBodyText().contains ("request=getDownloadableProducts");
    EXPECT_TRUE (listRequested);

    app.closeWindow (window);
    EXPECT_EQ (app.waitForExit(), 0);
}

TEST_F (SignInUi, AWrongPasswordShowsUnableToLogIn)
{
    AppUnderTest app (display, { "isroot" });
    const auto window = app.waitForWindow (mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty());
    ASSERT_TRUE (waitForForm (app, window));

    typeCredentials (app, window, VendorService::email, "not the password");

    const auto alert = app.waitForWindow ("^Unable to Log In$");
    EXPECT_TRUE (alert.isNotEmpty()) << "no alert appeared";
    keepScreenshot ("alert");
    // The token must stay empty; storedSetting also gives an empty string when no file was
    // written.
    EXPECT_EQ (storedSetting (velmora_utilities::IDs::authToken), "");

    // The alert is dismissed only if it appeared, before the main window is closed.
    if (alert.isNotEmpty())
        app.pressKey (alert, "Return");

    app.closeWindow (window);
    EXPECT_EQ (app.waitForExit(), 0);
}
