#pragma once

#include <velmora_utilities/tasks/TaskHandle.h>
#include <velmora_utilities/tasks/TaskRunner.h>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include <functional>

/** The runner that downloads product pictures, one at a time, shared by every
    product row through a juce::SharedResourcePointer: it exists while a row
    holds it, and queued requests are dropped with it.
*/
class ImageDownloader : public velmora_utilities::TaskRunner
{
public:
    ImageDownloader() : velmora_utilities::TaskRunner (juce::String()) {}
};

/** Product pictures: taken from the product node, else from the cache folder,
    else downloaded from the product's thumbnail URL in the background. A
    downloaded picture is cached as PNG; one that cannot be fetched or decoded
    is replaced by a placeholder. Results reach the rows through the product
    node's "image" property.
*/
namespace ProductImages
{
    /** Fetches the body of a URL; an empty block when nothing could be read. */
    using FetchFunction = std::function<juce::MemoryBlock (const juce::URL&)>;

    /** Called on the runner's thread with the decoded picture, or an invalid one. */
    using ImageCallback = std::function<void (juce::Image)>;

    constexpr int placeholderSize = 150;
    constexpr int maximumImageBytes = 32 * 1024 * 1024;
    constexpr int maximumPlainIDLength = 120;

    /** The name given to the liveness handle of a picture request. */
    inline const char* const requestName = "Image download";

    /** The picture held in a product's "image", or an invalid image. */
    juce::Image getProductImage (const juce::ValueTree& product);

    /** Puts a picture into a product's "image" (a new holder each time). */
    void setProductImage (juce::ValueTree product, const juce::Image& image);

    /** The cache file of a product id. An id made only of letters, digits, ".",
        "_" and "-" (and not "." or "..") names its file as it is; any other id
        is spelled as "%" and the hexadecimal digits of its UTF-8 bytes, so that
        no id can name a path outside the cache folder. An empty id, or one too
        long to spell in a file name, has no cache file (an invalid File).
    */
    juce::File getCacheFile (const juce::String& productID);

    /** Decodes PNG, JPEG or GIF data (at least 5 bytes), tested in that order;
        damaged data gives an invalid image.
    */
    juce::Image decodeImage (const juce::MemoryBlock& data);

    /** Reads a file:// URL from disk, or fetches any other URL with a GET;
        at most maximumImageBytes are accepted.
    */
    juce::MemoryBlock fetchWithDefaultClient (const juce::URL& url);

    /** The stand-in picture: 150 x 150 with alpha, filled with the side-panel
        colour contrasted by 0.4, and the icon, fitted inside a 4-pixel border,
        in that colour contrasted by 0.1.
    */
    juce::Image createPlaceholder (const juce::Path& icon);

    /** Writes a picture to a product's cache file as PNG, replacing any earlier
        one only once the new file is complete. Returns whether it was written.
    */
    bool writeToCache (const juce::String& productID, const juce::Image& image);

    /** Takes a product's picture from its cache file (through the framework's
        image cache) into its "image". Message thread. True when it found one.
    */
    bool loadFromCache (juce::ValueTree product);

    /** Queues a download of the product's thumbnail. The request holds the
        returned handle weakly: once every holder lets go before the request
        starts, it does nothing at all. Returns nothing when there is no
        thumbnail URL.
    */
    velmora_utilities::TaskHandlePtr downloadImageFromURL (velmora_utilities::TaskRunner& runner,
                                                           const juce::ValueTree& product,
                                                           ImageCallback callback,
                                                           FetchFunction fetch = fetchWithDefaultClient);

    /** The message-thread end of a download: a valid picture is cached and put
        into the product; otherwise the placeholder is (and nothing is cached).
    */
    void applyDownloadedImage (juce::ValueTree product, const juce::String& productID,
                               const juce::Image& image, const juce::Path& placeholderIcon);

    /** What a row does when its product has no picture yet: take it from the
        cache, or start a download whose result is applied on the message
        thread. Returns the request's handle (the row keeps it while it wants
        the picture), or nothing when no request was needed or possible.
    */
    velmora_utilities::TaskHandlePtr getImageFromCacheOrStartDownload (juce::ValueTree product,
                                                                       velmora_utilities::TaskRunner& runner,
                                                                       const juce::Path& placeholderIcon,
                                                                       FetchFunction fetch = fetchWithDefaultClient);
}

/** The folder of the product picture cache, inside this application's
    temporary-files folder; created when missing.
*/
juce::File getTempDir();
