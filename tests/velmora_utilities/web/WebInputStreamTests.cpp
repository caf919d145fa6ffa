/*
 * Tests WebInputStream and downloadToFile against the local VendorService, covering reads,
 * redirects, trust, proxies, time-outs, size limits, cancelling and form encoding. fetch opens a
 * stream on a worker thread, connects and reads everything, recording each observable result in a
 * Fetched, so most tests only compare fields. patternBytes builds the body the service is expected
 * to send for a generated reply or a byte range of a file.
 */
#include "support/WebTestHelpers.h"

#include "support/TestEnvironment.h"
#include "support/VendorService.h"

#include <velmora_utilities/web/WebInputStream.h>

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>

using namespace velmora_utilities;
using velmora_test::onWorkerThread;

namespace
{
    // Byte i is (i + offset) % 251, so a range that starts at offset can be compared against the
    // same pattern.
    juce::MemoryBlock patternBytes (size_t size, size_t offset = 0)
    {
        juce::MemoryBlock block (size);
        for (size_t i = 0; i < size; ++i)
            block[i] = (char) ((i + offset) % 251);
        return block;
    }

    struct Fetched
    {
        bool connected = false;
        juce::String connectError;
        int status = 0;
        juce::int64 total = 0;
        juce::MemoryBlock body;
        bool complete = false;
        juce::String resultError;
        juce::String effectiveURL;
    };

    Fetched fetch (const juce::String& address, WebInputStream::Options options = {})
    {
        // Runs on a worker thread, because connect fails on the message thread. The steps run in
        // order (connect, then status and length, then readAll), so the recorded length is the one
        // known before the body is read.
        return onWorkerThread ([&]
        {
            Fetched f;
            WebInputStream stream (juce::URL (address), options);
            const auto connected = stream.connect();
            f.connected = connected.wasOk();
            f.connectError = connected.getErrorMessage();
            f.status = stream.getStatusCode();
            f.total = stream.getTotalLength();
            // readAll reports whether the whole body arrived; the error of a failed read is
            // available from getResult.
            f.complete = stream.readAll (f.body);
            f.resultError = stream.getResult().getErrorMessage();
            f.effectiveURL = stream.getEffectiveURL();
            return f;
        });
    }

    class WebInputStreamTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (service.isRunning());
            service.useForConfiguration();
        }

        velmora_test::VendorService service;
    };
}

TEST_F (WebInputStreamTest, ReadsAWholeFileAndAByteRange)
{
    const auto whole = fetch (service.getBaseURL() + "/files/data.bin");
    EXPECT_TRUE (whole.connected) << whole.connectError;
    EXPECT_EQ (whole.status, 200);
    EXPECT_EQ (whole.total, 100000);
    EXPECT_TRUE (whole.complete) << whole.resultError;
    EXPECT_EQ (whole.body, patternBytes (100000));

    WebInputStream::Options options;
    // For a range of ten bytes starting at 1000, the service answers 206. The total length is then
    // that of the partial body, 10, not the file's 100000.
    options.extraHeaders.add ("Range: bytes=1000-1009");
    const auto range = fetch (service.getBaseURL() + "/files/data.bin", options);
    EXPECT_EQ (range.status, 206);
    EXPECT_EQ (range.total, 10);
    EXPECT_EQ (range.body, patternBytes (10, 1000));
}

TEST_F (WebInputStreamTest, UnknownLengthErrorStatusAndTruncatedTransfers)
{
    const auto chunked = fetch (service.getBaseURL() + "/generate/300000?fault=nolength");
    // Without an announced length the total stays -1, yet the read still completes.
    EXPECT_EQ (chunked.total, -1);
    EXPECT_TRUE (chunked.complete) << chunked.resultError;
    EXPECT_EQ (chunked.body, patternBytes (300000));

    // An error status is a reply: the caller sees the status and the page.
    const auto missing = fetch (service.getBaseURL() + "/status/404");
    EXPECT_TRUE (missing.connected);
    EXPECT_EQ (missing.status, 404);
    EXPECT_EQ (missing.body.toString(), "Status 404\n");

    // A body shorter than announced never counts as complete.
    const auto truncated = fetch (service.getBaseURL() + "/generate/300000?fault=truncate");
    EXPECT_TRUE (truncated.connected);
    EXPECT_EQ (truncated.total, 300000);
    EXPECT_FALSE (truncated.complete);
    EXPECT_TRUE (truncated.resultError.isNotEmpty());
    EXPECT_LT (truncated.body.getSize(), (size_t) 300000);
}

TEST_F (WebInputStreamTest, FollowsRedirectsUpToTheLimit)
{
    struct Case { const char* path; int maxRedirects; bool succeeds; int status; };

    // A /redirect/N path takes N + 1 redirects. With a limit of 5, N = 4 still reaches the file,
    // while N = 5 stops on the sixth redirect and keeps its 307 reply.
    const Case cases[] = {
        { "/redirect/2/files/hello.txt", 5, true,  200 },   // 3 redirects
        { "/redirect/4/files/hello.txt", 5, true,  200 },   // 5 redirects
        { "/redirect/5/files/hello.txt", 5, false, 307 },   // 6 redirects
        { "/loop",                       5, false, 307 },
        { "/redirect/0/files/hello.txt", 0, true,  307 },   // not followed
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        WebInputStream::Options options;
        options.maxRedirects = c.maxRedirects;
        const auto f = fetch (service.getBaseURL() + c.path, options);

        // With maxRedirects 0, the 307 itself is the reply, and connect counts it as a success.
        EXPECT_EQ (f.connected, c.succeeds) << f.connectError;
        EXPECT_EQ (f.status, c.status);

        if (c.status == 200)
        {
            EXPECT_EQ (f.body.toString(), "Hello from the stand-in vendor service.\n");
            // Only a chain that was followed reaches the file, and the effective URL is then the
            // final address, not the requested one.
            EXPECT_TRUE (f.effectiveURL.endsWith ("/files/hello.txt"));
        }
    }
}

TEST_F (WebInputStreamTest, SpeaksOnlyHttpAndHttpsAlsoOnRedirects)
{
    // Schemes other than http and https fail at connect and give no body.
    for (auto* address : { "file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x" })
    {
        const auto f = fetch (address);
        EXPECT_FALSE (f.connected) << address;
        EXPECT_EQ (f.body.getSize(), (size_t) 0) << address;
    }

    // A redirect to a file: URL is refused in the same way, so a reply cannot make the stream read
    // local files.
    const auto redirected = fetch (service.getBaseURL() + "/redirect-to?url=file%3A%2F%2F%2Fetc%2Fhostname");
    EXPECT_FALSE (redirected.connected);
    EXPECT_EQ (redirected.body.getSize(), (size_t) 0);
}

TEST_F (WebInputStreamTest, TrustsOnlyTheSystemStoreAndTheConfiguredCA)
{
    const auto address = service.getBaseURL() + "/files/hello.txt";
    // The service's certificate is trusted here through VELMORA_CA_FILE; with that variable
    // emptied, it is refused.
    EXPECT_TRUE (fetch (address).connected);

    {
        velmora_test::ScopedEnvironmentVariable noCA ("VELMORA_CA_FILE", "");
        EXPECT_FALSE (fetch (address).connected);
    }

    // A CA of the right shape that did not sign the server's certificate.
    auto otherFolder = juce::File::createTempFile ("other-ca");
    juce::ChildProcess maker;
    // Runs the certificate script with a fresh temporary path to get a second, unrelated CA,
    // allowing up to 30 s.
    ASSERT_TRUE (maker.start (juce::StringArray { "/bin/sh", juce::String (VELMORA_SOURCE_DIR) + "/tools/vendor-service/make-certificates.sh",
                                                  otherFolder.getFullPathName() }, 0));
    ASSERT_TRUE (maker.waitForProcessToFinish (30000));

    {
        velmora_test::ScopedEnvironmentVariable wrongCA ("VELMORA_CA_FILE", otherFolder.getChildFile ("ca.pem").getFullPathName());
        const auto f = fetch (address);
        EXPECT_FALSE (f.connected);
        EXPECT_TRUE (f.connectError.isNotEmpty());
    }

    // Removes what the script wrote.
    otherFolder.deleteRecursively();
}

TEST_F (WebInputStreamTest, FailsWithoutConnectionAndOnConnectionTimeOut)
{
    // A port nobody listens on.
    int closedPort = 0;
    {
        juce::StreamingSocket probe;
        ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
        closedPort = probe.getBoundPort();
    }

    // Nothing listens on closedPort, so connect fails.
    EXPECT_FALSE (fetch ("https://127.0.0.1:" + juce::String (closedPort) + "/").connected);

    // A listener that accepts the TCP connection but never speaks TLS.
    juce::StreamingSocket silent;
    ASSERT_TRUE (silent.createListener (0, "127.0.0.1"));

    WebInputStream::Options options;
    // Limits the wait to 300 ms, and the error must name the time-out.
    options.connectionTimeoutMs = 300;
    const auto f = fetch ("https://127.0.0.1:" + juce::String (silent.getBoundPort()) + "/", options);
    EXPECT_FALSE (f.connected);
    EXPECT_TRUE (f.connectError.containsIgnoreCase ("timeout") || f.connectError.containsIgnoreCase ("timed out")) << f.connectError;
}

TEST_F (WebInputStreamTest, UsesTheProxyOfTheEnvironment)
{
    int closedPort = 0;
    {
        juce::StreamingSocket probe;
        ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
        closedPort = probe.getBoundPort();
    }

    const auto address = service.getBaseURL() + "/files/hello.txt";
    // no_proxy is cleared first, so the proxy variable applies even to 127.0.0.1. Because the
    // proxy port is closed, the fetch fails.
    velmora_test::ScopedEnvironmentVariable noProxyCleared ("no_proxy", "");
    velmora_test::ScopedEnvironmentVariable proxy ("https_proxy", "http://127.0.0.1:" + juce::String (closedPort));
    EXPECT_FALSE (fetch (address).connected);

    velmora_test::ScopedEnvironmentVariable noProxy ("no_proxy", "127.0.0.1");
    EXPECT_TRUE (fetch (address).complete);
}

TEST_F (WebInputStreamTest, AStalledReplyFailsAfterTheStallTimeOut)
{
    WebInputStream::Options options;
    // The stall fault stops sending after 200000 of the 400000 bytes. After 1000 ms with no data,
    // the read fails with a time-out but keeps what had arrived.
    options.stallTimeoutMs = 1000;

    const auto f = fetch (service.getBaseURL() + "/generate/400000?fault=stall", options);
    EXPECT_TRUE (f.connected);
    EXPECT_FALSE (f.complete);
    EXPECT_TRUE (f.resultError.containsIgnoreCase ("timeout") || f.resultError.containsIgnoreCase ("timed out")) << f.resultError;
    EXPECT_EQ (f.body, patternBytes (200000));
}

TEST_F (WebInputStreamTest, BoundsTheBodyReadIntoMemory)
{
    WebInputStream::Options options;
    options.maxBodyBytes = 50000;

    // An announced length over the limit fails at once; an unannounced one when
    // the limit is passed.
    const auto announced = fetch (service.getBaseURL() + "/generate/100000", options);
    // 100000 is announced, which exceeds 50000, so connect fails with replyTooLargeMessage before
    // any body is read.
    EXPECT_FALSE (announced.connected);
    EXPECT_EQ (announced.connectError, WebInputStream::replyTooLargeMessage);

    const auto chunked = fetch (service.getBaseURL() + "/generate/100000?fault=nolength", options);
    // Without a length, reading goes on until it would pass 50000 bytes, then fails with the same
    // message, keeping at most 50000 bytes.
    EXPECT_FALSE (chunked.complete);
    EXPECT_EQ (chunked.resultError, WebInputStream::replyTooLargeMessage);
    EXPECT_LE (chunked.body.getSize(), (size_t) 50000);

    const auto withinLimit = fetch (service.getBaseURL() + "/generate/50000", options);
    // Exactly 50000 bytes is within the limit, so the bound is inclusive.
    EXPECT_TRUE (withinLimit.complete);
    EXPECT_EQ (withinLimit.body.getSize(), (size_t) 50000);
}

TEST_F (WebInputStreamTest, CancelFromAnotherThreadEndsABlockedRead)
{
    // The stream is read directly on its own thread here and cancelled from the test thread.
    WebInputStream stream (juce::URL (service.getBaseURL() + "/generate/100000000?fault=slow"), {});
    std::atomic<bool> gotData { false }, readerDone { false };
    juce::int64 received = 0;

    std::thread reader ([&]
    {
        char buffer[8192];
        for (;;)
        {
            const auto n = stream.read (buffer, sizeof (buffer));
            if (n <= 0)
                break;
            received += n;
            gotData = true;
        }
        readerDone = true;
    });

    // Waiting for data first means cancel interrupts a read in progress. readerDone covers a read
    // that ended early.
    EXPECT_TRUE (velmora_test::runMessageLoopUntil ([&] { return gotData || readerDone; }));

    // cancel ends the blocked read, which returns 0 or less and so stops the reader loop.
    stream.cancel();
    reader.join();

    EXPECT_GT (received, 0);
    EXPECT_LT (received, 100000000);
    // After cancelling, the result carries cancelledMessage and the stream reports itself
    // exhausted.
    EXPECT_EQ (stream.getResult().getErrorMessage(), WebInputStream::cancelledMessage);
    EXPECT_TRUE (stream.isExhausted());
}

TEST_F (WebInputStreamTest, RefusesToRunOnTheMessageThread)
{
    ASSERT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());

    WebInputStream stream (juce::URL (service.getBaseURL() + "/files/hello.txt"), {});
    // connect on the message thread fails before anything is sent, so the service records no
    // request.
    EXPECT_TRUE (stream.connect().failed());
    EXPECT_EQ (service.getRecordedRequests().size(), 0);
}

TEST_F (WebInputStreamTest, DownloadToFileKeepsOnlyCompleteSuccessfulBodies)
{
    const auto target = velmora_test::TestEnvironment::getHome().getChildFile ("download.bin");

    std::vector<juce::int64> seen;
    const auto ok = onWorkerThread ([&]
    {
        return downloadToFile (juce::URL (service.getBaseURL() + "/generate/200000"), target, {},
                               [&] (juce::int64 written, juce::int64 total) { EXPECT_EQ (total, 200000); seen.push_back (written); return true; });
    });

    EXPECT_TRUE (ok.wasOk()) << ok.getErrorMessage();
    juce::MemoryBlock data;
    target.loadFileAsData (data);
    EXPECT_EQ (data, patternBytes (200000));
    ASSERT_FALSE (seen.empty());
    EXPECT_EQ (seen.back(), 200000);
    ASSERT_TRUE (target.deleteFile());

    struct Case { const char* path; bool cancelInProgress; };
    // A 404, a truncated body and a download cancelled by the callback returning false all fail,
    // and each leaves no file at target.
    const Case failures[] = { { "/status/404", false }, { "/generate/300000?fault=truncate", false },
                              { "/generate/300000", true } };

    for (auto& c : failures)
    {
        SCOPED_TRACE (c.path);
        const auto result = onWorkerThread ([&]
        {
            return downloadToFile (juce::URL (service.getBaseURL() + c.path), target, {},
                                   [&] (juce::int64, juce::int64) { return ! c.cancelInProgress; });
        });

        EXPECT_TRUE (result.failed());
        EXPECT_FALSE (target.exists());
    }
}

TEST (WebFormEncoding, EncodesUtf8BytesAndLeavesEmptyValuesBare)
{
    struct Case { juce::StringArray names, values; const char* expected; };

    // Names and values are both percent-encoded from their UTF-8 bytes. ~ - _ . stay as they are,
    // while * and % are escaped and a space becomes %20. An empty value leaves the name bare, with
    // no '='.
    const Case cases[] = {
        { { "Authorization:", "request" }, { " Bearer k+/=", "x" }, "Authorization%3A=%20Bearer%20k%2B%2F%3D&request=x" },
        { { "pw" }, { juce::String::fromUTF8 ("\xc3\xbc\xe2\x82\xac a~b-c_d.e*") }, "pw=%C3%BC%E2%82%AC%20a~b-c_d.e%2A" },
        { { "token", "after" }, { "", "1" }, "token&after=1" },
        { { "a&b=c" }, { "%25" }, "a%26b%3Dc=%2525" },
    };

    for (auto& c : cases)
        EXPECT_EQ (WebInputStream::encodeFormParameters (c.names, c.values), c.expected);
}
