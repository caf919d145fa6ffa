/*
 * Tests ProductImages: mapping product ids to cache files in the application's temporary folder,
 * and serving a cached picture without any request. It also covers downloading through an injected
 * fetch function on a TaskRunner, storing downloads as PNG, the placeholder for unusable replies,
 * dropping requests whose handle was released, and replacing cache files whole. Products are
 * ValueTrees with id and thumbnail properties, and a finished request sets their image property,
 * which tests wait for by pumping the message loop. CountingFetch replaces the network so tests
 * can count requests and see the last URL. The fixture's TearDown removes the cache folder and
 * releases unused ImageCache entries, so each test starts without cached pictures.
 */
#include <app/Identifiers.h>
#include <app/ProductImages.h>

#include <velmora_utilities/platform/StandardFolders.h>

#include "support/JucePrinters.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <set>

using velmora_test::runMessageLoopUntil;
using velmora_utilities::TaskRunner;

namespace
{
    juce::MemoryBlock encode (juce::ImageFileFormat& format, juce::Colour colour, int size = 8)
    {
        juce::Image image (juce::Image::RGB, size, size, true);
        image.clear (image.getBounds(), colour);
        juce::MemoryOutputStream out;
        format.writeImageToStream (image, out);
        return out.getMemoryBlock();
    }

    // Red 8-pixel PNG by default; the JPEG below is blue and 16 pixels wide, so width alone tells
    // which source an image came from.
    juce::MemoryBlock pngData (juce::Colour colour = juce::Colours::red)
    {
        juce::PNGImageFormat png;
        return encode (png, colour);
    }

    juce::MemoryBlock jpegData()
    {
        juce::JPEGImageFormat jpeg;
        return encode (jpeg, juce::Colours::blue, 16);
    }

    // Checks the bytes are PNG, not just decodable, which tells a stored PNG from a JPEG kept as
    // received. The stream is built without its own copy and reads data only while data is alive.
    bool isPNGFile (const juce::File& file)
    {
        juce::MemoryBlock data;
        return file.loadFileAsData (data) && data.getSize() > 8
                && juce::PNGImageFormat().canUnderstand (*std::make_unique<juce::MemoryInputStream> (data, false));
    }

    juce::ValueTree makeProduct (const juce::String& id, const juce::String& thumbnail)
    {
        juce::ValueTree product (IDs::PRODUCT);
        product.setProperty (IDs::id, id, nullptr);
        product.setProperty (IDs::thumbnail, thumbnail, nullptr);
        return product;
    }

    /** A fetch that counts its calls and answers with fixed data. */
    struct CountingFetch
    {
        // The lambda captures this and the reply by value, so the CountingFetch must outlive every
        // task using it. calls is atomic because the fetch may run on the runner's thread.
        ProductImages::FetchFunction function (juce::MemoryBlock reply)
        {
            return [this, reply] (const juce::URL& url)
            {
                ++calls;
                lastURL = url.toString (false);
                return reply;
            };
        }

        std::atomic<int> calls { 0 };
        juce::String lastURL;
    };

    juce::Path squareIcon()
    {
        juce::Path p;
        p.addRectangle (0.0f, 0.0f, 10.0f, 10.0f);
        return p;
    }

    struct ProductImagesTest : ::testing::Test
    {
        // Deletes the cache folder and drops unused ImageCache entries so no picture from one test
        // is found by the next.
        void TearDown() override
        {
            getTempDir().deleteRecursively();
            juce::ImageCache::releaseUnusedImages();
        }

        TaskRunner runner;
        CountingFetch fetch;
    };
}

TEST_F (ProductImagesTest, CacheFolderIsInsideTheApplicationsTemporaryFolder)
{
    const auto folder = getTempDir();
    // The cache folder sits inside the standard application temp folder, and it exists once asked
    // for.
    EXPECT_EQ (folder, velmora_utilities::StandardFolders::getApplicationTempFolder().getChildFile ("Velmora Download Manager"));
    EXPECT_TRUE (folder.isDirectory());
}

TEST_F (ProductImagesTest, EveryProductIDNamesAFileInsideTheCacheFolder)
{
    // These are kept verbatim as file names; "a..b" is allowed because it is not a ".." path
    // component.
    const juce::String plain[] = { "abc", "Synth-2.0_x64", "DownloadManager", "a..b" };

    for (auto& id : plain)
        EXPECT_EQ (ProductImages::getCacheFile (id), getTempDir().getChildFile (id)) << id;

    // Each of these must map to a name directly inside the cache folder, with no separator,
    // newline or space, and distinct from every other. An escaped-looking id such as "~2e2e" is
    // included so look-alike ids must still get different names.
    const juce::String hostile[] = { "../escape", "..", ".", "a/b", "/etc/passwd", "~", "~2e2e", "with space",
                                     "back\\slash", "new\nline", juce::CharPointer_UTF8 ("caf\xc3\xa9"),
                                     juce::String::repeatedString ("x", ProductImages::maximumPlainIDLength) };
    std::set<juce::String> names;

    for (auto& id : hostile)
    {
        const auto file = ProductImages::getCacheFile (id);
        EXPECT_EQ (file.getParentDirectory(), getTempDir()) << id;
        EXPECT_FALSE (file.getFileName().containsAnyOf ("/\\\n ")) << id;
        EXPECT_TRUE (names.insert (file.getFileName()).second) << "two ids share " << file.getFileName();

        // An all-x id of exactly maximumPlainIDLength characters is still kept as is; every other
        // id here must get an escaped name starting with "%".
        if (id.containsOnly ("x"))
            EXPECT_EQ (file.getFileName(), id);
        else
            EXPECT_TRUE (file.getFileName().startsWith ("%")) << id;
    }

    // An empty id, and a string of slashes one character longer than maximumPlainIDLength, are
    // expected to give an empty File, meaning no usable cache name.
    EXPECT_EQ (ProductImages::getCacheFile ({}), juce::File());
    EXPECT_EQ (ProductImages::getCacheFile (juce::String::repeatedString ("/", ProductImages::maximumPlainIDLength + 1)), juce::File());
}

TEST_F (ProductImagesTest, ACachedPictureIsUsedWithoutAnyRequest)
{
    // The cached picture wins even though the thumbnail URL points elsewhere, and a null handle
    // means no download was started.
    ASSERT_TRUE (ProductImages::getCacheFile ("cached").replaceWithData (pngData().getData(), pngData().getSize()));
    auto product = makeProduct ("cached", "https://images.example/changed-since.png");

    const auto handle = ProductImages::getImageFromCacheOrStartDownload (product, runner, squareIcon(),
                                                                         fetch.function (jpegData()));
    EXPECT_EQ (handle, nullptr);
    EXPECT_EQ (ProductImages::getProductImage (product).getPixelAt (0, 0), juce::Colours::red);

    // A predicate that is never true just runs the loop for 100 ms, giving any stray task time to
    // call the fetch.
    runMessageLoopUntil ([] { return false; }, 100);
    EXPECT_EQ (fetch.calls.load(), 0);
}

TEST_F (ProductImagesTest, NoThumbnailAndNoCacheMeansNoRequest)
{
    auto product = makeProduct ("bare", "");
    // With an empty thumbnail and no cache file there is nothing to fetch, and no image property
    // is set.
    EXPECT_EQ (ProductImages::getImageFromCacheOrStartDownload (product, runner, squareIcon(), fetch.function (pngData())), nullptr);
    runMessageLoopUntil ([] { return false; }, 100);
    EXPECT_EQ (fetch.calls.load(), 0);
    EXPECT_FALSE (product.hasProperty (IDs::image));
}

TEST_F (ProductImagesTest, ADownloadedPictureIsCachedAsPNG)
{
    // Also for ids that must not become paths.
    for (auto* id : { "synth", "../../escaped", "a/b" })
    {
        // The URL carries the escaped id, but the cache name comes from getCacheFile (id), so
        // path-like ids still land inside the folder.
        auto product = makeProduct (id, "https://images.example/" + juce::URL::addEscapeChars (id, false) + ".jpg");
        const auto handle = ProductImages::getImageFromCacheOrStartDownload (product, runner, squareIcon(),
                                                                             fetch.function (jpegData()));
        ASSERT_NE (handle, nullptr);
        EXPECT_EQ (handle->name, "Image download");

        ASSERT_TRUE (runMessageLoopUntil ([&] { return product.hasProperty (IDs::image); })) << id;
        const auto image = ProductImages::getProductImage (product);
        EXPECT_EQ (image.getWidth(), 16) << id;

        const auto cacheFile = ProductImages::getCacheFile (id);
        EXPECT_TRUE (isPNGFile (cacheFile)) << id;   // the server sent JPEG
        EXPECT_EQ (cacheFile.getParentDirectory(), getTempDir());
    }

    // One file per id, and the checks below show nothing was written beside or above the cache
    // folder.
    EXPECT_EQ (getTempDir().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
    EXPECT_FALSE (getTempDir().getSiblingFile ("escaped").exists());
    EXPECT_FALSE (getTempDir().getParentDirectory().getSiblingFile ("escaped").exists());
}

TEST_F (ProductImagesTest, UnusableRepliesGiveThePlaceholderAndNoCacheFile)
{
    struct Case
    {
        const char* what;
        juce::MemoryBlock reply;
    };

    // Each reply is unusable in a different way: empty, too short, not an image, or cut off.
    const Case cases[] = {
        { "nothing", {} },
        { "four bytes of PNG", juce::MemoryBlock (pngData().getData(), 4) },
        { "an error page", juce::MemoryBlock ("<html>404</html>", 16) },
        { "a truncated PNG", juce::MemoryBlock (pngData().getData(), 40) },
    };

    for (auto& c : cases)
    {
        // The same id is reused for every case, and since no cache file is written, each case
        // starts uncached and reaches the fetch.
        auto product = makeProduct ("broken", "https://images.example/broken.png");
        const auto request = ProductImages::getImageFromCacheOrStartDownload (product, runner, squareIcon(),
                                                                              fetch.function (c.reply));

        ASSERT_TRUE (runMessageLoopUntil ([&] { return product.hasProperty (IDs::image); })) << c.what;
        const auto image = ProductImages::getProductImage (product);
        EXPECT_EQ (image.getWidth(), ProductImages::placeholderSize) << c.what;
        EXPECT_EQ (image.getHeight(), ProductImages::placeholderSize) << c.what;
        EXPECT_FALSE (ProductImages::getCacheFile ("broken").exists()) << c.what;
    }
}

TEST_F (ProductImagesTest, ARequestWhoseRowWentAwayDoesNothing)
{
    juce::WaitableEvent release;
    // The blocking task occupies the runner, so both downloads stay queued until release is
    // signalled.
    runner.addTask ([&] { release.wait (10000); });   // keeps the requests queued

    auto kept = makeProduct ("kept", "https://images.example/kept.png");
    auto dropped = makeProduct ("dropped", "https://images.example/dropped.png");
    std::atomic<int> callbacks { 0 };

    auto keptHandle = ProductImages::downloadImageFromURL (runner, kept, [&] (juce::Image) { ++callbacks; },
                                                           fetch.function (pngData()));
    auto droppedHandle = ProductImages::downloadImageFromURL (runner, dropped, [&] (juce::Image) { ++callbacks; },
                                                              fetch.function (pngData()));
    // The dropped request's handle is released while it is still queued; the test expects its
    // fetch and callback never to run.
    droppedHandle.reset();
    release.signal();

    juce::WaitableEvent drained;
    // The test relies on the runner reaching this task only after the two downloads, so once it
    // signals, both have been handled.
    runner.addTask ([&] { drained.signal(); });
    ASSERT_TRUE (drained.wait (10000));

    // Only the kept product was fetched, and only its callback ran.
    EXPECT_EQ (fetch.calls.load(), 1);
    EXPECT_EQ (fetch.lastURL, "https://images.example/kept.png");
    EXPECT_EQ (callbacks.load(), 1);
}

TEST_F (ProductImagesTest, AFileThumbnailIsReadFromDisk)
{
    const auto picture = velmora_test::TestEnvironment::getHome().getChildFile ("thumb.png");
    ASSERT_TRUE (picture.replaceWithData (pngData (juce::Colours::green).getData(), pngData().getSize()));

    // A file URL with no fetch function passed, so the default fetch must read local files; the
    // result is still cached as PNG.
    auto product = makeProduct ("local", juce::URL (picture).toString (false));
    const auto request = ProductImages::getImageFromCacheOrStartDownload (product, runner, squareIcon());

    ASSERT_TRUE (runMessageLoopUntil ([&] { return product.hasProperty (IDs::image); }));
    EXPECT_EQ (ProductImages::getProductImage (product).getPixelAt (1, 1), juce::Colours::green);
    EXPECT_TRUE (isPNGFile (ProductImages::getCacheFile ("local")));
}

TEST_F (ProductImagesTest, PlaceholderShowsTheIconOnTheContrastedPanelColour)
{
    const auto base = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::SidePanel::backgroundColour);
    // A 150 × 150 picture: at (1, 1) the 4-pixel border uses the panel colour contrasted by 0.4,
    // while at (5, 5), just inside it, the square icon is already filled with the 0.1 contrast, so
    // the icon covers the whole inside.
    const auto image = ProductImages::createPlaceholder (squareIcon());

    EXPECT_EQ (image.getWidth(), 150);
    EXPECT_EQ (image.getHeight(), 150);
    EXPECT_TRUE (image.hasAlphaChannel());
    EXPECT_EQ (image.getPixelAt (1, 1), base.contrasting (0.4f));       // the 4-pixel border
    EXPECT_EQ (image.getPixelAt (75, 75), base.contrasting (0.1f));     // the icon fills the rest
    EXPECT_EQ (image.getPixelAt (5, 5), base.contrasting (0.1f));
}

TEST_F (ProductImagesTest, ACacheWriteReplacesTheOldPictureWhole)
{
    // The first write stores the red 8-pixel picture, and the second replaces it with the decoded
    // 16-pixel JPEG.
    ASSERT_TRUE (ProductImages::writeToCache ("pic", juce::ImageFileFormat::loadFrom (pngData (juce::Colours::red).getData(), pngData().getSize())));
    ASSERT_TRUE (ProductImages::writeToCache ("pic", juce::ImageFileFormat::loadFrom (jpegData().getData(), jpegData().getSize())));

    const auto image = juce::ImageFileFormat::loadFrom (ProductImages::getCacheFile ("pic"));
    EXPECT_EQ (image.getWidth(), 16);
    // Only the final file remains, so the replacement left no temporary file beside it.
    EXPECT_EQ (getTempDir().getNumberOfChildFiles (juce::File::findFiles), 1);   // no temporary file left
    // An invalid image is refused and reported as false.
    EXPECT_FALSE (ProductImages::writeToCache ("pic", juce::Image()));
}
