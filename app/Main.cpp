/*
 * Program entry: START_JUCE_APPLICATION creates and runs DownloadManagerApplication.
 */
#include "DownloadManagerApplication.h"

START_JUCE_APPLICATION (DownloadManagerApplication)
