#pragma once

#include <juce_core/juce_core.h>

/** Identifiers of the nodes and properties that the shared module reads and
    writes. Each identifier's text equals its name; where the application's own
    set (IDs in app/) holds the same text, both name the same property.
*/
namespace velmora_utilities::IDs
{
#define VELMORA_DECLARE_ID(name) inline const juce::Identifier name { #name };

VELMORA_DECLARE_ID (DOWNLOADS)
VELMORA_DECLARE_ID (DOWNLOAD)
VELMORA_DECLARE_ID (downloaded)
VELMORA_DECLARE_ID (ignored)
VELMORA_DECLARE_ID (name)
VELMORA_DECLARE_ID (email)
VELMORA_DECLARE_ID (authToken)
VELMORA_DECLARE_ID (id)
VELMORA_DECLARE_ID (sizeKB)
VELMORA_DECLARE_ID (version)
VELMORA_DECLARE_ID (downloadedVersion)
VELMORA_DECLARE_ID (ignoredVersion)
VELMORA_DECLARE_ID (downloadManagerPath)
VELMORA_DECLARE_ID (notifyRevisions)
VELMORA_DECLARE_ID (macURL)
VELMORA_DECLARE_ID (macURL32)
VELMORA_DECLARE_ID (macURL64)
VELMORA_DECLARE_ID (windowsURL)
VELMORA_DECLARE_ID (windowsURL32)
VELMORA_DECLARE_ID (windowsURL64)
VELMORA_DECLARE_ID (linuxURL)
VELMORA_DECLARE_ID (linuxURL32)
VELMORA_DECLARE_ID (linuxURL64)
VELMORA_DECLARE_ID (piURL)

#undef VELMORA_DECLARE_ID
} // namespace velmora_utilities::IDs
