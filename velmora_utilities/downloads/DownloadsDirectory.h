#pragma once

#include <juce_core/juce_core.h>

namespace velmora_utilities
{

/** The user's downloads folder: ~/Downloads, else ~/My Downloads, each only
    when it exists and is a folder; otherwise the given fallback.
*/
juce::File getDownloadsDirectory (const juce::File& fallback);

} // namespace velmora_utilities
