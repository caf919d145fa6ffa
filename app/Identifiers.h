/*
 * Declares the juce::Identifier constants the application uses for its ValueTree node types (in
 * capitals) and their properties.
 */
#pragma once

#include <juce_core/juce_core.h>

/** Identifiers of the application's own nodes and properties. Each identifier's
    text equals its name; texts shared with velmora_utilities::IDs name the same
    property.
*/
namespace IDs
{
// Stringizes the name, so downloadLocation has the text "downloadLocation". Because the variables
// are inline, every file that includes this header shares one object per identifier.
#define VELMORA_DECLARE_ID(name) inline const juce::Identifier name { #name };

VELMORA_DECLARE_ID (PRODUCT)
VELMORA_DECLARE_ID (name)
VELMORA_DECLARE_ID (version)
VELMORA_DECLARE_ID (id)
VELMORA_DECLARE_ID (sizeKB)
VELMORA_DECLARE_ID (description)
VELMORA_DECLARE_ID (thumbnail)
VELMORA_DECLARE_ID (expanded)
VELMORA_DECLARE_ID (error)
VELMORA_DECLARE_ID (category)
VELMORA_DECLARE_ID (count)
VELMORA_DECLARE_ID (image)
VELMORA_DECLARE_ID (hiddenProductIDs)
VELMORA_DECLARE_ID (VIEW)
VELMORA_DECLARE_ID (productListType)
VELMORA_DECLARE_ID (settingsVisible)
VELMORA_DECLARE_ID (disabledCategories)
VELMORA_DECLARE_ID (searchText)
VELMORA_DECLARE_ID (SETTINGS)
VELMORA_DECLARE_ID (downloadLocation)
VELMORA_DECLARE_ID (applicationLocation)
VELMORA_DECLARE_ID (contentLocation)
VELMORA_DECLARE_ID (install)
VELMORA_DECLARE_ID (installApps)
VELMORA_DECLARE_ID (installPlugins)
VELMORA_DECLARE_ID (installContent)
VELMORA_DECLARE_ID (notifyRevisions)
VELMORA_DECLARE_ID (DOWNLOAD)
VELMORA_DECLARE_ID (file)
VELMORA_DECLARE_ID (task)
VELMORA_DECLARE_ID (status)
VELMORA_DECLARE_ID (disableInstallMac)
VELMORA_DECLARE_ID (disableInstallWindows)
VELMORA_DECLARE_ID (disableInstallLinux)
VELMORA_DECLARE_ID (INSTALL)

#undef VELMORA_DECLARE_ID
} // namespace IDs
