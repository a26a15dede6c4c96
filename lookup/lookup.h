#pragma once
// A lookup run: on a worker thread it shows the searching state, downloads the address file
// into "3421.fgp", reads it onto the window, opens the newest address and fetches the
// banner. The worker changes the window only through the hand-off, waiting for each change.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lookup/minisign.h"
#include "platform/core/handoff.h"
#include "platform/core/http_client.h"
#include "platform/core/jpeg_picture.h"
#include "platform/core/text_reader.h"

namespace lookup {

inline constexpr char AddressFileName[] = "3421.fgp";
inline constexpr char BannerFileName[] = "ban5.jpg";
// The banner box: only this much of the picture's top-left corner is decoded and kept.
inline constexpr int kBannerWidth = 473;
inline constexpr int kBannerHeight = 65;

// How much of each download a run takes, and for how long: a hostile server can neither fill
// the disk nor keep a run (and its busy claim) going for ever.
// The reader takes at most six reads of 127 bytes: the rest of a longer address file is cut
// and the run goes on with what it has.
inline constexpr std::uint64_t AddressFileMaxBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds AddressFileTotalTime = std::chrono::seconds(60);
// A longer banner fails: it could not be shown anyway.
inline constexpr std::uint64_t BannerMaxBytes = platform::kMaxBannerFileBytes;
inline constexpr std::chrono::milliseconds BannerTotalTime = std::chrono::seconds(120);

struct DownloadLimits {
    platform::DownloadBounds addressFile{AddressFileTotalTime, AddressFileMaxBytes,
                                         platform::DownloadBounds::Overflow::KeepFirst};
    platform::DownloadBounds banner{BannerTotalTime, BannerMaxBytes,
                                    platform::DownloadBounds::Overflow::Fail};
};

// The servers a run tries, in order: the environment variable VASHELO_SERVER when it names
// any, for mirrors, the demo and the tests, otherwise the built-in list. Both are entries of
// host or host:port separated by ";"; empty entries are dropped.
std::vector<std::string> ServerHosts();
std::string AddressFileUrl(const std::string& host);
std::string BannerUrl(const std::string& host);

// What the address file holds, in line order: the address, the three message lines and the
// banner link. A line the file does not have is empty here and leaves its target as it was.
struct AddressFileLines {
    std::optional<std::string> address, message1, message2, message3, bannerLink;
};

// Reads the address file by its rules: at most five reads of at most 127 bytes each (a
// sixth read would only be dropped); a NUL ends a value, the rest of its read is dropped.
AddressFileLines ReadAddressLines(platform::TextModeReader& file);

// How a run checks the address file's signature. Without keys the file is not signed and no
// signature is asked for.
struct AddressSigning {
    std::vector<minisign::PublicKey> keys;
    int maxAgeDays = 0;  // 0: a signature of any age
    // The clock a signature's age is taken against: the machine's unless a test sets one.
    std::function<std::chrono::sys_seconds()> now;

    // The keys and the maximum age built into the program.
    static AddressSigning BuiltIn();
};

// The labels a run changes.
enum class LabelId {
    MessageIndicator,  // the search indicator in the message panel
    AddressIndicator,  // the search indicator in the address box
    MessageLine1,
    MessageLine2,
    MessageLine3,
    AddressLabel,
};

// What a run does to the window; every call comes on the UI thread.
class LookupWindow {
public:
    virtual ~LookupWindow() = default;
    virtual void SetLeft(LabelId label, int left) = 0;
    virtual void SetVisible(LabelId label, bool visible) = 0;
    // Sets a caption from 8-bit (Windows-1256) text.
    virtual void SetCaption(LabelId label, const std::string& ansiText) = 0;
    // Shows a decoded banner in place of the previous one.
    virtual void ShowBanner(const platform::DecodedPicture& picture) = 0;
    // The link a click on the banner opens has changed (Lookup::BannerLink).
    virtual void BannerLinkChanged() {}
};

class Lookup {
public:
    using Opener = std::function<bool(std::string_view link)>;

    // The places where a run's steps meet, for tests that must act at one of them exactly.
    enum class Seam {
        AddressDownloaded,  // the download is complete, its file still open and not yet read
        Presented,          // the labels are shown; the address is not opened yet
        BusyGivenBack,      // the run has given back its busy claim
    };

    // Tests give shorter limits.
    Lookup(LookupWindow& window, platform::Handoff& handoff, platform::HttpClient& http,
           Opener opener, DownloadLimits limits = {},
           AddressSigning signing = AddressSigning::BuiltIn());
    // Shuts down.
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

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

    // Read on the UI thread, where the run writes them.
    const std::string& SiteAddress() const { return siteAddress_; }
    const std::string& BannerLink() const { return bannerLink_; }
    bool Busy() const { return busy_.load(); }

    // Called on the worker at each seam; a test may block there to act at that point.
    void SetSeamForTesting(std::function<void(Seam)> seam) { seam_ = std::move(seam); }

    // What a run does once its download is in: reads the named file, presents it, opens the
    // address and fetches the banner, on the calling thread. For the address file's fuzzer;
    // false when the file cannot be opened.
    bool PresentFileForTesting(const std::string& fileName);

private:
    struct Run;
    enum class Outcome { Done, DownloadFailed, Stopped };

    void Carry(Run& run);
    Outcome FetchAddress(Run& run);
    Outcome ShowAddressFile(Run& run, platform::TextModeReader& file);
    void FetchBanner(Run& run);
    bool SignatureHolds(Run& run, platform::SharedFile& file);
    bool Download(const std::string& url, const std::string& fileName,
                  const platform::DownloadBounds& bounds, platform::SharedFile& file);
    void Finish(Run& run, Outcome outcome);
    void ReachSeam(Seam seam);

    bool ShowIndicators(int messageLeft, int addressLeft, const char* text);
    bool Hand(std::function<void()> change);
    bool OpenLink(const std::string& link);
    void ReapFinishedWorkers();
    // A worker's last step: its run no longer counts for WaitForRuns.
    void RunEnded();

    LookupWindow& window_;
    platform::Handoff& handoff_;
    platform::HttpClient& http_;
    Opener opener_;
    const DownloadLimits limits_;
    const AddressSigning signing_;
    std::function<void(Seam)> seam_;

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
    // Runs whose worker has not yet ended, for WaitForRuns, which may wait on another thread
    // and so must not touch workers_. A run started from a worker's hand-off is counted
    // before that worker ends, so the count reaches 0 only when no run is left.
    std::mutex liveRunsMutex_;
    std::condition_variable runEnded_;
    int liveRuns_ = 0;
};

}  // namespace lookup
