/*
 * Drives the panel between a sign-in page and a list built from the account's products. The page's
 * handler runs on a worker thread, turns the fetched document into a filtered products tree and
 * posts it to buildList on the message thread. buildList creates the DownloadsState, binds the
 * notify switch to its settings and swaps the page for the list; logout clears the token and
 * returns to the page. resized places the buttons according to which of the two is current.
 */
#include "DownloadManager.h"

#include "DownloadManagerLoginPage.h"
#include "../state/Identifiers.h"
#include "../state/ValueSourceWithDefault.h"

namespace velmora_utilities
{

DownloadManager::DownloadManager (const juce::File& file,
                                  const juce::String& email,
                                  std::function<void()> changeCallback,
                                  const juce::String& message)
    : settingsFile (file),
      defaultEmail (email),
      loginMessage (message),
      onChange (std::move (changeCallback))
{
    panelLookAndFeel.setColourScheme ({ 0xff2f2f3a,    // window background
                                        0xff191926,    // widget background
                                        0xffd0d0d0,    // menu background
                                        0xff66667c,    // outline
                                        0xc8ffffff,    // default text
                                        0xffd8d8d8,    // default fill
                                        0xffffffff,    // highlighted text
                                        0xff606073,    // highlighted fill
                                        0xff000000 }); // menu text

    addAndMakeVisible (logoutButton);
    logoutButton.onClick = [this] { logout(); };

    addChildComponent (notifyButton);

    createAndShowLoginPage (loginMessage);
    lookAndFeelChanged();
}

DownloadManager::~DownloadManager()
{
    // Detaches the button from panelLookAndFeel so it no longer refers to it while the members are
    // destroyed.
    notifyButton.setLookAndFeel (nullptr);
}

void DownloadManager::createAndShowLoginPage (const juce::String& message)
{
    if (loginPage != nullptr)
        return;

    // The list is dropped before the state because it is built on a reference to that state.
    downloadsList = nullptr;
    downloadsState = nullptr;

    juce::String email;
    {
        AuthorisationState authorisation (settingsFile);
        email = authorisation.getEmail();
    }

    if (email.isEmpty())
        email = defaultEmail;

    // The worker may finish after the panel is gone, hence the weak reference; the filter is
    // copied so the worker never reads the member.
    juce::WeakReference<DownloadManager> panel (this);
    const auto filter = shouldShowProduct;

    auto productsHandler = [panel, filter] (std::unique_ptr<juce::XmlElement> document)
    {
        // Worker thread: only the new tree is touched here.
        if (document == nullptr)
            return;

        auto products = createProductsTree (*document, filter);

        // Posts the tree to the message thread; a deleted panel yields null there and no list is
        // built.
        juce::MessageManager::callAsync ([panel, products]
        {
            if (auto* p = panel.get())
                p->buildList (products);
        });
    };

    loginPage = std::make_unique<LoginPage> (settingsFile, productsHandler, email, message, onChange);
    addAndMakeVisible (*loginPage);
    resized();

    // Deferred, so the owner hears of the page only after this call, and the constructor, have
    // returned.
    juce::MessageManager::callAsync ([panel]
    {
        if (auto* p = panel.get())
            if (p->onChange)
                p->onChange();
    });
}

void DownloadManager::logout()
{
    {
        AuthorisationState authorisation (settingsFile);
        auto& settings = authorisation.getSettings();
        const SettingsLock::ScopedLockType lock (settings.getLock());
        // The token is removed under the settings lock; the e-mail address stays for the next
        // sign-in.
        settings.getTree().removeProperty (IDs::authToken, nullptr);
    }

    createAndShowLoginPage (loginMessage);
}

juce::ValueTree DownloadManager::createProductsTree (const juce::XmlElement& document,
                                                     const std::function<bool (const juce::ValueTree&)>& filter)
{
    auto products = juce::ValueTree::fromXml (document);

    if (! products.isValid())
        return products;

    // Walks backwards so removing a child leaves the indices still to visit unchanged.
    for (int i = products.getNumChildren(); --i >= 0;)
    {
        const auto product = products.getChild (i);

        if (product[IDs::id].toString().isEmpty() || DownloadsState::getDownloadURL (product).isEmpty())
            products.removeChild (i, nullptr);
    }

    // Keep the last occurrence of every id, and the order of what stays.
    for (int i = products.getNumChildren(); --i >= 0;)
    {
        const auto id = products.getChild (i)[IDs::id].toString();

        for (int j = i; --j >= 0;)
        {
            if (products.getChild (j)[IDs::id].toString() == id)
            {
                products.removeChild (j, nullptr);
                // Removing an earlier child shifts this one down: ids A, B, A become B, A, with i
                // moving from 2 to 1.
                --i;
            }
        }
    }

    if (filter)
        for (int i = products.getNumChildren(); --i >= 0;)
            if (! filter (products.getChild (i)))
                products.removeChild (i, nullptr);

    return products;
}

void DownloadManager::buildList (juce::ValueTree products)
{
    // The old list goes before its state is replaced, because it refers to that state.
    downloadsList = nullptr;
    downloadsState = std::make_unique<DownloadsState> (settingsFile, products);

    auto& settings = downloadsState->getSettings();
    // The switch now reads and writes the notifyRevisions property of the new settings, false when
    // absent, under the settings lock.
    notifyButton.getToggleStateValue().referTo (juce::Value (new ValueSourceWithDefault (settings.getTree(),
                                                                                         IDs::notifyRevisions,
                                                                                         nullptr,
                                                                                         false,
                                                                                         settings.getLock())));

    if (onNewDownloadsState)
        onNewDownloadsState (*downloadsState);

    // The sign-in page is deleted here, after onNewDownloadsState has run and before the list
    // takes its place.
    loginPage = nullptr;

    downloadsList = std::make_unique<DownloadsList> (*this, *downloadsState);
    addAndMakeVisible (*downloadsList);
    resized();

    if (onChange)
        onChange();
}

void DownloadManager::lookAndFeelChanged()
{
    if (&notifyButton.getLookAndFeel() != &panelLookAndFeel)
        notifyButton.setLookAndFeel (&panelLookAndFeel);
}

void DownloadManager::resized()
{
    logoutButton.setVisible (downloadsList != nullptr);
    closeButton.setVisible (closeButton.onClick != nullptr);

    if (closeButton.isVisible())
        closeButton.toFront (false);

    notifyButton.setVisible (downloadsState != nullptr && downloadsList != nullptr);

    const int w = getWidth();
    const int h = getHeight();
    // Example for 400 by 300: W is 384, H 284, B 32 and L 252, so the buttons sit at y 268 and are
    // 24 high.
    const int W = w > 16 ? w - 16 : 0;
    const int H = juce::jmax (h - 16, 0);

    if (loginPage != nullptr)
        loginPage->setBounds (8, 8, W, H);

    const int B = juce::jmin (H, 32);
    const int L = H - B;
    const int y = L + 16;
    const int buttonHeight = juce::jmax (B, 8) - 8;
    int F = W;
    int x = 8;

    // Each visible button takes up to 100 pixels from F: the close button from the right, then
    // logout from the left, leaving notify between them, 168 wide in the 400 by 300 case.
    if (closeButton.isVisible())
    {
        const int width = juce::jmin (F, 100);
        F -= width;
        closeButton.setBounds (8 + F, y, width, buttonHeight);
    }

    if (downloadsList != nullptr)
    {
        const int width = juce::jmin (F, 100);
        logoutButton.setBounds (8, y, width, buttonHeight);
        downloadsList->setBounds (8, 8, W, L);
        F -= width;
        x = width + 8;
    }

    if (notifyButton.isVisible())
        notifyButton.setBounds (x + 8, L + 12, F < 17 ? 0 : F - 16, juce::jmax (B, 8));
}

//==============================================================================
DownloadsList::DownloadsList (DownloadManager&, DownloadsState&)
{
}

DownloadsList::~DownloadsList() = default;

} // namespace velmora_utilities
