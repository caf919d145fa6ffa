#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace velmora_test
{

/** Runs the stand-in vendor service for a test: a temporary folder with a
    freshly made CA and certificate, a catalogue and its files, a free port on
    127.0.0.1, and a record of every request it receives. The service stops
    and the folder goes when the object is destroyed.
*/
class VendorService
{
public:
    struct Options
    {
        bool plainHttp = false;   ///< serve http instead of https
        juce::var catalogue;      ///< the catalogue; void: `createTestCatalogue()`
    };

    VendorService();
    explicit VendorService (Options options);
    ~VendorService();

    /** True once the service listens. */
    bool isRunning() const noexcept            { return port > 0; }

    int getPort() const noexcept               { return port; }

    /** scheme://127.0.0.1:port */
    juce::String getBaseURL() const;

    /** The CA that signed the service's certificate. */
    juce::File getCAFile() const               { return folder.getChildFile ("ca.pem"); }

    juce::File getFolder() const               { return folder; }
    juce::File getFilesFolder() const          { return folder.getChildFile ("files"); }

    /** Sets the fault switch (see the service's README); empty clears it. */
    void setFault (const juce::String& fault);

    /** Points this process's configuration at the service: vendor host, API key,
        rules token and CA file, through the environment.
    */
    void useForConfiguration();

    struct RecordedRequest
    {
        juce::String method, target;
        juce::StringPairArray headers;
        juce::MemoryBlock body;

        juce::String getBodyText() const   { return body.toString(); }
    };

    /** Every request received so far, oldest first. */
    juce::Array<RecordedRequest> getRecordedRequests() const;

    /** The catalogue the tests use unless they give their own. */
    static juce::var createTestCatalogue();

    static constexpr const char* apiKey        = "test-api-key+/=7Q";
    static constexpr const char* rulesToken    = "1|abcdefghijklmnopqrstuvwxABCDEFGHIJKLMNOPQRSTUVWX";
    static constexpr const char* email         = "tester@velmora.test";
    static constexpr const char* password      = "p@ss word+ü";
    static constexpr const char* validToken    = "valid+token/1==";
    static constexpr const char* expiredToken  = "expired/token";
    static constexpr const char* nearlyExpiredToken = "nearly+expired";

private:
    juce::File folder;
    int port = 0;
    std::unique_ptr<juce::ChildProcess> process;
    juce::String scheme;
};

} // namespace velmora_test
