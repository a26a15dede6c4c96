#pragma once
// A lookup run: on a worker thread it shows the searching state, downloads the address file
// into "3421.fgp" from the first server of the settings that gives it, reads it onto the
// window, opens the newest address and fetches the banner. The worker changes the window
// only through the hand-off, waiting for each change.
//
// A build with keys asks its servers differently (lookup/signed_fetch.cpp): each once, the
// last good one first, a few at a time when the first is slow, all within one budget; it
// takes only a file whose signature holds and is not older than one already taken, and when
// every server fails it shows the last verified file without opening it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lookup/address_signing.h"
#include "lookup/cache_files.h"
#include "lookup/lookup_outcome.h"
#include "lookup/lookup_window.h"
#include "lookup/network_settings.h"
#include "platform/core/handoff.h"
#include "platform/core/http_client.h"
#include "platform/core/text_reader.h"

namespace lookup {

struct AddressFileLines;

class Lookup {
public:
    using Opener = std::function<bool(std::string_view link)>;

    // The places where a run's steps meet, for tests that must act at one of them exactly.
    enum class Seam {
        AddressDownloaded,  // the download is complete, its file still open and not yet read
        Presented,          // the labels are shown; the address is not opened yet
        BusyGivenBack,      // the run has given back its busy claim
    };

    // The lookup owns its HTTP client, made from the settings and the limits (tests give
    // shorter ones) at the first run or at Prepare, whichever comes first: a lookup that never
    // runs loads no libcurl.
    Lookup(LookupWindow& window, platform::Handoff& handoff, NetworkSettings network, Opener opener,
           DownloadLimits limits = {}, AddressSigning signing = AddressSigning::BuiltIn());
    // Shuts down.
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    // UI thread: makes the HTTP client now, so that libcurl loads while the window is made.
    void Prepare();
    // Whether the HTTP client has been made.
    bool HasClient() const { return http_ != nullptr; }

    // UI thread: delete "3421.fgp", hide the four address and message labels, and start a
    // run unless one is in progress.
    void StartLookup();

    // UI thread, at the close request: no run opens, downloads or changes anything more;
    // pending and later hand-offs are dropped, a running download is cut short, and the
    // workers are joined. Later calls do nothing.
    void Shutdown();

    // Waits until every run started so far, and every run those start, has ended, without
    // cutting anything short; their threads are joined later, by the next start or Shutdown.
    // Only from a thread other than the one the hand-off runs tasks on (tests, tools).
    void WaitForRuns();

    // UI thread: shows an address file verified elsewhere (a file the user was given) as a
    // run shows its download: the address and banner link taken, the labels shown, the
    // search indicators hidden and the address opened. No banner is fetched for it; a run
    // that finds a file later shows that one in its place.
    void PresentVerifiedFile(const AddressFileLines& lines);

    // Read on the UI thread, where the run writes them.
    const std::string& SiteAddress() const { return siteAddress_; }
    const std::string& BannerLink() const { return bannerLink_; }
    bool Busy() const { return busy_.load(); }

    // How a run's worker thread starts; a test gives one that fails as a thread limit would
    // make std::thread fail (std::system_error).
    using ThreadStart = std::function<std::thread(std::function<void()>)>;
    void SetThreadStartForTesting(ThreadStart start) { threadStart_ = std::move(start); }

    // Called on the worker at each seam; a test may block there to act at that point.
    void SetSeamForTesting(std::function<void(Seam)> seam) { seam_ = std::move(seam); }

    // What a run does once its download is in: reads the named file, presents it, opens the
    // address and fetches the banner, on the calling thread. For the address file's fuzzer;
    // false when the file cannot be opened.
    bool PresentFileForTesting(const std::string& fileName);
    // Every download from now on fails at once, as cancelled, and contacts nobody; for the
    // address file's fuzzer, whose banner step must not reach out.
    void CancelDownloadsForTesting();

private:
    enum class Outcome { Done, DownloadFailed, Stopped };
    // What one run carries from step to step on its worker.
    struct Run {
        enum class Phase { Address, Banner };
        // A signed file the run took, remembered once its lines are shown.
        struct Accepted {
            std::string data;
            std::string signature;
            minisign::KeyId keyId{};
            std::optional<std::int64_t> timestamp;
        };

        unsigned number = 0;
        // The server the run is on: the first that gave it a usable address file.
        ServerEntry server;
        // The file came from the site's TXT record: there is no server to ask for the banner
        // or to try first next time.
        bool fromTxtRecord = false;
        // The client that file came through; the banner comes through it too.
        platform::HttpClient* client = nullptr;
        // What each server tried gave.
        LookupOutcome outcome;
        std::optional<Accepted> accepted;
        // Given back once, at the first step that ends the run (a failed banner download
        // ends it early); giving it back again later would free the claim of a run started
        // in between.
        bool holdsBusy = true;
        // While the banner is fetched, its failures show no error.
        Phase phase = Phase::Address;
    };
    struct Attempt;
    // Why a download failed, for the run's outcome.
    struct DownloadFailure {
        bool fileMade = true;  // false: the cache file could not be made anew
        platform::HttpResult result;
    };

    void Carry(Run& run);
    Outcome FetchAddress(Run& run);
    Outcome ShowAddressFile(Run& run, platform::TextModeReader& file);
    // On the UI thread: the lines onto the window, for the run numbered `number`.
    void PresentLines(const AddressFileLines& lines, unsigned number);
    // How a found file came, when by a way past a filter (LookupOutcome::foundThrough).
    std::optional<std::string> WayOf(const Run& run) const;
    void FetchBanner(Run& run);
    bool Download(platform::HttpClient& client, const platform::HttpRequest& request,
                  const std::string& fileName, const platform::DownloadBounds& bounds,
                  platform::SharedFile& file, DownloadFailure* failure = nullptr);

    // The signed build's steps (lookup/signed_fetch.cpp).
    Outcome FetchSigned(Run& run);
    std::vector<ServerEntry> SignedOrder() const;
    void RunAttempt(Attempt& attempt, std::chrono::steady_clock::time_point lookupDeadline);
    void RunTxtAttempt(Attempt& attempt, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds limit);
    bool KeepAddressFile(const std::string& data, platform::SharedFile& file, ServerOutcome& tried);
    Outcome ShowLastVerified(Run& run);
    bool OlderThanSeen(const minisign::KeyId& keyId, std::optional<std::int64_t> timestamp);
    void Remember(const Run& run);
    std::chrono::sys_seconds Now() const;
    // The client of an attempt slot, made when first needed; none once Shutdown has begun.
    platform::HttpClient* AttemptClient(std::size_t slot);
    // A cancelled client fails every later download: its slot gets a new one next time.
    void DropAttemptClient(std::size_t slot);
    void NoteFailure(ServerOutcome& tried, ServerOutcome::Download download,
                     const platform::HttpResult& result, const platform::DownloadBounds& bounds);
    void Finish(Run& run, Outcome outcome);
    void ReachSeam(Seam seam);

    bool ShowIndicators(int messageLeft, int addressLeft, const char* text,
                        const LookupOutcome* finished = nullptr);
    // UI thread: the six indicator changes of ShowIndicators, and the outcome when there is one.
    void SetIndicators(int messageLeft, int addressLeft, const char* text,
                       const LookupOutcome* finished);
    bool Hand(std::function<void()> change);
    bool OpenLink(const std::string& link);
    void ReapFinishedWorkers();
    // A worker's last step: its run no longer counts for WaitForRuns.
    void RunEnded();

    LookupWindow& window_;
    platform::Handoff& handoff_;
    const NetworkSettings network_;
    std::unique_ptr<platform::HttpClient> http_;  // made on the UI thread before any run
    Opener opener_;
    const DownloadLimits limits_;
    const AddressSigning signing_;
    std::function<void(Seam)> seam_;
    ThreadStart threadStart_ = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };

    std::atomic<bool> busy_{false};
    // Runs are numbered as they start (UI thread). Once the latest run has shown its labels
    // (written in the hand-off that shows them, so on the UI thread too), a refresh hides them
    // again, so that refresh runs when the latest run has ended.
    std::atomic<unsigned> latestRun_{0};
    unsigned presentedRun_ = 0;
    std::atomic<bool> refreshPending_{false};

    // Set once by Shutdown. Whatever leaves the process (the opener, a download) is checked
    // against it under this mutex, so nothing starts once Shutdown has returned from setting it.
    std::mutex stopMutex_;
    std::atomic<bool> stopping_{false};

    std::string siteAddress_;
    std::string bannerLink_;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Worker> workers_;  // UI thread only

    // Signed builds: one client per attempt slot, kept from run to run. Shutdown cancels
    // them under the mutex, and no slot gets a client once it has.
    std::mutex clientsMutex_;
    std::vector<std::unique_ptr<platform::HttpClient>> attemptClients_;
    // The newest signature time each key has had a file shown at in this process: a refresh
    // never goes back to an older file, even when the state could not be written.
    std::mutex floorMutex_;
    std::map<minisign::KeyId, std::int64_t> floor_;
    // Runs whose worker has not yet ended, for WaitForRuns, which may wait on another thread
    // and so must not touch workers_. A run started from a worker's hand-off is counted
    // before that worker ends, so the count reaches 0 only when no run is left.
    std::mutex liveRunsMutex_;
    std::condition_variable runEnded_;
    int liveRuns_ = 0;
};

}  // namespace lookup
