#include "lookup/lookup.h"

#include <algorithm>
#include <cstdlib>

#include "lookup/address_file.h"
#include "lookup/build_settings.h"
#include "lookup/link_safety.h"
#include "platform/core/files.h"

namespace lookup {

namespace {

constexpr char kAddressPath[] = "/vashelo/kelmora/1.fgp";
constexpr char kBannerPath[] = "/vashelo/kelmora/banner.jpg";

// The indicator states: left edges of the message panel's and the address box's indicator.
constexpr int kSearchingLeft[] = {122, 410};
constexpr int kErrorLeft[] = {152, 437};
constexpr char kSearchingText[] = "Are searching...";
constexpr char kErrorText[] = "Erorr";

// The longest piece one read of the address file takes.
constexpr std::size_t kLineBytes = 127;

}  // namespace

// What one run carries from step to step on its worker.
struct Lookup::Run {
    enum class Phase { Address, Banner };

    unsigned number = 0;
    // The server the run is on: the first that gave it a usable address file.
    std::string server;
    // The address file's signature as that server gave it, in a build with keys.
    std::string signature;
    // Given back once, at the first step that ends the run (a failed banner download ends it
    // early); giving it back again later would free the claim of a run started in between.
    bool holdsBusy = true;
    // While the banner is fetched, its failures show no error.
    Phase phase = Phase::Address;
};

namespace {

std::vector<std::string> SplitHosts(std::string_view list) {
    std::vector<std::string> hosts;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(';'), list.size());
        if (end > 0) hosts.emplace_back(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return hosts;
}

}  // namespace

std::vector<std::string> ServerHosts() {
    const char* override = std::getenv("VASHELO_SERVER");
    if (override != nullptr) {
        std::vector<std::string> hosts = SplitHosts(override);
        if (!hosts.empty()) return hosts;
    }
    return SplitHosts(VASHELO_SERVER_HOST);
}

std::string AddressFileUrl(const std::string& host) { return "http://" + host + kAddressPath; }
std::string BannerUrl(const std::string& host) { return "http://" + host + kBannerPath; }

AddressFileLines ReadAddressLines(platform::TextModeReader& file) {
    AddressFileLines lines;
    for (std::optional<std::string>* value :
         {&lines.address, &lines.message1, &lines.message2, &lines.message3, &lines.bannerLink}) {
        std::optional<std::string> line = file.ReadLine(kLineBytes);
        if (!line) break;
        *value = line->substr(0, line->find('\0'));
    }
    return lines;
}

AddressSigning AddressSigning::BuiltIn() {
    return AddressSigning{minisign::BuiltInAddressKeys(), minisign::AddressMaxAgeDays(), {}};
}

Lookup::Lookup(LookupWindow& window, platform::Handoff& handoff, platform::HttpClient& http,
               Opener opener, DownloadLimits limits, AddressSigning signing)
    : window_(window),
      handoff_(handoff),
      http_(http),
      opener_(std::move(opener)),
      limits_(limits),
      signing_(std::move(signing)) {}

Lookup::~Lookup() { Shutdown(); }

void Lookup::StartLookup() {
    if (stopping_) return;
    platform::RemoveFile(AddressFileName);
    window_.SetVisible(LabelId::MessageLine1, false);
    window_.SetVisible(LabelId::MessageLine2, false);
    window_.SetVisible(LabelId::MessageLine3, false);
    window_.SetVisible(LabelId::AddressLabel, false);
    if (busy_.exchange(true)) {
        // The run in progress fills the labels, unless it already has.
        if (presentedRun_ == latestRun_) refreshPending_ = true;
        return;
    }
    ReapFinishedWorkers();
    // This run serves every refresh asked for so far.
    refreshPending_ = false;
    {
        std::lock_guard lock(liveRunsMutex_);
        ++liveRuns_;
    }
    try {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        const unsigned number = ++latestRun_;
        std::thread thread([this, finished, number] {
            Run run;
            run.number = number;
            Carry(run);
            // A refresh that came after this run had shown its labels runs now.
            if (number == latestRun_ && refreshPending_.exchange(false))
                Hand([this] { StartLookup(); });
            finished->store(true);
            RunEnded();
        });
        workers_.push_back(Worker{std::move(thread), std::move(finished)});
    } catch (...) {
        RunEnded();
        busy_ = false;
    }
}

void Lookup::ReapFinishedWorkers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void Lookup::Shutdown() {
    {
        // Waits for an opener call in progress; none starts after this.
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    // A worker waiting for the UI thread (this one) is let go, and its change dropped.
    handoff_.Close();
    http_.Cancel();
    for (Worker& worker : workers_)
        if (worker.thread.joinable()) worker.thread.join();
    workers_.clear();
}

void Lookup::RunEnded() {
    std::lock_guard lock(liveRunsMutex_);
    --liveRuns_;
    runEnded_.notify_all();
}

void Lookup::WaitForRuns() {
    std::unique_lock lock(liveRunsMutex_);
    runEnded_.wait(lock, [this] { return liveRuns_ == 0; });
}

bool Lookup::Hand(std::function<void()> change) {
    if (stopping_) return false;
    return handoff_.Run(std::move(change));
}

bool Lookup::OpenLink(const std::string& link) {
    std::lock_guard lock(stopMutex_);
    if (stopping_) return false;
    opener_(link);
    return true;
}

void Lookup::ReachSeam(Seam seam) {
    if (seam_) seam_(seam);
}

void Lookup::Carry(Run& run) {
    Outcome outcome = Outcome::Done;
    try {
        if (!ShowIndicators(kSearchingLeft[0], kSearchingLeft[1], kSearchingText)) {
            outcome = Outcome::Stopped;
        } else {
            // Each download removes its file first, the stale one of an earlier run included.
            outcome = FetchAddress(run);
        }
    } catch (...) {
        // Whatever the reading or banner steps raise ends the run quietly.
        outcome = Outcome::Done;
    }
    Finish(run, outcome);
}

// The one place a run's end shows: the error state only for a failed download of the
// address file, shown before the busy claim goes back so that no run started after it can
// have its searching state covered by this run's error.
void Lookup::Finish(Run& run, Outcome outcome) {
    if (outcome == Outcome::DownloadFailed && run.phase == Run::Phase::Address)
        ShowIndicators(kErrorLeft[0], kErrorLeft[1], kErrorText);
    if (!run.holdsBusy) return;
    run.holdsBusy = false;
    busy_ = false;
    ReachSeam(Seam::BusyGivenBack);
}

Lookup::Outcome Lookup::FetchAddress(Run& run) {
    // Each server in turn, the indicators still searching, until one gives the file.
    for (const std::string& server : ServerHosts()) {
        if (stopping_) return Outcome::Stopped;
        run.server = server;
        // The run reads the file it downloaded, still open: a refresh's deletion of the name
        // fails meanwhile, and nothing else can take the file away between download and
        // reading.
        platform::SharedFile file;
        bool downloaded = false;
        try {
            downloaded =
                Download(AddressFileUrl(server), AddressFileName, limits_.addressFile, file);
        } catch (...) {
            downloaded = false;
        }
        // Only the file this run made is read; IsOwnedAlone also refuses one that another
        // name has come to reach meanwhile.
        if (!downloaded || !file.IsOwnedAlone()) continue;
        // A file whose signature does not hold is gone, as if it never came.
        if (!signing_.keys.empty() && !SignatureHolds(run, file)) {
            file.Close();
            platform::RemoveFile(AddressFileName);
            continue;
        }
        ReachSeam(Seam::AddressDownloaded);
        platform::TextModeReader reader = platform::TextModeReader::FromStart(std::move(file));
        if (!reader.IsOpen()) continue;
        return ShowAddressFile(run, reader);
    }
    return stopping_ ? Outcome::Stopped : Outcome::DownloadFailed;
}

Lookup::Outcome Lookup::ShowAddressFile(Run& run, platform::TextModeReader& file) {
    // The lines are read on the worker. What the read shows goes over in one hand-off: the
    // values in line order, the indicators hidden, the four labels shown. The window cannot
    // paint between changes handed over together, so it never shows half a file, and every
    // hand-off is a round trip between the two threads.
    const AddressFileLines lines = ReadAddressLines(file);
    file.Close();
    std::string address;
    const bool shown = Hand([&, number = run.number] {
        if (lines.address) siteAddress_ = *lines.address;
        if (lines.bannerLink && *lines.bannerLink != bannerLink_) {
            bannerLink_ = *lines.bannerLink;
            window_.BannerLinkChanged();
        }
        PresentAddressLines(lines, window_);
        // In the same hand-off, so that a refresh from now on is remembered for later.
        presentedRun_ = number;
        address = siteAddress_;
    });
    if (!shown) return Outcome::Stopped;
    ReachSeam(Seam::Presented);
    if (const auto link = LinkToOpen(address); link && !OpenLink(*link)) return Outcome::Stopped;
    FetchBanner(run);
    return Outcome::Done;
}

void Lookup::FetchBanner(Run& run) {
    run.phase = Run::Phase::Banner;
    if (stopping_) return;
    platform::DecodedPicture picture;
    {
        platform::SharedFile file;
        if (Download(BannerUrl(run.server), BannerFileName, limits_.banner, file)) {
            // Decoded here, on the worker, so that no picture can keep the window from
            // answering; a close request stops the decode at once.
            picture = platform::ReadBannerPicture(file, kBannerWidth, kBannerHeight, &stopping_);
        } else {
            file.Close();
            // Silent in the banner phase; the claim goes back before the step has ended.
            Finish(run, Outcome::DownloadFailed);
            platform::RemoveFile(BannerFileName);
            // What the name still holds, when it could not be removed, is shown as it is:
            // another instance's banner, never a file of another user or of more names.
            platform::SharedFile kept = platform::SharedFile::OpenForReading(BannerFileName);
            if (kept.IsOwnedAlone())
                picture =
                    platform::ReadBannerPicture(kept, kBannerWidth, kBannerHeight, &stopping_);
        }
    }
    // A picture that does not decode leaves the previous banner in place.
    if (!picture.IsNull()) Hand([this, &picture] { window_.ShowBanner(picture); });
}

// The signature comes from the server that gave the file, right after it, in memory; the
// bytes it is checked against are the run's own download, held open.
bool Lookup::SignatureHolds(Run& run, platform::SharedFile& file) {
    run.signature.clear();
    if (stopping_) return false;
    const platform::DownloadBounds bounds{limits_.addressFile.total,
                                          minisign::kMaxSignatureFileBytes,
                                          platform::DownloadBounds::Overflow::Fail};
    const platform::HttpResult result = http_.Get(
        AddressFileUrl(run.server) + ".minisig",
        [&run](const char* data, std::size_t size) {
            run.signature.append(data, size);
            return true;
        },
        bounds);
    if (!result.ok) return false;
    std::string data;
    if (!file.Rewind()) return false;
    char buffer[4096];
    for (std::int64_t n; (n = file.Read(buffer, sizeof buffer)) > 0;)
        data.append(buffer, static_cast<std::size_t>(n));
    const auto now =
        signing_.now ? signing_.now()
                     : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return minisign::Verify(data, run.signature, signing_.keys, now, signing_.maxAgeDays) ==
           minisign::Verdict::Valid;
}

bool Lookup::Download(const std::string& url, const std::string& fileName,
                      const platform::DownloadBounds& bounds, platform::SharedFile& file) {
    // Deleted, then made anew: a name that cannot be deleted (a file another instance
    // holds, another user's file in a shared folder, a folder) makes the create fail, and
    // whatever it names is never opened for writing.
    platform::RemoveFile(fileName);
    file = platform::SharedFile::CreateExclusive(fileName);
    if (!file.IsOpen()) return false;
    // This file only, through its descriptor; a file without the mark still downloads.
    platform::MarkHiddenSystem(file);
    if (stopping_) return false;
    const platform::HttpResult result = http_.Get(
        url, [&file](const char* data, std::size_t size) { return file.Write(data, size); },
        bounds);
    return result.ok;
}

bool Lookup::ShowIndicators(int messageLeft, int addressLeft, const char* text) {
    // An indicator state is one hand-off: its six changes in their order.
    return Hand([this, messageLeft, addressLeft, text] {
        window_.SetLeft(LabelId::MessageIndicator, messageLeft);
        window_.SetLeft(LabelId::AddressIndicator, addressLeft);
        window_.SetVisible(LabelId::MessageIndicator, true);
        window_.SetVisible(LabelId::AddressIndicator, true);
        window_.SetCaption(LabelId::MessageIndicator, text);
        window_.SetCaption(LabelId::AddressIndicator, text);
    });
}

bool Lookup::PresentFileForTesting(const std::string& fileName) {
    platform::TextModeReader file = platform::TextModeReader::Open(fileName);
    if (!file.IsOpen()) return false;
    Run run;
    run.holdsBusy = false;
    ShowAddressFile(run, file);
    return true;
}

}  // namespace lookup
