#pragma once

#include <juce_graphics/juce_graphics.h>

/** Decoding of pictures that come from outside (a server, a cache file).

    PNG and JPEG are decoded with the system's libpng and libjpeg through their
    own error handling, so damaged or hostile data gives an invalid image
    instead of bringing the process down; GIF goes through the framework.
*/
namespace ImageDecoding
{
    /** Pictures larger than this many pixels are not decoded. */
    constexpr juce::int64 maximumPixels = 4096 * 4096;

    /** Decodes PNG, JPEG or GIF data (recognised in that order, at least 5
        bytes); an invalid image when none recognises it or it is damaged.
    */
    juce::Image decode (const juce::MemoryBlock& data);

    /** Decodes a file through the framework's memory image cache, keyed like
        juce::ImageCache::getFromFile (by the hash of the full path).
    */
    juce::Image loadThroughImageCache (const juce::File& file);
}
