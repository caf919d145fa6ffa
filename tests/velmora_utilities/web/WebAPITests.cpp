/*
 * Tests the sign-in web requests: creating a token, refreshing it and fetching the list of
 * downloadable products. They run against a local VendorService, which records every request and
 * can be set to a fault, so each test can see the exact bytes sent and force bad or unusual
 * replies. signIn and refresh run on a worker thread. fetchProducts reads its body through
 * readInputStreamAsync and then classifies it. The last test feeds the classify functions fixed
 * XML and text directly, with no network involved.
 */
#include "support/WebTestHelpers.h"

#include "support/TestEnvironment.h"
#include "support/VendorService.h"

#include <velmora_utilities/web/BackgroundWork.h>
#include <velmora_utilities/web/WebAPI.h>

#include <gtest/gtest.h>

#include <mutex>

using namespace velmora_utilities;
using velmora_test::onWorkerThread;
using velmora_test::VendorService;

namespace
{
    const auto password = juce::String::fromUTF8 (VendorService::password);

    /** The products request as the sign-in flow makes it: the body read on a
        worker thread by readInputStreamAsync, then classified.
    */
    auth::ProductsReply fetchProducts (const juce::String& token)
    {
        std::mutex lock;
        std::optional<juce::MemoryBlock> body;

        // The factory opens the products request on the worker thread. The completion stores the
        // body under the lock, because the test thread polls it.
        readInputStreamAsync ([token] { return auth::openDownloadableProductsStream (token); },
                              [&] (juce::MemoryBlock block) { std::lock_guard<std::mutex> l (lock); body = std::move (block); },
                              [] (float) { return true; });

        // Waits up to 60000 ms. If nothing arrives, an empty block is classified instead, and that
        // reply fails.
        const bool arrived = velmora_test::runMessageLoopUntil ([&] { std::lock_guard<std::mutex> l (lock); return body.has_value(); }, 60000);
        EXPECT_TRUE (arrived);
        return auth::classifyProductsReply (arrived ? *body : juce::MemoryBlock());
    }

    auth::CreateTokenReply signIn (const juce::String& email, const juce::String& pw)
    {
        // Sent from a worker thread, as the sign-in flow does, because WebInputStream connections
        // fail on the message thread.
        return onWorkerThread ([&] { return auth::createAuthToken (email, pw); });
    }

    bool refresh (const juce::String& token)
    {
        return onWorkerThread ([&] { return auth::refreshAuthToken (token); });
    }

    class WebAPITest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (service.isRunning());
            service.useForConfiguration();
        }

        VendorService service;
    };
}

TEST_F (WebAPITest, SendsEveryRequestByteForByte)
{
    // The API key is sent in the Authorization header and also, form-encoded, as the first field
    // of every request body.
    const juce::String keyParameter = "Authorization%3A=%20Bearer%20test-api-key%2B%2F%3D7Q";

    struct Case { std::function<void()> send; juce::String expectedBody; };
    // An empty token is sent as a bare field name with no '='. The products token shows a space
    // and ':' being percent-encoded.
    const Case cases[] = {
        { [] { signIn (VendorService::email, password); },
          keyParameter + "&request=createAuthToken&username=tester%40velmora.test&pw=p%40ss%20word%2B%C3%BC" },
        { [] { refresh (VendorService::validToken); },
          keyParameter + "&request=refreshAuthToken&token=valid%2Btoken%2F1%3D%3D" },
        { [] { refresh ({}); },
          keyParameter + "&request=refreshAuthToken&token" },
        { [] { fetchProducts ("a b:c"); },
          keyParameter + "&request=getDownloadableProducts&token=a%20b%3Ac" },
    };

    int index = 0;

    for (auto& c : cases)
    {
        c.send();
        const auto requests = service.getRecordedRequests();
        // Each case sends exactly one request, so the recorded list grows by one per case and
        // index points at the newest request.
        ASSERT_EQ (requests.size(), index + 1);

        const auto& request = requests.getReference (index++);
        EXPECT_EQ (request.method, "POST");
        EXPECT_EQ (request.target, auth::requestsPath);
        EXPECT_EQ (request.headers["Authorization"], "Bearer test-api-key+/=7Q");
        EXPECT_EQ (request.headers["Content-Type"], "application/x-www-form-urlencoded");
        EXPECT_EQ (request.getBodyText(), c.expectedBody);
        // Percent-encoding leaves only ASCII in the body, so its byte size must equal the expected
        // string's length.
        EXPECT_EQ ((int) request.body.getSize(), c.expectedBody.length());
    }
}

TEST_F (WebAPITest, SignInRefreshAndProductListReplies)
{
    const auto created = signIn (VendorService::email, password);
    ASSERT_TRUE (created.succeeded);
    EXPECT_TRUE (created.token.isNotEmpty());
    // A freshly created token must pass refresh.
    EXPECT_TRUE (refresh (created.token));

    const auto wrong = signIn (VendorService::email, "wrong");
    EXPECT_FALSE (wrong.succeeded);
    // The service's error text is passed through unchanged as the reply's error.
    EXPECT_EQ (wrong.error, "The e-mail address or password you entered is incorrect.");

    // Nothing is sent without an e-mail address or a password.
    const auto before = service.getRecordedRequests().size();
    EXPECT_FALSE (signIn ({}, password).succeeded);
    EXPECT_FALSE (signIn (VendorService::email, {}).succeeded);
    EXPECT_EQ (service.getRecordedRequests().size(), before);

    struct TokenCase { const char* token; bool valid; };
    // Tokens the service still accepts refresh, including a nearly expired one; expired, empty and
    // unknown tokens don't.
    const TokenCase tokens[] = { { VendorService::validToken, true }, { VendorService::nearlyExpiredToken, true },
                                 { VendorService::expiredToken, false }, { "", false }, { "never-issued", false } };

    for (auto& t : tokens)
        EXPECT_EQ (refresh (t.token), t.valid) << t.token;

    const auto products = fetchProducts (created.token);
    ASSERT_TRUE (products.succeeded());
    // Attributes come back with XML entities decoded, which is why the name contains a literal
    // ampersand and quotes.
    ASSERT_EQ (products.products->getNumChildElements(), 2);
    auto* second = products.products->getChildElement (1);
    EXPECT_EQ (second->getStringAttribute ("id"), "test-data");
    EXPECT_EQ (second->getStringAttribute ("name"), "Data & \"Quotes\"");
    EXPECT_EQ (second->getStringAttribute ("linuxURL"), service.getBaseURL() + "/files/data.bin");
    EXPECT_EQ (second->getIntAttribute ("sizeKB"), 98);

    const auto expired = fetchProducts (VendorService::expiredToken);
    EXPECT_FALSE (expired.succeeded());
    // An expired session gives a message for the user instead of a list.
    EXPECT_EQ (expired.message, "Your session has expired. Please log in again.");
}

TEST_F (WebAPITest, BadRepliesFailEveryRequestTheWayItShould)
{
    // Faults after which the reply is unusable: the requests fail, without a
    // message, and nothing crashes or hangs. Any XML document is a product list,
    // though (its entries are checked where the list is used).
    struct Case { const char* fault; bool productsAreXml; };
    // Each fault applies to all three requests of its case. redirect:6 fails here while redirect:5
    // succeeds in the next test, so at most five redirects are followed.
    const Case cases[] = { { "status500", false }, { "html500", false }, { "notfound", false }, { "notxml", false },
                           { "unexpected", true }, { "truncate", false }, { "missingattr", true }, { "emptyattr", true },
                           { "huge", false }, { "hugechunked", false }, { "redirectloop", false }, { "redirect:6", false } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.fault);
        service.setFault (c.fault);

        const auto created = signIn (VendorService::email, password);
        EXPECT_FALSE (created.succeeded);
        EXPECT_EQ (created.error, "");
        EXPECT_FALSE (refresh (VendorService::validToken));

        const auto products = fetchProducts (VendorService::validToken);
        // Only faults whose body still parses as an XML document yield a product list.
        EXPECT_EQ (products.succeeded(), c.productsAreXml);
        EXPECT_EQ (products.message, "");
    }
}

TEST_F (WebAPITest, UnusualButValidDeliveriesStillWork)
{
    // Lower-case element names, a slow reply, no length, and up to 5 redirects.
    for (auto* fault : { "lowercase", "slow", "nolength", "redirect:5" })
    {
        SCOPED_TRACE (fault);
        service.setFault (fault);

        EXPECT_TRUE (signIn (VendorService::email, password).succeeded);
        EXPECT_EQ (signIn (VendorService::email, "wrong").error, "The e-mail address or password you entered is incorrect.");
        EXPECT_TRUE (refresh (VendorService::validToken));
        EXPECT_TRUE (fetchProducts (VendorService::validToken).succeeded());
    }

    // The text after "error:" comes back unchanged as the products message.
    service.setFault ("error:Down for maintenance until 6 o'clock.");
    const auto products = fetchProducts (VendorService::validToken);
    EXPECT_FALSE (products.succeeded());
    EXPECT_EQ (products.message, "Down for maintenance until 6 o'clock.");
}

TEST_F (WebAPITest, ConfigurationAndConnectionFailures)
{
    int closedPort = 0;
    {
        juce::StreamingSocket probe;
        ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
        // The listener closes at the end of this scope, so nothing answers on closedPort
        // afterwards unless another process takes the port.
        closedPort = probe.getBoundPort();
    }

    struct Case { const char* variable; juce::String value; };
    const Case cases[] = {
        { "VELMORA_VENDOR_HOST", "" },
        { "VELMORA_VENDOR_HOST", service.getBaseURL() + "/somewhere" },
        { "VELMORA_VENDOR_HOST", "http://vendor.example" },           // plain http off loopback
        { "VELMORA_VENDOR_HOST", "https://127.0.0.1:" + juce::String (closedPort) },
        { "VELMORA_API_KEY",     "some-other-key" },                  // refused by the service
        { "VELMORA_API_KEY",     "" },
        { "VELMORA_CA_FILE",     "" },                                // the service's CA is not trusted
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.variable) + "=" + c.value);
        // Each setting is restored when this object leaves the loop body, so one case cannot
        // affect the next.
        velmora_test::ScopedEnvironmentVariable setting (c.variable, c.value);

        EXPECT_FALSE (signIn (VendorService::email, password).succeeded);
        EXPECT_FALSE (refresh (VendorService::validToken));
        EXPECT_FALSE (fetchProducts (VendorService::validToken).succeeded());
    }
}

TEST_F (WebAPITest, ConnectionTimeOutFailsTheRequest)
{
    juce::StreamingSocket silent;   // accepts TCP, never answers TLS
    ASSERT_TRUE (silent.createListener (0, "127.0.0.1"));
    // refresh can only return false here once the connection times out waiting for a TLS handshake
    // that never comes.
    velmora_test::ScopedEnvironmentVariable host ("VELMORA_VENDOR_HOST", "https://127.0.0.1:" + juce::String (silent.getBoundPort()));

    EXPECT_FALSE (refresh (VendorService::validToken));
}

TEST (WebAPIReplies, ClassificationTables)
{
    struct TokenCase { const char* xml; bool succeeded; const char* token; const char* error; };
    // Element names match in any case, but attribute names only exactly. An empty token fails, and
    // an error element's error attribute becomes the error.
    const TokenCase tokenCases[] = {
        { "<TOKEN token=\"abc\"/>",                    true,  "abc", "" },
        { "<token token=\"abc\"/>",                    true,  "abc", "" },
        { "<TOKEN TOKEN=\"abc\"/>",                    false, "",    "" },   // attribute names are exact
        { "<TOKEN token=\"\"/>",                       false, "",    "" },
        { "<error error=\"Account locked\"/>",         false, "",    "Account locked" },
        { "<ERROR/>",                                  false, "",    "" },
        { "<STATUS status=\"valid\"/>",                false, "",    "" },
    };

    for (auto& c : tokenCases)
    {
        const auto xml = juce::parseXML (c.xml);
        const auto reply = auth::classifyCreateTokenReply (xml.get());
        EXPECT_EQ (reply.succeeded, c.succeeded) << c.xml;
        EXPECT_EQ (reply.token, c.token) << c.xml;
        EXPECT_EQ (reply.error, c.error) << c.xml;
    }

    // A reply that did not parse as XML arrives as nullptr and fails.
    EXPECT_FALSE (auth::classifyCreateTokenReply (nullptr).succeeded);

    struct StatusCase { const char* xml; bool valid; };
    // A token counts as valid only for a STATUS element, in any case, whose status is exactly
    // "valid" or "refreshed".
    const StatusCase statusCases[] = {
        { "<STATUS status=\"valid\"/>", true },  { "<status status=\"refreshed\" token=\"x\"/>", true },
        { "<STATUS status=\"expired\"/>", false }, { "<STATUS status=\"Valid\"/>", false },
        { "<STATUS/>", false },                    { "<TOKEN status=\"valid\"/>", false },
    };

    for (auto& c : statusCases)
    {
        const auto xml = juce::parseXML (c.xml);
        EXPECT_EQ (auth::isValidTokenReply (xml.get()), c.valid) << c.xml;
    }

    struct ProductsCase { const char* text; bool succeeded; int products; const char* message; };
    // Any XML document counts as a list, whatever its element names. Text that starts with ERROR=
    // in upper case gives the rest as the message. Anything else, including empty text, fails
    // without a message.
    const ProductsCase productCases[] = {
        { "<list><a id=\"1\"/><b id=\"2\"/></list>",  true,  2, "" },
        { "<EMPTY/>",                                 true,  0, "" },
        { "ERROR=Account suspended",                  false, 0, "Account suspended" },
        { "ERROR=",                                   false, 0, "" },
        { "error=lower case is no message",           false, 0, "" },
        { "Service unavailable",                      false, 0, "" },
        { "",                                         false, 0, "" },
    };

    for (auto& c : productCases)
    {
        juce::MemoryBlock body (c.text, strlen (c.text));
        const auto reply = auth::classifyProductsReply (body);
        EXPECT_EQ (reply.succeeded(), c.succeeded) << c.text;
        EXPECT_EQ (reply.message, c.message) << c.text;
        if (reply.succeeded())
        {
            EXPECT_EQ (reply.products->getNumChildElements(), c.products) << c.text;
        }
    }
}
