// Figures for the download and install engine, against the stand-in vendor
// service on loopback:
//   - a large transfer (default 1 GiB, over HTTPS and over HTTP) through the
//     downloader's transfer path, against `curl -o` of the same URL in the same
//     run: wall time, CPU time and their ratios (ours / curl's);
//   - the peak resident memory of this process during the transfer, for a
//     small and for the large file (it should not grow with the file);
// (A third argument "ours-only" makes one plain-HTTP transfer of ours only.)
//   - the time from the end of a transfer to the "installed" status of a small
//     signed package (handling, signature check and the package tool).
//
// Usage: velmora-bench-engine [size in MiB, default 1024] [runs, default 3]
// Files go to a temporary folder that is removed at the end.

#include <app/DownloadBehaviour.h>
#include <app/DownloadInstallation.h>
#include <app/Downloader.h>
#include <app/Identifiers.h>

#include <velmora_utilities/state/Identifiers.h>
#include <velmora_utilities/tasks/SharedPtrWrapper.h>

#include "support/VendorService.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// posix_spawn is given this process's environment, so curl inherits it.
extern char** environ;

namespace
{
    // Converts a timeval to seconds, for example 2 s and 500000 µs give 2.5.
    double seconds (const timeval& t)   { return (double) t.tv_sec + (double) t.tv_usec / 1e6; }

    // User plus system CPU time of the whole process, which covers the worker thread and this
    // thread's memory sampling alike.
    double processCpuSeconds()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return seconds (usage.ru_utime) + seconds (usage.ru_stime);
    }

    // Seconds from JUCE's high-resolution counter; only differences of it are used.
    double now()   { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

    // Reads the VmRSS line of /proc/self/status, for example "VmRSS:   12345 kB" becomes "12345
    // kB" after the colon, and the leading digits give 12345. Returns 0 when there is no such
    // line.
    long residentKiB()
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/self/status").loadFileAsString());

        for (auto& line : lines)
            if (line.startsWith ("VmRSS:"))
                return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

        return 0;
    }

    // Wall and CPU time are in seconds. The memory figures are filled only by runOurs, and ok
    // stays false unless the transfer succeeded.
    struct Run
    {
        double wall = 0, cpu = 0;
        long peakKiB = 0, baseKiB = 0;
        bool ok = false;
    };

    /** Our transfer on a worker thread, as the downloader runs it, while this
        thread samples the resident memory.
    */
    Run runOurs (const juce::URL& url, const juce::File& target)
    {
        // The base figure is taken before the worker starts, so it excludes the transfer's
        // buffers.
        Run run;
        run.baseKiB = residentKiB();
        // The worker sets this flag and this thread reads it, so it must be atomic.
        std::atomic<bool> done { false };
        velmora_utilities::TaskHandle handle;

        const auto cpuStart = processCpuSeconds();
        const auto start = now();

        // The lambda captures run, url, target and handle by reference; the join below keeps them
        // alive until the worker ends.
        std::thread worker ([&]
        {
            run.ok = Downloader::transfer (url, target, handle).wasOk();
            done = true;
        });

        // Starting the peak at the base keeps it from ever being below it, even when no sample is
        // taken.
        run.peakKiB = run.baseKiB;

        // The peak is the largest of samples taken every 20 ms while the worker runs.
        while (! done)
        {
            run.peakKiB = std::max (run.peakKiB, residentKiB());
            juce::Thread::sleep (20);
        }

        // CPU time is read after the join, so it includes all of the worker's work.
        worker.join();
        run.wall = now() - start;
        run.cpu = processCpuSeconds() - cpuStart;
        // Deleting the file makes the next transfer, ours or curl's, write a new file.
        target.deleteFile();
        return run;
    }

    /** curl -o of the same URL, as a child process; its own CPU time. */
    Run runCurl (const juce::URL& url, const juce::File& target, const juce::File& caFile)
    {
        Run run;
        // -s silences progress output and -f makes an HTTP error status a failing exit, so ok is
        // false then.
        std::vector<std::string> words { "/usr/bin/curl", "-s", "-f", "-o", target.getFullPathName().toStdString() };

        // Only the HTTPS service has a CA file, and curl needs it to accept that service's
        // certificate.
        if (caFile.existsAsFile())
            words.insert (words.end(), { "--cacert", caFile.getFullPathName().toStdString() });

        words.push_back (url.toString (true).toStdString());

        // The argv pointers point into the strings of words, which stay alive until the spawn. The
        // list ends with a null pointer, as posix_spawn requires.
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back (w.data());
        argv.push_back (nullptr);

        const auto start = now();
        pid_t pid = 0;

        // If spawning fails, the run is returned with ok false and zero times.
        if (posix_spawn (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return run;

        int status = 0;
        rusage usage {};
        // wait4 gives the child's own resource usage, so cpu is curl's time alone and not this
        // process's.
        wait4 (pid, &status, 0, &usage);

        run.wall = now() - start;
        run.cpu = seconds (usage.ru_utime) + seconds (usage.ru_stime);
        // A run succeeds only on a normal exit with status 0.
        run.ok = WIFEXITED (status) && WEXITSTATUS (status) == 0;
        target.deleteFile();
        return run;
    }

    // For an even count this takes the upper middle: {1,2,3,4} gives index 2, the value 3. An
    // empty list gives 0.
    double median (std::vector<double> values)
    {
        std::sort (values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    }

    void compareWithCurl (const char* what, velmora_test::VendorService& service, const juce::File& folder,
                          juce::int64 bytes, int runs)
    {
        // The service's /generate/<bytes> path serves that many bytes, for example
        // /generate/67108864 for 64 MiB.
        const juce::URL url (service.getBaseURL() + "/generate/" + juce::String (bytes));
        const auto target = folder.getChildFile ("transfer.bin");
        std::vector<double> ourWall, ourCpu, curlWall, curlCpu, wallRatio, cpuRatio;
        long peak = 0, base = 0;
        bool allOk = true;

        for (int i = 0; i < runs; ++i)
        {
            // Alternate which goes first, so that neither always meets the
            // other's writes still being flushed to disk.
            Run ours, curl;

            if (i % 2 == 0)
            {
                ours = runOurs (url, target);
                curl = runCurl (url, target, service.getCAFile());
            }
            else
            {
                curl = runCurl (url, target, service.getCAFile());
                ours = runOurs (url, target);
            }
            // One failed transfer on either side marks the whole line.
            allOk = allOk && ours.ok && curl.ok;

            ourWall.push_back (ours.wall);   ourCpu.push_back (ours.cpu);
            curlWall.push_back (curl.wall);  curlCpu.push_back (curl.cpu);
            // Each ratio is ours over curl's; the CPU divisor is at least 1e-6 s, so a near-zero
            // curl time cannot divide by zero.
            wallRatio.push_back (ours.wall / curl.wall);
            cpuRatio.push_back (ours.cpu / std::max (curl.cpu, 1e-6));
            // The peak is the highest over all runs, while the base is the last run's.
            peak = std::max (peak, ours.peakKiB);
            base = ours.baseKiB;
        }

        // For example 1073741824 bytes give 1024.0 MiB for the rate columns.
        const auto mib = (double) bytes / (1024.0 * 1024.0);
        std::printf ("%-6s %7.0f MiB  ours: wall %7.3f s (%7.1f MiB/s) cpu %7.3f s | curl: wall %7.3f s (%7.1f MiB/s) cpu %7.3f s"
                     " | ratio wall %.3f cpu %.3f | RSS before %ld KiB, peak %ld KiB (+%ld KiB)%s\n",
                     what, mib, median (ourWall), mib / median (ourWall), median (ourCpu),
                     median (curlWall), mib / median (curlWall), median (curlCpu),
                     median (wallRatio), median (cpuRatio), base, peak, peak - base,
                     allOk ? "" : "  [A TRANSFER FAILED]");
        std::fflush (stdout);
    }

    // The two inserts at position 0 make the words /bin/sh, the script path, then the given
    // arguments. Returns the script's trimmed standard output, such as the key fingerprint.
    juce::String runScript (const juce::String& name, juce::StringArray arguments)
    {
        arguments.insert (0, juce::File (VELMORA_SOURCE_DIR).getChildFile ("tests/support/packages").getChildFile (name).getFullPathName());
        arguments.insert (0, "/bin/sh");
        juce::ChildProcess process;
        process.start (arguments, juce::ChildProcess::wantStdOut);
        return process.readAllProcessOutput().trim();
    }

    void timeInstallation (velmora_test::VendorService& service, const juce::File& folder, int runs)
    {
        const auto gnupg = folder.getChildFile ("gnupg");
        const auto policies = folder.getChildFile ("debsig/policies");
        const auto keyrings = folder.getChildFile ("debsig/keyrings");
        // Makes a signing key in a private GnuPG home, trusts it through debsig policy and keyring
        // folders, then builds a signed package into the service's files folder so that it can be
        // downloaded.
        const auto fingerprint = runScript ("make-signing-key.sh", { gnupg.getFullPathName() });
        runScript ("trust-signing-key.sh", { gnupg.getFullPathName(), fingerprint, policies.getFullPathName(), keyrings.getFullPathName() });
        runScript ("make-package.sh", { service.getFilesFolder().getChildFile ("Bench.deb").getFullPathName(), "velmora-bench",
                                        "1.0", "benchmark payload", gnupg.getFullPathName(), fingerprint });

        // Builds the database folders and an empty status file under a separate root, so the
        // package tool installs there and not into the real system.
        const auto dpkgRoot = folder.getChildFile ("dpkg-root");
        for (auto* sub : { "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers" })
            dpkgRoot.getChildFile (sub).createDirectory();
        dpkgRoot.getChildFile ("var/lib/dpkg/status").create();

        // PackageInstaller reads these names through the configuration, and it uses each folder
        // only if isSafeBaseFolder accepts it.
        setenv ("VELMORA_DPKG_ROOT", dpkgRoot.getFullPathName().toRawUTF8(), 1);
        setenv ("VELMORA_DEBSIG_POLICIES", policies.getFullPathName().toRawUTF8(), 1);
        setenv ("VELMORA_DEBSIG_KEYRINGS", keyrings.getFullPathName().toRawUTF8(), 1);

        const auto downloads = folder.getChildFile ("Downloads");
        downloads.createDirectory();
        juce::ValueTree products ("PRODUCTS");
        velmora_utilities::DownloadsState state (folder.getChildFile ("settings/VelmoraDownloads.xml"), products);
        Downloader downloader;
        // Waits up to 10000 ms for this fetch, so that it does not overlap the timed runs.
        DownloadBehaviour::get().waitForFetchToEnd (10000);
        std::vector<double> times;

        for (int i = 0; i < runs; ++i)
        {
            // Each run adds a product whose id and version match the package. It is removed only
            // after a successful run.
            juce::ValueTree product (IDs::PRODUCT);
            product.setProperty (IDs::id, "velmora-bench", nullptr);
            product.setProperty (IDs::version, "1.0", nullptr);
            products.appendChild (product, nullptr);

            const auto file = downloads.getChildFile ("Bench.deb");
            juce::ValueTree download (IDs::DOWNLOAD);
            download.setProperty (IDs::file, file.getFullPathName(), nullptr);
            setDownloadStatus (download, DownloadStatus::downloading);
            product.appendChild (download, nullptr);

            std::atomic<double> transferEnd { 0.0 };
            // The shared holder exists before startDownload returns, so the completion callback
            // can reach the task handle that is stored in it afterwards.
            auto ownHandle = std::make_shared<velmora_utilities::TaskHandlePtr>();
            auto completion = getDownloadCompletedCallback (state, product, ownHandle);
            *ownHandle = downloader.startDownload ("bench", juce::URL (service.getBaseURL() + "/files/Bench.deb"), file,
                                                   [&transferEnd, completion] (bool ok) { transferEnd = now(); completion (ok); });
            download.setProperty (IDs::task, velmora_utilities::SharedPtrWrapper<velmora_utilities::TaskHandle>::toVar (*ownHandle), nullptr);

            // Each run gets at most 60 s to reach a final status.
            const auto deadline = now() + 60;
            auto status = DownloadStatus::downloading;

            while (now() < deadline)
            {
                // The message loop runs in slices of 2 ms so that queued callbacks are delivered,
                // and the status is read between slices. This limits the timing to about 2 ms.
                juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
                status = getDownloadStatus (download);

                if (status == DownloadStatus::installed || status == DownloadStatus::error)
                    break;
            }

            const auto end = now();

            // A run that failed or ran out of time is printed and left out of the figures. Its
            // product stays in the tree.
            if (status != DownloadStatus::installed)
            {
                std::printf ("install: run %d ended with status \"%s\" %s\n", i, getDownloadStatusText (status).toRawUTF8(),
                             download[IDs::error].toString().toRawUTF8());
                continue;
            }

            // The time counts from the moment the transfer's callback fired to when "installed"
            // was seen.
            times.push_back (end - transferEnd.load());
            products.removeChild (product, nullptr);
        }

        if (! times.empty())
            std::printf ("install: end of transfer to \"installed\" for a small signed package: median %.3f s, min %.3f s, max %.3f s (%d runs)\n",
                         median (times), *std::min_element (times.begin(), times.end()),
                         *std::max_element (times.begin(), times.end()), (int) times.size());

        // Stops the gpg-agent that serves the temporary GnuPG home before that folder is deleted.
        juce::ChildProcess().start ("/usr/bin/env GNUPGHOME=" + gnupg.getFullPathName() + " gpgconf --kill gpg-agent");
    }
}

int main (int argc, char** argv)
{
    // The GUI initialiser provides the MessageManager whose dispatch loop timeInstallation runs.
    juce::ScopedJuceInitialiser_GUI juce;

    // A size or run count that is not a number parses as 0.
    const juce::int64 sizeMiB = argc > 1 ? std::atoll (argv[1]) : 1024;
    const int runs = argc > 2 ? std::atoi (argv[2]) : 3;

    // "ours-only": one plain-HTTP transfer of ours and nothing else, for profiling.
    if (argc > 3 && juce::String (argv[3]) == "ours-only")
    {
        velmora_test::VendorService http (velmora_test::VendorService::Options { true, {} });
        const auto target = juce::File::createTempFile ("velmora-bench-transfer");
        // The size in MiB is turned into bytes, for example 1024 gives 1073741824.
        const auto run = runOurs (juce::URL (http.getBaseURL() + "/generate/" + juce::String (sizeMiB * 1024 * 1024)), target);
        std::printf ("ours: wall %.3f s cpu %.3f s%s\n", run.wall, run.cpu, run.ok ? "" : " [FAILED]");
        return 0;
    }

    // createTempFile gives an unused name, which is then made into a folder.
    const auto folder = juce::File::createTempFile ("velmora-bench-engine");
    folder.createDirectory();

    {
        velmora_test::VendorService https;
        velmora_test::VendorService http (velmora_test::VendorService::Options { true, {} });

        if (! https.isRunning() || ! http.isRunning())
        {
            std::fprintf (stderr, "the stand-in vendor service did not start (build velmora-vendor-service)\n");
            folder.deleteRecursively();
            return 1;
        }

        https.useForConfiguration();

        std::printf ("Transfers through the downloader's path against curl -o, median of %d runs each\n"
                     "(ours waits until the file is on disk before it replaces the target; curl -o does not wait)\n", runs);

        // Each protocol is measured with 64 MiB and then with the requested size. A request of 64
        // simply repeats it.
        for (const auto size : { (juce::int64) 64, sizeMiB })
        {
            compareWithCurl ("HTTPS", https, folder, size * 1024 * 1024, runs);
            compareWithCurl ("HTTP", http, folder, size * 1024 * 1024, runs);
        }

        // The installation is always timed over 5 runs, whatever the run count argument says.
        timeInstallation (https, folder, 5);
    }

    // The folder is removed only after the block has destroyed both services.
    folder.deleteRecursively();
    return 0;
}
