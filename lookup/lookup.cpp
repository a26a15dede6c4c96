#include "lookup/lookup.h"

#include <cstdlib>
#include <optional>

#include "platform/core/files.h"
#include "platform/core/text_reader.h"

namespace lookup {

namespace {

// Set while a run fetches its banner: its failures show no error. Each worker has its own,
// so that a run started during another run's banner step still shows its own errors.
thread_local bool BannerPhase = false;

// Whether this worker's run still holds the busy flag StartLookup set for it. A run gives the
// flag back once, at the first step that ends it (a failed banner download ends it early);
// giving it back again later would free the flag of a run started in between, and a third
// run could then start beside that one.
thread_local bool HoldsBusy = false;

// The number of the run this worker carries out.
thread_local unsigned ThisRun = 0;

void GiveBackBusy(std::atomic<bool>& busy) {
    if (!HoldsBusy) return;
    HoldsBusy = false;
    busy = false;
}

constexpr char kAddressPath[] = "/vashelo/kelmora/1.fgp";
constexpr char kBannerPath[] = "/vashelo/kelmora/banner.jpg";

bool IsControlOrSpace(unsigned char byte) { return byte <= 0x20 || byte == 0x7f; }

}  // namespace

std::string ServerHost() {
    const char* override = std::getenv("VASHELO_SERVER");
    if (override != nullptr && *override != '\0') return override;
    return VASHELO_SERVER_HOST;
}

std::string AddressFileUrl() { return "http://" + ServerHost() + kAddressPath; }
std::string BannerUrl() { return "http://" + ServerHost() + kBannerPath; }

std::int64_t FileSizeOf(const std::string& fileName) {
    platform::SharedFile file = platform::SharedFile::OpenForReading(fileName);
    if (!file.IsOpen()) return -1;
    return file.SeekToEnd();
}

bool IsWebLink(std::string_view link) {
    auto startsWithNoCase = [&](std::string_view prefix) {
        if (link.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = link[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    std::size_t rest;
    if (startsWithNoCase("http://"))
        rest = 7;
    else if (startsWithNoCase("https://"))
        rest = 8;
    else
        return false;
    // The line feed that ends the address file's line is part of the link.
    std::string_view tail = link.substr(rest);
    if (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
    if (tail.empty()) return false;
    for (char c : tail)
        if (IsControlOrSpace(static_cast<unsigned char>(c))) return false;
    return true;
}

Lookup::Lookup(LookupWindow& window, platform::Handoff& handoff, platform::HttpClient& http,
               Opener opener)
    : window_(window), handoff_(handoff), http_(http), opener_(std::move(opener)) {}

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
    try {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        const unsigned run = ++latestRun_;
        std::thread thread([this, finished, run] {
            ThisRun = run;
            LookupThread();
            // A refresh that came after this run had shown its labels runs now.
            if (run == latestRun_ && refreshPending_.exchange(false))
                Hand([this] { StartLookup(); });
            finished->store(true);
        });
        workers_.push_back(Worker{std::move(thread), std::move(finished)});
    } catch (...) {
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
    stopping_ = true;
    http_.Cancel();
    for (Worker& worker : workers_)
        if (worker.thread.joinable()) worker.thread.join();
    workers_.clear();
}

void Lookup::WaitForRuns() {
    for (Worker& worker : workers_)
        if (worker.thread.joinable()) worker.thread.join();
    workers_.clear();
}

void Lookup::Hand(std::function<void()> change) {
    if (stopping_) return;
    handoff_.Run(std::move(change));
}

void Lookup::OpenLink(const std::string& link) {
    if (stopping_) return;
    opener_(link);
}

void Lookup::LookupThread() {
    HoldsBusy = true;
    try {
        ShowSearching();
        platform::RemoveFile(AddressFileName);
        FetchAddress();
    } catch (...) {
        BannerPhase = false;
        GiveBackBusy(busy_);
    }
}

bool Lookup::FetchAddress() {
    bool downloaded = false;
    try {
        downloaded = DownloadToFile(AddressFileUrl(), AddressFileName);
    } catch (...) {
        downloaded = false;
    }
    if (!downloaded) {
        ShowSearchError();
        GiveBackBusy(busy_);
        return false;
    }
    ReadAddressFile();
    GiveBackBusy(busy_);
    return true;
}

bool Lookup::DownloadToFile(const std::string& url, const std::string& fileName) {
    platform::RemoveFile(fileName);
    platform::SharedFile stream = platform::SharedFile::CreateExclusive(fileName);
    if (!stream.IsOpen()) {
        GiveBackBusy(busy_);
        ShowSearchError();
        return false;
    }
    platform::SetHiddenSystem(AddressFileName);
    platform::SetHiddenSystem(BannerFileName);
    const platform::HttpResult result = http_.Get(
        url, [&stream](const char* data, std::size_t size) { return stream.Write(data, size); });
    stream.Close();
    if (!result.ok) {
        GiveBackBusy(busy_);
        ShowSearchError();
        return false;
    }
    return true;
}

bool Lookup::ReadAddressFile() {
    if (FileSizeOf(AddressFileName) == -1) {
        ShowSearchError();
        GiveBackBusy(busy_);
        return false;
    }
    platform::TextModeReader file = platform::TextModeReader::Open(AddressFileName);
    if (!file.IsOpen()) {
        ShowSearchError();
        GiveBackBusy(busy_);
        return false;
    }
    // The lines are read on the worker. What the read shows goes over in one hand-off: the
    // values in line order, the indicators hidden, the four labels shown. The window cannot
    // paint between changes handed over together, so it never shows half a file, and every
    // hand-off is a round trip between the two threads.
    std::optional<std::string> lines[5];
    for (int lineNumber = 1; lineNumber <= 6; ++lineNumber) {
        std::optional<std::string> line = file.ReadLine(127);
        if (!line) break;
        if (lineNumber == 6) break;
        // A NUL ends the value; the rest of the piece read is dropped.
        lines[lineNumber - 1] = line->substr(0, line->find('\0'));
    }
    file.Close();
    Hand([&] {
        if (lines[0]) {
            siteAddress_ = *lines[0];
            window_.SetCaption(LabelId::AddressLabel, *lines[0]);
        }
        if (lines[1]) window_.SetCaption(LabelId::MessageLine1, *lines[1]);
        if (lines[2]) window_.SetCaption(LabelId::MessageLine2, *lines[2]);
        if (lines[3]) window_.SetCaption(LabelId::MessageLine3, *lines[3]);
        if (lines[4]) bannerLink_ = *lines[4];
        // Already on the UI thread, where a hand-off runs at once.
        HideSearchStatus();
        for (LabelId label : {LabelId::MessageLine1, LabelId::MessageLine2, LabelId::MessageLine3,
                              LabelId::AddressLabel})
            window_.SetVisible(label, true);
    });
    presentedRun_ = ThisRun;
    // Read on the worker: only the worker's own hand-offs write it.
    const std::string address = siteAddress_;
    if (IsWebLink(address)) OpenLink(address);
    LoadBanner();
    return true;
}

bool Lookup::LoadBanner() {
    BannerPhase = true;
    if (!DownloadToFile(BannerUrl(), BannerFileName)) platform::RemoveFile(BannerFileName);
    if (FileSizeOf(BannerFileName) != -1)
        Hand([this] { window_.LoadBannerPicture(BannerFileName); });
    BannerPhase = false;
    return true;
}

void Lookup::ShowSearching() { ShowIndicators(122, 410, "Are searching..."); }

void Lookup::ShowSearchError() {
    if (BannerPhase) return;
    ShowIndicators(152, 437, "Erorr");
}

// An indicator state is one hand-off: its six changes in their order.
void Lookup::ShowIndicators(int left1, int left2, const char* text) {
    Hand([this, left1, left2, text] {
        window_.SetLeft(LabelId::MessageIndicator, left1);
        window_.SetLeft(LabelId::AddressIndicator, left2);
        window_.SetVisible(LabelId::MessageIndicator, true);
        window_.SetVisible(LabelId::AddressIndicator, true);
        window_.SetCaption(LabelId::MessageIndicator, text);
        window_.SetCaption(LabelId::AddressIndicator, text);
    });
}

void Lookup::HideSearchStatus() {
    Hand([this] {
        window_.SetVisible(LabelId::MessageIndicator, false);
        window_.SetVisible(LabelId::AddressIndicator, false);
    });
}

}  // namespace lookup
