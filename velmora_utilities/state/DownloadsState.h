#pragma once

#include "ListEncodings.h"
#include "ValueTreePropertyChangeListener.h"
#include "../web/AuthorisationState.h"

namespace velmora_utilities
{

/** Packs a version text into one number: the text is split at "." and ",",
    blank parts are dropped, and the leading integer of each of the first
    numParts parts (0 for a part that does not start with one, or is missing)
    takes 8 bits, the first part in the highest bits. A part above 255 adds into
    the next higher one; the arithmetic wraps at 32 bits.
*/
int getHexNumberFromVersionString (const juce::String& version, int numParts);

/** A products tree joined to the shared settings: copies each product's
    downloaded and ignored versions from the settings into the product nodes,
    records new ones in the settings, picks a product's download URL, and sends
    a change message whenever any setting changes (here, elsewhere in this
    process, or in another program sharing the file).
*/
class DownloadsState : public juce::ChangeBroadcaster,
                       private ValueTreePropertyChangeListener
{
public:
    /** A product's versions, as texts. */
    struct Versions
    {
        juce::String version;             ///< the latest release
        juce::String downloadedVersion;   ///< the version last downloaded or installed
        juce::String ignoredVersion;      ///< the version the user chose to ignore

        /** True when the downloaded version packs lower than the latest one
            (a product never downloaded counts as 0).
        */
        bool isNewVersionAvailable() const;
    };

    /** The pair of product properties that hold a platform's download URL:
        the preferred one is used when present (even if empty), else the other.
    */
    struct DownloadURLProperties
    {
        juce::Identifier preferred;
        juce::Identifier fallback;
    };

    /** Opens the settings file, applies the settings to the products and then
        follows the settings until destroyed.
    */
    DownloadsState (const juce::File& settingsFile, juce::ValueTree products);
    ~DownloadsState() override;

    /** The product node's "version", "downloadedVersion" and "ignoredVersion". */
    static Versions getVersions (const juce::ValueTree& product);

    /** The product's download URL for this platform, spaces written as "%20";
        empty when the product has none.
    */
    static juce::URL getDownloadURL (const juce::ValueTree& product);

    /** The same for the given pair of properties. */
    static juce::URL getDownloadURL (const juce::ValueTree& product, const DownloadURLProperties& properties);

    /** The URL properties of this platform: macURL64/macURL on macOS,
        linuxURL64/linuxURL on Linux.
    */
    static DownloadURLProperties getPlatformDownloadURLProperties();

    /** The URL properties for macOS and for Linux. */
    static DownloadURLProperties getMacDownloadURLProperties();
    static DownloadURLProperties getLinuxDownloadURLProperties();

    /** Records the version as downloaded for the product id. */
    void markVersionAsDownloaded (const juce::String& productID, const juce::String& version);

    /** Records the product's "version" as downloaded for its "id". */
    void markVersionAsDownloaded (const juce::ValueTree& product);

    /** Records the product's "version" as ignored for its "id". */
    void markVersionAsIgnored (const juce::ValueTree& product);

    /** Reads the version map of a settings property ("downloaded" or "ignored"). */
    IDVersionMap getIDVersionSetting (const juce::Identifier& setting) const;

    /** Writes a version map into a settings property. */
    void setIDVersionSetting (const IDVersionMap& map, const juce::Identifier& setting);

    /** Copies both settings maps into the product nodes. Products without an
        entry keep what they have.
    */
    void updateDownloadedVersionsFromSettings();

    /** The settings this state uses. */
    GlobalSettings& getSettings() noexcept   { return settings; }

    /** The products tree. */
    juce::ValueTree getProducts() const      { return products; }

private:
    void valueTreePropertyChanged (juce::ValueTree& changedTree, const juce::Identifier& property) override;
    void recordVersion (const juce::Identifier& setting, const juce::String& productID, const juce::String& version);

    AuthorisationState authorisation;
    GlobalSettings& settings;
    juce::ValueTree products;
    juce::ValueTree settingsTree;

    JUCE_DECLARE_WEAK_REFERENCEABLE (DownloadsState)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadsState)
};

} // namespace velmora_utilities
