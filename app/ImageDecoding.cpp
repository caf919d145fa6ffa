/*
 * Turns raw picture bytes into a juce::Image. decode picks PNG, JPEG or GIF from the leading
 * bytes. PNG goes through libpng's simplified API into an RGBA buffer, and JPEG through libjpeg
 * with a setjmp/longjmp error handler into a malloc'd RGB buffer; each buffer is then copied pixel
 * by pixel into an Image. Both decoders check the size against maximumPixels before allocating
 * pixel memory. loadThroughImageCache puts the framework's image cache in front of decode.
 */
#include "ImageDecoding.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace ImageDecoding
{

namespace
{
    // Also rejects zero or negative sizes. The product is taken in 64 bits, so large dimensions
    // cannot wrap; 4096 × 4097 is one row too many.
    bool isTooLarge (juce::int64 width, juce::int64 height)
    {
        return width <= 0 || height <= 0 || width * height > maximumPixels;
    }

    bool looksLikePNG (const juce::MemoryBlock& data)
    {
        static const unsigned char signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
        return data.getSize() >= sizeof (signature) && std::memcmp (data.getData(), signature, sizeof (signature)) == 0;
    }

    bool looksLikeJPEG (const juce::MemoryBlock& data)
    {
        const auto* bytes = static_cast<const unsigned char*> (data.getData());
        return data.getSize() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
    }

    juce::Image imageFromRGBA (const unsigned char* pixels, int width, int height)
    {
        juce::Image image (juce::Image::ARGB, width, height, false);
        const juce::Image::BitmapData out (image, juce::Image::BitmapData::writeOnly);

        for (int y = 0; y < height; ++y)
        {
            for (int x = 0; x < width; ++x)
            {
                const auto* p = pixels + ((size_t) y * (size_t) width + (size_t) x) * 4;
                out.setPixelColour (x, y, juce::Colour (p[0], p[1], p[2], p[3]));
            }
        }

        return image;
    }

    juce::Image decodePNG (const juce::MemoryBlock& data)
    {
        png_image png;
        // The simplified API needs a zeroed structure with its version set before the first call.
        std::memset (&png, 0, sizeof (png));
        png.version = PNG_IMAGE_VERSION;

        if (! png_image_begin_read_from_memory (&png, data.getData(), data.getSize()))
            return {};

        if (isTooLarge (png.width, png.height))
        {
            png_image_free (&png);
            return {};
        }

        png.format = PNG_FORMAT_RGBA;
        // The format is set first because PNG_IMAGE_SIZE depends on it: 4 bytes a pixel, so 100 ×
        // 50 needs 20,000 bytes.
        std::vector<unsigned char> pixels (PNG_IMAGE_SIZE (png));

        if (! png_image_finish_read (&png, nullptr, pixels.data(), 0, nullptr))
        {
            png_image_free (&png);
            return {};
        }

        return imageFromRGBA (pixels.data(), (int) png.width, (int) png.height);
    }

    struct JPEGErrors
    {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    };

    // Replaces libjpeg's default error_exit, which ends the process, with a jump back to the
    // setjmp in decodeJPEGToRGB.
    void jpegFailed (j_common_ptr info)
    {
        std::longjmp (reinterpret_cast<JPEGErrors*> (info->err)->jump, 1);
    }

    // Discards the library's warning messages.
    void jpegMessage (j_common_ptr) {}

    struct RawRGB
    {
        int width = 0, height = 0;
        unsigned char* pixels = nullptr;   // malloc'd, 3 bytes a pixel
    };

    /** Plain C-style decoding: nothing with a destructor lives between the
        setjmp and a longjmp out of the library.
    */
    bool decodeJPEGToRGB (const juce::MemoryBlock& data, RawRGB& out)
    {
        jpeg_decompress_struct info;
        JPEGErrors errors;
        info.err = jpeg_std_error (&errors.manager);
        errors.manager.error_exit = jpegFailed;
        errors.manager.output_message = jpegMessage;

        // Control returns here after a longjmp. pixels is still null unless the failure came while
        // reading scanlines, so the free is harmless either way.
        if (setjmp (errors.jump) != 0)
        {
            jpeg_destroy_decompress (&info);
            std::free (out.pixels);
            out.pixels = nullptr;
            return false;
        }

        jpeg_create_decompress (&info);
        jpeg_mem_src (&info, static_cast<const unsigned char*> (data.getData()), (unsigned long) data.getSize());

        if (jpeg_read_header (&info, TRUE) != JPEG_HEADER_OK
             || isTooLarge (info.image_width, info.image_height))
        {
            jpeg_destroy_decompress (&info);
            return false;
        }

        info.out_color_space = JCS_RGB;
        jpeg_start_decompress (&info);

        // Any other component count would not fit the buffer's 3-bytes-a-pixel layout.
        if (info.output_components != 3)
        {
            jpeg_destroy_decompress (&info);
            return false;
        }

        out.width = (int) info.output_width;
        out.height = (int) info.output_height;
        out.pixels = static_cast<unsigned char*> (std::malloc ((size_t) out.width * (size_t) out.height * 3));

        if (out.pixels == nullptr)
        {
            jpeg_destroy_decompress (&info);
            return false;
        }

        // Reads one scanline at a time straight into its row; each call advances output_scanline.
        while (info.output_scanline < info.output_height)
        {
            JSAMPROW row = out.pixels + (size_t) info.output_scanline * (size_t) out.width * 3;
            jpeg_read_scanlines (&info, &row, 1);
        }

        jpeg_finish_decompress (&info);
        jpeg_destroy_decompress (&info);
        return true;
    }

    juce::Image decodeJPEG (const juce::MemoryBlock& data)
    {
        RawRGB raw;

        if (! decodeJPEGToRGB (data, raw))
            return {};

        juce::Image image (juce::Image::RGB, raw.width, raw.height, false);

        {
            const juce::Image::BitmapData out (image, juce::Image::BitmapData::writeOnly);

            for (int y = 0; y < raw.height; ++y)
            {
                for (int x = 0; x < raw.width; ++x)
                {
                    const auto* p = raw.pixels + ((size_t) y * (size_t) raw.width + (size_t) x) * 3;
                    out.setPixelColour (x, y, juce::Colour (p[0], p[1], p[2]));
                }
            }
        }

        std::free (raw.pixels);
        return image;
    }
}

juce::Image decode (const juce::MemoryBlock& data)
{
    if (data.getSize() < 5)
        return {};

    if (looksLikePNG (data))
        return decodePNG (data);

    if (looksLikeJPEG (data))
        return decodeJPEG (data);

    // canUnderstand reads from the probe, so decoding starts again on a fresh stream.
    juce::GIFImageFormat gif;
    juce::MemoryInputStream probe (data, false);

    if (gif.canUnderstand (probe))
    {
        juce::MemoryInputStream stream (data, false);
        return gif.decodeImage (stream);
    }

    return {};
}

juce::Image loadThroughImageCache (const juce::File& file)
{
    const auto hashCode = file.hashCode64();
    auto image = juce::ImageCache::getFromHashCode (hashCode);

    if (image.isNull())
    {
        juce::MemoryBlock data;

        if (file.loadFileAsData (data))
            image = decode (data);

        // Only a valid image is cached, so a file that fails is loaded and decoded again on every
        // call.
        if (image.isValid())
            juce::ImageCache::addImageToCache (image, hashCode);
    }

    return image;
}

} // namespace ImageDecoding
