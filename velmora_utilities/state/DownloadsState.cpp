/*
 * Packs version texts into numbers that can be compared, and keeps a products tree in step with
 * the "downloaded" and "ignored" maps held in the shared settings. The constructor first copies
 * both maps into the product nodes and then listens to the settings tree. The markVersion calls go
 * through recordVersion, which merges the file, changes one map entry and writes the property
 * back. That write, like any outside change the settings merge in, reaches
 * valueTreePropertyChanged, which copies the maps again and broadcasts a change.
 */
#include "DownloadsState.h"
#include "Identifiers.h"

namespace velmora_utilities
{

namespace
{
    // The leading integer of a text: optional white space and sign, then
    // decimal digits; 0 when there are none. Wraps at 32 bits.
    juce::uint32 leadingInteger (const juce::String& text)
    {
        auto p = text.getCharPointer().findEndOfWhitespace();
        bool negative = false;

        if (*p == '-' || *p == '+')
        {
            negative = *p == '-';
            ++p;
        }

        juce::uint32 value = 0;

        for (; *p >= '0' && *p <= '9'; ++p)
            value = value * 10u + (juce::uint32) (*p - '0');

        // A minus sign wraps rather than clamps: "-3" gives 0u - 3, which is 4294967293.
        return negative ? 0u - value : value;
    }
}

int getHexNumberFromVersionString (const juce::String& version, int numParts)
{
    jassert (numParts >= 1);

    juce::StringArray parts;
    // With no quote characters, "1..2" splits into "1", "" and "2"; the empty part is removed
    // below, so it does not shift the later parts.
    parts.addTokens (version, ",.", juce::StringRef());
    parts.trim();

    for (int i = parts.size(); --i >= 0;)
        if (parts[i].isEmpty())
            parts.remove (i);

    juce::uint32 result = 0;

    // An index past the end gives an empty string, and so 0. "1.2.3" with 4 parts gives
    // ((1*256+2)*256+3)*256+0 = 0x01020300. jmax keeps at least one part when the assertion is
    // compiled out.
    for (int i = 0; i < juce::jmax (1, numParts); ++i)
        result = result * 256u + leadingInteger (parts[i]);

    return static_cast<int> (result);
}

bool DownloadsState::Versions::isNewVersionAvailable() const
{
    // A product never downloaded has an empty downloadedVersion, which packs to 0.
    return getHexNumberFromVersionString (downloadedVersion, 4) < getHexNumberFromVersionString (version, 4);
}

//==============================================================================
DownloadsState::DownloadsState (const juce::File& settingsFile, juce::ValueTree productsTree)
    : authorisation (settingsFile),
      settings (authorisation.getSettings()),
      products (productsTree),
      settingsTree (settings.getTree())
{
    // The products get the stored versions before the listener is added, so this first copy sends
    // no change message.
    updateDownloadedVersionsFromSettings();

    // The listener list is changed under the same lock that the settings code holds while it
    // merges the file into the tree and fires its listeners.
    const SettingsLock::ScopedLockType scopedLock (settings.getLock());
    settingsTree.addListener (this);
}

DownloadsState::~DownloadsState()
{
    const SettingsLock::ScopedLockType scopedLock (settings.getLock());
    settingsTree.removeListener (this);
}

DownloadsState::Versions DownloadsState::getVersions (const juce::ValueTree& product)
{
    return { product[IDs::version].toString(),
             product[IDs::downloadedVersion].toString(),
             product[IDs::ignoredVersion].toString() };
}

DownloadsState::DownloadURLProperties DownloadsState::getMacDownloadURLProperties()
{
    return { IDs::macURL64, IDs::macURL };
}

DownloadsState::DownloadURLProperties DownloadsState::getLinuxDownloadURLProperties()
{
    return { IDs::linuxURL64, IDs::linuxURL };
}

DownloadsState::DownloadURLProperties DownloadsState::getPlatformDownloadURLProperties()
{
   #if JUCE_MAC
    return getMacDownloadURLProperties();
   #else
    return getLinuxDownloadURLProperties();
   #endif
}

juce::URL DownloadsState::getDownloadURL (const juce::ValueTree& product)
{
    return getDownloadURL (product, getPlatformDownloadURLProperties());
}

juce::URL DownloadsState::getDownloadURL (const juce::ValueTree& product, const DownloadURLProperties& properties)
{
    // Presence alone decides: on macOS, a product with macURL64 set to "" gives an empty URL even
    // if macURL is filled.
    const auto& chosen = product.hasProperty (properties.preferred) ? properties.preferred
                                                                    : properties.fallback;

    // Only spaces are escaped; every other character is passed through as it is.
    return juce::URL (product[chosen].toString().replace (" ", "%20"));
}

void DownloadsState::markVersionAsDownloaded (const juce::String& productID, const juce::String& version)
{
    recordVersion (IDs::downloaded, productID, version);
}

void DownloadsState::markVersionAsDownloaded (const juce::ValueTree& product)
{
    markVersionAsDownloaded (product[IDs::id].toString(), product[IDs::version].toString());
}

void DownloadsState::markVersionAsIgnored (const juce::ValueTree& product)
{
    recordVersion (IDs::ignored, product[IDs::id].toString(), product[IDs::version].toString());
}

void DownloadsState::recordVersion (const juce::Identifier& setting, const juce::String& productID, const juce::String& version)
{
    // Read, change and write the map as one step under the lock, on the file's
    // latest content: an entry another program added a moment ago is kept.
    const SettingsLock::ScopedLockType scopedLock (settings.getLock());
    settings.mergeChangesFromFile();

    auto map = getIDVersionSetting (setting);
    // An existing entry for the same id is overwritten, so each id keeps only its latest version.
    map[productID] = version;
    // Setting the property fires the tree's listeners: the settings write the file, and
    // valueTreePropertyChanged here copies the maps into the products.
    setIDVersionSetting (map, setting);
}

IDVersionMap DownloadsState::getIDVersionSetting (const juce::Identifier& setting) const
{
    const SettingsLock::ScopedLockType scopedLock (settings.getLock());
    return parseVersionMap (settingsTree[setting].toString());
}

void DownloadsState::setIDVersionSetting (const IDVersionMap& map, const juce::Identifier& setting)
{
    // Formatting needs no shared state, so it runs before the lock is taken.
    const auto text = formatVersionMap (map);

    const SettingsLock::ScopedLockType scopedLock (settings.getLock());
    settingsTree.setProperty (setting, text, nullptr);
}

void DownloadsState::updateDownloadedVersionsFromSettings()
{
    const std::pair<juce::Identifier, juce::Identifier> pairs[] = {
        { IDs::downloaded, IDs::downloadedVersion },
        { IDs::ignored, IDs::ignoredVersion },
    };

    for (auto& [setting, target] : pairs)
    {
        // Entries whose id matches no product are skipped. Only direct children of the products
        // tree are searched, and the first child with that id gets the version.
        for (auto& [productID, version] : getIDVersionSetting (setting))
        {
            auto product = products.getChildWithProperty (IDs::id, productID);

            // Products without an entry keep their values, so an entry removed from the settings
            // is not cleared here.
            if (product.isValid())
                product.setProperty (target, version, nullptr);
        }
    }
}

void DownloadsState::valueTreePropertyChanged (juce::ValueTree& changedTree, const juce::Identifier& property)
{
    // Changes in child nodes of the settings tree also arrive here; only the root's own properties
    // pass.
    if (changedTree != settingsTree)
        return;

    if (property == IDs::downloaded || property == IDs::ignored)
        updateDownloadedVersionsFromSettings();

    // Any root property change is broadcast, not only the two maps. ChangeBroadcaster delivers it
    // later, on the message thread.
    sendChangeMessage();
}

} // namespace velmora_utilities
