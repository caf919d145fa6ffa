// Figures for the shared settings file and the downloads state:
//   - one settings write (lock, merge of the file, replace through a sibling)
//     with 10 and with 1,000 properties, with and without an outside change
//     to merge;
//   - updateDownloadedVersionsFromSettings for 100, 1,000 and 10,000 products
//     with a map of as many entries (the lookup per entry is linear).
//
// Runs in a temporary folder; the user's own settings are not touched.

#include <velmora_utilities/state/DownloadsState.h>
#include <velmora_utilities/state/GlobalSettings.h>
#include <velmora_utilities/state/Identifiers.h>

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmora_utilities;

namespace
{
    // All figures are in milliseconds.
    struct Figures
    {
        double medianMs = 0, meanMs = 0, minMs = 0, maxMs = 0;
    };

    // Calls the function once per run with the run index and times each call. runs must be at
    // least 1, or the sorted list is empty when it is indexed.
    template <typename Function>
    Figures measure (int runs, Function&& function)
    {
        std::vector<double> times;

        for (int i = 0; i < runs; ++i)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            function (i);
            times.push_back (juce::Time::getMillisecondCounterHiRes() - start);
        }

        std::sort (times.begin(), times.end());

        Figures f;
        // For an even count the median is the upper middle value.
        f.medianMs = times[times.size() / 2];
        f.minMs = times.front();
        f.maxMs = times.back();

        for (auto t : times)
            f.meanMs += t;

        // For example, times of 1, 2 and 6 ms give a mean of 3 ms.
        f.meanMs /= (double) times.size();
        return f;
    }

    void print (const char* what, int size, int runs, const Figures& f)
    {
        std::printf ("%-58s %6d  runs %4d  median %9.3f ms  mean %9.3f ms  min %9.3f ms  max %9.3f ms\n",
                     what, size, runs, f.medianMs, f.meanMs, f.minMs, f.maxMs);
    }

    void benchmarkWrites (const juce::File& folder)
    {
        for (int numProperties : { 10, 1000 })
        {
            // Each property count gets its own folder and file, so the two sizes never share
            // state.
            const auto file = folder.getChildFile ("write-" + juce::String (numProperties)).getChildFile ("VelmoraDownloads.xml");
            GlobalSettings settings (file);
            auto tree = settings.getTree();

            {
                // Fill the tree as one write.
                juce::ValueTree filled ("SETTINGS");

                // One fewer than the count, because the timed loop adds "changing" and brings the
                // total to numProperties.
                for (int i = 0; i < numProperties - 1; ++i)
                    filled.setProperty ("property" + juce::String (i), "value of property " + juce::String (i), nullptr);

                // Writing the text directly and then merging it fills the tree without timing a
                // thousand separate writes.
                file.replaceWithText (GlobalSettings::createFileText (filled));
                settings.mergeChangesFromFile();
            }

            const int runs = 200;

            print ("settings write, nothing to merge (properties)", numProperties, runs,
                   measure (runs, [&] (int i)
                   {
                       // Each timed call takes the settings lock and changes one property while
                       // holding it, which is the write being measured.
                       const SettingsLock::ScopedLockType scopedLock (settings.getLock());
                       tree.setProperty ("changing", i, nullptr);
                   }));

            // Another program changed one property since the last write: the write
            // merges it first. The outside change itself is not timed.
            std::vector<juce::String> outsideTexts;

            // The outside versions are built before timing, so their cost is not counted. Each
            // sets "outside" to the run index and "changing" to -1, so the file differs from the
            // tree.
            for (int i = 0; i < runs; ++i)
            {
                auto copy = tree.createCopy();
                copy.setProperty ("outside", i, nullptr);
                copy.setProperty ("changing", -1, nullptr);
                outsideTexts.push_back (GlobalSettings::createFileText (copy));
            }

            std::vector<double> times;

            for (int i = 0; i < runs; ++i)
            {
                // The outside change is written before the clock starts.
                file.replaceWithText (outsideTexts[(size_t) i]);

                const auto start = juce::Time::getMillisecondCounterHiRes();
                {
                    const SettingsLock::ScopedLockType scopedLock (settings.getLock());
                    // i + runs differs from the values 0 to 199 of the earlier loop and from -1,
                    // so every write is a real change.
                    tree.setProperty ("changing", i + runs, nullptr);
                }
                times.push_back (juce::Time::getMillisecondCounterHiRes() - start);
            }

            std::sort (times.begin(), times.end());
            // The mean starts at 0 and is added up below as t / runs.
            Figures f { times[times.size() / 2], 0, times.front(), times.back() };

            for (auto t : times)
                f.meanMs += t / runs;

            print ("settings write, one outside change merged (properties)", numProperties, runs, f);
            // The file size shown is the size after the last write.
            std::printf ("%-58s %6d  file size %lld bytes\n", "", numProperties, (long long) file.getSize());
        }
    }

    void benchmarkVersionUpdates (const juce::File& folder)
    {
        for (int count : { 100, 1000, 10000 })
        {
            const auto file = folder.getChildFile ("versions-" + juce::String (count)).getChildFile ("VelmoraDownloads.xml");

            juce::ValueTree products ("PRODUCTS");
            IDVersionMap map;

            for (int i = 0; i < count; ++i)
            {
                const auto id = "product-" + juce::String (i);
                juce::ValueTree product ("PRODUCT");
                product.setProperty (IDs::id, id, nullptr);
                // The products hold 2.0.x while the map holds 1.0.x. Taking i % 256 keeps the
                // version numbers short.
                product.setProperty (IDs::version, "2.0." + juce::String (i % 256), nullptr);
                products.appendChild (product, nullptr);
                map[id] = "1.0." + juce::String (i % 256);
            }

            DownloadsState state (file, products);
            // The map is stored as the downloaded setting before timing, so each update has as
            // many entries to read as there are products.
            state.setIDVersionSetting (map, IDs::downloaded);

            // The lookup is linear per entry, so 10,000 products cost roughly the square of that.
            // Only 3 runs are made there.
            const int runs = count >= 10000 ? 3 : 20;

            print ("updateDownloadedVersionsFromSettings (products = entries)", count, runs,
                   measure (runs, [&] (int) { state.updateDownloadedVersionsFromSettings(); }));

            // A changed map through the settings: write plus the update it causes.
            print ("setIDVersionSetting of a changed map (write + update)", count, runs,
                   measure (runs, [&] (int i)
                   {
                       // Changing product-0 to "9.<run>" makes each map differ from the stored
                       // one, so every call writes and updates.
                       auto changed = map;
                       changed["product-0"] = "9." + juce::String (i);
                       state.setIDVersionSetting (changed, IDs::downloaded);
                   }));
        }
    }
}

int main()
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    // createTempFile gives an unused name, which is then made into a folder for all the settings
    // files.
    const auto folder = juce::File::createTempFile ("velmora-bench-settings");
    folder.createDirectory();

    std::printf ("Velmora settings benchmarks (folder %s)\n\n", folder.getFullPathName().toRawUTF8());

    benchmarkWrites (folder);
    std::printf ("\n");
    benchmarkVersionUpdates (folder);

    folder.deleteRecursively();
    return 0;
}
