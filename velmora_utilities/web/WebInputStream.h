#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace velmora_utilities
{

/** An HTTP or HTTPS request whose reply body is read as a stream.

    Every request the product makes goes through this class: the web API, the
    install rules, product files and images. It runs on libcurl and trusts the
    system's certificate store plus the extra CA file of the configuration
    (VELMORA_CA_FILE). Proxies come from the environment, as libcurl reads them.
    Only http and https are spoken, also when a redirect points elsewhere.

    The transfer is driven by the thread that reads: `connect` and `read` block
    in libcurl's socket wait until data arrive, the transfer ends or `cancel` is
    called from another thread. A request never runs on the message thread:
    `connect` refuses there.
*/
class WebInputStream  : public juce::InputStream
{
public:
    /** How the request is made. */
    struct Options
    {
        /** Sends a POST. Its body is `postData` when that is not empty, else the
            URL's parameters in application/x-www-form-urlencoded form (see
            `encodeFormParameters`); the parameters are then not put in the address.
        */
        bool usePost = false;
        juce::MemoryBlock postData;

        /** Extra header lines, each "Name: value". */
        juce::StringArray extraHeaders;

        int connectionTimeoutMs = 10000;  ///< time allowed to connect (TCP and TLS)
        int maxRedirects = 5;             ///< redirects followed; 0 follows none

        /** The request fails when the reply stops arriving for this long
            (libcurl's speed check, which averages over a few seconds, so a
            stall is noticed up to about five seconds later); 0 waits as long
            as the server keeps the connection open.
        */
        int stallTimeoutMs = 0;

        /** The longest reply body accepted; a longer one fails the request with
            `replyTooLargeMessage`. Negative: no limit.
        */
        juce::int64 maxBodyBytes = -1;
    };

    WebInputStream (const juce::URL& url, Options options);
    ~WebInputStream() override;

    /** Connects and waits for the reply's headers (after any redirects). Fails
        when no reply came (no connection, time-out, TLS failure, a refused
        protocol, a cancelled request) or when the announced length is over
        the limit. Any HTTP status counts as a reply; see `getStatusCode`.
        Calling it again returns the first outcome. `read` connects if needed.
    */
    juce::Result connect();

    /** The final HTTP status code, 0 before a reply arrived. */
    int getStatusCode() const noexcept                 { return statusCode; }

    /** True for a status code from 200 to 299. */
    bool isSuccessStatus() const noexcept              { return statusCode >= 200 && statusCode < 300; }

    /** The address that answered last, after redirects. */
    juce::String getEffectiveURL() const               { return effectiveURL; }

    /** The outcome of the transfer so far: failed once it broke off (a reply
        shorter than announced, a network error, a cancel, an over-long reply).
        A body that ended normally leaves it ok.
    */
    juce::Result getResult() const;

    /** True when the whole body was received and the transfer ended well. */
    bool isComplete() const;

    /** Stops the transfer as soon as possible; safe from any thread. A blocked
        `connect` or `read` returns promptly, and the result becomes failed.
    */
    void cancel();

    /** Reads the whole remaining body into memory; returns false (with what
        was read so far in `destination`) when the transfer failed.
    */
    bool readAll (juce::MemoryBlock& destination);

    //==============================================================================
    juce::int64 getTotalLength() override;       ///< announced body length, -1 when unknown
    bool isExhausted() override;
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override           { return position; }
    bool setPosition (juce::int64 newPosition) override;   ///< forward only

    //==============================================================================
    /** Encodes names and values for a form body: percent-encoding of the UTF-8
        bytes, keeping ASCII letters, digits and "-_.~"; pairs joined by "&"; a
        pair whose value is empty is sent as its name alone.
    */
    static juce::String encodeFormParameters (const juce::StringArray& names,
                                              const juce::StringArray& values);

    /** Percent-encodes one text as `encodeFormParameters` does. */
    static juce::String percentEncode (const juce::String& text);

    static constexpr const char* replyTooLargeMessage = "The server's reply is too large";
    static constexpr const char* cancelledMessage     = "The request was cancelled";

private:
    struct Transfer;
    std::unique_ptr<Transfer> transfer;

    juce::int64 position = 0;
    int statusCode = 0;
    juce::String effectiveURL;

    bool pump();
    void finishHeaders();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebInputStream)
};

/** Downloads a URL into a file, streaming. The file is replaced only when the
    server answers with a 2xx status; a download that then fails or is cancelled
    removes what it wrote, so callers that must keep an older file download
    into a temporary one. `progress`, when set, is called after each block with the
    bytes written and the announced total (-1 when unknown) and cancels the
    download by returning false. Blocking: never call it on the message thread.
*/
juce::Result downloadToFile (const juce::URL& url,
                             const juce::File& target,
                             WebInputStream::Options options = {},
                             std::function<bool (juce::int64 written, juce::int64 total)> progress = {});

} // namespace velmora_utilities
