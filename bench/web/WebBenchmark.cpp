// Figures of the web client on loopback, against the stand-in vendor service:
// - "refreshAuthToken" latency, ours against curl doing the same POST;
// - parse-to-tree time of a 5,000-product list;
// - a large download over HTTPS and HTTP, ours (to file) against curl -o:
//   wall and CPU ratios, and our peak resident memory.
// Usage: velmora-bench-web [--download-mib N]   (N = 0 skips the downloads)

#include "support/TestEnvironment.h"
#include "support/VendorService.h"

#include <velmora_utilities/web/WebAPI.h>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

using namespace velmora_utilities;
using velmora_test::VendorService;

namespace
{
    // Milliseconds from JUCE's high-resolution counter. Only the difference between two readings
    // is ever used, so where the counter starts does not matter.
    double nowMs()   { return juce::Time::getMillisecondCounterHiRes(); }

    // Takes the samples by value, so sorting leaves the caller's vector as it was. For an even
    // count it returns the upper of the two middle values: of four sorted samples it returns the
    // one at index 2. With no samples it returns 0 instead of reading an element.
    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }

    // Adds the user and system CPU time that getrusage reports, in seconds. RUSAGE_SELF covers
    // every thread of this process and RUSAGE_CHILDREN covers children already waited for. Callers
    // subtract two readings taken around the work they measure.
    double cpuSeconds (int who)
    {
        rusage usage {};
        getrusage (who, &usage);
        return (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1.0e6
             + (double) usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1.0e6;
    }

    // Counts as success only when the process started, finished within 600 s and exited with code
    // 0. Standard output is captured only when an output string is given; otherwise the process is
    // started without asking for its output.
    bool runCurl (const juce::StringArray& args, juce::String* output = nullptr)
    {
        juce::ChildProcess curl;

        if (! curl.start (args, output != nullptr ? juce::ChildProcess::wantStdOut : 0))
            return false;

        // The output is read before waiting, so the child can finish writing. Here the output is
        // curl's -w result, the request's time_total in seconds.
        if (output != nullptr)
            *output = curl.readAllProcessOutput();

        return curl.waitForProcessToFinish (600000) && curl.getExitCode() == 0;
    }

    // Runs f on a new thread and blocks until it ends. The client is exercised off the main
    // thread, and references captured by f stay valid because the join happens before returning.
    template <typename F>
    void onWorker (F&& f)
    {
        std::thread t (std::forward<F> (f));
        t.join();
    }

    // Times 100 token refreshes made with the client's own call on a worker thread, then 100 curl
    // runs that post the same body with the same bearer header and CA file, and prints the
    // medians. Curl is measured twice: as the wall time of the whole process, which includes
    // starting it, and as its own time_total, so the second ratio leaves process start-up out.
    void benchmarkRefresh (VendorService& service)
    {
        constexpr int runs = 100;
        // The body curl posts is built by the same auth helpers from the URL of the same request,
        // so both sides send the same bytes.
        const auto body = auth::getRequestBody (auth::getRequestURL ("refreshAuthToken", VendorService::validToken));

        std::vector<double> ours, theirs, theirsInside;
        bool allValid = true;

        onWorker ([&]
        {
            auth::refreshAuthToken (VendorService::validToken);   // warm-up

            for (int i = 0; i < runs; ++i)
            {
                const auto start = nowMs();
                // The call is made before the flag is checked, so one failure clears allValid
                // without skipping any later timed call.
                allValid = auth::refreshAuthToken (VendorService::validToken) && allValid;
                ours.push_back (nowMs() - start);
            }
        });

        const juce::StringArray curlArgs { "curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "--cacert", service.getCAFile().getFullPathName(),
                                           "-H", juce::String ("Authorization: Bearer ") + VendorService::apiKey,
                                           "--data-binary", body, service.getBaseURL() + auth::requestsPath };
        // An untimed curl run, matching the warm-up call made on our side.
        runCurl (curlArgs);

        for (int i = 0; i < runs; ++i)
        {
            juce::String timeTotal;
            const auto start = nowMs();
            if (! runCurl (curlArgs, &timeTotal))
                allValid = false;
            theirs.push_back (nowMs() - start);
            theirsInside.push_back (timeTotal.getDoubleValue() * 1000.0);
        }

        // A ratio above 1 means ours is slower. For example, ours at 12 ms against curl at 8 ms
        // prints 1.50.
        const auto a = median (ours), b = median (theirs), c = median (theirsInside);
        std::printf ("refreshAuthToken over HTTPS, new connection each, median of %d:%s\n", runs, allValid ? "" : "  (SOME REQUESTS FAILED)");
        std::printf ("  ours %.2f ms; curl process %.2f ms (ratio ours/curl %.2f); curl's own time_total %.2f ms (ratio %.2f)\n",
                     a, b, a / b, c, a / c);
    }

    // Builds a 5,000-element list in memory and serialises it once to UTF-8 bytes. It then times
    // 15 rounds of classifying those bytes as a products reply and turning the result into a
    // ValueTree. Building the list is not timed.
    void benchmarkParse()
    {
        juce::XmlElement list ("PRODUCTS");

        for (int i = 0; i < 5000; ++i)
        {
            auto* p = list.createNewChildElement ("PRODUCT");
            const auto id = "velmora-product-" + juce::String (i);
            p->setAttribute ("id", id);
            p->setAttribute ("name", "Velmora Product " + juce::String (i));
            // The version digits cycle over i % 10 and i % 7, so product 23 gets version 2.3.2.
            p->setAttribute ("version", "2." + juce::String (i % 10) + "." + juce::String (i % 7));
            p->setAttribute ("sizeKB", 1000 + i);
            // i % 3 chooses the category: 0 gives Instruments, 1 gives Effects and 2 gives
            // Content.
            p->setAttribute ("category", i % 3 == 0 ? "Instruments" : (i % 3 == 1 ? "Effects" : "Content"));
            p->setAttribute ("description", "A product of the benchmark list with a description of believable length, number " + juce::String (i) + ".");
            p->setAttribute ("thumbnail", "https://downloads.velmora.example/thumbnails/" + id + ".png");
            p->setAttribute ("macURL", "https://downloads.velmora.example/files/" + id + ".pkg");
            p->setAttribute ("macURL64", "https://downloads.velmora.example/files/" + id + "-64.pkg");
            p->setAttribute ("linuxURL", "https://downloads.velmora.example/files/" + id + ".deb");
        }

        const auto text = list.toString();
        // Copies the UTF-8 bytes without a terminating zero, so the block's size is exactly the
        // text's byte length, which is also the MB figure printed.
        juce::MemoryBlock body (text.toRawUTF8(), text.getNumBytesAsUTF8());

        std::vector<double> times;
        int children = 0;

        for (int run = 0; run < 15; ++run)
        {
            const auto start = nowMs();
            const auto reply = auth::classifyProductsReply (body);
            const auto tree = juce::ValueTree::fromXml (*reply.products);
            times.push_back (nowMs() - start);
            // Every round parses the same bytes, so keeping only the last node count loses
            // nothing.
            children = tree.getNumChildren();
        }

        std::printf ("5,000-product list (%.2f MB): bytes to XML to ValueTree, median of 15: %.1f ms (%d nodes)\n",
                     (double) body.getSize() / 1.0e6, median (times), children);
    }

    // Downloads the same generated size from the service's /generate/ path twice into a temporary
    // folder, once with downloadToFile on a worker thread and once with curl -o, and prints wall
    // and CPU time for each. Our CPU figure uses RUSAGE_SELF, so any other busy thread in the
    // process is counted too. Curl's uses RUSAGE_CHILDREN, which includes only children that have
    // been waited for.
    void benchmarkDownload (VendorService& service, const juce::String& label, juce::int64 bytes)
    {
        // createTempFile only supplies a unique name. createDirectory turns it into a folder,
        // which is deleted with its contents at the end.
        const auto folder = juce::File::createTempFile ("velmora-bench-download");
        folder.createDirectory();
        const auto address = service.getBaseURL() + "/generate/" + juce::String (bytes);
        const auto ours = folder.getChildFile ("ours.bin"), theirs = folder.getChildFile ("curl.bin");

        double oursWall = 0, oursCpu = 0;
        bool ok = false;

        onWorker ([&]
        {
            const auto cpu0 = cpuSeconds (RUSAGE_SELF);
            const auto start = nowMs();
            ok = downloadToFile (juce::URL (address), ours).wasOk();
            oursWall = nowMs() - start;
            oursCpu = cpuSeconds (RUSAGE_SELF) - cpu0;
        });

        const auto cpu0 = cpuSeconds (RUSAGE_CHILDREN);
        const auto start = nowMs();
        const bool curlOk = runCurl ({ "curl", "-s", "--cacert", service.getCAFile().getFullPathName(), "-o", theirs.getFullPathName(), address });
        const auto curlWall = nowMs() - start;
        const auto curlCpu = cpuSeconds (RUSAGE_CHILDREN) - cpu0;

        // Our download counts as good only when the file holds exactly the requested byte count;
        // 1024 MiB, for example, is 1,073,741,824 bytes.
        ok = ok && ours.getSize() == bytes;
        std::printf ("%s download of %lld MiB to file:%s\n", label.toRawUTF8(), (long long) (bytes >> 20),
                     ok && curlOk ? "" : "  (A DOWNLOAD FAILED)");
        // Curl's CPU time is floored at 1 ms, so a reading near zero cannot divide by zero. The
        // wall ratio has no such floor.
        std::printf ("  ours %.0f ms wall, %.2f s CPU; curl -o %.0f ms wall, %.2f s CPU; ratios ours/curl: wall %.2f, CPU %.2f\n",
                     oursWall, oursCpu, curlWall, curlCpu, oursWall / curlWall, oursCpu / juce::jmax (0.001, curlCpu));

        folder.deleteRecursively();
    }

    // On Linux ru_maxrss is in kibibytes. It is the peak of the whole process since it started, so
    // it also covers the refresh and parse runs before the downloads.
    long peakRssKiB()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    }
}

// Starts a local vendor service and runs the refresh and parse benchmarks against it. Unless the
// download size is 0, it also runs an HTTPS and then an HTTP download of that many MiB (1024 by
// default) and prints peak memory. It exits with 1 when the service did not start.
int main (int argc, char** argv)
{
    juce::int64 downloadMiB = 1024;

    // Only a flag followed by a value is read, so a trailing --download-mib is ignored, and the
    // last occurrence wins. Text that is not a number parses to 0, which skips the downloads.
    for (int i = 1; i + 1 < argc; ++i)
        if (juce::String (argv[i]) == "--download-mib")
            downloadMiB = juce::String (argv[i + 1]).getLargeIntValue();

    // Created before JUCE is initialised and destroyed after it shuts down. The whole run
    // therefore uses the home, folders and configuration the environment sets up.
    velmora_test::TestEnvironment environment;
    juce::ScopedJuceInitialiser_GUI juce;

    VendorService service;

    if (! service.isRunning())
    {
        std::fprintf (stderr, "the stand-in vendor service did not start\n");
        return 1;
    }

    // Points the client's configuration at this service, so the refresh request and the HTTPS
    // download below reach it.
    service.useForConfiguration();

    benchmarkRefresh (service);
    benchmarkParse();

    if (downloadMiB > 0)
    {
        // Shifting left by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
        benchmarkDownload (service, "HTTPS", downloadMiB << 20);

        VendorService::Options plain;
        plain.plainHttp = true;
        // A second service speaking plain HTTP, whose configuration replaces that of the first for
        // the second download. Both services run until main returns.
        VendorService httpService (plain);
        httpService.useForConfiguration();
        benchmarkDownload (httpService, "HTTP", downloadMiB << 20);

        std::printf ("our peak resident memory: %.1f MiB\n", (double) peakRssKiB() / 1024.0);
    }

    return 0;
}
