#pragma once

#include "../state/DownloadsState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace velmora_utilities
{

class DownloadsList;

/** The download-manager panel: signs the user in to the vendor's web account
    through its sign-in page, turns the account's product list into a products
    tree with a DownloadsState, and then shows the list of available downloads
    with a "Logout" button and a "Notify of minor updates" switch.

    The vendor's other applications embed the same panel; this application uses
    it for signing in only and is told of every change through onChange.
*/
class DownloadManager : public juce::Component
{
public:
    class LoginPage;

    /** Creates the panel on the shared settings file and shows the sign-in page.
        The default e-mail address is shown when the settings hold none; a
        non-empty message replaces the sign-in page's prompt.
    */
    DownloadManager (const juce::File& settingsFile,
                     const juce::String& defaultEmail,
                     std::function<void()> onChange,
                     const juce::String& loginMessage);
    ~DownloadManager() override;

    /** Shows the sign-in page if none is shown, deleting the list and state. */
    void createAndShowLoginPage (const juce::String& message);

    /** Signs out: removes the stored session token (the e-mail address stays)
        and shows the sign-in page.
    */
    void logout();

    void lookAndFeelChanged() override;
    void resized() override;

    /** Called with each new DownloadsState before its list is built. */
    std::function<void (DownloadsState&)> onNewDownloadsState;

    const juce::File settingsFile;
    const juce::String defaultEmail;
    const juce::String loginMessage;

    juce::LookAndFeel_V4 panelLookAndFeel;

    /** The owner's change callback: told when the sign-in page appears, when an
        attempt starts or the token check answers, when the waiting overlay
        shows or hides, and when a new products list has been built.
    */
    std::function<void()> onChange;

    /** An optional filter applied to every new products list. */
    std::function<bool (const juce::ValueTree&)> shouldShowProduct;

    /** Present while the user is signed out or signing in. */
    std::unique_ptr<LoginPage> loginPage;

    /** The action of the list's download buttons. */
    std::function<void (DownloadsState&, juce::ValueTree)> downloadProduct;

    /** The signed-in account's products; the owner may read it. */
    std::unique_ptr<DownloadsState> downloadsState;

    /** The list view of the products. */
    std::unique_ptr<DownloadsList> downloadsList;

    juce::TextButton logoutButton { TRANS ("Logout") };
    juce::TextButton closeButton { TRANS ("Close") };
    juce::ToggleButton notifyButton { TRANS ("Notify of minor updates") };

    /** Turns a product-list document into a products tree: drops products
        without an id or without a download URL for this platform, then drops
        duplicate ids keeping the last occurrence, then applies the filter.
        Safe on any thread: it touches only the new tree.
    */
    static juce::ValueTree createProductsTree (const juce::XmlElement& document,
                                               const std::function<bool (const juce::ValueTree&)>& filter);

private:
    void buildList (juce::ValueTree products);

    JUCE_DECLARE_WEAK_REFERENCEABLE (DownloadManager)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadManager)
};

/** The list of available downloads inside the panel. Its rows arrive with the
    list view itself; until then it is the empty area the list will occupy.
*/
class DownloadsList : public juce::Component
{
public:
    DownloadsList (DownloadManager& panel, DownloadsState& state);
    ~DownloadsList() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadsList)
};

} // namespace velmora_utilities
