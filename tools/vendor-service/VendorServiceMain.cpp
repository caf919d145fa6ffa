// The stand-in vendor service: serves the web API, the install rules, product
// files and thumbnails over HTTPS (or HTTP) on loopback, with fault switches
// for tests. Usage and the catalogue format are in README.md.

#include "Catalogue.h"

#include <httplib.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace
{
    // Command-line options. A File left at its default means the option was not given, and port 0
    // asks main to let the server pick any free port.
    struct Settings
    {
        juce::File catalogueFile, certificate, key, portFile, faultFile, recordFolder;
        juce::String host = "127.0.0.1";
        int port = 0;
        bool plainHttp = false;
    };

    void printUsage()
    {
        std::cerr << "usage: velmora-vendor-service --catalogue FILE [--cert FILE --key FILE | --http]\n"
                     "                              [--host ADDRESS] [--port N] [--port-file FILE]\n"
                     "                              [--fault-file FILE] [--record FOLDER]\n";
    }

    //==============================================================================
    /** A reply before the delivery faults are applied to it. */
    struct Reply
    {
        // The defaults describe a successful XML reply; handlers overwrite only what differs.
        int status = 200;
        std::string contentType = "text/xml; charset=utf-8";
        std::string body;
    };

    std::string toStd (const juce::String& s)   { return s.toStdString(); }

    // Builds one element with one attribute, written on a single line, for the short XML replies
    // of the web API.
    std::string xmlReply (const juce::String& tag, const juce::String& attribute, const juce::String& value)
    {
        juce::XmlElement e (tag);
        e.setAttribute (attribute, value);
        return toStd (e.toString (juce::XmlElement::TextFormat().singleLine()));
    }

    // Body of the html500 fault: a full HTML error page where the client expects XML or plain
    // text.
    const char* htmlErrorPage =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>500 Internal Server Error</title></head>\n"
        "<body><h1>Internal Server Error</h1><p>The server encountered an internal error.</p></body></html>\n";

    /** Percent-decodes one form field ("+" stays a plus: the client never sends
        it for a space).
    */
    juce::String decodeField (const std::string& text)
    {
        // Each "%" followed by two hex digits becomes one byte, and anything else is copied as is,
        // so "a%20b" gives "a b" while "%zz" stays literal. The bytes are read back as UTF-8, so
        // multi-byte escapes join into one character.
        juce::MemoryOutputStream out;

        for (size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '%' && i + 2 < text.size()
                 && juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) text[i + 1]) >= 0
                 && juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) text[i + 2]) >= 0)
            {
                out.writeByte ((char) (juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) text[i + 1]) * 16
                                        + juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) text[i + 2])));
                i += 2;
            }
            else
            {
                out.writeByte (text[i]);
            }
        }

        return out.toUTF8();
    }

    /** The body's parameters in order, decoded. */
    std::vector<std::pair<juce::String, juce::String>> parseForm (const std::string& body)
    {
        // Splits on "&" and then on the first "=", keeping order and duplicates. A pair without
        // "=" gets an empty value, and an empty body gives no pairs.
        std::vector<std::pair<juce::String, juce::String>> result;
        size_t start = 0;

        while (start <= body.size() && ! body.empty())
        {
            auto end = body.find ('&', start);
            if (end == std::string::npos)
                end = body.size();

            const auto pair = body.substr (start, end - start);
            const auto eq = pair.find ('=');

            if (eq == std::string::npos)
                result.emplace_back (decodeField (pair), juce::String());
            else
                result.emplace_back (decodeField (pair.substr (0, eq)), decodeField (pair.substr (eq + 1)));

            start = end + 1;
        }

        return result;
    }

    // Returns the value of the first field with that name, or an empty string when there is none.
    juce::String findField (const std::vector<std::pair<juce::String, juce::String>>& fields, const juce::String& name)
    {
        for (auto& f : fields)
            if (f.first == name)
                return f.second;

        return {};
    }

    //==============================================================================
    class Service
    {
    public:
        // Takes its own copy of the settings, which main has already given the bound port; the
        // catalogue is shared and must outlive the service.
        Service (Settings s, Catalogue& c) : settings (std::move (s)), catalogue (c) {}

        // Registers the routes. The API, rules, file and generator handlers first record the
        // request; the status, redirect and loop helpers do not. Patterns with groups are regular
        // expressions whose captures arrive in req.matches.
        void install (httplib::Server& server)
        {
            server.Post ("/api/apprequests.php", [this] (const httplib::Request& req, httplib::Response& res)
            {
                record (req);
                handleApiRequest (req, res);
            });

            server.Get ("/v2/dm-install-rules", [this] (const httplib::Request& req, httplib::Response& res)
            {
                record (req);
                handleInstallRules (req, res);
            });

            server.Get (R"(/files/(.+))", [this] (const httplib::Request& req, httplib::Response& res)
            {
                record (req);
                handleFile (req, res, req.matches[1].str());
            });

            server.Get (R"(/generate/(\d+))", [this] (const httplib::Request& req, httplib::Response& res)
            {
                record (req);
                handleGenerated (req, res, std::stoll (req.matches[1].str()));
            });

            server.Get (R"(/status/(\d+))", [] (const httplib::Request& req, httplib::Response& res)
            {
                // Answers with whatever status the path names, so /status/503 gives a 503.
                res.status = std::stoi (req.matches[1].str());
                res.set_content ("Status " + req.matches[1].str() + "\n", "text/plain");
            });

            // Counts down: /redirect/2/x goes to /redirect/1/x, then /redirect/0/x, then /x, so N
            // gives N+1 redirects. 307 keeps the method and body, so a POST survives every hop.
            auto redirect = [] (const httplib::Request& req, httplib::Response& res)
            {
                const auto hops = std::stoi (req.matches[1].str());
                auto target = hops > 0 ? "/redirect/" + std::to_string (hops - 1) + "/" + req.matches[2].str()
                                       : "/" + req.matches[2].str();

                // The query of the address only (httplib mixes form fields into params).
                const auto query = req.target.find ('?');
                if (query != std::string::npos)
                    target += req.target.substr (query);

                res.set_redirect (target, 307);
            };

            server.Get (R"(/redirect/(\d+)/(.*))", redirect);
            server.Post (R"(/redirect/(\d+)/(.*))", redirect);

            // Redirects to itself without end, to exercise a client's redirect limit.
            auto loop = [] (const httplib::Request&, httplib::Response& res) { res.set_redirect ("/loop", 307); };
            server.Get ("/loop", loop);
            server.Post ("/loop", loop);

            server.Get ("/redirect-to", [] (const httplib::Request& req, httplib::Response& res)
            {
                // Sends the client to whatever address the url parameter gives.
                res.set_redirect (req.get_param_value ("url"), 302);
            });
        }

    private:
        Settings settings;
        Catalogue& catalogue;
        // Numbers recorded requests. It is atomic because httplib runs handlers on several threads
        // at once.
        std::atomic<int> recordCount { 0 };

        // Rebuilds the address the client used from its Host header, so product links point back
        // at this server. Without the header it falls back to the configured host and the bound
        // port.
        juce::String baseURL (const httplib::Request& req) const
        {
            const auto host = req.get_header_value ("Host");
            return juce::String (settings.plainHttp ? "http://" : "https://")
                     + (host.empty() ? settings.host + ":" + juce::String (settings.port) : juce::String (host));
        }

        // Rereads the fault file on every call, so a test can switch faults while the server runs.
        // An unset file or empty content means no fault.
        juce::String currentFault() const
        {
            return settings.faultFile == juce::File() ? juce::String()
                                                      : settings.faultFile.loadFileAsString().trim();
        }

        // Writes the whole request (request line, headers, blank line, body) to a numbered file;
        // the seventh becomes 00007.request. It is written under a .part name and then moved, so a
        // reader polling the folder sees only complete files.
        void record (const httplib::Request& req)
        {
            if (settings.recordFolder == juce::File())
                return;

            std::string text = req.method + " " + req.target + "\n";

            for (auto& h : req.headers)
                text += h.first + ": " + h.second + "\n";

            text += "\n" + req.body;

            const auto number = ++recordCount;
            const auto name = juce::String (number).paddedLeft ('0', 5) + ".request";
            auto temp = settings.recordFolder.getChildFile (name + ".part");
            temp.replaceWithData (text.data(), text.size());
            temp.moveFileTo (settings.recordFolder.getChildFile (name));
        }

        //==============================================================================
        void handleApiRequest (const httplib::Request& req, httplib::Response& res)
        {
            // The fault is read once here, so the whole reply follows one setting even if the file
            // changes meanwhile.
            const auto fault = currentFault();

            // The redirected parameter marks the final hop, so the rerouted request is served
            // instead of being redirected again.
            if (fault.startsWith ("redirect") && ! req.has_param ("redirected"))
            {
                if (fault == "redirectloop")
                    return res.set_redirect ("/loop", 307);

                // "redirect:N": N redirects in all (3 when no number is given).
                const auto hops = fault.getTrailingIntValue() > 0 ? fault.getTrailingIntValue() : 3;
                const std::string endpoint = "api/apprequests.php?redirected=1";
                return res.set_redirect (hops == 1 ? "/" + endpoint
                                                   : "/redirect/" + std::to_string (hops - 2) + "/" + endpoint, 307);
            }

            const auto fields = parseForm (req.body);
            // Both checks must pass: the Authorization header, and a first form field named
            // "Authorization:" whose value is a space followed by the same bearer string. An empty
            // apiKey refuses every request.
            const auto expected = "Bearer " + catalogue.apiKey;

            const bool headerOk = catalogue.apiKey.isNotEmpty()
                                   && juce::String (req.get_header_value ("Authorization")) == expected;
            const bool parameterOk = catalogue.apiKey.isNotEmpty() && ! fields.empty()
                                      && fields.front().first == "Authorization:"
                                      && fields.front().second == " " + expected;

            if (! headerOk || ! parameterOk)
            {
                res.status = 403;
                res.set_content ("Forbidden: this application is not authorised\n", "text/plain");
                return;
            }

            // The request is answered normally first. The content faults further down then replace
            // or reshape this reply, so a token is still created even when the client never sees
            // it.
            Reply reply;
            // The request name is read only from the second field, the one right after the
            // authorisation field.
            const auto request = fields.size() > 1 && fields[1].first == "request" ? fields[1].second : juce::String();
            // For "name:argument" faults only the name selects the behaviour; a fault without a
            // colon is used whole.
            const auto baseFault = fault.upToFirstOccurrenceOf (":", false, false);

            if (request == "createAuthToken")
            {
                // An unknown e-mail and a wrong password give the same error text.
                const auto account = catalogue.findAccount (findField (fields, "username"), findField (fields, "pw"));

                if (account < 0)
                    reply.body = xmlReply ("ERROR", "error", "The e-mail address or password you entered is incorrect.");
                else
                    reply.body = xmlReply ("TOKEN", "token", catalogue.createToken (account));
            }
            else if (request == "refreshAuthToken")
            {
                int account = -1;
                const auto state = catalogue.checkToken (findField (fields, "token"), account);

                // A token with more than half its lifetime left is confirmed. With less, a new
                // token is issued for the same account, and the old one stays usable until it
                // expires. Expired and unknown tokens both report expired.
                if (state == Catalogue::TokenState::valid)
                {
                    reply.body = xmlReply ("STATUS", "status", "valid");
                }
                else if (state == Catalogue::TokenState::nearExpiry)
                {
                    juce::XmlElement e ("STATUS");
                    e.setAttribute ("status", "refreshed");
                    e.setAttribute ("token", catalogue.createToken (account));
                    reply.body = toStd (e.toString (juce::XmlElement::TextFormat().singleLine()));
                }
                else
                {
                    reply.body = xmlReply ("STATUS", "status", "expired");
                }
            }
            else if (request == "getDownloadableProducts")
            {
                int account = -1;
                const auto state = catalogue.checkToken (findField (fields, "token"), account);

                // A near-expiry token still lists products; only expired or unknown tokens are
                // refused, with a plain-text ERROR line.
                if (state == Catalogue::TokenState::valid || state == Catalogue::TokenState::nearExpiry)
                {
                    reply.body = toStd (catalogue.getProductListXml (account, baseURL (req)));
                }
                else
                {
                    reply.contentType = "text/plain; charset=utf-8";
                    reply.body = "ERROR=Your session has expired. Please log in again.";
                }
            }
            else
            {
                reply.contentType = "text/plain; charset=utf-8";
                reply.body = "ERROR=Unknown request.";
            }

            // Faults that change what the reply says.
            if (baseFault == "error")
            {
                reply.contentType = "text/plain; charset=utf-8";
                reply.body = "ERROR=" + toStd (fault.fromFirstOccurrenceOf (":", false, false).isNotEmpty()
                                                 ? fault.fromFirstOccurrenceOf (":", false, false)
                                                 : juce::String ("The service is down for maintenance."));
            }
            else if (baseFault == "notxml")
            {
                reply.contentType = "text/plain; charset=utf-8";
                reply.body = "The service is having a rest; please come back later.";
            }
            else if (baseFault == "unexpected")
            {
                reply.body = "<MAINTENANCE until=\"tomorrow\"><NOTE text=\"back soon\"/></MAINTENANCE>";
            }
            else if (baseFault == "lowercase" || baseFault == "missingattr" || baseFault == "emptyattr")
            {
                // Only replies that parse as XML are reshaped, and plain-text ones pass through
                // unchanged. Each mode touches only the root element and its token, status and
                // error attributes.
                if (auto xml = juce::parseXML (juce::String (reply.body)))
                {
                    if (baseFault == "lowercase")
                        xml->setTagName (xml->getTagName().toLowerCase());
                    else if (baseFault == "missingattr")
                        for (auto* name : { "token", "status", "error" })
                            xml->removeAttribute (name);
                    else
                        for (auto* name : { "token", "status", "error" })
                            if (xml->hasAttribute (name))
                                xml->setAttribute (name, juce::String());

                    reply.body = toStd (xml->toString (juce::XmlElement::TextFormat().singleLine()));
                }
            }

            // Delivery faults act on the body as shaped above. Content-only fault names fall
            // through to serveBytes, which serves them plainly.
            deliver (reply, baseFault, res);
        }

        void handleInstallRules (const httplib::Request& req, httplib::Response& res)
        {
            // Install rules need their own bearer token, separate from the API key, and an empty
            // rulesToken refuses every request.
            if (catalogue.rulesToken.isEmpty()
                 || juce::String (req.get_header_value ("Authorization")) != "Bearer " + catalogue.rulesToken)
            {
                res.status = 401;
                res.set_content ("{\"error\":\"unauthorised\"}", "application/json");
                return;
            }

            Reply reply;
            reply.contentType = "application/json";
            // The rules file is read on every request, so edits show at once.
            reply.body = toStd (catalogue.installRulesFile.loadFileAsString());
            deliver (reply, currentFault().upToFirstOccurrenceOf (":", false, false), res);
        }

        /** Delivery faults: an error status, a slow or broken transfer, no length. */
        void deliver (const Reply& reply, const juce::String& fault, httplib::Response& res)
        {
            // Faults here decide how the bytes travel. Any name not matched here goes on to
            // serveBytes, which serves unknown names plainly.
            if (fault == "status500")
            {
                res.status = 500;
                res.set_content ("Internal Server Error\n", "text/plain");
            }
            else if (fault == "html500")
            {
                res.status = 500;
                res.set_content (htmlErrorPage, "text/html");
            }
            else if (fault == "notfound")
            {
                res.status = 404;
                res.set_content ("Not Found\n", "text/plain");
            }
            else if (fault == "huge" || fault == "hugechunked")
            {
                // An endless-looking reply: 80 MiB of XML comment.
                const size_t size = (size_t) 80 * 1024 * 1024;
                // The reply is announced as 80 MiB, or sent chunked with no length. The first call
                // sends only "<!--", later calls send up to 64 KiB of spaces each, and the comment
                // is never closed.
                auto provider = [size] (size_t offset, size_t length, httplib::DataSink& sink)
                {
                    static const std::string block (65536, ' ');
                    if (offset == 0)
                        return sink.write ("<!--", 4);
                    return sink.write (block.data(), std::min ({ length, block.size(), size - offset }));
                };

                if (fault == "huge")
                    res.set_content_provider (size, reply.contentType, provider);
                else
                    res.set_chunked_content_provider (reply.contentType, [size, provider] (size_t offset, httplib::DataSink& sink)
                    {
                        // The chunked variant ends the stream itself once 80 MiB have been passed.
                        if (offset >= size)
                        {
                            sink.done();
                            return true;
                        }
                        return provider (offset, size - offset, sink);
                    });
            }
            else
            {
                res.status = reply.status;
                // The body is shared with the providers, which httplib may call after this
                // function has returned.
                serveBytes (res, std::make_shared<std::string> (reply.body), reply.contentType, fault);
            }
        }

        /** Serves a body with a fault: "slow" (small pieces with pauses),
            "truncate" (announces the whole, stops half-way), "nolength" (chunked).
        */
        static void serveBytes (httplib::Response& res, std::shared_ptr<std::string> body,
                                const std::string& contentType, const juce::String& fault)
        {
            if (fault == "slow")
            {
                // Sends at most 16 bytes per 50 ms, so a 1600-byte body takes about five seconds.
                res.set_content_provider (body->size(), contentType, [body] (size_t offset, size_t length, httplib::DataSink& sink)
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (50));
                    return sink.write (body->data() + offset, std::min<size_t> (length, 16));
                });
            }
            else if (fault == "truncate")
            {
                // Announces the full length but returns false once half has gone out, which aborts
                // the connection: a 1000-byte body stops after 500 bytes.
                res.set_content_provider (body->size(), contentType, [body] (size_t offset, size_t, httplib::DataSink& sink)
                {
                    if (offset >= body->size() / 2)
                        return false;
                    return sink.write (body->data() + offset, body->size() / 2 - offset);
                });
            }
            else if (fault == "nolength")
            {
                // Chunked with no Content-Length, up to 1000 bytes per chunk; done() ends the
                // stream.
                res.set_chunked_content_provider (contentType, [body] (size_t offset, httplib::DataSink& sink)
                {
                    if (offset >= body->size())
                    {
                        sink.done();
                        return true;
                    }
                    return sink.write (body->data() + offset, std::min<size_t> (body->size() - offset, 1000));
                });
            }
            else
            {
                res.set_content (*body, contentType);
            }
        }

        //==============================================================================
        void handleFile (const httplib::Request& req, httplib::Response& res, const std::string& relative)
        {
            // Rejects "..", a leading slash and anything that resolves outside filesFolder,
            // answering 404 just as for a missing file.
            const auto path = juce::String (relative);
            const auto file = catalogue.filesFolder.getChildFile (path);

            if (path.contains ("..") || path.startsWith ("/") || ! file.isAChildOf (catalogue.filesFolder) || ! file.existsAsFile())
            {
                res.status = 404;
                res.set_content ("Not Found\n", "text/plain");
                return;
            }

            // Files take their fault from the fault query parameter, not from the fault file.
            const auto fault = juce::String (req.get_param_value ("fault"));
            const auto mime = mimeTypeFor (file);

            // Status faults ignore the file and send only the error.
            if (fault == "status500" || fault == "html500" || fault == "notfound")
                return deliver ({}, fault, res);

            // Faulted transfers and files under 1 MiB are read whole into memory, so serveBytes
            // can slice them.
            if (fault.isNotEmpty() || file.getSize() < 1024 * 1024)
            {
                juce::MemoryBlock data;
                file.loadFileAsData (data);
                return serveBytes (res, std::make_shared<std::string> ((const char*) data.getData(), data.getSize()), mime, fault);
            }

            // Large files stream from disk; httplib cuts byte ranges from this.
            res.set_content_provider ((size_t) file.getSize(), mime, [file] (size_t offset, size_t length, httplib::DataSink& sink)
            {
                // Each call reopens the file, seeks to the requested offset and sends at most 256
                // KiB. An open, seek or read failure, or no data left, returns false and aborts
                // the transfer.
                juce::FileInputStream in (file);
                if (in.failedToOpen() || ! in.setPosition ((juce::int64) offset))
                    return false;

                juce::HeapBlock<char> chunk (256 * 1024);
                const auto n = in.read (chunk.get(), (int) std::min<size_t> (length, 256 * 1024));
                return n > 0 && sink.write (chunk.get(), (size_t) n);
            });
        }

        /** Deterministic bytes (byte i is i % 251), for transfers of any size. */
        static void handleGenerated (const httplib::Request& req, httplib::Response& res, long long size)
        {
            const auto fault = juce::String (req.get_param_value ("fault"));
            // Built once as 1024 repeats of 0..250, so any offset can be served as one contiguous
            // slice.
            static const std::string pattern = []
            {
                std::string s ((size_t) 251 * 1024, '\0');
                for (size_t i = 0; i < s.size(); ++i)
                    s[i] = (char) (i % 251);
                return s;
            }();

            auto provider = [size, fault] (size_t offset, size_t length, httplib::DataSink& sink)
            {
                if (fault == "slow")
                    std::this_thread::sleep_for (std::chrono::milliseconds (50));

                if (fault == "truncate" && offset >= (size_t) size / 2)
                    return false;

                // "stall": half the body, then silence with the connection open.
                if (fault == "stall" && offset >= (size_t) size / 2)
                {
                    // Waits up to 1200 × 100 ms, two minutes, or until the client goes away, then
                    // aborts.
                    for (int i = 0; i < 1200 && sink.is_writable(); ++i)
                        std::this_thread::sleep_for (std::chrono::milliseconds (100));
                    return false;
                }

                // Starting at offset % 251 in the pattern puts the value offset % 251 at each
                // position; offset 1000 starts at 247. Capping n at the pattern's end keeps the
                // read in range.
                const auto start = offset % 251;
                auto n = std::min<size_t> (length, pattern.size() - start);

                if (fault == "slow")
                    n = std::min<size_t> (n, 4096);
                // Trims the last piece so that no byte past the halfway point is sent.
                if (fault == "truncate" || fault == "stall")
                    n = std::min<size_t> (n, (size_t) size / 2 - offset);

                return sink.write (pattern.data() + start, n);
            };

            // nolength sends the same bytes chunked, and done() ends the stream at the requested
            // size.
            if (fault == "nolength")
                res.set_chunked_content_provider ("application/octet-stream", [size, provider] (size_t offset, httplib::DataSink& sink)
                {
                    if (offset >= (size_t) size)
                    {
                        sink.done();
                        return true;
                    }
                    return provider (offset, (size_t) size - offset, sink);
                });
            else
                res.set_content_provider ((size_t) size, "application/octet-stream", provider);
        }

        // Only a few extensions are mapped; anything else is served as generic binary.
        static std::string mimeTypeFor (const juce::File& file)
        {
            const auto ext = file.getFileExtension().toLowerCase();

            if (ext == ".png")   return "image/png";
            if (ext == ".jpg")   return "image/jpeg";
            if (ext == ".pdf")   return "application/pdf";
            if (ext == ".txt")   return "text/plain";
            if (ext == ".json")  return "application/json";
            if (ext == ".deb")   return "application/vnd.debian.binary-package";
            return "application/octet-stream";
        }
    };

    // Writes a .part sibling and moves it into place, so a reader sees either no file or the whole
    // text. Returns false if either step fails.
    bool writeFileAtomically (const juce::File& file, const juce::String& text)
    {
        auto temp = file.getSiblingFile (file.getFileName() + ".part");
        return temp.replaceWithText (text, false, false, "\n") && temp.moveFileTo (file);
    }
}

int main (int argc, char** argv)
{
    Settings settings;

    // Each option that takes a value consumes the next argument, and a missing value gives an
    // empty string. An unknown option prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        auto next = [&]() -> juce::String { return i + 1 < argc ? juce::String (argv[++i]) : juce::String(); };
        // Files are resolved against the working directory, so relative paths follow where the
        // service was started.
        auto nextFile = [&] { return juce::File::getCurrentWorkingDirectory().getChildFile (next()); };

        if (arg == "--catalogue")        settings.catalogueFile = nextFile();
        else if (arg == "--cert")        settings.certificate = nextFile();
        else if (arg == "--key")         settings.key = nextFile();
        else if (arg == "--port-file")   settings.portFile = nextFile();
        else if (arg == "--fault-file")  settings.faultFile = nextFile();
        else if (arg == "--record")      settings.recordFolder = nextFile();
        else if (arg == "--host")        settings.host = next();
        else if (arg == "--port")        settings.port = next().getIntValue();
        else if (arg == "--http")        settings.plainHttp = true;
        else { printUsage(); return 2; }
    }

    // A catalogue is required in every case; a certificate and key are required unless --http is
    // given.
    if (settings.catalogueFile == juce::File() || (! settings.plainHttp && (settings.certificate == juce::File() || settings.key == juce::File())))
    {
        printUsage();
        return 2;
    }

    Catalogue catalogue;

    // Exit code 1 marks runtime failures, and 2 marks usage errors.
    if (auto loaded = catalogue.load (settings.catalogueFile); loaded.failed())
    {
        std::cerr << loaded.getErrorMessage() << "\n";
        return 1;
    }

    // Created up front because record() only writes files into it.
    if (settings.recordFolder != juce::File())
        settings.recordFolder.createDirectory();

    std::unique_ptr<httplib::Server> server;

    if (settings.plainHttp)
        server = std::make_unique<httplib::Server>();
    else
        server = std::make_unique<httplib::SSLServer> (settings.certificate.getFullPathName().toRawUTF8(),
                                                       settings.key.getFullPathName().toRawUTF8());

    if (! server->is_valid())
    {
        std::cerr << "Cannot start the server (certificate or key unreadable?)\n";
        return 1;
    }

    server->set_keep_alive_max_count (100);
    server->set_tcp_nodelay (true);

    const auto host = settings.host.toStdString();
    // With no port given, the OS picks a free one and its number is returned. A fixed port that
    // cannot be bound becomes -1.
    const int port = settings.port > 0 ? (server->bind_to_port (host, settings.port) ? settings.port : -1)
                                       : server->bind_to_any_port (host);

    if (port <= 0)
    {
        std::cerr << "Cannot listen on " << host << "\n";
        return 1;
    }

    // Stored before Service copies the settings, so baseURL's fallback uses the real port.
    settings.port = port;

    Service service (settings, catalogue);
    service.install (*server);

    // A host containing a colon is IPv6 and is wrapped in brackets, as in [::1]:8443.
    const auto base = juce::String (settings.plainHttp ? "http://" : "https://")
                        + (settings.host.contains (":") ? "[" + settings.host + "]" : settings.host) + ":" + juce::String (port);

    std::cout << "Velmora vendor service listening on " << base << std::endl;

    // The port file is written after binding, so the socket is already bound by the time a waiting
    // test reads the number.
    if (settings.portFile != juce::File())
        writeFileAtomically (settings.portFile, juce::String (port) + "\n");

    // Blocks serving requests until the server stops. Exits with 0 if listening ends cleanly and 1
    // otherwise.
    return server->listen_after_bind() ? 0 : 1;
}
