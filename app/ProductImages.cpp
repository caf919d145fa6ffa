/*
 * Supplies each product's picture through the product ValueTree's image property, which holds a
 * shared Image wrapped in a var. getImageFromCacheOrStartDownload is the entry point. First
 * loadFromCache tries the file named by getCacheFile. Otherwise downloadImageFromURL queues a task
 * on the runner that fetches and decodes the thumbnail, and the result is posted to the message
 * thread. There applyDownloadedImage caches a valid picture as PNG or stores a placeholder.
 * Fetching can be replaced through FetchFunction; the default reads local files or makes a
 * size-limited web request.
 */
#include "ProductImages.h"

#include "Identifiers.h"
#include "ImageDecoding.h"

#include <velmora_utilities/platform/StandardFolders.h>
#include <velmora_utilities/tasks/SharedPtrWrapper.h>
#include <velmora_utilities/web/WebInputStream.h>

#include <juce_gui_basics/juce_gui_basics.h>

using velmora_utilities::TaskHandle;
using velmora_utilities::TaskHandlePtr;
using ImageWrapper = velmora_utilities::SharedPtrWrapper<juce::Image>;

// Called for every cache path, so the folder is made again if it was removed while running; a
// failed createDirectory is not reported, and later file writes then fail.
juce::File getTempDir()
{
    auto folder = velmora_utilities::StandardFolders::getApplicationTempFolder().getChildFile ("Velmora Download Manager");

    if (! folder.isDirectory())
        folder.createDirectory();

    return folder;
}

namespace ProductImages
{

juce::Image getProductImage (const juce::ValueTree& product)
{
    // A missing property, or one not holding a wrapped image, gives an invalid Image.
    if (auto image = ImageWrapper::getFromVar (product[IDs::image]))
        return *image;

    return {};
}

void setProductImage (juce::ValueTree product, const juce::Image& image)
{
    product.setProperty (IDs::image, ImageWrapper::toVar (std::make_shared<juce::Image> (image)), nullptr);
}

juce::File getCacheFile (const juce::String& productID)
{
    // Example: "abc-1.2" is plain and names its file directly, while "a/b" holds "/" and is
    // spelled "%612f62".
    const auto isPlain = productID.isNotEmpty()
                          && productID.length() <= maximumPlainIDLength
                          && productID.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")
                          && productID != "." && productID != "..";

    if (isPlain)
        return getTempDir().getChildFile (productID);

    const auto bytes = productID.getNumBytesAsUTF8();

    // Hexadecimal doubles the length, so the 120-byte limit gives names of at most 241 characters
    // with the "%". A longer id returns the default File, which callers compare against.
    if (bytes == 0 || bytes > (size_t) maximumPlainIDLength)
        return {};

    return getTempDir().getChildFile ("%" + juce::String::toHexString (productID.toRawUTF8(), (int) bytes, 0));
}

juce::Image decodeImage (const juce::MemoryBlock& data)
{
    return ImageDecoding::decode (data);
}

juce::MemoryBlock fetchWithDefaultClient (const juce::URL& url)
{
    juce::MemoryBlock data;

    // Local files skip the network. Reading is capped one byte over the limit, so a file above
    // maximumImageBytes is detected and refused instead of being silently cut.
    if (url.isLocalFile())
    {
        auto stream = url.getLocalFile().createInputStream();

        if (stream == nullptr)
            return data;

        juce::MemoryOutputStream out (data, false);

        if (out.writeFromInputStream (*stream, maximumImageBytes + 1) > maximumImageBytes)
            return {};

        out.flush();
        return data;
    }

    // The body limit and a 30-second stall timeout keep an oversized or stalled reply from holding
    // the runner indefinitely.
    velmora_utilities::WebInputStream::Options options;
    options.maxBodyBytes = maximumImageBytes;
    options.stallTimeoutMs = 30000;

    velmora_utilities::WebInputStream stream (url, options);

    // Only the whole body of a successful reply is a picture.
    if (stream.connect().failed() || ! stream.isSuccessStatus() || ! stream.readAll (data))
        return {};

    return data;
}

juce::Image createPlaceholder (const juce::Path& icon)
{
    // The colours are read from the default look-and-feel at each call.
    const auto base = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::SidePanel::backgroundColour);

    juce::Image image (juce::Image::ARGB, placeholderSize, placeholderSize, true);
    juce::Graphics g (image);
    g.fillAll (base.contrasting (0.4f));

    if (! icon.isEmpty())
    {
        // Example: 150 reduced by 4 on each side gives a 142 x 142 area at (4, 4). The icon is
        // scaled into it with its proportions kept.
        const auto area = juce::Rectangle<int> (placeholderSize, placeholderSize).reduced (4).toFloat();
        g.setColour (base.contrasting (0.1f));
        g.fillPath (icon, icon.getTransformToScaleToFit (area, true));
    }

    return image;
}

bool writeToCache (const juce::String& productID, const juce::Image& image)
{
    const auto file = getCacheFile (productID);

    // An id without a cache file, or an invalid picture, leaves the cache untouched.
    if (file == juce::File() || ! image.isValid())
        return false;

    if (file.exists() && ! file.deleteFile())
        return false;

    // Written beside the cache file and moved into place when complete, so no
    // reader ever finds half a picture.
    juce::TemporaryFile temporary (file);

    {
        // The stream is closed at the end of this block, before the temporary file is moved over
        // the target.
        juce::FileOutputStream out (temporary.getFile());
        juce::PNGImageFormat png;

        if (! out.openedOk() || ! png.writeImageToStream (image, out))
            return false;

        out.flush();

        if (out.getStatus().failed())
            return false;
    }

    return temporary.overwriteTargetFileWithTemporary();
}

bool loadFromCache (juce::ValueTree product)
{
    const auto file = getCacheFile (product[IDs::id].toString());

    if (file == juce::File() || ! file.existsAsFile())
        return false;

    const auto image = ImageDecoding::loadThroughImageCache (file);

    if (! image.isValid())
        return false;

    setProductImage (product, image);
    // Reads the picture back from the node, so true means it was actually stored there.
    return getProductImage (product).isValid();
}

TaskHandlePtr downloadImageFromURL (velmora_utilities::TaskRunner& runner, const juce::ValueTree& product,
                                    ImageCallback callback, FetchFunction fetch)
{
    // The URL is read from the node now, on the calling thread; the task only sees this copy.
    const auto thumbnail = product[IDs::thumbnail].toString();

    if (thumbnail.isEmpty() || callback == nullptr || fetch == nullptr)
        return {};

    auto handle = std::make_shared<TaskHandle> (requestName);
    // The task keeps only a weak pointer. If every returned handle is dropped before it starts, it
    // does nothing; the check is made once, so a fetch already under way runs to the end.
    std::weak_ptr<TaskHandle> weakHandle = handle;

    runner.addTask ([url = juce::URL (thumbnail), weakHandle, callback = std::move (callback), fetch = std::move (fetch)]
    {
        if (weakHandle.expired())
            return;

        // Runs on the runner's thread. A failed fetch gives an empty block, which decodes to an
        // invalid image and so leads to the placeholder.
        callback (decodeImage (fetch (url)));
    });

    return handle;
}

void applyDownloadedImage (juce::ValueTree product, const juce::String& productID,
                           const juce::Image& image, const juce::Path& placeholderIcon)
{
    if (image.isValid())
    {
        // A failed cache write is ignored, and the picture is still shown.
        writeToCache (productID, image);
        setProductImage (product, image);
    }
    else
    {
        // Placeholders are never cached, so the next call for this product finds no cache file and
        // tries the download again.
        setProductImage (product, createPlaceholder (placeholderIcon));
    }
}

TaskHandlePtr getImageFromCacheOrStartDownload (juce::ValueTree product, velmora_utilities::TaskRunner& runner,
                                                const juce::Path& placeholderIcon, FetchFunction fetch)
{
    // A cache hit needs no request, and an empty handle is returned.
    if (loadFromCache (product))
        return {};

    const auto productID = product[IDs::id].toString();

    // The product, id and icon are copied into the callbacks, so they stay valid after this
    // returns; the id is read now and later names the cache file.
    return downloadImageFromURL (runner, product, [product, productID, placeholderIcon] (juce::Image image)
    {
        // The outer callback runs on the runner's thread, so the ValueTree is changed only after
        // callAsync has moved the work to the message thread.
        juce::MessageManager::callAsync ([product, productID, placeholderIcon, image]
        {
            applyDownloadedImage (product, productID, image, placeholderIcon);
        });
    }, std::move (fetch));
}

} // namespace ProductImages
