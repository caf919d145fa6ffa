#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

/** The install rules: what happens to a downloaded file, decided by its
    extension.

    Files of the silent-install list are installed with the system's package
    tool, files of the run list are opened with their default application,
    files of the reveal list are shown in the file manager, and files whose
    extension is a move key go to that key's folder (content packs).

    The rules start as a built-in default and are replaced once per run by the
    rules the vendor's web service publishes, fetched on a thread of their own
    that nothing waits for. The rules live in a state object shared with that
    thread, so a fetch that outlasts the object's destruction finishes against
    the shared state and never touches a destroyed object.

    A rules document is a JSON object; every key is optional:
    "install_silently", "run", "reveal" (extension lists, each replacing its list)
    and "move" (an object of extension to destination, replacing all move rules).
    A destination is "$velmora_content$", "$downloads$" or an absolute folder
    path ("~" for the home folder) inside one of this product's folders (see
    isAllowedMoveDestination); anything else is dropped.
*/
class DownloadBehaviour
{
public:
    /** Fetches the body of a GET request with the given extra headers; returns
        false when no reply body could be obtained.
    */
    using FetchFunction = std::function<bool (const juce::URL& url,
                                              const juce::String& extraHeaders,
                                              juce::String& body)>;

    static constexpr int destructionTimeoutMs = 3000;

    /** The process-wide instance, created on first use; its fetch starts then. */
    static DownloadBehaviour& get();

    /** Applies the built-in rules and starts the fetch of the vendor's rules
        through the given function (no fetch when it is empty).
    */
    explicit DownloadBehaviour (FetchFunction fetch);

    /** Waits up to destructionTimeoutMs for the fetch to end. */
    ~DownloadBehaviour();

    /** Applies an install-rules document; anything that is not a JSON object
        changes nothing.
    */
    void parse (const juce::String& jsonText);

    /** The folder a file is to be moved to, or nothing. */
    std::optional<juce::File> getMoveLocation (const juce::File& file) const;

    /** Each tests the file against one list under the rules lock. */
    bool matchesInstallSilentlyList (const juce::File& file) const;
    bool matchesRunList (const juce::File& file) const;
    bool matchesRevealList (const juce::File& file) const;

    /** Copies of the lists and of the move rules as they stand now. */
    juce::String getInstallSilentlyExtensions() const;
    juce::String getRunExtensions() const;
    juce::String getRevealExtensions() const;
    std::map<juce::String, juce::File> getMoveLocations() const;

    /** Waits until the fetch of the vendor's rules has ended (applied or not). */
    bool waitForFetchToEnd (int timeoutMs) const;

    /** True when the file matches an extension list: items separated by ";",
        white space around each ignored, compared ignoring case with the end of
        the full path after a "."; an item starting with "." only has to end the
        path; an empty list or item matches a name without extension.
    */
    static bool fileMatchesExtensionList (const juce::File& file, const juce::String& list);

    /** The built-in rules document. */
    static juce::String getDefaultRules();

    /** The rules endpoint on the configured vendor host, or an empty URL when
        the host is not configured or not acceptable.
    */
    static juce::URL getRulesURL();

    /** The extra header that carries the configured rules token, or an empty
        text when no usable token is configured.
    */
    static juce::String getAuthorisationHeader();

    /** The content folder, inside the user's application data. */
    static juce::File getContentFolder();

    /** True when a destination folder is one of this product's move targets: the
        content folder, the user's downloads folder or the presets folder, or a
        folder inside one of them (links resolved, no ".." anywhere).
    */
    static bool isAllowedMoveDestination (const juce::File& folder);

    /** The fetch used by get(): a plain GET that gives the body of a 2xx reply. */
    static FetchFunction getDefaultFetchFunction();

private:
    struct Rules;
    std::shared_ptr<Rules> rules;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadBehaviour)
};

/** True when the install rules move this file into a folder of its own: a
    content file that the vendor's applications install themselves.
*/
bool isInstalledByApp (const juce::File& file);
