/*
 * Holds the download install rules: three extension lists and a map from extension to move folder,
 * kept in a mutex-guarded Rules object that each DownloadBehaviour shares with its fetch thread.
 * Construction applies the built-in JSON. When a fetch function, a vendor URL and a token are all
 * present, it then fetches the published rules on a detached thread and parses them over the
 * defaults. fetchEnded is signalled on every path, so waiters never hang. Move destinations are
 * accepted only inside the content, downloads or presets folder, judged after links are resolved.
 */
#include "DownloadBehaviour.h"

#include <velmora_utilities/config/Configuration.h>
#include <velmora_utilities/downloads/DownloadsDirectory.h>
#include <velmora_utilities/platform/StandardFolders.h>
#include <velmora_utilities/web/WebInputStream.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{
    // The two destination tokens a rules document may use in place of a path; any other text
    // starting with "$" is dropped by resolveDestination.
    constexpr const char* contentDestination = "$velmora_content$";
    constexpr const char* downloadsDestination = "$downloads$";
    // Cap on the fetched rules body in bytes (1024 * 1024), passed to the web stream as
    // maxBodyBytes.
    constexpr int maximumRulesSize = 1024 * 1024;

    // Splits only on "/", so ".." and "a/../b" are caught while a name such as "..x" is not.
    bool hasParentReference (const juce::String& path)
    {
        for (auto& part : juce::StringArray::fromTokens (path, "/", {}))
            if (part == "..")
                return true;

        return false;
    }

    /** The path with every link resolved, as far as the path exists; the part
        that does not exist yet is appended unchanged.
    */
    juce::File resolveLinks (const juce::File& file)
    {
        // Walks up until a part exists or the root is reached (a folder that is its own parent),
        // collecting the missing names in order: for "/home/u/new/sub" with only "/home/u"
        // present, missing becomes ["new", "sub"].
        juce::StringArray missing;
        auto existing = file;

        while (! existing.exists() && existing.getParentDirectory() != existing)
        {
            missing.insert (0, existing.getFileName());
            existing = existing.getParentDirectory();
        }

        juce::File resolved = existing;

        // realpath only works on paths that exist, hence the walk above; it returns malloc'd
        // memory, released with std::free. If it fails, the unresolved existing part is kept.
        if (char* real = ::realpath (existing.getFullPathName().toRawUTF8(), nullptr))
        {
            resolved = juce::File (juce::String::fromUTF8 (real));
            std::free (real);
        }

        // Re-appends the missing tail under the resolved prefix, giving "<real /home/u>/new/sub"
        // in the example above.
        for (auto& part : missing)
            resolved = resolved.getChildFile (part);

        return resolved;
    }

    /** The folder a destination names, or nothing when the member is dropped. */
    std::optional<juce::File> resolveDestination (const juce::var& value)
    {
        // Numbers, objects, null and other non-string values drop the member.
        if (! value.isString())
            return std::nullopt;

        auto text = value.toString();

        if (text == contentDestination)
        {
            // The content folder is created as soon as a rule names it, before any file is moved
            // there.
            auto folder = DownloadBehaviour::getContentFolder();
            folder.createDirectory();
            return folder;
        }

        if (text == downloadsDestination)
            return velmora_utilities::getDownloadsDirectory ({});

        if (text.startsWith ("$"))
            return std::nullopt;

        // A tilde is expanded only when it stands alone or is followed by "/": "~/Packs" becomes
        // "<home>/Packs", while "~user" is left as it is and then rejected as not absolute.
        if (text == "~" || text.startsWith ("~/"))
            text = velmora_utilities::StandardFolders::getHomeFolder().getFullPathName() + text.substring (1);

        // Only absolute paths without ".." survive; relative paths are dropped, never resolved
        // against a working folder.
        if (! text.startsWith ("/") || hasParentReference (text))
            return std::nullopt;

        const juce::File folder (text);

        // The final check against the allowed roots; the two tokens above skip it because each
        // names a root itself.
        if (! DownloadBehaviour::isAllowedMoveDestination (folder))
            return std::nullopt;

        return folder;
    }
}

//==============================================================================
struct DownloadBehaviour::Rules
{
    // Applies a document over the current rules. A list key that is present replaces its list with
    // the value turned to text, and absent keys keep theirs. A "move" object replaces the whole
    // move map, while a "move" value that is not an object leaves it unchanged. Text that is not
    // JSON, or JSON that is not an object, changes nothing.
    void parse (const juce::String& jsonText)
    {
        juce::var document;

        if (juce::JSON::parse (jsonText, document).failed())
            return;

        auto* object = document.getDynamicObject();

        if (object == nullptr || ! document.isObject())
            return;

        // Pointers to members let one loop handle the three list keys.
        const std::pair<const char*, juce::String Rules::*> lists[] = {
            { "install_silently", &Rules::installSilentlyExtensions },
            { "run", &Rules::runExtensions },
            { "reveal", &Rules::revealExtensions },
        };

        for (auto& [key, member] : lists)
        {
            if (object->hasProperty (key))
            {
                const auto text = object->getProperty (key).toString();
                // The lock is held only for the assignment, so readers never wait on JSON parsing.
                const std::lock_guard<std::mutex> sl (rulesLock);
                this->*member = text;
            }
        }

        const auto move = object->getProperty ("move");

        if (auto* moveObject = move.getDynamicObject(); moveObject != nullptr && move.isObject())
        {
            // Destinations are resolved outside the lock because that touches the file system and
            // may create the content folder. Members whose destination is dropped are absent from
            // the new map, so a move object holding only rejected entries empties the move rules.
            std::map<juce::String, juce::File> newLocations;

            for (auto& member : moveObject->getProperties())
                if (auto folder = resolveDestination (member.value))
                    newLocations[member.name.toString()] = *folder;

            const std::lock_guard<std::mutex> sl (rulesLock);
            moveLocations = std::move (newLocations);
        }
    }

    // list points at one of the three list members; the comparison runs under the lock so a
    // concurrent parse cannot replace the text midway.
    bool matches (const juce::File& file, juce::String Rules::* list) const
    {
        const std::lock_guard<std::mutex> sl (rulesLock);
        return fileMatchesExtensionList (file, this->*list);
    }

    juce::String copy (juce::String Rules::* list) const
    {
        const std::lock_guard<std::mutex> sl (rulesLock);
        return this->*list;
    }

    juce::String installSilentlyExtensions, runExtensions, revealExtensions;
    std::map<juce::String, juce::File> moveLocations;
    mutable std::mutex rulesLock;
    // Manual-reset event (constructor argument true): once signalled, every later wait returns at
    // once, which waitForFetchToEnd and the destructor rely on.
    juce::WaitableEvent fetchEnded { true };
};

//==============================================================================
DownloadBehaviour& DownloadBehaviour::get()
{
    // A function-local static, built on the first call and destroyed at process exit, when its
    // destructor waits for the fetch.
    static DownloadBehaviour instance (getDefaultFetchFunction());
    return instance;
}

DownloadBehaviour::DownloadBehaviour (FetchFunction fetch)
    : rules (std::make_shared<Rules>())
{
    // The defaults are applied before any fetch, so the lists are usable at once and stay in force
    // if the fetch fails.
    rules->parse (getDefaultRules());

    const auto url = getRulesURL();
    const auto header = getAuthorisationHeader();

    // Without a fetch function, URL or token no thread starts; signalling here lets
    // waitForFetchToEnd return true immediately.
    if (fetch == nullptr || url.isEmpty() || header.isEmpty())
    {
        rules->fetchEnded.signal();
        return;
    }

    // A plain detached thread: juce::Thread::launch's self-deleting thread can
    // destroy its own lock while the launching call still holds it.
    auto shared = rules;

    // The lambda holds its own shared_ptr to the rules and never this, so it may run past the
    // DownloadBehaviour's destruction.
    auto fetchRules = [shared, fetch, url, header]
    {
        juce::Thread::setCurrentThreadName ("Download Rules");
        juce::String body;

        try
        {
            // Only a fetch that returns true is parsed, and a body that is not a JSON object still
            // changes nothing.
            if (fetch (url, header, body))
                shared->parse (body);
        }
        catch (...)
        {
            // A failed fetch leaves the rules in force.
        }

        // Signalled after the parse, whether the fetch succeeded, failed or threw.
        shared->fetchEnded.signal();
    };

    try
    {
        // Creating a std::thread can throw std::system_error; the catch then signals the event so
        // nothing waits for a fetch that never started.
        std::thread (std::move (fetchRules)).detach();
    }
    catch (...)
    {
        rules->fetchEnded.signal();
    }
}

// The wait is bounded by destructionTimeoutMs and its result ignored, so destruction goes on even
// while the fetch still runs.
DownloadBehaviour::~DownloadBehaviour()
{
    // A fetch still running after the wait holds the shared rules, not this.
    rules->fetchEnded.wait (destructionTimeoutMs);
}

void DownloadBehaviour::parse (const juce::String& jsonText)
{
    rules->parse (jsonText);
}

// Files on the silent-install or run list are never moved, so those lists win over move rules. The
// key is the text after the last dot: "pack.content" gives "content", while a name without a dot
// gives the empty key.
std::optional<juce::File> DownloadBehaviour::getMoveLocation (const juce::File& file) const
{
    if (matchesInstallSilentlyList (file) || matchesRunList (file))
        return std::nullopt;

    auto key = file.getFileName().fromLastOccurrenceOf (".", false, false);

    if (! file.getFileName().containsChar ('.'))
        key.clear();

    while (key.startsWithChar ('.'))
        key = key.substring (1);

    const std::lock_guard<std::mutex> sl (rules->rulesLock);
    const auto found = rules->moveLocations.find (key);

    // The destination must exist as a folder at the time of the call; a rule whose folder was
    // removed after parsing yields nothing.
    if (found != rules->moveLocations.end() && found->second.isDirectory())
        return found->second;

    return std::nullopt;
}

bool DownloadBehaviour::matchesInstallSilentlyList (const juce::File& file) const
{
    return rules->matches (file, &Rules::installSilentlyExtensions);
}

bool DownloadBehaviour::matchesRunList (const juce::File& file) const
{
    return rules->matches (file, &Rules::runExtensions);
}

bool DownloadBehaviour::matchesRevealList (const juce::File& file) const
{
    return rules->matches (file, &Rules::revealExtensions);
}

juce::String DownloadBehaviour::getInstallSilentlyExtensions() const  { return rules->copy (&Rules::installSilentlyExtensions); }
juce::String DownloadBehaviour::getRunExtensions() const              { return rules->copy (&Rules::runExtensions); }
juce::String DownloadBehaviour::getRevealExtensions() const           { return rules->copy (&Rules::revealExtensions); }

// Returned by value under the lock, so the caller's map does not change when a later parse
// replaces the rules.
std::map<juce::String, juce::File> DownloadBehaviour::getMoveLocations() const
{
    const std::lock_guard<std::mutex> sl (rules->rulesLock);
    return rules->moveLocations;
}

bool DownloadBehaviour::waitForFetchToEnd (int timeoutMs) const
{
    return rules->fetchEnded.wait (timeoutMs);
}

bool DownloadBehaviour::fileMatchesExtensionList (const juce::File& file, const juce::String& list)
{
    const auto path = file.getFullPathName();
    const auto hasNoExtension = file.getFileExtension().isEmpty();

    for (auto item : juce::StringArray::fromTokens (list, ";", {}))
    {
        item = item.trim();

        if (item.isEmpty())
        {
            // An empty item, such as the one between two adjacent separators, matches a file
            // without extension and nothing else.
            if (hasNoExtension)
                return true;

            continue;
        }

        // The test runs on the full path, ignoring case; the character before the item then
        // decides whether it is a real extension.
        if (! path.endsWithIgnoreCase (item))
            continue;

        // An item with its own leading dot, such as ".tar.gz", already contains the separator, so
        // ending the path is enough.
        if (item.startsWithChar ('.'))
            return true;

        // For "/d/setup.EXE" (12 characters) and item "exe", dot = 12 - 3 - 1 = 8, where '.'
        // stands, so it matches; "/d/setupexe" has 'p' there and does not. dot >= 0 guards an item
        // as long as the path.
        const auto dot = path.length() - item.length() - 1;

        if (dot >= 0 && path[dot] == '.')
            return true;
    }

    // A blank list matches only a file without extension, the same as an empty item.
    return list.trim().isEmpty() && hasNoExtension;
}

juce::String DownloadBehaviour::getDefaultRules()
{
    // Parsed first by every instance; its move entries use only the two destination tokens, so
    // they never depend on a configured path.
    return R"({
  "install_silently": "exe;pkg;deb",
  "run": "msi;dmg",
  "reveal": "pdf",
  "move": {
    "content": "$velmora_content$",
    "Saltmoor": "$downloads$",
    "kelp_bank": "$downloads$"
  }
})";
}

juce::URL DownloadBehaviour::getRulesURL()
{
    velmora_utilities::ServiceAddress address;

    // A vendor host that ServiceAddress rejects gives an empty URL, and the constructor then
    // starts no fetch.
    if (velmora_utilities::ServiceAddress::parse (velmora_utilities::Configuration::get().vendorHost, address).failed())
        return {};

    return juce::URL (address.baseURL + "/v2/dm-install-rules");
}

juce::String DownloadBehaviour::getAuthorisationHeader()
{
    // Trimmed first, so surrounding white space is forgiven; interior spaces then fail the check
    // below and drop the header.
    const auto token = velmora_utilities::Configuration::get().rulesToken.trim();

    if (token.isEmpty())
        return {};

    // Only visible ASCII may go into a header line.
    for (auto c : token)
        if (c < 0x21 || c > 0x7e)
            return {};

    // A single header line; the default fetch function splits extraHeaders into lines.
    return "Authorization: Bearer " + token;
}

juce::File DownloadBehaviour::getContentFolder()
{
    return velmora_utilities::StandardFolders::getUserApplicationDataFolder().getChildFile ("Velmora/Content");
}

bool DownloadBehaviour::isAllowedMoveDestination (const juce::File& folder)
{
    // Relative paths and any ".." part are refused before links are resolved.
    if (! juce::File::isAbsolutePath (folder.getFullPathName()) || hasParentReference (folder.getFullPathName()))
        return false;

    // Links are resolved on both the candidate and each root, so a link inside a root is judged by
    // its target, and a root that is itself a link still matches paths through its real location.
    const auto resolved = resolveLinks (folder);

    for (auto& root : { getContentFolder(),
                        velmora_utilities::getDownloadsDirectory ({}),
                        velmora_utilities::StandardFolders::getPresetsFolder() })
    {
        // A root given as an empty File is skipped, so an unset folder cannot match.
        if (root == juce::File())
            continue;

        const auto resolvedRoot = resolveLinks (root);

        // The root itself is allowed, as is any folder nested at any depth below it.
        if (resolved == resolvedRoot || resolved.isAChildOf (resolvedRoot))
            return true;
    }

    return false;
}

DownloadBehaviour::FetchFunction DownloadBehaviour::getDefaultFetchFunction()
{
    return [] (const juce::URL& url, const juce::String& extraHeaders, juce::String& body)
    {
        velmora_utilities::WebInputStream::Options options;
        // Split into one header per line, so several headers may be passed separated by newlines.
        options.extraHeaders = juce::StringArray::fromLines (extraHeaders.trim());
        options.maxBodyBytes = maximumRulesSize;
        options.stallTimeoutMs = 30000;

        velmora_utilities::WebInputStream stream (url, options);
        juce::MemoryBlock data;

        // A connection failure, a non-success status or a failed read each give false, leaving
        // body untouched.
        if (stream.connect().failed() || ! stream.isSuccessStatus() || ! stream.readAll (data))
            return false;

        body = data.toString();
        return true;
    };
}

bool isInstalledByApp (const juce::File& file)
{
    // Goes through the process-wide instance, creating it and starting its fetch on the first
    // call; true only when a move rule applies and its folder exists, never for a file on the
    // install or run list.
    return DownloadBehaviour::get().getMoveLocation (file).has_value();
}
