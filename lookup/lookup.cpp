#include "lookup/lookup.h"

#include <algorithm>

#include "lookup/address_file.h"
#include "lookup/link_safety.h"
#include "lookup/reach_settings.h"
#include "platform/core/files.h"

namespace lookup {

namespace {

// The indicator states: left edges of the message panel's and the address box's indicator.
constexpr int kSearchingLeft[] = {122, 410};
constexpr int kErrorLeft[] = {152, 437};
constexpr char kSearchingText[] = "Are searching...";
constexpr char kErrorText[] = "Erorr";

}  // namespace

Lookup::Lookup(LookupWindow& window, platform::Handoff& handoff, NetworkSettings network,
               Opener opener, DownloadLimits limits, AddressSigning signing)
    : window_(window),
      handoff_(handoff),
      network_(std::move(network)),
      opener_(std::move(opener)),
      limits_(limits),
      signing_(std::move(signing)) {}

Lookup::~Lookup() { Shutdown(); }

void Lookup::Prepare() {
    if (http_ || stopping_) return;
    http_ = std::make_unique<platform::HttpClient>(
        platform::HttpSettings{limits_.connect, limits_.idle, network_.proxy, network_.doh});
}

void Lookup::StartLookup() {
    if (stopping_) return;
    Prepare();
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
        std::thread thread = threadStart_([this, finished, number] {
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
        // A run whose worker cannot start (a thread or memory limit) reached no server: the
        // error state, and an outcome with no servers, told as a run that reached none.
        const LookupOutcome none;
        SetIndicators(kErrorLeft[0], kErrorLeft[1], kErrorText, &none);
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
    if (http_) http_->Cancel();
    {
        std::lock_guard lock(clientsMutex_);
        for (const auto& client : attemptClients_)
            if (client) client->Cancel();
    }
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
            run.client = http_.get();
            outcome = signing_.keys.empty() ? FetchAddress(run) : FetchSigned(run);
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
        ShowIndicators(kErrorLeft[0], kErrorLeft[1], kErrorText, &run.outcome);
    if (!run.holdsBusy) return;
    run.holdsBusy = false;
    busy_ = false;
    ReachSeam(Seam::BusyGivenBack);
}

Lookup::Outcome Lookup::FetchAddress(Run& run) {
    // Each server in turn, the indicators still searching, until one gives the file.
    for (const ServerEntry& server : network_.servers) {
        if (stopping_) return Outcome::Stopped;
        run.server = server;
        ServerOutcome& tried = run.outcome.servers.emplace_back();
        tried.server = server;
        // The run reads the file it downloaded, still open: a refresh's deletion of the name
        // fails meanwhile, and nothing else can take the file away between download and
        // reading.
        platform::SharedFile file;
        bool downloaded = false;
        DownloadFailure failure;
        try {
            downloaded = Download(*http_, server.AddressFileRequest(), AddressFileName,
                                  limits_.addressFile, file, &failure);
        } catch (...) {
            downloaded = false;
            failure.result.error = platform::HttpError::Setup;
        }
        if (!downloaded) {
            if (!failure.fileMade) {
                tried.failure = ServerOutcome::Failure::CacheFile;
                tried.file = ServerOutcome::FileProblem::CannotCreate;
            } else {
                NoteFailure(tried, ServerOutcome::Download::AddressFile, failure.result,
                            limits_.addressFile);
            }
            continue;
        }
        // Only the file this run made is read; IsOwnedAlone also refuses one that another
        // name has come to reach meanwhile.
        if (!file.IsOwnedAlone()) {
            tried.failure = ServerOutcome::Failure::CacheFile;
            tried.file = ServerOutcome::FileProblem::NotOursAlone;
            continue;
        }
        ReachSeam(Seam::AddressDownloaded);
        platform::TextModeReader reader = platform::TextModeReader::FromStart(std::move(file));
        if (!reader.IsOpen()) {
            tried.failure = ServerOutcome::Failure::UnreadableFile;
            continue;
        }
        run.outcome.found = true;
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
    if (run.outcome.found) run.outcome.foundThrough = WayOf(run);
    const bool shown = Hand([&, number = run.number] {
        PresentLines(lines, number);
        if (run.outcome.found) window_.LookupFinished(run.outcome);
        address = siteAddress_;
    });
    if (!shown) return Outcome::Stopped;
    if (run.accepted) Remember(run);
    ReachSeam(Seam::Presented);
    if (const auto link = LinkToOpen(address); link && !OpenLink(*link)) return Outcome::Stopped;
    FetchBanner(run);
    return Outcome::Done;
}

std::optional<std::string> Lookup::WayOf(const Run& run) const {
    const bool plain = run.server.scheme == platform::UrlScheme::Http && !run.fromTxtRecord;
    const bool proxied = network_.proxy.mode != platform::ProxySetting::Mode::Off;
    if (plain && !proxied && network_.doh.empty()) return std::nullopt;
    std::string way = run.server.written;
    if (proxied)
        way += network_.proxy.mode == platform::ProxySetting::Mode::System
                   ? " through the system's proxy"
                   : " through proxy " + ProxyShown(network_.proxy.url);
    if (!network_.doh.empty() && !run.fromTxtRecord) way += ", names by DNS over HTTPS";
    return way;
}

void Lookup::PresentLines(const AddressFileLines& lines, unsigned number) {
    if (lines.address) siteAddress_ = *lines.address;
    if (lines.bannerLink && *lines.bannerLink != bannerLink_) {
        bannerLink_ = *lines.bannerLink;
        window_.BannerLinkChanged();
    }
    PresentAddressLines(lines, window_);
    // In the same hand-off, so that a refresh from now on is remembered for later.
    presentedRun_ = number;
}

// A file the user was given, checked by the caller: shown as a run shows its file, and its
// address opened, on the UI thread itself; it changes no run's state.
void Lookup::PresentVerifiedFile(const AddressFileLines& lines) {
    if (stopping_) return;
    PresentLines(lines, presentedRun_);
    if (const auto link = LinkToOpen(siteAddress_)) OpenLink(*link);
}

void Lookup::FetchBanner(Run& run) {
    run.phase = Run::Phase::Banner;
    if (stopping_) return;
    platform::DecodedPicture picture;
    {
        platform::SharedFile file;
        if (run.client && Download(*run.client, run.server.BannerRequest(), BannerFileName,
                                   limits_.banner, file)) {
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

void Lookup::NoteFailure(ServerOutcome& tried, ServerOutcome::Download download,
                         const platform::HttpResult& result,
                         const platform::DownloadBounds& bounds) {
    tried.failure = ServerOutcome::Failure::Download;
    tried.download = download;
    tried.error = stopping_ ? platform::HttpError::Cancelled : result.error;
    tried.status = result.status;
    tried.osErrno = result.osErrno;
    tried.connected = result.connected;
    if (result.error == platform::HttpError::TotalTime) tried.limit = bounds.total;
    if (result.error == platform::HttpError::Timeout)
        tried.limit = result.connected ? limits_.idle : limits_.connect;
}

bool Lookup::Download(platform::HttpClient& client, const platform::HttpRequest& request,
                      const std::string& fileName, const platform::DownloadBounds& bounds,
                      platform::SharedFile& file, DownloadFailure* failure) {
    // Deleted, then made anew: a name that cannot be deleted (a file another instance
    // holds, another user's file in a shared folder, a folder) makes the create fail, and
    // whatever it names is never opened for writing.
    platform::RemoveFile(fileName);
    file = platform::SharedFile::CreateExclusive(fileName);
    if (!file.IsOpen()) {
        if (failure) failure->fileMade = false;
        return false;
    }
    // This file only, through its descriptor; a file without the mark still downloads.
    platform::MarkHiddenSystem(file);
    if (stopping_) {
        if (failure) failure->result.error = platform::HttpError::Cancelled;
        return false;
    }
    const platform::HttpResult result = client.Get(
        request, [&file](const char* data, std::size_t size) { return file.Write(data, size); },
        bounds);
    if (failure) failure->result = result;
    return result.ok;
}

bool Lookup::ShowIndicators(int messageLeft, int addressLeft, const char* text,
                            const LookupOutcome* finished) {
    // An indicator state is one hand-off: its six changes in their order, and the run's
    // outcome when it ends the run.
    return Hand([this, messageLeft, addressLeft, text, finished] {
        SetIndicators(messageLeft, addressLeft, text, finished);
    });
}

void Lookup::SetIndicators(int messageLeft, int addressLeft, const char* text,
                           const LookupOutcome* finished) {
    window_.SetLeft(LabelId::MessageIndicator, messageLeft);
    window_.SetLeft(LabelId::AddressIndicator, addressLeft);
    window_.SetVisible(LabelId::MessageIndicator, true);
    window_.SetVisible(LabelId::AddressIndicator, true);
    window_.SetCaption(LabelId::MessageIndicator, text);
    window_.SetCaption(LabelId::AddressIndicator, text);
    if (finished) window_.LookupFinished(*finished);
}

bool Lookup::PresentFileForTesting(const std::string& fileName) {
    platform::TextModeReader file = platform::TextModeReader::Open(fileName);
    if (!file.IsOpen()) return false;
    Prepare();
    Run run;
    run.holdsBusy = false;
    run.client = http_.get();
    ShowAddressFile(run, file);
    return true;
}

void Lookup::CancelDownloadsForTesting() {
    Prepare();
    if (http_) http_->Cancel();
}

}  // namespace lookup
