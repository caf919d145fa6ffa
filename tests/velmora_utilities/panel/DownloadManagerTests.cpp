/*
 * Tests the download manager panel and its sign-in page in process against a local vendor service,
 * running the message loop until a condition holds or a timeout passes. PanelFixture gives each
 * test its own service, a settings file in a folder named after the test (emptied first) and a
 * counter raised by the panel's change callback. A typical test stores settings through
 * GlobalSettings, makes a panel, calls attemptLoginAsync, then checks which API requests the
 * service recorded, what the panel shows and what ended up in the file. Product filtering, failure
 * messages and layout are tested on their own without the service.
 */
#include <velmora_utilities/panel/DownloadManager.h>
#include <velmora_utilities/panel/DownloadManagerLoginPage.h>
#include <velmora_utilities/state/GlobalSettings.h>
#include <velmora_utilities/state/Identifiers.h>

#include "support/TestEnvironment.h"
#include "support/VendorService.h"

#include <gtest/gtest.h>

using namespace velmora_utilities;
using velmora_test::runMessageLoopUntil;
using velmora_test::VendorService;

namespace
{
    juce::File makeSettingsFile()
    {
        // One folder per test name keeps tests from sharing a settings file; deleting it starts
        // each one with nothing stored.
        const auto name = juce::String (::testing::UnitTest::GetInstance()->current_test_info()->name());
        const auto folder = velmora_test::TestEnvironment::getHome().getChildFile ("panel-" + name);
        folder.deleteRecursively();
        return folder.getChildFile ("VelmoraDownloads.xml");
    }

    void storeSettings (const juce::File& file, std::initializer_list<std::pair<juce::Identifier, juce::String>> values)
    {
        // The properties are set while holding the settings lock; the object goes out of scope
        // when the function returns.
        GlobalSettings settings (file);
        const SettingsLock::ScopedLockType lock (settings.getLock());

        for (auto& [name, value] : values)
            settings.getTree().setProperty (name, value, nullptr);
    }

    juce::String readSetting (const juce::File& file, const juce::Identifier& name)
    {
        juce::ValueTree tree;
        // "<unreadable>" differs from an empty string, so a missing file can't pass a check that
        // expects "".
        return GlobalSettings::readFile (file, tree) ? tree[name].toString() : juce::String ("<unreadable>");
    }

    juce::StringArray requestNames (const VendorService& service)
    {
        juce::StringArray names;

        // Only /api/ requests count; the name is the text between "&request=" and the next "&", so
        // a body "a=1&request=createAuthToken&b=2" gives "createAuthToken", and a body without
        // "&request=" adds an empty name.
        for (auto& request : service.getRecordedRequests())
            if (request.target.startsWith ("/api/"))
                names.add (request.getBodyText().fromFirstOccurrenceOf ("&request=", false, false)
                                                .upToFirstOccurrenceOf ("&", false, false));

        return names;
    }

    struct PanelFixture : public ::testing::Test
    {
        VendorService service;
        // Built with the fixture, before SetUp runs.
        juce::File settingsFile = makeSettingsFile();
        // Counts calls of the callback passed to the panel.
        int changes = 0;

        void SetUp() override
        {
            ASSERT_TRUE (service.isRunning());
            service.useForConfiguration();
        }

        std::unique_ptr<DownloadManager> makePanel()
        {
            // The e-mail given here is what the form shows when the settings hold none, as the
            // first test checks.
            auto panel = std::make_unique<DownloadManager> (settingsFile, "default@velmora.test", [this] { ++changes; }, juce::String());
            panel->setSize (950, 680);
            return panel;
        }

        static bool isIdle (DownloadManager& panel)
        {
            // Idle means the sign-in page is shown and no attempt is still waiting.
            return panel.loginPage != nullptr && panel.loginPage->getWaitCount() == 0;
        }
    };
}

TEST_F (PanelFixture, TypedCredentialsSignInAndTheProductListIsBuilt)
{
    auto panel = makePanel();
    ASSERT_NE (panel->loginPage, nullptr);
    EXPECT_EQ (panel->loginPage->emailEditor.getText(), "default@velmora.test");
    EXPECT_FALSE (panel->logoutButton.isVisible());

    panel->loginPage->emailEditor.setText (VendorService::email);
    panel->loginPage->passwordEditor.setText (juce::String::fromUTF8 (VendorService::password));
    // With no stored token the requests expected below are a refresh, createAuthToken, another
    // refresh with the new token, then the product list.
    panel->loginPage->attemptLoginAsync();

    // Up to 20 seconds for the product list to be built.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return panel->downloadsState != nullptr; }, 20000));

    EXPECT_EQ (panel->loginPage, nullptr);
    EXPECT_NE (panel->downloadsList, nullptr);
    EXPECT_TRUE (panel->logoutButton.isVisible());
    EXPECT_TRUE (panel->notifyButton.isVisible());
    EXPECT_GT (changes, 0);

    // The bottom bar of a 950 x 680 panel.
    EXPECT_EQ (panel->downloadsList->getBounds(), juce::Rectangle<int> (8, 8, 934, 632));
    EXPECT_EQ (panel->logoutButton.getBounds(), juce::Rectangle<int> (8, 648, 100, 24));
    EXPECT_EQ (panel->notifyButton.getBounds(), juce::Rectangle<int> (116, 644, 818, 32));

    const auto products = panel->downloadsState->getProducts();
    ASSERT_EQ (products.getNumChildren(), 2);
    EXPECT_EQ (products.getChild (0)[IDs::id].toString(), "test-hello");
    EXPECT_EQ (products.getChild (1)[IDs::name].toString(), "Data & \"Quotes\"");

    EXPECT_EQ (readSetting (settingsFile, IDs::email), VendorService::email);
    EXPECT_TRUE (readSetting (settingsFile, IDs::authToken).isNotEmpty());
    EXPECT_EQ (requestNames (service),
               juce::StringArray ({ "refreshAuthToken", "createAuthToken", "refreshAuthToken", "getDownloadableProducts" }));
}

TEST_F (PanelFixture, AValidStoredTokenSignsInWithoutSendingTheTypedCredentials)
{
    // With a valid stored token the sign-in takes only a refresh and the product list.
    storeSettings (settingsFile, { { IDs::email, VendorService::email }, { IDs::authToken, VendorService::validToken } });

    auto panel = makePanel();
    EXPECT_EQ (panel->loginPage->emailEditor.getText(), VendorService::email);
    // A wrong password makes no difference, since the typed credentials are not sent.
    panel->loginPage->passwordEditor.setText ("something else entirely");
    panel->loginPage->attemptLoginAsync();

    ASSERT_TRUE (runMessageLoopUntil ([&] { return panel->downloadsState != nullptr; }, 20000));
    EXPECT_EQ (requestNames (service), juce::StringArray ({ "refreshAuthToken", "getDownloadableProducts" }));
    // The stored token stays as it was.
    EXPECT_EQ (readSetting (settingsFile, IDs::authToken), VendorService::validToken);
}

TEST_F (PanelFixture, FailedSignInsLeaveTheSettingsAndShowTheFormAgain)
{
    struct Case
    {
        const char* name;
        const char* email;
        const char* password;
        juce::StringArray expectedRequests;
    };

    // A wrong password gets as far as createAuthToken; an empty password or e-mail stops after the
    // refresh of the stored token.
    const Case cases[] = {
        { "wrong password", VendorService::email, "wrong", { "refreshAuthToken", "createAuthToken" } },
        { "empty password", VendorService::email, "", { "refreshAuthToken" } },   // nothing sent, no message
        { "empty e-mail", "", "secret", { "refreshAuthToken" } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new service per case so its recorded requests start empty; the fixture's service is
        // selected again after the loop.
        VendorService fresh;
        fresh.useForConfiguration();
        settingsFile.getParentDirectory().deleteRecursively();
        // An expired token makes the first refresh fail, and it is expected to stay in the file
        // afterwards.
        storeSettings (settingsFile, { { IDs::authToken, VendorService::expiredToken } });

        auto panel = makePanel();
        panel->loginPage->emailEditor.setText (c.email);
        panel->loginPage->passwordEditor.setText (c.password);
        panel->loginPage->attemptLoginAsync();

        // Waits for both the expected number of requests and the page becoming idle.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return requestNames (fresh).size() == c.expectedRequests.size()
                                                       && isIdle (*panel); }, 20000));
        // Runs the loop 300 ms more so a late request would show in the comparison below.
        runMessageLoopUntil ([] { return false; }, 300);   // nothing further arrives

        EXPECT_EQ (requestNames (fresh), c.expectedRequests);
        EXPECT_EQ (panel->downloadsState, nullptr);
        EXPECT_TRUE (panel->loginPage->loginButton.isVisible());
        EXPECT_FALSE (panel->loginPage->overlay.isVisible());
        EXPECT_EQ (readSetting (settingsFile, IDs::authToken), VendorService::expiredToken);
        // A failed sign-in stores no e-mail.
        EXPECT_EQ (readSetting (settingsFile, IDs::email), "");
    }

    service.useForConfiguration();
}

TEST_F (PanelFixture, TwoQuickAttemptsKeepTheOverlayUpUntilBothHaveFinished)
{
    // The slow fault delays the service's replies so both attempts are still waiting at once.
    service.setFault ("slow");
    auto panel = makePanel();
    auto& page = *panel->loginPage;

    page.attemptLoginAsync();
    page.attemptLoginAsync();
    // Two quick attempts raise the wait count to two; the overlay stays up until the count is back
    // at zero.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return page.getWaitCount() >= 2; }, 5000));
    EXPECT_TRUE (page.overlay.isVisible());
    EXPECT_FALSE (page.loginButton.isVisible());

    ASSERT_TRUE (runMessageLoopUntil ([&] { return page.getWaitCount() == 0; }, 30000));
    EXPECT_FALSE (page.overlay.isVisible());
    EXPECT_TRUE (page.emailEditor.isVisible());
}

TEST_F (PanelFixture, DeletingThePanelDuringTheProductListTransferEndsQuietly)
{
    storeSettings (settingsFile, { { IDs::authToken, VendorService::validToken } });
    service.setFault ("slow");

    auto panel = makePanel();
    panel->loginPage->attemptLoginAsync();
    // Waits until the product list was requested, then deletes the panel while that reply is still
    // pending.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return requestNames (service).contains ("getDownloadableProducts"); }, 20000));

    panel = nullptr;
    const int changesAtDeletion = changes;

    // The slow reply would have arrived by now; nothing of it reaches the
    // deleted panel or its owner (a stray call would also show under the
    // address sanitizer).
    runMessageLoopUntil ([] { return false; }, 3000);
    EXPECT_EQ (changes, changesAtDeletion);
    // No top-level component remains, so no alert was opened for the lost reply.
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 0) << "no alert was opened";
}

TEST_F (PanelFixture, LogoutRemovesTheTokenKeepsTheEmailAndShowsTheSignInPage)
{
    storeSettings (settingsFile, { { IDs::email, VendorService::email }, { IDs::authToken, VendorService::validToken } });

    auto panel = makePanel();
    panel->loginPage->attemptLoginAsync();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return panel->downloadsState != nullptr; }, 20000));

    panel->logoutButton.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return panel->loginPage != nullptr; }, 5000));

    EXPECT_EQ (panel->downloadsState, nullptr);
    EXPECT_EQ (panel->downloadsList, nullptr);
    EXPECT_FALSE (panel->logoutButton.isVisible());
    EXPECT_EQ (panel->loginPage->emailEditor.getText(), VendorService::email);
    // Logout clears the token but keeps the e-mail in the file.
    EXPECT_EQ (readSetting (settingsFile, IDs::authToken), "");
    EXPECT_EQ (readSetting (settingsFile, IDs::email), VendorService::email);

    // Asking for the sign-in page while it is shown changes nothing.
    auto* page = panel->loginPage.get();
    const int changesBefore = changes;
    // Lets pending changes from the logout settle before the count is taken.
    runMessageLoopUntil ([] { return false; }, 100);
    const int settled = changes;
    panel->createAndShowLoginPage ("another message");
    runMessageLoopUntil ([] { return false; }, 100);
    // The same page object stays, and no further change is reported.
    EXPECT_EQ (panel->loginPage.get(), page);
    EXPECT_EQ (changes, settled);
    EXPECT_GE (settled, changesBefore);
}

TEST_F (PanelFixture, TheNotifySwitchFollowsTheSharedSetting)
{
    storeSettings (settingsFile, { { IDs::authToken, VendorService::validToken } });
    auto panel = makePanel();
    panel->loginPage->attemptLoginAsync();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return panel->downloadsState != nullptr; }, 20000));

    EXPECT_FALSE (panel->notifyButton.getToggleState());
    // The synchronous notification runs the button's handler before the file is read back.
    panel->notifyButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (velmora_utilities::textToBool (readSetting (settingsFile, IDs::notifyRevisions)));

    // Another program turns it off again in the file.
    {
        // A second GlobalSettings on the same file changes it the way another program would.
        GlobalSettings other (settingsFile);
        const SettingsLock::ScopedLockType lock (other.getLock());
        other.getTree().setProperty (IDs::notifyRevisions, false, nullptr);
    }

    // The panel is expected to pick up the change from the file within 5 seconds.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! panel->notifyButton.getToggleState(); }, 5000));
}

TEST (ProductsTree, DropsUnusableProductsAndDuplicatesKeepingTheLast)
{
    const auto document = juce::parseXML (R"(<PRODUCTS>
        <P id="A" name="first A" linuxURL="https://x/a1"/>
        <P id="B" name="B" linuxURL="https://x/b"/>
        <P id="" name="no id" linuxURL="https://x/none"/>
        <P id="C" name="no url"/>
        <P id="D" name="empty 64-bit url" linuxURL="https://x/d" linuxURL64=""/>
        <P id="E" name="spaces" linuxURL64="https://x/e f.deb"/>
        <P id="A" name="second A" linuxURL="https://x/a2"/>
    </PRODUCTS>)");
    ASSERT_NE (document, nullptr);

    const auto products = DownloadManager::createProductsTree (*document, {});
    juce::StringArray names;
    for (const auto& product : products)
        names.add (product[IDs::name].toString());

    // Expected: the empty id, the product with no URL and the one with an empty linuxURL64 are
    // dropped, even though D has a linuxURL; E stays with linuxURL64 alone, and of the two A
    // entries only the later one is kept, at its own place after E.
    EXPECT_EQ (names, juce::StringArray ({ "B", "spaces", "second A" }));
    EXPECT_EQ (products.getType().toString(), "PRODUCTS");

    // The filter returns true for products to keep, so leaving out B leaves two.
    const auto filtered = DownloadManager::createProductsTree (*document, [] (const juce::ValueTree& p)
                                                                          { return p[IDs::id].toString() != "B"; });
    EXPECT_EQ (filtered.getNumChildren(), 2);

    // A root with no children gives an empty tree.
    const auto empty = DownloadManager::createProductsTree (*juce::parseXML ("<NOTHING/>"), {});
    EXPECT_EQ (empty.getNumChildren(), 0);
}

TEST (LoginPageMessages, NameTheServiceTextOrAdviseToCheckTheDetails)
{
    using Page = DownloadManager::LoginPage;
    // A service text is appended after the fixed sentence; an empty one is replaced by the advice
    // to check the details.
    EXPECT_EQ (Page::getProductListFailureMessage ("Account locked"),
               "There was a problem finding available downloads. Account locked");
    EXPECT_EQ (Page::getProductListFailureMessage (""),
               "There was a problem finding available downloads. Please check your username, password and internet connection and try again.");
    EXPECT_EQ (Page::getLoginFailureMessage (""), "Please check your username, password and internet connection and try again.");
    EXPECT_EQ (Page::getLoginFailureMessage ("Wrong password"), "Wrong password");
}

TEST (PanelLayout, FollowsTheGridAndNeverGoesNegative)
{
    const auto file = makeSettingsFile();
    std::function<void()> noChange;
    DownloadManager::LoginPage page (file, {}, {}, {}, noChange);
    page.setSize (934, 664);

    // The page is the 950 x 680 panel less 8 on each side, 934 x 664; the fields are centred, (934
    // - 450) / 2 = 242, the password sits 28 below the e-mail and the button is right-aligned with
    // them, 242 + 450 - 80 = 612.
    EXPECT_EQ (page.emailEditor.getBounds(), juce::Rectangle<int> (242, 302, 450, 24));
    EXPECT_EQ (page.passwordEditor.getBounds(), juce::Rectangle<int> (242, 330, 450, 24));
    EXPECT_EQ (page.loginButton.getBounds(), juce::Rectangle<int> (612, 358, 80, 24));
    EXPECT_EQ (page.promptLabel.getBounds(), juce::Rectangle<int> (4, 4, 926, 294));
    EXPECT_EQ (page.overlay.getBounds(), juce::Rectangle<int> (4, 4, 926, 656));
    // The spinner is centred in the overlay: (926 - 40) / 2 = 443 and (656 - 40) / 2 = 308.
    EXPECT_EQ (page.overlay.spinner.getBounds(), juce::Rectangle<int> (443, 308, 40, 40));

    // Sizes too small for the grid, down to zero, must still give no child a negative width or
    // height.
    for (auto size : { juce::Point<int> (10, 10), juce::Point<int> (300, 100), juce::Point<int> (0, 0) })
    {
        page.setSize (size.x, size.y);

        for (auto* child : page.getChildren())
        {
            EXPECT_GE (child->getWidth(), 0);
            EXPECT_GE (child->getHeight(), 0);
        }
    }

    DownloadManager panel (file, {}, {}, {});
    // At 12 pixels wide the login page gets width 0 after the margins.
    panel.setSize (12, 100);
    ASSERT_NE (panel.loginPage, nullptr);
    EXPECT_EQ (panel.loginPage->getWidth(), 0);
    EXPECT_FALSE (panel.closeButton.isVisible());
    // The close button shows only once onClick is set and layout runs again.
    panel.closeButton.onClick = [] {};
    panel.resized();
    EXPECT_TRUE (panel.closeButton.isVisible());
}
