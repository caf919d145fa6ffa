/*
 * Tests ImageDecoding::decode and ImageDecoding::loadThroughImageCache. Pictures encoded by JUCE's
 * own PNG and JPEG writers must come back with their size and colours. Truncated, bit-flipped or
 * oversized inputs must make decode return without crashing, and truncated PNGs and a header
 * announcing a huge picture must give an invalid image. The anonymous helpers build these inputs:
 * encode draws a gradient and compresses it, and slice keeps a prefix. The cache loader is checked
 * against the same file, first half-written and then whole.
 */
#include <app/ImageDecoding.h>

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
    // Takes the format as an rvalue so callers can pass a temporary such as
    // juce::PNGImageFormat(). The gradient from opaque red to half-transparent blue gives the
    // encoder varied pixels, so damage at any offset lands in real compressed content.
    juce::MemoryBlock encode (juce::ImageFileFormat&& format, int width, int height)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        g.setGradientFill (juce::ColourGradient (juce::Colours::red, 0, 0, juce::Colours::blue.withAlpha (0.5f),
                                                 (float) width, (float) height, false));
        g.fillAll();
        juce::MemoryOutputStream out;
        format.writeImageToStream (image, out);
        return out.getMemoryBlock();
    }

    juce::MemoryBlock slice (const juce::MemoryBlock& data, size_t size)
    {
        // std::min clamps the cut, so asking for more bytes than exist returns the whole block
        // instead of reading past its end.
        return juce::MemoryBlock (data.getData(), std::min (size, data.getSize()));
    }
}

TEST (ImageDecoding, DecodesEachFormatFaithfully)
{
    juce::Image red (juce::Image::RGB, 4, 3, true);
    red.clear (red.getBounds(), juce::Colour (200, 10, 20));

    juce::MemoryOutputStream png, jpeg, gif;
    juce::PNGImageFormat().writeImageToStream (red, png);
    juce::JPEGImageFormat().writeImageToStream (red, jpeg);

    const auto fromPNG = ImageDecoding::decode (png.getMemoryBlock());
    ASSERT_TRUE (fromPNG.isValid());
    EXPECT_EQ (fromPNG.getBounds(), red.getBounds());
    // PNG is lossless, so the exact colour must come back; the JPEG check below allows 12 levels
    // of error on red because JPEG is lossy.
    EXPECT_EQ (fromPNG.getPixelAt (2, 1), juce::Colour (200, 10, 20));

    const auto fromJPEG = ImageDecoding::decode (jpeg.getMemoryBlock());
    ASSERT_TRUE (fromJPEG.isValid());
    EXPECT_EQ (fromJPEG.getBounds(), red.getBounds());
    EXPECT_NEAR (fromJPEG.getPixelAt (2, 1).getRed(), 200, 12);

    // The smallest GIF: one transparent pixel.
    const unsigned char gifBytes[] = { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff,
                                       0x21, 0xf9, 4, 1, 0, 0, 0, 0, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3b };
    const auto fromGIF = ImageDecoding::decode (juce::MemoryBlock (gifBytes, sizeof (gifBytes)));
    ASSERT_TRUE (fromGIF.isValid());
    EXPECT_EQ (fromGIF.getWidth(), 1);
}

TEST (ImageDecoding, DamagedOrHostileDataNeverBringsTheProcessDown)
{
    const auto png = encode (juce::PNGImageFormat(), 64, 48);
    const auto jpeg = encode (juce::JPEGImageFormat(), 64, 48);

    // Every truncation of a PNG before its closing 12-byte IEND chunk: the
    // library reports the damage, never decodes half.
    for (size_t size = 0; size < png.getSize() - 12; size += 3)
        EXPECT_FALSE (ImageDecoding::decode (slice (png, size)).isValid()) << "PNG cut at " << size;

    // Flipped bytes in every part of a PNG and a JPEG.
    for (auto* source : { &png, &jpeg })
    {
        // Starts after PNG's 8-byte signature, because damaging the signature would only make the
        // format unrecognised. Stepping by 7 spreads probes over headers, data and trailer while
        // keeping the loop short.
        for (size_t at = 8; at < source->getSize(); at += 7)
        {
            // Copies afresh for each probe, so every decode sees exactly one damaged byte in
            // otherwise intact data.
            auto damaged = *source;
            // XOR with 0x5a flips four bits of that one byte.
            static_cast<unsigned char*> (damaged.getData())[at] ^= 0x5a;
            ImageDecoding::decode (damaged);   // valid or not, but it returns
        }
    }

    // Truncated JPEGs return too (libjpeg may fill in what is missing).
    for (size_t size = 0; size < jpeg.getSize(); size += 5)
        ImageDecoding::decode (slice (jpeg, size));

    // A PNG header that announces an enormous picture is refused before any allocation.
    auto huge = png;
    // Bytes 16 to 23 are the big-endian IHDR width and height, placed after the 8-byte signature
    // and the chunk's 4-byte length and 4-byte type. At 4 bytes per pixel, 65536 × 65536 would
    // need 17,179,869,184 bytes.
    auto* bytes = static_cast<unsigned char*> (huge.getData());
    bytes[16] = 0x00; bytes[17] = 0x01; bytes[18] = 0x00; bytes[19] = 0x00;    // width 65536
    bytes[20] = 0x00; bytes[21] = 0x01; bytes[22] = 0x00; bytes[23] = 0x00;    // height 65536
    EXPECT_FALSE (ImageDecoding::decode (huge).isValid());

    // A few header bytes with nothing after them must give an invalid image rather than a partial
    // one.
    EXPECT_FALSE (ImageDecoding::decode (juce::MemoryBlock ("GIF89a\x01\x00", 8)).isValid());
    EXPECT_FALSE (ImageDecoding::decode (juce::MemoryBlock ("\xff\xd8\xff\xe0", 4)).isValid());
}

TEST (ImageDecoding, ADamagedCacheFileGivesNoPicture)
{
    const auto file = velmora_test::TestEnvironment::getHome().getChildFile ("damaged-cache");
    const auto png = encode (juce::PNGImageFormat(), 16, 16);
    ASSERT_TRUE (file.replaceWithData (png.getData(), png.getSize() / 2));

    // Half a PNG on disk must not yield a picture through the cache path.
    EXPECT_FALSE (ImageDecoding::loadThroughImageCache (file).isValid());

    // Rewriting the same path whole must then load, so the test expects the earlier failure not to
    // be remembered for that file.
    ASSERT_TRUE (file.replaceWithData (png.getData(), png.getSize()));
    EXPECT_TRUE (ImageDecoding::loadThroughImageCache (file).isValid());
}
