/*
 * Implements `WebInputStream` on libcurl's multi interface, driven by whichever thread reads.
 * `connect` turns the options into an easy handle inside a private multi handle, then pumps until
 * the first body byte or the end of the transfer, so the status and length are known. `read` pumps
 * further while its buffer is empty. libcurl hands received bytes to `Transfer::writeCallback`,
 * which appends them to a buffer that `read` drains and pauses the transfer when the reader falls
 * behind. Cancellation is an atomic flag plus a wakeup of the poll.
 */
#include "WebInputStream.h"

#include "../config/Configuration.h"

#include <juce_events/juce_events.h>

#include <curl/curl.h>

#include <mutex>
#include <vector>

namespace velmora_utilities
{

namespace
{
    void initialiseCurlOnce()
    {
        static std::once_flag once;
        // call_once runs the global set-up exactly once, even when several worker threads connect
        // at the same moment.
        std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
    }

    bool isHttpAddress (const juce::String& address)
    {
        return address.startsWithIgnoreCase ("http://") || address.startsWithIgnoreCase ("https://");
    }
}

//==============================================================================
struct WebInputStream::Transfer
{
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;

    juce::URL url;
    Options options;
    juce::MemoryBlock body;     // the POST body, kept alive for libcurl
    std::string address;

    // Bytes before `bufferReadPos` have been read; they are dropped only when the reader catches
    // up with the end.
    std::vector<char> buffer;   // received, not yet read
    size_t bufferReadPos = 0;

    juce::int64 received = 0;
    juce::int64 contentLength = -1;
    // `bodyStarted` ends the header wait in `connect`; `finished` means libcurl reported the end
    // or pumping stopped for good.
    bool started = false, bodyStarted = false, finished = false, headersDone = false;
    bool tooLarge = false;
    bool paused = false;
    static constexpr size_t pauseThresholdBytes = 512 * 1024;
    CURLcode code = CURLE_OK;
    juce::Result connectResult = juce::Result::ok();
    bool connectAttempted = false;

    std::atomic<bool> cancelled { false };
    std::mutex multiLock;       // guards `multi` against cancel () during teardown

    size_t available() const noexcept   { return buffer.size() - bufferReadPos; }

    static size_t writeCallback (char* data, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*> (user);
        const auto bytes = size * count;

        // Returning fewer bytes than offered makes libcurl end the transfer with a write error.
        if (t.cancelled.load())
            return 0;

        // While the reader still has a full buffer, libcurl holds the rest back
        // and the socket absorbs a fast sender: memory stays small and reading
        // and writing interleave.
        if (t.available() >= pauseThresholdBytes)
        {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }

        // Checked per chunk: with a 1000-byte limit, a reply arriving as 600 then 600 bytes fails
        // on the second chunk, before any of that chunk is kept.
        if (t.options.maxBodyBytes >= 0 && t.received + (juce::int64) bytes > t.options.maxBodyBytes)
        {
            t.tooLarge = true;
            return 0;
        }

        t.bodyStarted = true;
        t.received += (juce::int64) bytes;

        // Once the reader has consumed everything, the vector is reset instead of grown, so a
        // steady stream reuses the same storage.
        if (t.bufferReadPos == t.buffer.size())
        {
            t.buffer.clear();
            t.bufferReadPos = 0;
        }

        t.buffer.insert (t.buffer.end(), data, data + bytes);
        return bytes;
    }

    static int progressCallback (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
        return static_cast<Transfer*> (user)->cancelled.load() ? 1 : 0;
    }
};

//==============================================================================
WebInputStream::WebInputStream (const juce::URL& u, Options o)
    : transfer (std::make_unique<Transfer>())
{
    transfer->url = u;
    transfer->options = std::move (o);
}

WebInputStream::~WebInputStream()
{
    // Held so that a `cancel` on another thread cannot wake a multi handle while it is being
    // cleaned up; the easy handle leaves the multi handle before either is freed.
    std::lock_guard<std::mutex> lock (transfer->multiLock);

    if (transfer->multi != nullptr)
    {
        if (transfer->easy != nullptr)
            curl_multi_remove_handle (transfer->multi, transfer->easy);

        curl_multi_cleanup (transfer->multi);
    }

    if (transfer->easy != nullptr)
        curl_easy_cleanup (transfer->easy);

    if (transfer->headers != nullptr)
        curl_slist_free_all (transfer->headers);
}

void WebInputStream::cancel()
{
    // The flag is set before taking the lock, so the callbacks and the next `pump` see it even
    // while this call waits for the lock.
    transfer->cancelled = true;

    std::lock_guard<std::mutex> lock (transfer->multiLock);

    if (transfer->multi != nullptr)
        curl_multi_wakeup (transfer->multi);
}

juce::Result WebInputStream::connect()
{
    auto& t = *transfer;

    // The first outcome is cached, so `read`, `getTotalLength` and `isExhausted` can call this
    // freely.
    if (t.connectAttempted)
        return t.connectResult;

    t.connectAttempted = true;

    auto fail = [&t] (const juce::String& message)
    {
        t.finished = true;
        t.connectResult = juce::Result::fail (message);
        return t.connectResult;
    };

    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
         && juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread())
    {
        // Network requests block for seconds; they belong on a worker thread.
        jassertfalse;
        return fail ("A web request was made on the message thread");
    }

    const auto& options = t.options;
    // With a POST and no explicit body, the parameters go into the body and are left out of the
    // address, which `toString (false)` omits.
    const bool sendParametersAsBody = options.usePost && options.postData.isEmpty();
    const auto addressText = t.url.toString (! sendParametersAsBody);

    if (! isHttpAddress (addressText))
        return fail ("Only http and https addresses can be requested");

    if (options.usePost)
    {
        if (sendParametersAsBody)
        {
            const auto encoded = encodeFormParameters (t.url.getParameterNames(), t.url.getParameterValues());
            t.body.append (encoded.toRawUTF8(), encoded.getNumBytesAsUTF8());
        }
        else
        {
            t.body = options.postData;
        }
    }

    initialiseCurlOnce();

    t.easy = curl_easy_init();

    {
        // cancel () may look at the multi handle from another thread at any time.
        auto* multi = curl_multi_init();
        std::lock_guard<std::mutex> lock (t.multiLock);
        t.multi = multi;
    }

    if (t.easy == nullptr || t.multi == nullptr)
        return fail ("The network library could not be initialised");

    t.address = addressText.toStdString();
    auto* easy = t.easy;

    curl_easy_setopt (easy, CURLOPT_URL, t.address.c_str());
    // libcurl must not use signals on a worker thread, which it otherwise may do for name-lookup
    // time-outs.
    curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, options.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt (easy, CURLOPT_MAXREDIRS, (long) juce::jmax (0, options.maxRedirects));
    // At least 1 ms, since 0 would select libcurl's default rather than a short limit.
    curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, (long) juce::jmax (1, options.connectionTimeoutMs));
    curl_easy_setopt (easy, CURLOPT_USERAGENT, "Velmora-Download-Manager/1.5");
    curl_easy_setopt (easy, CURLOPT_BUFFERSIZE, 128L * 1024L);
    curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    curl_easy_setopt (easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt (easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
    curl_easy_setopt (easy, CURLOPT_XFERINFODATA, &t);

    if (options.stallTimeoutMs > 0)
    {
        curl_easy_setopt (easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // libcurl's limit is in whole seconds, rounded up: 30000 ms gives 30 s, 1500 ms gives 2 s
        // and 1 ms still gives 1 s. Under 1 byte per second for that long fails the transfer.
        curl_easy_setopt (easy, CURLOPT_LOW_SPEED_TIME, (long) juce::jmax (1, (options.stallTimeoutMs + 999) / 1000));
    }

    // The extra CA file is trusted in addition to the system's certificate
    // folder, which libcurl keeps as its CA path.
    const auto caFile = Configuration::get().caFile.trim();

    if (caFile.isNotEmpty())
        curl_easy_setopt (easy, CURLOPT_CAINFO, caFile.toRawUTF8());

    if (options.usePost)
    {
        curl_easy_setopt (easy, CURLOPT_POST, 1L);
        // The size is given explicitly, so the body is sent byte for byte rather than measured up
        // to a zero byte.
        curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) t.body.getSize());
        curl_easy_setopt (easy, CURLOPT_POSTFIELDS, t.body.getData());
        // Keep POST (and its body) on 301, 302 and 303 redirects too.
        curl_easy_setopt (easy, CURLOPT_POSTREDIR, (long) CURL_REDIR_POST_ALL);
    }

    for (auto& line : options.extraHeaders)
        if (line.trim().isNotEmpty())
            t.headers = curl_slist_append (t.headers, line.trim().toRawUTF8());

    // An empty "Expect:" stops libcurl from adding "Expect: 100-continue" to POSTs and waiting for
    // the server's go-ahead.
    t.headers = curl_slist_append (t.headers, "Expect:");
    curl_easy_setopt (easy, CURLOPT_HTTPHEADER, t.headers);

    {
        std::lock_guard<std::mutex> lock (t.multiLock);
        curl_multi_add_handle (t.multi, easy);
    }

    t.started = true;

    // The headers are in once libcurl delivers the first body byte; a reply with no body is known
    // only when the transfer ends.
    while (! t.bodyStarted && ! t.finished)
        pump();

    finishHeaders();

    // A transfer that failed after the body started still connects; the failure then shows in
    // `getResult` and `isComplete`.
    if (t.finished && t.code != CURLE_OK && ! t.bodyStarted)
        return fail (getResult().getErrorMessage());

    if (statusCode == 0)
        return fail ("The server sent no reply");

    // Checked against the announced length, so an over-long reply is refused before any body is
    // read: 70000000 announced bytes against the 64 MiB (67108864) limit fail here.
    if (options.maxBodyBytes >= 0 && t.contentLength > options.maxBodyBytes)
    {
        t.tooLarge = true;
        return fail (replyTooLargeMessage);
    }

    return t.connectResult;
}

void WebInputStream::finishHeaders()
{
    auto& t = *transfer;

    if (t.headersDone || t.easy == nullptr)
        return;

    t.headersDone = true;

    long code = 0;
    curl_easy_getinfo (t.easy, CURLINFO_RESPONSE_CODE, &code);
    statusCode = (int) code;

    curl_off_t length = -1;
    curl_easy_getinfo (t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.contentLength = length >= 0 ? (juce::int64) length : -1;

    char* last = nullptr;
    curl_easy_getinfo (t.easy, CURLINFO_EFFECTIVE_URL, &last);
    effectiveURL = last != nullptr ? juce::String (last) : juce::String();
}

bool WebInputStream::pump()
{
    auto& t = *transfer;

    if (t.finished)
        return false;

    if (t.cancelled.load())
    {
        t.finished = true;
        t.code = CURLE_ABORTED_BY_CALLBACK;
        return false;
    }

    // A paused transfer resumes only once the reader has emptied the buffer, so unread data never
    // piles up beyond one delivery past the threshold.
    if (t.paused && t.available() == 0)
    {
        t.paused = false;
        curl_easy_pause (t.easy, CURLPAUSE_CONT);
    }

    int running = 0;
    const auto mc = curl_multi_perform (t.multi, &running);

    int messages = 0;
    while (auto* message = curl_multi_info_read (t.multi, &messages))
    {
        if (message->msg == CURLMSG_DONE && message->easy_handle == t.easy)
        {
            t.finished = true;
            t.code = message->data.result;
        }
    }

    // A multi-handle error with no DONE message would otherwise leave the read loops pumping for
    // ever.
    if (mc != CURLM_OK && ! t.finished)
    {
        t.finished = true;
        t.code = CURLE_FAILED_INIT;
    }

    // Returns without waiting when there is something to read or report, so the callers' loops
    // re-check at once.
    if (t.finished || t.available() > 0)
        return true;

    // Sleep in the socket wait until data arrive, a time-out falls due or
    // cancel () wakes us.
    curl_multi_poll (t.multi, nullptr, 0, 1000, nullptr);
    return true;
}

juce::Result WebInputStream::getResult() const
{
    auto& t = *transfer;

    // The order decides the message: a refused connect first, then the size limit and a cancel,
    // which libcurl itself reports only as a write error or an abort.
    if (! t.connectResult.wasOk())
        return t.connectResult;

    if (t.tooLarge)
        return juce::Result::fail (replyTooLargeMessage);

    if (t.cancelled.load())
        return juce::Result::fail (cancelledMessage);

    if (t.code == CURLE_OK)
        return juce::Result::ok();

    if (t.code == CURLE_ABORTED_BY_CALLBACK)
        return juce::Result::fail (cancelledMessage);

    return juce::Result::fail (juce::String (curl_easy_strerror (t.code)));
}

bool WebInputStream::isComplete() const
{
    // Requires the buffer to be drained as well, so a transfer that ended with unread bytes left
    // is not yet complete.
    return transfer->finished && transfer->available() == 0 && getResult().wasOk();
}

juce::int64 WebInputStream::getTotalLength()
{
    if (! transfer->connectAttempted)
        connect();

    return transfer->contentLength;
}

bool WebInputStream::isExhausted()
{
    if (! transfer->connectAttempted)
        connect();

    return transfer->finished && transfer->available() == 0;
}

int WebInputStream::read (void* destBuffer, int maxBytesToRead)
{
    auto& t = *transfer;

    if (! t.connectAttempted)
        connect();

    if (maxBytesToRead <= 0 || ! t.connectResult.wasOk())
        return 0;

    // Blocks until at least one byte is buffered or the transfer ends; 0 comes back only at the
    // end or after a failure.
    while (t.available() == 0 && ! t.finished)
        pump();

    const auto n = (int) juce::jmin ((size_t) maxBytesToRead, t.available());

    if (n > 0)
    {
        memcpy (destBuffer, t.buffer.data() + t.bufferReadPos, (size_t) n);
        t.bufferReadPos += (size_t) n;
        position += n;
    }

    return n;
}

bool WebInputStream::setPosition (juce::int64 newPosition)
{
    // A network stream only moves forward; skipping reads and discards, e.g. from 0 to 20000 in
    // reads of 16384 and 3616 bytes.
    if (newPosition < position)
        return false;

    char scratch[16384];

    while (position < newPosition)
        if (read (scratch, (int) juce::jmin ((juce::int64) sizeof (scratch), newPosition - position)) <= 0)
            return false;

    return true;
}

bool WebInputStream::readAll (juce::MemoryBlock& destination)
{
    // The `true` makes the stream append to what `destination` already holds.
    juce::MemoryOutputStream out (destination, true);
    const auto total = getTotalLength();

    if (total > 0)
        out.preallocate ((size_t) total);

    char chunk[65536];

    for (;;)
    {
        const auto n = read (chunk, (int) sizeof (chunk));

        if (n <= 0)
            break;

        out.write (chunk, (size_t) n);
    }

    out.flush();
    // Returning `isComplete` rather than the bytes read makes a reply that was cut short report
    // false.
    return isComplete();
}

//==============================================================================
juce::String WebInputStream::percentEncode (const juce::String& text)
{
    static const char* hex = "0123456789ABCDEF";
    juce::MemoryOutputStream out;

    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const auto c = (unsigned char) *p;

        // Unreserved characters pass through; every other byte becomes %XX, so a space (0x20)
        // gives "%20" and the colon in "Authorization:" gives "%3A".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
             || c == '-' || c == '_' || c == '.' || c == '~')
        {
            out << (char) c;
        }
        else
        {
            out << '%' << hex[c >> 4] << hex[c & 15];
        }
    }

    return out.toString();
}

juce::String WebInputStream::encodeFormParameters (const juce::StringArray& names, const juce::StringArray& values)
{
    juce::String body;

    for (int i = 0; i < names.size(); ++i)
    {
        if (i > 0)
            body << '&';

        body << percentEncode (names[i]);

        // StringArray's operator[] gives an empty string past the end, so names {"a","b"} with
        // values {"1"} give "a=1&b".
        if (values[i].isNotEmpty())
            body << '=' << percentEncode (values[i]);
    }

    return body;
}

//==============================================================================
juce::Result downloadToFile (const juce::URL& url,
                             const juce::File& target,
                             WebInputStream::Options options,
                             std::function<bool (juce::int64, juce::int64)> progress)
{
    WebInputStream stream (url, std::move (options));

    if (auto connected = stream.connect(); connected.failed())
        return connected;

    if (! stream.isSuccessStatus())
        return juce::Result::fail ("The server answered with status " + juce::String (stream.getStatusCode()));

    const auto total = stream.getTotalLength();
    juce::Result outcome = juce::Result::ok();

    {
        // Deleted first because FileOutputStream writes after any existing content; the old file
        // is gone even if opening then fails.
        target.deleteFile();
        juce::FileOutputStream out (target);

        if (out.failedToOpen())
            return juce::Result::fail ("Unable to write to " + target.getFullPathName());

        juce::HeapBlock<char> chunk (65536);
        juce::int64 written = 0;

        for (;;)
        {
            const auto n = stream.read (chunk.get(), 65536);

            if (n <= 0)
                break;

            if (! out.write (chunk.get(), (size_t) n))
            {
                outcome = juce::Result::fail ("Unable to write to " + target.getFullPathName());
                break;
            }

            written += n;

            if (progress != nullptr && ! progress (written, total))
            {
                // The transfer is stopped before the stream is destroyed, and the partial file is
                // removed below.
                stream.cancel();
                outcome = juce::Result::fail (WebInputStream::cancelledMessage);
                break;
            }
        }

        out.flush();

        if (outcome.wasOk() && out.getStatus().failed())
            outcome = out.getStatus();

        if (outcome.wasOk())
            outcome = stream.getResult();
    }

    if (outcome.failed())
        target.deleteFile();

    return outcome;
}

} // namespace velmora_utilities
