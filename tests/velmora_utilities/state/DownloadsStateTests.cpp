/*
 * Tests for packing version text into an integer, choosing a download URL from a product tree, and
 * keeping the downloaded and ignored maps of a settings file in step with a tree of product
 * children through DownloadsState. Each fixture test writes the settings file first, then builds
 * DownloadsState on that file and the products tree. The constructor's read then shows up at once
 * as downloadedVersion and ignoredVersion properties on the matching products. Later marks update
 * both the product and the file in the same call, while listeners hear of settings changes only
 * once the message loop runs.
 */
#include "SettingsTestSupport.h"

#include <velmora_utilities/state/DownloadsState.h>
#include <velmora_utilities/state/Identifiers.h>

using namespace velmora_utilities;
using namespace velmora_test;

TEST (VersionNumbers, PackFourComponentsOfAnyText)
{
    // Each case gives the input text and the packed value expected with four components, the first
    // component in the top byte.
    struct Case { const char* text; juce::uint32 packed; };

    // The expected values follow from adding each component shifted into its own byte, so overflow
    // carries and negatives wrap: "1.256" is 0x01000000 plus 256<<16, which is another 0x01000000,
    // giving 0x02000000; "+3.-1" is 0x03000000 plus 0xffff0000, which wraps to 0x02ff0000.
    // Separators may be dots or commas, repeated or spaced.
    const Case cases[] = {
        { "1.2.3",              0x01020300u },
        { "2",                  0x02000000u },
        { "2.0.0.0",            0x02000000u },
        { "1,2",                0x01020000u },
        { "1..2",               0x01020000u },
        { " 1 . 2 ",            0x01020000u },
        { "v2.1",               0x00010000u },   // a letter first: that component is 0
        { "1.2.3.4.5",          0x01020304u },   // components past four are ignored
        { "1.256",              0x02000000u },   // a large component adds into the next
        { "1.2 beta.3",         0x01020300u },
        { "+3.-1",              0x02ff0000u },
        { "-1",                 0xff000000u },
        { "",                   0u },
        { "...,,,",             0u },
        { "99999999999999999999.1.2.3", 0xff010203u }, // the arithmetic wraps
        { "\xe2\x82\xac.1",     0x00010000u },
    };

    for (auto& c : cases)
    {
        // Case texts are read as UTF-8, so multi-byte input reaches the parser as characters
        // rather than separate bytes.
        const auto text = juce::String (juce::CharPointer_UTF8 (c.text));
        // The function returns int, so packed values with the top bit set, such as 0xff000000 for
        // "-1", are compared as negative ints.
        const auto expected = static_cast<int> (c.packed);

        EXPECT_EQ (getHexNumberFromVersionString (text, 4), expected) << c.text;
    }

    // With fewer parts the first component moves down: one part gives 7 alone, and two give 7 in
    // the second byte and 8 in the lowest.
    EXPECT_EQ (getHexNumberFromVersionString ("7.8", 1), 7);
    EXPECT_EQ (getHexNumberFromVersionString ("7.8", 2), 0x0708);
}

TEST (VersionNumbers, NewVersionAvailableComparesPackedNumbers)
{
    struct Case { const char* latest; const char* downloaded; const char* ignored; bool newVersion; };

    const Case cases[] = {
        { "1.2.4",   "1.2.3",   "",      true },
        { "1.10",    "1.9",     "",      true },
        { "1.9",     "1.10",    "",      false },
        { "2.0",     "2.0.0.0", "",      false },
        { "1.0",     "",        "",      true },    // never downloaded
        { "1.2.4",   "1.2.3",   "1.2.4", true },    // the ignored version plays no part
        { "",        "",        "",      false },
    };

    for (auto& c : cases)
        EXPECT_EQ ((DownloadsState::Versions { c.latest, c.downloaded, c.ignored }.isNewVersionAvailable()), c.newVersion)
            << c.latest << " against " << c.downloaded;
}

TEST (DownloadURL, PreferredPropertyWinsWhenPresentEvenIfEmpty)
{
    // Each case lists the properties set on a PRODUCT tree, then the URL text expected from the
    // Mac list and from the Linux list.
    struct Case
    {
        std::vector<std::pair<const char*, const char*>> properties;
        const char* mac;
        const char* linux_;
    };

    // The 64 property is preferred whenever it exists, so an empty macURL64 gives an empty URL
    // instead of falling back to macURL; only when it is absent is the plain property used. Spaces
    // come out as %20.
    const Case cases[] = {
        { { { "macURL", "https://x/a.dmg" }, { "macURL64", "https://x/a64.dmg" } },      "https://x/a64.dmg", "" },
        { { { "macURL", "https://x/a.dmg" }, { "macURL64", "" } },                       "",                  "" },
        { { { "macURL", "https://x/My Product 1.dmg" } },                                "https://x/My%20Product%201.dmg", "" },
        { { { "linuxURL", "https://x/a.deb" }, { "linuxURL64", "https://x/a64.deb" } },  "",                  "https://x/a64.deb" },
        { { { "linuxURL", "https://x/a.deb" }, { "linuxURL64", "" } },                   "",                  "" },
        { { { "linuxURL", "https://x/a b.tar.gz" }, { "macURL64", "https://x/m" } },     "https://x/m",       "https://x/a%20b.tar.gz" },
        { {},                                                                           "",                  "" },
    };

    for (auto& c : cases)
    {
        juce::ValueTree product ("PRODUCT");

        for (auto& [name, value] : c.properties)
            product.setProperty (name, value, nullptr);

        // The product as XML labels any failed expectation with that case's properties.
        const auto description = product.toXmlString();

        EXPECT_EQ (DownloadsState::getDownloadURL (product, DownloadsState::getMacDownloadURLProperties()).toString (true), c.mac) << description;
        EXPECT_EQ (DownloadsState::getDownloadURL (product, DownloadsState::getLinuxDownloadURLProperties()).toString (true), c.linux_) << description;

       #if JUCE_LINUX
        // On Linux the default property list is the Linux one, so it must give the same result.
        EXPECT_EQ (DownloadsState::getDownloadURL (product).toString (true), c.linux_) << description;
       #endif
    }
}

//==============================================================================
class DownloadsStateTest : public testing::Test
{
protected:
    // Adds a PRODUCT child with this id and version to products and returns it; products meant to
    // pick up settings at construction must be added before DownloadsState is built.
    juce::ValueTree addProduct (const juce::String& id, const juce::String& version)
    {
        juce::ValueTree product ("PRODUCT");
        product.setProperty (IDs::id, id, nullptr);
        product.setProperty (IDs::version, version, nullptr);
        products.appendChild (product, nullptr);
        return product;
    }

    void writeSettingsFile (const juce::String& text)
    {
        // The folder may not exist yet for a fresh settings path, so it is made before writing.
        file.getParentDirectory().createDirectory();
        writeAsAnotherProgram (file, text);
    }

    juce::File file = makeSettingsFile();
    // The tree of products handed to each DownloadsState in these tests.
    juce::ValueTree products { "PRODUCTS" };
};

namespace
{
    struct ChangeCounter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++calls; }
        int calls = 0;
    };
}

TEST_F (DownloadsStateTest, VersionMapsFollowTheEncodingIntoTheProducts)
{
    auto a = addProduct ("a", "2.0");
    auto spaced = addProduct ("x y", "1.0");
    auto noBar = addProduct ("noBar", "1.0");
    auto untouched = addProduct ("c", "1.0");
    untouched.setProperty (IDs::downloadedVersion, "0.5", nullptr);

    // In downloaded, &quot; becomes a quote, so "x y|1.0" is one quoted token holding a space; a
    // appears twice and the later 1.5 wins; b matches no product; noBar has no bar and gets an
    // empty version. In ignored, a tab separates the tokens.
    writeSettingsFile ("<SETTINGS downloaded=\"a|1.0 b|2.0 a|1.5 &quot;x y|1.0&quot; noBar\" ignored=\"a|2.0\tb|9\"/>");

    DownloadsState state (file, products);

    const auto downloaded = state.getIDVersionSetting (IDs::downloaded);
    // b stays in the map though no product has that id.
    EXPECT_EQ (downloaded, (IDVersionMap { { "a", "1.5" }, { "b", "2.0" }, { "x y", "1.0" }, { "noBar", "" } }));

    EXPECT_EQ (a[IDs::downloadedVersion].toString(), "1.5");
    EXPECT_EQ (a[IDs::ignoredVersion].toString(), "2.0");
    EXPECT_EQ (spaced[IDs::downloadedVersion].toString(), "1.0");
    // The entry is applied even with an empty version, so the property exists but is empty.
    EXPECT_TRUE (noBar.hasProperty (IDs::downloadedVersion));
    EXPECT_EQ (noBar[IDs::downloadedVersion].toString(), "");
    // c is absent from the map, so the value it had before is left alone.
    EXPECT_EQ (untouched[IDs::downloadedVersion].toString(), "0.5");

    // Written back in the same encoding; the id that matches no product is kept.
    state.setIDVersionSetting (downloaded, IDs::downloaded);
    // Parsing compares maps rather than text, so the order of entries in the file does not matter.
    EXPECT_EQ (parseVersionMap (state.getSettings().getTree()[IDs::downloaded].toString()), downloaded);
}

TEST_F (DownloadsStateTest, MarkingRecordsOneEntryAndUpdatesTheProductAtOnce)
{
    auto a = addProduct ("A", "1.2.4");
    auto b = addProduct ("B", "3.0");
    writeSettingsFile ("<SETTINGS downloaded=\"B|2.0 Z|0.1\"/>");

    DownloadsState state (file, products);

    // The version comes from the product's own version property, and the entry joins the map read
    // from the file, so B and Z survive.
    state.markVersionAsDownloaded (a);
    EXPECT_EQ (a[IDs::downloadedVersion].toString(), "1.2.4");
    EXPECT_EQ (state.getIDVersionSetting (IDs::downloaded), (IDVersionMap { { "A", "1.2.4" }, { "B", "2.0" }, { "Z", "0.1" } }));

    state.markVersionAsIgnored (b);
    EXPECT_EQ (b[IDs::ignoredVersion].toString(), "3.0");
    // Ignoring touches only the ignored map; B's downloaded value is still the 2.0 from the file.
    EXPECT_EQ (b[IDs::downloadedVersion].toString(), "2.0");

    state.markVersionAsDownloaded ("B", "3.0");
    EXPECT_EQ (b[IDs::downloadedVersion].toString(), "3.0");
    // Latest and downloaded are both 3.0, so nothing is new.
    EXPECT_FALSE (DownloadsState::getVersions (b).isNewVersionAvailable());

    // All of it is in the file.
    juce::ValueTree onDisk;
    ASSERT_TRUE (GlobalSettings::readFile (file, onDisk));
    EXPECT_EQ (parseVersionMap (onDisk[IDs::downloaded].toString()), (IDVersionMap { { "A", "1.2.4" }, { "B", "3.0" }, { "Z", "0.1" } }));
    EXPECT_EQ (parseVersionMap (onDisk[IDs::ignored].toString()), (IDVersionMap { { "B", "3.0" } }));

    // Dropping an entry from the map leaves the product's value alone.
    state.setIDVersionSetting ({ { "B", "3.0" } }, IDs::downloaded);
    EXPECT_EQ (a[IDs::downloadedVersion].toString(), "1.2.4");
}

TEST_F (DownloadsStateTest, MarkingKeepsAnEntryAnotherObjectWroteAMomentAgo)
{
    addProduct ("A", "1.0");
    // Both objects read the same file and share one products tree.
    DownloadsState first (file, products), second (file, products);

    // No message loop runs between the two: the first has not merged the
    // second's change when it records its own.
    second.markVersionAsDownloaded ("X", "9.9");
    first.markVersionAsDownloaded ("A", "1.0");

    juce::ValueTree onDisk;
    ASSERT_TRUE (GlobalSettings::readFile (file, onDisk));
    // Both entries end up on disk, so the first object's write kept X even though it had not
    // merged the second's change.
    EXPECT_EQ (parseVersionMap (onDisk[IDs::downloaded].toString()), (IDVersionMap { { "A", "1.0" }, { "X", "9.9" } }));
}

TEST_F (DownloadsStateTest, SeveralSettingsChangesInARowGiveOneChangeMessage)
{
    DownloadsState state (file, products);
    ChangeCounter counter;
    state.addChangeListener (&counter);

    auto settingsTree = state.getSettings().getTree();
    settingsTree.setProperty ("install", false, nullptr);
    settingsTree.setProperty ("notifyRevisions", true, nullptr);
    // Three changes made without running the loop, two on the tree directly and one through a
    // mark.
    state.markVersionAsDownloaded ("A", "1.0");

    ASSERT_TRUE (runMessageLoopUntil ([&] { return counter.calls > 0; }, 5000));
    // The extra 200 ms gives any second message time to arrive before the count is checked.
    runMessageLoopUntil ([] { return false; }, 200);
    EXPECT_EQ (counter.calls, 1);

    // A change after the first message has been delivered gives a new message.
    settingsTree.setProperty ("install", true, nullptr);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return counter.calls > 1; }, 5000));
    runMessageLoopUntil ([] { return false; }, 200);
    EXPECT_EQ (counter.calls, 2);

    // A change on another tree is not a settings change.
    addProduct ("B", "1.0").setProperty ("expanded", true, nullptr);
    runMessageLoopUntil ([] { return false; }, 200);
    EXPECT_EQ (counter.calls, 2);

    // counter is declared after state and so is destroyed first; removing it here keeps state from
    // holding a pointer to it.
    state.removeChangeListener (&counter);
}

TEST_F (DownloadsStateTest, AnotherProgramsChangeReachesProductsAndListeners)
{
    auto a = addProduct ("A", "2.0");
    DownloadsState state (file, products);
    ChangeCounter counter;
    state.addChangeListener (&counter);

    // The file changes behind the object; only the watcher, running on the message loop, can bring
    // the change in.
    writeAsAnotherProgram (file, "<SETTINGS downloaded=\"A|2.0\"/>");

    // Waits until both the product property and a change message have arrived.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return a[IDs::downloadedVersion] == "2.0" && counter.calls > 0; }, 5000));

    state.removeChangeListener (&counter);
}
