/*
 * Checks the local vendor service that the tests talk to, by calling it over HTTP from worker
 * threads. A small get helper fetches one address with optional headers and returns the status and
 * the body; the first test uses it to check that the install rules answer only to the rules token.
 * The second test adds an account whose password is kept as a salt and a hash, starts the service
 * with that catalogue and goes through the library's auth calls to check sign-in and the account's
 * own product list.
 */
#include "support/WebTestHelpers.h"

#include "support/VendorService.h"

#include <velmora_utilities/web/WebAPI.h>

#include <gtest/gtest.h>

using namespace velmora_utilities;
using velmora_test::onWorkerThread;
using velmora_test::VendorService;

namespace
{
    // Status stays 0 and the body empty when connecting or reading fails, so a failed request
    // shows up as status 0 rather than as any HTTP code.
    struct Reply
    {
        int status = 0;
        juce::String body;
    };

    Reply get (const juce::String& address, const juce::StringArray& headers = {})
    {
        // The lambda captures by reference, which holds because onWorkerThread joins the worker
        // before it returns.
        return onWorkerThread ([&]
        {
            WebInputStream::Options options;
            options.extraHeaders = headers;
            WebInputStream stream (juce::URL (address), options);
            Reply r;
            juce::MemoryBlock body;
            // Both steps have to succeed for the reply to be filled; otherwise the default Reply
            // comes back.
            if (stream.connect().wasOk() && stream.readAll (body))
                r = { stream.getStatusCode(), body.toString() };
            return r;
        });
    }
}

TEST (VendorServiceTool, ServesInstallRulesOnlyWithTheRulesToken)
{
    VendorService service;
    ASSERT_TRUE (service.isRunning());
    service.useForConfiguration();

    const auto address = service.getBaseURL() + "/v2/dm-install-rules";

    struct Case { juce::String header; int status; };
    // Only the exact rules token expects 200; a wrong bearer value and an empty header line both
    // expect 401.
    const Case cases[] = { { juce::String ("Authorization: Bearer ") + VendorService::rulesToken, 200 },
                           { "Authorization: Bearer 1|wrong", 401 },
                           { "", 401 } };

    for (auto& c : cases)
    {
        const auto reply = get (address, { c.header });
        EXPECT_EQ (reply.status, c.status) << c.header;

        // Bodies are parsed only for the accepted case; the 401 bodies are not checked.
        if (c.status == 200)
        {
            const auto rules = juce::JSON::parse (reply.body);
            EXPECT_EQ (rules["install_silently"].toString(), "deb;pkg");
            EXPECT_EQ (rules["move"]["content"].toString(), "$velmora_content$");
        }
    }
}

TEST (VendorServiceTool, HashedPasswordsAndPerAccountProducts)
{
    // salt "s1", password "secret": SHA-256 of "s1secret".
    auto catalogue = VendorService::createTestCatalogue();
    auto* account = new juce::DynamicObject();
    account->setProperty ("email", "hash@velmora.test");
    // Stored as the salt, a dollar sign, then the hex digest.
    account->setProperty ("passwordSHA256", "s1$" + juce::String ("f9bd276c3f40d2d2fbb23b257788320564c5781a2fa469c2025db72ea75904ea"));
    account->setProperty ("products", juce::Array<juce::var> { "test-hidden" });
    // The account goes into the catalogue's accounts array before the service is built from it.
    catalogue["accounts"].getArray()->add (juce::var (account));

    VendorService::Options options;
    options.catalogue = catalogue;
    VendorService service (options);
    ASSERT_TRUE (service.isRunning());
    service.useForConfiguration();

    // Sending the start of the stored value as the password is expected to fail, so the service
    // has to compare against the hash rather than the stored text.
    EXPECT_FALSE (onWorkerThread ([] { return auth::createAuthToken ("hash@velmora.test", "s1$f9b1"); }).succeeded);
    // The upper-case e-mail is expected to match, so account lookup ignores case.
    const auto created = onWorkerThread ([] { return auth::createAuthToken ("HASH@velmora.test", "secret"); });
    ASSERT_TRUE (created.succeeded);

    juce::MemoryBlock body;
    // If no stream is opened, body stays empty and the assertions below fail; the cast selects
    // WebInputStream's readAll.
    onWorkerThread ([&] { if (auto s = auth::openDownloadableProductsStream (created.token)) static_cast<WebInputStream&> (*s).readAll (body); });
    const auto reply = auth::classifyProductsReply (body);
    ASSERT_TRUE (reply.succeeded());
    // One product only: the account's products list limits it to "test-hidden".
    ASSERT_EQ (reply.products->getNumChildElements(), 1);
    EXPECT_EQ (reply.products->getChildElement (0)->getStringAttribute ("id"), "test-hidden");
}
