#pragma once

#include "WebInputStream.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace velmora_utilities::auth
{

/** The path of the application-requests endpoint on the vendor web host. */
static constexpr const char* requestsPath = "/api/apprequests.php";

/** The longest reply accepted from the web API. A product list of a few
    megabytes is normal; anything near this is refused as a failed request.
*/
static constexpr juce::int64 maxReplyBytes = 64 * 1024 * 1024;

/** No byte of a reply for this long fails the request, so that a server that
    stops answering cannot keep a request waiting for ever.
*/
static constexpr int replyStallTimeoutMs = 30000;

static constexpr int connectionTimeoutMs = 10000;
static constexpr int maxRedirects = 5;

/** The web API key, from the configuration (never built in); empty when unset. */
juce::String getAPIKey();

/** The endpoint on the configured vendor host with its first parameter,
    "Authorization:" = " Bearer " + key. When the host is missing or malformed
    the URL has no address, and every request made with it fails.
*/
juce::URL getAuthURL();

/** `getAuthURL` plus "request" and "token", in that order. */
juce::URL getRequestURL (const juce::String& request, const juce::String& token);

/** `getAuthURL` plus "request" = "createAuthToken", "username" and "pw". */
juce::URL getCreateAuthTokenURL (const juce::String& email, const juce::String& password);

/** The request body that `createInputStream` sends for a URL, byte for byte. */
juce::String getRequestBody (const juce::URL& url);

/** Opens the POST connection for a URL made by the functions above: the
    "Authorization: Bearer" header, a 10000 ms connection time-out and at most
    5 redirects. Returns none when no connection could be made, or when the server
    answered with an error status or announced a reply over `maxReplyBytes`.
    Blocking; worker threads only.
*/
std::unique_ptr<WebInputStream> createInputStream (const juce::URL& url);

/** `createInputStream`, then the whole reply as text, parsed: the document
    element, or none when there was no complete reply or it is not XML.
    Blocking; worker threads only.
*/
std::unique_ptr<juce::XmlElement> readEntireXmlStream (const juce::URL& url);

//==============================================================================
/** What a "createAuthToken" reply means. */
struct CreateTokenReply
{
    bool succeeded = false;
    juce::String token;   ///< the new session token on success
    juce::String error;   ///< the server's message on failure; may be empty
};

/** Classifies a "createAuthToken" reply (none: no usable reply). A "TOKEN"
    element without a token is a failure without message.
*/
CreateTokenReply classifyCreateTokenReply (const juce::XmlElement* reply);

/** True for a "STATUS" element whose "status" is "valid" or "refreshed". */
bool isValidTokenReply (const juce::XmlElement* reply);

/** What a "getDownloadableProducts" reply means. */
struct ProductsReply
{
    std::unique_ptr<juce::XmlElement> products;  ///< the product list when the reply is XML
    juce::String message;                        ///< the server's message after "ERROR="

    bool succeeded() const noexcept  { return products != nullptr; }
};

/** Classifies the bytes of a "getDownloadableProducts" reply, read as UTF-8. */
ProductsReply classifyProductsReply (const juce::MemoryBlock& body);

//==============================================================================
/** Sends "createAuthToken". Nothing is sent when the e-mail or the password is
    empty (a failure without message). Blocking; worker threads only.
*/
CreateTokenReply createAuthToken (const juce::String& email, const juce::String& password);

/** Sends "refreshAuthToken" and says whether the session is valid. A
    "refreshed" reply counts as valid; its new token is not kept.
    Blocking; worker threads only.
*/
bool refreshAuthToken (const juce::String& token);

/** Opens the "getDownloadableProducts" request, for `readInputStreamAsync`. */
std::unique_ptr<juce::InputStream> openDownloadableProductsStream (const juce::String& token);

} // namespace velmora_utilities::auth
