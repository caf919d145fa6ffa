/*
 * Tests the download rules: which extension lists a file matches, where matching files are moved,
 * which parts of a JSON reply replace the built-in rules, and when the rules are fetched from the
 * vendor host. Each fixture test gets a fresh Downloads folder in the test home. Afterwards it
 * removes that folder, the alternative My Downloads folder and the content folder. Rules are built
 * either with no fetch function, so only the defaults apply, or with a lambda that records the
 * call. The default fetch is aimed at a one-connection-at-a-time loopback server whose status and
 * body each test chooses.
 */
#include <app/DownloadBehaviour.h>

#include <velmora_utilities/platform/StandardFolders.h>

#include "support/JucePrinters.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>

using velmora_test::ScopedEnvironmentVariable;

namespace
{
    // The home folder as StandardFolders reports it, which under the test environment is the run's
    // own home rather than the user's.
    juce::File home()                    { return velmora_utilities::StandardFolders::getHomeFolder(); }
    juce::File inDownloads (const char* name) { return home().getChildFile ("Downloads").getChildFile (name); }

    struct DownloadBehaviourTest : ::testing::Test
    {
        void SetUp() override
        {
            // Default move rules point into Downloads, so the folder must exist before rules are
            // built. One test removes it to show that a missing Downloads folder moves nothing.
            home().getChildFile ("Downloads").createDirectory();
        }

        void TearDown() override
        {
            home().getChildFile ("Downloads").deleteRecursively();
            home().getChildFile ("My Downloads").deleteRecursively();
            // Applying the rules creates the content folder, so it is removed as well, keeping
            // tests from seeing each other's files.
            DownloadBehaviour::getContentFolder().deleteRecursively();
        }

        /** Rules without a fetch: the built-in default only. */
        static std::unique_ptr<DownloadBehaviour> makeRules()
        {
            // A null fetch function means no fetch is ever attempted and only the built-in rules
            // apply.
            return std::make_unique<DownloadBehaviour> (nullptr);
        }
    };

    /** A one-shot HTTP server on loopback that answers every request with the
        given status and body, and records the last request it read.
    */
    class LoopbackServer : private juce::Thread
    {
    public:
        LoopbackServer (int statusToSend, juce::String bodyToSend)
            : juce::Thread ("loopback server"), status (statusToSend), body (std::move (bodyToSend))
        {
            socket.createListener (0, "127.0.0.1");
            startThread();
        }

        // Closing the listener first makes waitForNextConnection return null, which ends run().
        // stopThread then waits up to 5 s for the thread.
        ~LoopbackServer() override
        {
            socket.close();
            stopThread (5000);
        }

        int getPort() const                { return socket.getBoundPort(); }
        // Takes the lock because run() writes request on the server thread while the test reads it
        // from its own.
        juce::String getRequest() const    { const juce::ScopedLock sl (lock); return request; }

    private:
        void run() override
        {
            // Handles one client at a time for as long as the thread runs, and every client
            // receives the same reply.
            while (! threadShouldExit())
            {
                std::unique_ptr<juce::StreamingSocket> client (socket.waitForNextConnection());

                if (client == nullptr)
                    return;

                juce::MemoryBlock received;
                char buffer[4096];

                // Reads until the blank line that ends the headers; anything after it is not read.
                // A 5 s wait without data, a closed socket or a read error stops reading early,
                // and the client is still answered.
                while (! received.toString().contains ("\r\n\r\n"))
                {
                    if (client->waitUntilReady (true, 5000) != 1)
                        break;

                    const auto n = client->read (buffer, sizeof (buffer), false);

                    if (n <= 0)
                        break;

                    received.append (buffer, (size_t) n);
                }

                // An empty read keeps the previously recorded request instead of blanking it.
                if (received.getSize() > 0)
                {
                    const juce::ScopedLock sl (lock);
                    request = received.toString();
                }

                // Content-Length is the UTF-8 byte count rather than the character count.
                // Connection: close tells the client this socket carries no further requests. The
                // reason phrase is fixed whatever the status.
                const auto reply = "HTTP/1.1 " + juce::String (status) + " Whatever\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + juce::String (body.getNumBytesAsUTF8())
                                   + "\r\nConnection: close\r\n\r\n" + body;
                client->write (reply.toRawUTF8(), (int) reply.getNumBytesAsUTF8());
            }
        }

        juce::StreamingSocket socket;
        const int status;
        const juce::String body;
        juce::CriticalSection lock;
        juce::String request;
    };

    // One well-formed token used wherever a test needs a valid one. The Authorization headers seen
    // by the fetch are compared against it.
    const char* const token = "7|abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";
}

TEST_F (DownloadBehaviourTest, BuiltInRulesSortTheUsualFiles)
{
    auto rules = makeRules();
    const auto content = DownloadBehaviour::getContentFolder();
    EXPECT_TRUE (content.isDirectory());   // created when the rules were applied

    struct Case
    {
        const char* name;
        bool silent, run, reveal;
        juce::File moveTo;   // empty: not moved
    };

    const Case cases[] = {
        { "Installer.pkg",   true,  false, false, {} },
        { "Setup.PKG",       true,  false, false, {} },
        { "Setup.exe",       true,  false, false, {} },
        { "tool_1.0_all.deb", true, false, false, {} },
        { "Setup.pkg.zip",   false, false, false, {} },
        { "Image.dmg",       false, true,  false, {} },
        { "Setup.msi",       false, true,  false, {} },
        { "Manual.pdf",      false, false, true,  {} },
        { "Pack.content",    false, false, false, content },
        { "Pack.CONTENT",    false, false, false, {} },   // move keys keep their case
        { "Kit.Saltmoor",    false, false, false, home().getChildFile ("Downloads") },
        { "Bank.kelp_bank",  false, false, false, home().getChildFile ("Downloads") },
        { "README",          false, false, false, {} },
    };

    for (auto& c : cases)
    {
        const auto file = inDownloads (c.name);
        EXPECT_EQ (rules->matchesInstallSilentlyList (file), c.silent) << c.name;
        EXPECT_EQ (rules->matchesRunList (file), c.run) << c.name;
        EXPECT_EQ (rules->matchesRevealList (file), c.reveal) << c.name;
        // value_or(juce::File()) turns "no move" into an empty File, so a single comparison covers
        // cases with and without a move.
        EXPECT_EQ (rules->getMoveLocation (file).value_or (juce::File()), c.moveTo) << c.name;
    }
}

// Lists are split on semicolons, and each item is trimmed and compared with the end of the name
// after a dot, ignoring case. An item may start with a dot, so .tar.gz matches archive.TAR.GZ. A
// whole name is not an extension, so pkg does not match a file named pkg, while .content counts as
// having the extension content. An empty list, or an empty item anywhere in a list, matches only
// names without an extension.
TEST_F (DownloadBehaviourTest, ExtensionListsMatchTheEndOfThePath)
{
    struct Case
    {
        const char* list;
        const char* path;
        bool matches;
    };

    const Case cases[] = {
        { "exe;pkg", "/d/Setup.PKG", true },
        { "exe;pkg", "/d/Setup.exe", true },
        { "exe;pkg", "/d/Setup.pkg.zip", false },
        { "exe;pkg", "/d/Setuppkg", false },
        { " exe ; pkg ", "/d/Setup.pkg", true },
        { ".tar.gz", "/d/archive.TAR.GZ", true },
        { ".gz", "/d/archivegz", false },
        { "pkg", "/d/pkg", false },
        { "", "/d/README", true },
        { "", "/d/README.txt", false },
        { "pdf;", "/d/README", true },      // an empty item matches a name without extension
        { ";pdf", "/d/README", true },
        { "pdf;;exe", "/d/README", true },
        { "pdf;;exe", "/d/notes.txt", false },
        { "pdf", "/d/README", false },
        { "content", "/d/.content", true },
    };

    for (auto& c : cases)
        EXPECT_EQ (DownloadBehaviour::fileMatchesExtensionList (juce::File (c.path), c.list), c.matches)
            << '"' << c.list << "\" against " << c.path;
}

// Feeds each reply straight to parse and checks all three lists and the move map. Anything that is
// not a complete JSON object leaves every default in place. A key that is present replaces only
// its own list, and a non-text value is kept as text (5 becomes "5"). A move value that is not an
// object is ignored, while a move object replaces the whole default map, even when the object is
// empty.
TEST_F (DownloadBehaviourTest, RepliesChangeOnlyWhatTheyName)
{
    const auto content = DownloadBehaviour::getContentFolder();
    const auto downloads = home().getChildFile ("Downloads");
    const auto presets = velmora_utilities::StandardFolders::getPresetsFolder();
    presets.getChildFile ("Packs").createDirectory();
    // A link named escape inside Downloads that points to a folder outside it. A destination
    // reached through the link must be rejected even though its path text lies inside Downloads.
    const auto outside = home().getChildFile ("elsewhere");
    outside.createDirectory();
    outside.createSymbolicLink (downloads.getChildFile ("escape"), true);

    using Moves = std::map<juce::String, juce::File>;
    const Moves defaultMoves { { "content", content }, { "Saltmoor", downloads }, { "kelp_bank", downloads } };

    struct Case
    {
        const char* what;
        juce::String reply;
        const char* silent;
        const char* run;
        const char* reveal;
        Moves moves;
    };

    // $downloads$ and $velmora_content$ are expanded only with that exact case, so $DOWNLOADS$ and
    // $home$ are dropped, and each dropped entry leaves the others in place. After .. and ~ are
    // resolved and links are followed, only destinations inside Downloads, the content folder or
    // the presets folder are kept. /, /etc, bare ~, ~/.config, ~root, the escape link and its
    // child, and a numeric value are all dropped.
    const Case cases[] = {
        { "array", R"([{"install_silently": "zip"}])", "exe;pkg;deb", "msi;dmg", "pdf", defaultMoves },
        { "not JSON", "<html>502 Bad Gateway</html>", "exe;pkg;deb", "msi;dmg", "pdf", defaultMoves },
        { "empty", "", "exe;pkg;deb", "msi;dmg", "pdf", defaultMoves },
        { "truncated", R"({"run": "dmg", "move": {)", "exe;pkg;deb", "msi;dmg", "pdf", defaultMoves },
        { "a number", "42", "exe;pkg;deb", "msi;dmg", "pdf", defaultMoves },
        { "only run", R"({"run": "dmg"})", "exe;pkg;deb", "dmg", "pdf", defaultMoves },
        { "non-text list", R"({"reveal": 5})", "exe;pkg;deb", "msi;dmg", "5", defaultMoves },
        { "move not an object", R"({"move": "$downloads$"})", "exe;pkg;deb", "msi;dmg", "pdf", defaultMoves },
        { "empty move", R"({"move": {}})", "exe;pkg;deb", "msi;dmg", "pdf", {} },
        { "unknown $ name dropped, others kept",
          R"({"move": {"a": "$home$", "b": "$downloads$", "c": "$velmora_content$", "d": "$DOWNLOADS$"}})",
          "exe;pkg;deb", "msi;dmg", "pdf", { { "b", downloads }, { "c", content } } },
        { "hostile destinations dropped",
          juce::String (R"({"move": {"rel": "../../etc", "etc": "/etc", "up": "DL/../../..", "root": "/",
                                    "tilde": "~", "home": "~/.config/autostart", "other": "~root/x",
                                    "link": "DL/escape", "linkchild": "DL/escape/sub",
                                    "ok1": "DL/Packs", "ok2": "~/.local/share/Velmora/Content/Sub",
                                    "ok3": "PRESETS/Packs", "num": 7}})")
              .replace ("DL", downloads.getFullPathName()).replace ("PRESETS", presets.getFullPathName()),
          "exe;pkg;deb", "msi;dmg", "pdf",
          { { "ok1", downloads.getChildFile ("Packs") }, { "ok2", content.getChildFile ("Sub") },
            { "ok3", presets.getChildFile ("Packs") } } },
    };

    for (auto& c : cases)
    {
        auto rules = makeRules();
        rules->parse (c.reply);
        EXPECT_EQ (rules->getInstallSilentlyExtensions(), c.silent) << c.what;
        EXPECT_EQ (rules->getRunExtensions(), c.run) << c.what;
        EXPECT_EQ (rules->getRevealExtensions(), c.reveal) << c.what;
        EXPECT_EQ (rules->getMoveLocations(), c.moves) << c.what;
    }

    // Also expects that parsing these replies left no Pack.etc file in /etc.
    EXPECT_FALSE (juce::File ("/etc").getChildFile ("Pack.etc").exists());
}

// A file whose extension is on the silent-install or run list is never moved, even when a move
// rule names it. .CONTENT on the silent list also blocks the lowercase content rule, so this check
// ignores case. A rule whose folder does not exist moves nothing. a..kit still ends in kit and is
// moved, while a name with no extension is not.
TEST_F (DownloadBehaviourTest, ListedExtensionsAreNeverMovedAndMissingFoldersMoveNothing)
{
    auto rules = makeRules();
    const auto target = home().getChildFile ("Downloads/Packs");
    target.createDirectory();
    rules->parse (R"({"install_silently": "pkg;.CONTENT", "run": "dmg",
                      "move": {"pkg": "~/Downloads/Packs", "dmg": "~/Downloads/Packs",
                               "content": "~/Downloads/Packs", "zip": "~/Downloads/Missing",
                               "kit": "~/Downloads/Packs"}})");

    EXPECT_FALSE (rules->getMoveLocation (inDownloads ("a.pkg")).has_value());
    EXPECT_FALSE (rules->getMoveLocation (inDownloads ("a.dmg")).has_value());
    EXPECT_FALSE (rules->getMoveLocation (inDownloads ("a.content")).has_value());
    EXPECT_FALSE (rules->getMoveLocation (inDownloads ("a.zip")).has_value());
    EXPECT_EQ (rules->getMoveLocation (inDownloads ("a.kit")).value_or (juce::File()), target);
    EXPECT_EQ (rules->getMoveLocation (inDownloads ("a..kit")).value_or (juce::File()), target);
    EXPECT_FALSE (rules->getMoveLocation (inDownloads ("NoExtension")).has_value());
}

// With no Downloads folder, the Saltmoor default holds an empty File and moves nothing. Once a My
// Downloads folder exists, rules built afterwards move there instead.
TEST_F (DownloadBehaviourTest, DownloadsDestinationWithoutADownloadsFolderMovesNothing)
{
    home().getChildFile ("Downloads").deleteRecursively();
    {
        auto rules = makeRules();
        EXPECT_EQ (rules->getMoveLocations().at ("Saltmoor"), juce::File());
        EXPECT_FALSE (rules->getMoveLocation (home().getChildFile ("Kit.Saltmoor")).has_value());
    }

    home().getChildFile ("My Downloads").createDirectory();
    auto rules = makeRules();
    EXPECT_EQ (rules->getMoveLocation (home().getChildFile ("Kit.Saltmoor")).value_or (juce::File()),
               home().getChildFile ("My Downloads"));
}

// With an https host and a token set, exactly one fetch runs. Its URL is the host plus
// /v2/dm-install-rules and its headers are a single Authorization line. The reply replaces only
// the lists it names, so run keeps msi;dmg, and its empty move object clears the default moves.
TEST_F (DownloadBehaviourTest, FetchesTheVendorsRulesOnceWithTheToken)
{
    ScopedEnvironmentVariable host ("VELMORA_VENDOR_HOST", "https://127.0.0.1:8443");
    ScopedEnvironmentVariable rulesToken ("VELMORA_RULES_TOKEN", token);

    std::atomic<int> calls { 0 };
    juce::String seenURL, seenHeaders;

    DownloadBehaviour rules ([&] (const juce::URL& url, const juce::String& headers, juce::String& body)
    {
        ++calls;
        seenURL = url.toString (true);
        seenHeaders = headers;
        body = R"({"install_silently": "deb", "move": {}})";
        return true;
    });

    // The checks below rely on the reply having been applied, so the test stops here if the fetch
    // has not ended within 10 s.
    ASSERT_TRUE (rules.waitForFetchToEnd (10000));
    EXPECT_EQ (calls.load(), 1);
    EXPECT_EQ (seenURL, "https://127.0.0.1:8443/v2/dm-install-rules");
    EXPECT_EQ (seenHeaders, juce::String ("Authorization: Bearer ") + token);
    EXPECT_EQ (rules.getInstallSilentlyExtensions(), "deb");
    EXPECT_EQ (rules.getRunExtensions(), "msi;dmg");
    EXPECT_TRUE (rules.getMoveLocations().empty());
}

// No fetch is made with an empty host, a plain http host other than loopback, an empty token, or a
// token containing CR LF that would add a second header line. In each case the defaults stay in
// force, and waiting for the fetch must still succeed.
TEST_F (DownloadBehaviourTest, NoFetchWithoutAUsableHostOrToken)
{
    struct Case
    {
        const char* host;
        juce::String token;
    };

    const Case cases[] = {
        { "", token },
        { "http://vendor.example", token },            // bearer token over plain http to a remote host
        { "https://127.0.0.1:8443", "" },
        { "https://127.0.0.1:8443", juce::String (token) + "\r\nX-Injected: 1" },
    };

    for (auto& c : cases)
    {
        ScopedEnvironmentVariable host ("VELMORA_VENDOR_HOST", c.host);
        ScopedEnvironmentVariable rulesToken ("VELMORA_RULES_TOKEN", c.token);
        std::atomic<int> calls { 0 };

        DownloadBehaviour rules ([&] (const juce::URL&, const juce::String&, juce::String&) { ++calls; return false; });
        ASSERT_TRUE (rules.waitForFetchToEnd (10000));
        EXPECT_EQ (calls.load(), 0) << c.host << " " << c.token;
        EXPECT_EQ (rules.getInstallSilentlyExtensions(), "exe;pkg;deb");
    }
}

// Runs the built-in fetch against the loopback server. The GET and bearer token are sent whatever
// the status, but only a 200 reply changes the run list; 404 and 500 replies are ignored although
// their body is valid JSON.
TEST_F (DownloadBehaviourTest, DefaultFetchSendsTheTokenAndIgnoresErrorReplies)
{
    struct Case
    {
        int status;
        const char* expectedRunList;
    };

    const Case cases[] = {
        { 200, "iso" },
        { 404, "msi;dmg" },
        { 500, "msi;dmg" },
    };

    for (auto& c : cases)
    {
        LoopbackServer server (c.status, R"({"run": "iso"})");
        ScopedEnvironmentVariable host ("VELMORA_VENDOR_HOST", "http://127.0.0.1:" + juce::String (server.getPort()));
        ScopedEnvironmentVariable rulesToken ("VELMORA_RULES_TOKEN", token);

        DownloadBehaviour rules (DownloadBehaviour::getDefaultFetchFunction());
        ASSERT_TRUE (rules.waitForFetchToEnd (20000));
        EXPECT_EQ (rules.getRunExtensions(), c.expectedRunList) << c.status;
        EXPECT_TRUE (server.getRequest().startsWith ("GET /v2/dm-install-rules ")) << c.status << ": " << server.getRequest();
        EXPECT_TRUE (server.getRequest().contains (juce::String ("Authorization: Bearer ") + token));
    }
}

// The rules object is destroyed while its fetch function is blocked waiting on release. The test
// then lets the fetch finish and checks that it completes without touching the destroyed object.
TEST_F (DownloadBehaviourTest, AFetchThatOutlastsTheRulesEndsSafely)
{
    ScopedEnvironmentVariable host ("VELMORA_VENDOR_HOST", "https://127.0.0.1:8443");
    ScopedEnvironmentVariable rulesToken ("VELMORA_RULES_TOKEN", token);

    // release and finished are captured as shared pointers, so they outlive both this scope and
    // the rules object. started belongs to the test and is signalled before the lambda blocks.
    auto release = std::make_shared<juce::WaitableEvent>();
    auto finished = std::make_shared<juce::WaitableEvent>();
    juce::WaitableEvent started;

    {
        DownloadBehaviour rules ([release, finished, &started] (const juce::URL&, const juce::String&, juce::String& body)
        {
            started.signal();
            release->wait (-1);
            body = R"({"run": "iso"})";
            finished->signal();
            return true;
        });

        ASSERT_TRUE (started.wait (10000));
    }   // waits its time, then goes while the fetch still runs

    release->signal();
    EXPECT_TRUE (finished->wait (10000));
    juce::Thread::sleep (50);   // the late reply is applied to the shared rules, not the destroyed object
}

// Among these three files only the .content file counts as installed by the applications.
TEST_F (DownloadBehaviourTest, ContentFilesAreInstalledByTheApplications)
{
    EXPECT_TRUE (isInstalledByApp (inDownloads ("Pack.content")));
    EXPECT_FALSE (isInstalledByApp (inDownloads ("Installer.pkg")));
    EXPECT_FALSE (isInstalledByApp (inDownloads ("Manual.pdf")));
}
