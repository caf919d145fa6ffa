/*
 * Drives the download panel's sign-in page: a form that an overlay with a spinner replaces while
 * any network work is pending. A sign-in first checks the stored token on a worker thread. If the
 * token is valid, the page fetches the product list; if not, it trades the typed e-mail and
 * password for a new token, stores it and starts again. Each step holds a shared ScopedWaiter so
 * the overlay stays up until the last step ends. Worker code reaches the page only through
 * postToPage, and the shared alive flag stops callbacks once the page has been destroyed.
 */
#include "DownloadManagerLoginPage.h"

#include "../state/Identifiers.h"
#include "../web/BackgroundWork.h"
#include "../web/WebAPI.h"

#include <cmath>

namespace velmora_utilities
{

namespace
{
    // Used as the fallback text when the service supplies no message, both for failed logins and
    // for failed product lists.
    const char* const checkDetailsMessage = "Please check your username, password and internet connection and try again.";

    /** Posts a call to the message thread that runs only while the page exists. */
    template <typename Function>
    void postToPage (juce::WeakReference<DownloadManager::LoginPage> page, Function&& function)
    {
        // The function is moved into the message, so move-only captures such as a shared waiter
        // travel with it.
        juce::MessageManager::callAsync ([page, f = std::forward<Function> (function)]() mutable
        {
            // The weak reference is read on the message thread, where the page is also destroyed,
            // so a non-null pointer stays valid for the whole call.
            if (auto* p = page.get())
                f (*p);
        });
    }
}

//==============================================================================
DownloadManager::LoginPage::ScopedWaiter::ScopedWaiter (LoginPage& p)
    : ScopedWaiter (juce::WeakReference<LoginPage> (&p))
{
}

DownloadManager::LoginPage::ScopedWaiter::ScopedWaiter (juce::WeakReference<LoginPage> p)
    : page (std::move (p))
{
    // The increment is posted rather than made directly, because this constructor also runs on
    // worker threads.
    postToPage (page, [] (LoginPage& lp) { lp.setWaiting (true); });
}

DownloadManager::LoginPage::ScopedWaiter::~ScopedWaiter()
{
    // Destruction often happens on the worker thread that drops the last shared copy, so the
    // decrement is posted too.
    postToPage (page, [] (LoginPage& lp) { lp.setWaiting (false); });
}

//==============================================================================
DownloadManager::LoginPage::Overlay::Overlay()
{
    statusLabel.setText (TRANS ("Contacting Tradeloft") + "...", juce::dontSendNotification);
    statusLabel.setJustificationType (juce::Justification::centredTop);
    addAndMakeVisible (spinner);
    addAndMakeVisible (statusLabel);
}

void DownloadManager::LoginPage::Overlay::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    spinner.setBounds ((w - 40) / 2, (h - 40) / 2, 40, 40);

    // The label starts 55 pixels below the centre, which puts it below the 40-pixel spinner. For
    // example, h = 200 gives a spinner from y 80 to 120 and a label from 155 to 200.
    const int top = h / 2 + 55;
    statusLabel.setBounds (0, top, w, juce::jmax (0, h - top));
}

//==============================================================================
DownloadManager::LoginPage::LoginPage (const juce::File& settingsFile,
                                       ProductsCallback productsCallback,
                                       const juce::String& email,
                                       const juce::String& prompt,
                                       std::function<void()>& changeCallback)
    : authorisation (settingsFile),
      onProductsReceived (std::move (productsCallback)),
      onChange (changeCallback)
{
    // A non-empty prompt argument replaces this default text straight afterwards.
    promptLabel.setText (TRANS ("Login with your Tradeloft account details to see available downloads"),
                         juce::dontSendNotification);
    promptLabel.setJustificationType (juce::Justification::centredBottom);
    promptLabel.setMinimumHorizontalScale (0.9f);

    if (prompt.isNotEmpty())
        promptLabel.setText (prompt, juce::dontSendNotification);

    emailEditor.setText (email, false);

    addAndMakeVisible (overlay);
    addAndMakeVisible (promptLabel);
    addAndMakeVisible (emailEditor);
    addAndMakeVisible (passwordEditor);
    addAndMakeVisible (loginButton);

    // Return in either editor goes through the button, so every route leads to attemptLoginAsync.
    loginButton.onClick = [this] { attemptLoginAsync(); };
    emailEditor.onReturnKey = [this] { loginButton.triggerClick(); };
    passwordEditor.onReturnKey = [this] { loginButton.triggerClick(); };

    // Called here so that the editors get their text and hint colours before any look-and-feel
    // change arrives.
    lookAndFeelChanged();
    // With the count at 0 this clamps back to 0. It hides the overlay, which is added visible, and
    // shows the form, so onChange fires once here.
    setWaiting (false);
}

DownloadManager::LoginPage::~LoginPage()
{
    // Worker callbacks check this copy of the flag before posting anything, so they stop once the
    // page is gone.
    alive->store (false);
}

void DownloadManager::LoginPage::setWaiting (bool shouldWait)
{
    // The visibility test uses n, not the clamped count. A surplus "false" at count 0 gives n =
    // -1, so the page stays not waiting and the count stays 0. Going from 1 to 0 hides the
    // overlay.
    const int n = waitCount + (shouldWait ? 1 : -1);
    waitCount = juce::jmax (n, 0);
    const bool waiting = n > 0;

    promptLabel.setVisible (! waiting);
    emailEditor.setVisible (! waiting);
    passwordEditor.setVisible (! waiting);
    loginButton.setVisible (! waiting);

    const bool overlayWasVisible = overlay.isVisible();
    overlay.setVisible (waiting);
    repaint();

    // The caller hears of a change only when the overlay actually appears or disappears, not on
    // every count step.
    if (overlayWasVisible != waiting && onChange)
        onChange();
}

void DownloadManager::LoginPage::attemptLoginAsync()
{
    // The waiter is shared into the worker callback and then into the posted lambda. The overlay
    // therefore stays until continueAfterTokenCheck has posted its own waiter's increment, which
    // is queued before this waiter's decrement.
    auto waiter = std::make_shared<ScopedWaiter> (*this);

    if (onChange)
        onChange();

    juce::WeakReference<LoginPage> page (this);
    auto stillAlive = alive;

    // The callback runs on a worker thread and must not touch the page. It only reads the shared
    // flag and posts the rest.
    authorisation.isAuthorisationTokenValid ([page, stillAlive, waiter] (bool isValid)
    {
        // Worker thread: the page is only reached through the message thread.
        if (! stillAlive->load())
            return;

        postToPage (page, [waiter, isValid] (LoginPage& p)
        {
            if (p.onChange)
                p.onChange();

            p.continueAfterTokenCheck (isValid);
        });
    });
}

// A valid token goes straight to fetching products. Otherwise the page needs a token from the
// typed credentials, and on success it starts the whole check again.
void DownloadManager::LoginPage::continueAfterTokenCheck (bool tokenIsValid)
{
    if (tokenIsValid)
    {
        getListOfProductsAsync();
        return;
    }

    auto waiter = std::make_shared<ScopedWaiter> (*this);
    // The text is copied on the message thread, because the editors must not be read from the
    // worker.
    const auto email = emailEditor.getText();
    const auto password = passwordEditor.getText();
    juce::WeakReference<LoginPage> page (this);
    auto stillAlive = alive;

    callFunctionOnThread ([page, stillAlive, waiter, email, password]
    {
        // An empty field ends the attempt without a message. Dropping the captured waiter lowers
        // the count and shows the form again.
        if (email.isEmpty() || password.isEmpty())
            return;

        const auto reply = auth::createAuthToken (email, password);

        if (! stillAlive->load())
            return;

        // Created on the worker before the outer waiter is released, so its posted increment comes
        // first and the overlay does not flicker off between steps.
        auto nextWaiter = std::make_shared<ScopedWaiter> (page);

        if (reply.succeeded)
        {
            postToPage (page, [nextWaiter, email, token = reply.token] (LoginPage& p)
            {
                p.storeCredentials (email, token);
                // The new token makes the next token check succeed, and that check leads on to
                // getListOfProductsAsync.
                p.attemptLoginAsync();
            });
        }
        else
        {
            postToPage (page, [nextWaiter, error = reply.error] (LoginPage& p)
            {
                p.showFailure (TRANS ("Unable to Log In"), getLoginFailureMessage (error));
            });
        }
    });
}

void DownloadManager::LoginPage::storeCredentials (const juce::String& email, const juce::String& token)
{
    auto& settings = authorisation.getSettings();

    {
        const SettingsLock::ScopedLockType lock (settings.getLock());
        settings.getTree().setProperty (IDs::email, email, nullptr);
    }

    {
        const SettingsLock::ScopedLockType lock (settings.getLock());
        settings.getTree().setProperty (IDs::authToken, token, nullptr);
    }
}

void DownloadManager::LoginPage::getListOfProductsAsync()
{
    // The token is read here on the message thread; the stream opener on the worker captures only
    // this copy.
    const auto token = authorisation.getAuthorisationToken();
    auto waiter = std::make_shared<ScopedWaiter> (*this);
    juce::WeakReference<LoginPage> page (this);
    auto stillAlive = alive;
    // Copied so that the worker never reads the page's member. The products are delivered from the
    // worker thread, not the message thread.
    auto productsCallback = onProductsReceived;

    readInputStreamAsync (
        [token] { return auth::openDownloadableProductsStream (token); },
        [page, stillAlive, waiter, productsCallback] (juce::MemoryBlock data)
        {
            if (! stillAlive->load())
                return;

            auto reply = auth::classifyProductsReply (data);

            // On success the page itself is not touched. The waiter is released when this
            // completion lambda is destroyed.
            if (reply.succeeded())
            {
                if (productsCallback)
                    productsCallback (std::move (reply.products));

                return;
            }

            postToPage (page, [message = getProductListFailureMessage (reply.message)] (LoginPage& p)
            {
                p.showFailure (TRANS ("Unable to Find Downloads"), message);
            });
        },
        [stillAlive] (float) { return stillAlive->load(); });
}

juce::String DownloadManager::LoginPage::getProductListFailureMessage (const juce::String& serviceMessage)
{
    // An empty service message gives "There was a problem finding available downloads. Please
    // check your username, ...".
    return TRANS ("There was a problem finding available downloads.") + " "
         + (serviceMessage.isNotEmpty() ? serviceMessage : TRANS (checkDetailsMessage));
}

juce::String DownloadManager::LoginPage::getLoginFailureMessage (const juce::String& serviceError)
{
    return serviceError.isNotEmpty() ? TRANS (serviceError) : TRANS (checkDetailsMessage);
}

void DownloadManager::LoginPage::showFailure (const juce::String& title, const juce::String& message)
{
    // A page that is hidden or detached shows no alert box.
    if (! isShowing())
        return;

    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message);
}

bool DownloadManager::LoginPage::keyPressed (const juce::KeyPress& key)
{
    if (key.getKeyCode() == juce::KeyPress::returnKey)
    {
        attemptLoginAsync();
        return true;
    }

    return false;
}

void DownloadManager::LoginPage::lookAndFeelChanged()
{
    const auto background = findColour (juce::TextEditor::backgroundColourId);
    const auto r = background.getFloatRed();
    const auto g = background.getFloatGreen();
    const auto b = background.getFloatBlue();
    // The weights add up to 1, so brightness runs from 0 to 1. A white background gives 1 and
    // black text; a black background gives 0 and white text.
    const auto brightness = std::sqrt (0.241f * r * r + 0.691f * g * g + 0.068f * b * b);
    const auto textColour = brightness >= 0.5f ? juce::Colours::black : juce::Colours::white;
    const auto hintColour = background.contrasting (0.5f);

    for (auto* editor : { &emailEditor, &passwordEditor })
    {
        editor->applyColourToAllText (textColour, true);
        editor->setColour (juce::TextEditor::textColourId, textColour);
    }

    emailEditor.setTextToShowWhenEmpty (TRANS ("Email Address"), hintColour);
    passwordEditor.setTextToShowWhenEmpty (TRANS ("Password"), hintColour);
}

void DownloadManager::LoginPage::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    emailEditor.setFont (juce::Font (14.0f));
    passwordEditor.setFont (juce::Font (14.0f));

    // Everything is laid out inside a 4-pixel margin. The form is at most 450 wide and 100 tall
    // and is centred in what remains.
    const int W = juce::jmax (w - 8, 0);
    const int H = juce::jmax (h - 8, 0);
    overlay.setBounds (4, 4, W, H);

    const int F = juce::jmin (W, 450);
    const int G = juce::jmin (H, 100);
    const int x0 = (W - F) / 2;
    const int y0 = (H - G) / 2;

    // The form is stacked from the bottom: button row, password, email, and the prompt takes the
    // space above. For w = 500 and h = 300: button at (395, 176, 80, 24), password at (25, 148,
    // 450, 24), email at (25, 120, 450, 24).
    const int r = juce::jmin (H, 24);
    const int R = G - r;
    const int buttonWidth = juce::jmin (W, 80);
    loginButton.setBounds (x0 + (F - buttonWidth) + 4, y0 + R + 4, buttonWidth, r);

    const int e = juce::jmin (R, 28);
    const int R2 = R - e;
    passwordEditor.setBounds (x0 + 4, y0 + 4 + R2, F, juce::jmax (e, 4) - 4);

    const int e2 = juce::jmin (R2, 28);
    const int R3 = R2 - e2;
    emailEditor.setBounds (x0 + 4, y0 + 4 + R3, F, juce::jmax (e2, 4) - 4);

    // With the same numbers, x = 21 + 4 + (450 - 492) / 2 = 4, so the prompt spans the full inner
    // width (492) and fills down to y 116.
    promptLabel.setBounds (x0 + 4 + (F - (w - 8)) / 2, 4, juce::jmax (w - 8, 0), juce::jmax (y0 + R3 - 4, 0));
}

} // namespace velmora_utilities
