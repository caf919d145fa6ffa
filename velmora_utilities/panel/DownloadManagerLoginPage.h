#pragma once

#include "DownloadManager.h"
#include "../gui/SpinningWaitComponent.h"
#include "../web/AuthorisationState.h"

#include <atomic>

namespace velmora_utilities
{

/** The panel's sign-in page: a prompt, the e-mail and password fields and the
    "Login" button. It signs in with the stored token while that is valid, else
    with the typed credentials, and fetches the account's product list, which it
    hands to the panel. While work is under way an overlay with a spinning
    indicator hides the form.
*/
class DownloadManager::LoginPage : public juce::Component
{
public:
    /** Receives the document element of a product-list reply, on a worker thread. */
    using ProductsCallback = std::function<void (std::unique_ptr<juce::XmlElement>)>;

    LoginPage (const juce::File& settingsFile,
               ProductsCallback onProductsReceived,
               const juce::String& email,
               const juce::String& prompt,
               std::function<void()>& onChange);
    ~LoginPage() override;

    /** Starts a sign-in attempt and returns at once. */
    void attemptLoginAsync();

    /** Counts work up or down; the overlay shows while any is under way. */
    void setWaiting (bool shouldWait);

    /** Requests the product list with the stored token. */
    void getListOfProductsAsync();

    /** The number of pieces of work under way. */
    int getWaitCount() const noexcept   { return waitCount; }

    void lookAndFeelChanged() override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;

    /** The overlay shown while work is under way. */
    class Overlay : public juce::Component
    {
    public:
        Overlay();
        void resized() override;

        SpinningWaitComponent spinner { juce::Colour (0xff808080) };
        juce::Label statusLabel;
    };

    /** A token of work under way: creating one shows the overlay (counting up),
        destroying one counts down again. Both are posted to the message thread
        and do nothing once the page is gone.
    */
    class ScopedWaiter
    {
    public:
        explicit ScopedWaiter (LoginPage& page);

        /** Usable on any thread: the page is only reached on the message thread. */
        explicit ScopedWaiter (juce::WeakReference<LoginPage> page);
        ~ScopedWaiter();

    private:
        juce::WeakReference<LoginPage> page;
        JUCE_DECLARE_NON_COPYABLE (ScopedWaiter)
    };

    AuthorisationState authorisation;
    ProductsCallback onProductsReceived;
    juce::Label promptLabel;
    juce::TextEditor emailEditor;
    juce::TextEditor passwordEditor { {}, (juce::juce_wchar) 0x25cf };
    juce::TextButton loginButton { TRANS ("Login") };
    Overlay overlay;

    /** The message shown when a product-list reply is not a product list:
        the service's text after "ERROR=", else the advice to check the details.
    */
    static juce::String getProductListFailureMessage (const juce::String& serviceMessage);

    /** The message shown when "createAuthToken" failed. */
    static juce::String getLoginFailureMessage (const juce::String& serviceError);

private:
    void continueAfterTokenCheck (bool tokenIsValid);
    void storeCredentials (const juce::String& email, const juce::String& token);
    void showFailure (const juce::String& title, const juce::String& message);

    int waitCount = 0;
    std::function<void()>& onChange;

    /** Cleared by the destructor; work on other threads reads it to learn that
        the page has gone without touching the page itself.
    */
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);

    JUCE_DECLARE_WEAK_REFERENCEABLE (LoginPage)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoginPage)
};

} // namespace velmora_utilities
