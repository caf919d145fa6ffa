/*
 * Picks the user's downloads folder by trying two names under the home folder in order, falling
 * back to the caller's folder when neither exists.
 */
#include "DownloadsDirectory.h"

#include "../platform/StandardFolders.h"

namespace velmora_utilities
{

juce::File getDownloadsDirectory (const juce::File& fallback)
{
    const auto home = StandardFolders::getHomeFolder();

    for (auto* name : { "Downloads", "My Downloads" })
        if (auto folder = home.getChildFile (name); folder.isDirectory())
            return folder;

    return fallback;
}

} // namespace velmora_utilities
