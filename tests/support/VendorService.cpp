/*
 * Prepares a temporary folder with certificates (unless plain HTTP is asked for), a catalogue,
 * install rules and two sample files, then starts the service binary from the build folder with
 * paths into that folder and waits for it to write its port. A failed certificate step or start
 * leaves port at 0, which isRunning reports. After that, tests steer the service through the fault
 * file and read the requests folder, whose files getRecordedRequests parses. The destructor kills
 * the process and deletes the folder.
 */
#include "VendorService.h"

#include <cstdlib>
#include <thread>

namespace velmora_test
{

// Default Options mean https and the catalogue from createTestCatalogue.
VendorService::VendorService() : VendorService (Options{}) {}

VendorService::VendorService (Options options)
{
    folder = juce::File::createTempFile ("velmora-vendor-service");
    folder.createDirectory();
    scheme = options.plainHttp ? "http" : "https";

    const auto sourceFolder = juce::File (VELMORA_SOURCE_DIR).getChildFile ("tools/vendor-service");
    const auto binary = juce::File (VELMORA_BIN_DIR).getChildFile ("velmora-vendor-service");

    if (! options.plainHttp)
    {
        juce::ChildProcess certificates;

        // The script gets the folder as its only argument and must exit with 0 within 30 seconds;
        // otherwise the constructor returns before any process exists, so port stays 0.
        if (! certificates.start (juce::StringArray { "/bin/sh", sourceFolder.getChildFile ("make-certificates.sh").getFullPathName(),
                                                      folder.getFullPathName() }, 0)
             || ! certificates.waitForProcessToFinish (30000)
             || certificates.getExitCode() != 0)
            return;
    }

    // A void catalogue in the options selects the default one.
    auto catalogue = options.catalogue.isVoid() ? createTestCatalogue() : options.catalogue;
    folder.getChildFile ("catalogue.json").replaceWithText (juce::JSON::toString (catalogue));

    // Written only when the folder has none yet; the catalogue names this file under installRules.
    if (! folder.getChildFile ("install-rules.json").exists())
        folder.getChildFile ("install-rules.json")
              .replaceWithText (R"({"install_silently":"deb;pkg","run":"AppImage","reveal":"pdf;txt","move":{"content":"$velmora_content$"}})");

    getFilesFolder().createDirectory();
    getFilesFolder().getChildFile ("hello.txt").replaceWithText ("Hello from the stand-in vendor service.\n", false, false, "\n");

    {
        // 100000 bytes: byte i is i % 251.
        juce::MemoryBlock data (100000);
        // For example, byte 251 is 0 and byte 300 is 49.
        for (size_t i = 0; i < data.getSize(); ++i)
            data[i] = (char) (i % 251);
        getFilesFolder().getChildFile ("data.bin").replaceWithData (data.getData(), data.getSize());
    }

    const auto portFile = folder.getChildFile ("port");
    juce::StringArray args { binary.getFullPathName(),
                             "--catalogue", folder.getChildFile ("catalogue.json").getFullPathName(),
                             "--port-file", portFile.getFullPathName(),
                             "--fault-file", folder.getChildFile ("fault").getFullPathName(),
                             "--record", folder.getChildFile ("requests").getFullPathName() };

    // With --http, no certificate or key is passed.
    if (options.plainHttp)
        args.add ("--http");
    else
        args.addArray ({ "--cert", folder.getChildFile ("server.pem").getFullPathName(),
                         "--key", folder.getChildFile ("server.key").getFullPathName() });

    process = std::make_unique<juce::ChildProcess>();

    if (! process->start (args, 0))
        return;

    // Polls every 5 ms for up to 10 seconds, stopping early if the process exits; the port is the
    // trimmed text of the port file.
    for (int waited = 0; waited < 10000 && process->isRunning(); waited += 5)
    {
        if (portFile.existsAsFile())
        {
            port = portFile.loadFileAsString().trim().getIntValue();
            break;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

VendorService::~VendorService()
{
    // process is null when the certificate step failed, because the constructor returned before
    // creating it.
    if (process != nullptr)
    {
        process->kill();
        process->waitForProcessToFinish (5000);
    }

    folder.deleteRecursively();
}

juce::String VendorService::getBaseURL() const
{
    // Yields port 0 when the service never started.
    return scheme + "://127.0.0.1:" + juce::String (port);
}

void VendorService::setFault (const juce::String& fault)
{
    // Written under another name and then moved into place, so the service is not meant to see a
    // partly written fault file.
    auto temp = folder.getChildFile ("fault.part");
    temp.replaceWithText (fault);
    temp.moveFileTo (folder.getChildFile ("fault"));
}

void VendorService::useForConfiguration()
{
    // Nothing restores these values; a later TestEnvironment unsets all four again.
    setenv ("VELMORA_VENDOR_HOST", getBaseURL().toRawUTF8(), 1);
    setenv ("VELMORA_API_KEY", apiKey, 1);
    setenv ("VELMORA_RULES_TOKEN", rulesToken, 1);
    setenv ("VELMORA_CA_FILE", getCAFile().getFullPathName().toRawUTF8(), 1);
}

juce::Array<VendorService::RecordedRequest> VendorService::getRecordedRequests() const
{
    juce::Array<RecordedRequest> result;
    // Only *.request files directly inside requests are read; sorting by file name sets the order.
    auto files = folder.getChildFile ("requests").findChildFiles (juce::File::findFiles, false, "*.request");
    std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });

    for (auto& file : files)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);

        const auto* bytes = static_cast<const char*> (data.getData());
        const auto size = data.getSize();
        size_t headerEnd = 0;

        // Finds the first blank line; e.g. for "GET /a\nH: v\n\nxy" (15 bytes) headerEnd stops at
        // 11, the headers are the 11 bytes before it and the body is "xy". Without a blank line no
        // body is read.
        while (headerEnd + 1 < size && ! (bytes[headerEnd] == '\n' && bytes[headerEnd + 1] == '\n'))
            ++headerEnd;

        RecordedRequest request;
        auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (bytes, (int) headerEnd));
        // The method is the text before the first space; the target is all the rest of the line.
        request.method = lines[0].upToFirstOccurrenceOf (" ", false, false);
        request.target = lines[0].fromFirstOccurrenceOf (" ", false, false);

        // A header name is the text before the first ':' and its value the rest with leading
        // spaces trimmed; a repeated name keeps the last value.
        for (int i = 1; i < lines.size(); ++i)
            request.headers.set (lines[i].upToFirstOccurrenceOf (":", false, false),
                                 lines[i].fromFirstOccurrenceOf (":", false, false).trimStart());

        if (headerEnd + 2 <= size)
            request.body.append (bytes + headerEnd + 2, size - headerEnd - 2);

        result.add (request);
    }

    return result;
}

juce::var VendorService::createTestCatalogue()
{
    // Each call wraps a new DynamicObject in a var, which then owns it.
    auto object = [] (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* o = new juce::DynamicObject();
        for (auto& p : properties)
            o->setProperty (p.first, p.second);
        return juce::var (o);
    };

    // One token per case its name states: valid, already expired (negative lifetime) and close to
    // expiry.
    juce::Array<juce::var> tokens { object ({ { "token", validToken },         { "expiresIn", 86400 } }),
                                    object ({ { "token", expiredToken },       { "expiresIn", -60 } }),
                                    object ({ { "token", nearlyExpiredToken }, { "expiresIn", 60 } }) };

    // The account owns test-hello and test-data but not test-hidden.
    juce::Array<juce::var> accounts { object ({ { "email", email }, { "password", juce::String::fromUTF8 (password) },
                                                { "products", juce::Array<juce::var> { "test-hello", "test-data" } },
                                                { "tokens", tokens } }) };

    juce::Array<juce::var> products {
        object ({ { "id", "test-hello" }, { "name", "Hello Text" }, { "version", "1.0.0" }, { "category", "Documents" },
                  { "file", "hello.txt" }, { "linuxURL", "{base}/files/hello.txt" }, { "macURL", "{base}/files/hello.txt" } }),
        object ({ { "id", "test-data" }, { "name", "Data & \"Quotes\"" }, { "version", "2.1" }, { "category", "Content" },
                  { "file", "data.bin" }, { "linuxURL", "{base}/files/data.bin" }, { "macURL", "{base}/files/data.bin" } }),
        object ({ { "id", "test-hidden" }, { "name", "Not For This Account" }, { "version", "1" } }) };

    // installRules and filesFolder name the rules file and the files folder that the constructor
    // writes next to the catalogue.
    return object ({ { "apiKey", apiKey }, { "rulesToken", rulesToken },
                     { "installRules", "install-rules.json" }, { "filesFolder", "files" },
                     { "tokenLifetimeSeconds", 3600 },
                     { "accounts", accounts }, { "products", products } });
}

} // namespace velmora_test
