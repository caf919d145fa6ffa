/*
 * Builds the web API's requests and reads their replies. Each request is a POST to the configured
 * vendor host's requests path, carrying the key, the request name and its arguments as URL
 * parameters. `createInputStream` turns those parameters into a form body and a bearer header.
 * `readEntireXmlStream` reads a whole reply and parses it. The classify functions then turn the
 * parsed reply, or the raw bytes, into the result structs that `createAuthToken`,
 * `refreshAuthToken` and the products read use.
 */
#include "WebAPI.h"

#include "../config/Configuration.h"

namespace velmora_utilities::auth
{

juce::String getAPIKey()
{
    // Trimmed so that stray spaces or a line break in the configured value do not end up inside
    // the header.
    return Configuration::get().apiKey.trim();
}

juce::URL getAuthURL()
{
    ServiceAddress address;
    juce::String endpoint;

    // When parsing fails or the address is invalid, the endpoint stays empty, so the URL has no
    // http address and `connect` later refuses it.
    if (ServiceAddress::parse (Configuration::get().vendorHost, address).wasOk() && address.isValid())
        endpoint = address.baseURL + requestsPath;

    return juce::URL (endpoint).withParameter ("Authorization:", " Bearer " + getAPIKey());
}

juce::URL getRequestURL (const juce::String& request, const juce::String& token)
{
    return getAuthURL().withParameter ("request", request)
                       .withParameter ("token", token);
}

juce::URL getCreateAuthTokenURL (const juce::String& email, const juce::String& password)
{
    return getAuthURL().withParameter ("request", "createAuthToken")
                       .withParameter ("username", email)
                       .withParameter ("pw", password);
}

juce::String getRequestBody (const juce::URL& url)
{
    return WebInputStream::encodeFormParameters (url.getParameterNames(), url.getParameterValues());
}

std::unique_ptr<WebInputStream> createInputStream (const juce::URL& url)
{
    WebInputStream::Options options;
    options.usePost = true;
    options.connectionTimeoutMs = connectionTimeoutMs;
    options.maxRedirects = maxRedirects;
    options.stallTimeoutMs = replyStallTimeoutMs;
    options.maxBodyBytes = maxReplyBytes;

    // The key is read from the URL's own first parameter, so the header and the
    // parameter always carry the same key.
    const auto names = url.getParameterNames();
    const auto index = names.indexOf ("Authorization:");
    const auto parameter = index >= 0 ? url.getParameterValues()[index] : juce::String();
    options.extraHeaders.add ("Authorization:" + parameter);

    auto stream = std::make_unique<WebInputStream> (url, std::move (options));

    // A reply with a non-2xx status also yields none, so callers never parse an error page as a
    // reply.
    if (stream->connect().failed() || ! stream->isSuccessStatus())
        return {};

    return stream;
}

std::unique_ptr<juce::XmlElement> readEntireXmlStream (const juce::URL& url)
{
    juce::MemoryBlock body;

    if (auto stream = createInputStream (url))
        if (! stream->readAll (body))
            body.reset();

    return juce::parseXML (body.toString());
}

//==============================================================================
CreateTokenReply classifyCreateTokenReply (const juce::XmlElement* reply)
{
    CreateTokenReply result;

    if (reply == nullptr)
        return result;

    if (reply->getTagName().equalsIgnoreCase ("TOKEN"))
    {
        result.token = reply->getStringAttribute ("token");
        result.succeeded = result.token.isNotEmpty();
    }
    else if (reply->getTagName().equalsIgnoreCase ("ERROR"))
    {
        result.error = reply->getStringAttribute ("error");
    }

    return result;
}

bool isValidTokenReply (const juce::XmlElement* reply)
{
    if (reply == nullptr || ! reply->getTagName().equalsIgnoreCase ("STATUS"))
        return false;

    const auto status = reply->getStringAttribute ("status");
    return status == "valid" || status == "refreshed";
}

ProductsReply classifyProductsReply (const juce::MemoryBlock& body)
{
    ProductsReply result;
    const auto text = body.toString();

    result.products = juce::parseXML (text);

    // Only a reply that is not XML is checked for the text form; substring (6) drops the six
    // characters of "ERROR=", so "ERROR=expired" gives "expired".
    if (result.products == nullptr && text.startsWith ("ERROR="))
        result.message = text.substring (6);

    return result;
}

//==============================================================================
CreateTokenReply createAuthToken (const juce::String& email, const juce::String& password)
{
    if (email.isEmpty() || password.isEmpty())
        return {};

    const auto reply = readEntireXmlStream (getCreateAuthTokenURL (email, password));
    return classifyCreateTokenReply (reply.get());
}

bool refreshAuthToken (const juce::String& token)
{
    const auto reply = readEntireXmlStream (getRequestURL ("refreshAuthToken", token));
    return isValidTokenReply (reply.get());
}

std::unique_ptr<juce::InputStream> openDownloadableProductsStream (const juce::String& token)
{
    return createInputStream (getRequestURL ("getDownloadableProducts", token));
}

} // namespace velmora_utilities::auth
