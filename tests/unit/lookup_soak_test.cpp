// Many lookup runs in one process against the scripted loopback server: run after run must
// leave no descriptors, threads or memory behind, and a storm of refreshes must never have
// two runs under way at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lookup/lookup.h"
#include "platform/core/files.h"
#include "tests/support/plain_handoff.h"
#include "tests/support/recording_window.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_server.h"
#include "tests/support/tiny_jpeg.h"

namespace {

using namespace std::chrono_literals;
using lookup::LabelId;
using testsupport::Reply;
using testsupport::Request;
using testsupport::Send;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine and shadow it: the resident size says
// nothing about our own allocations there.
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

constexpr char kAddressTarget[] = "/vashelo/kelmora/1.fgp";
constexpr char kBannerTarget[] = "/vashelo/kelmora/banner.jpg";

using testsupport::HttpOk;
using testsupport::LabelState;
using testsupport::RecordingWindow;

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The address file the server gives for its n-th address request (0 for the first).
std::string AddressLine(int n) { return "http://kelmora.example/" + std::to_string(n) + "/\n"; }
std::string AddressFile(int n) {
    return AddressLine(n) + "message " + std::to_string(n) + "\nline three\nline four\n" +
           "http://ads.example/" + std::to_string(n) + "\n";
}

// What a long-running process looks at to see resources pile up.
int CountEntries(const char* directory) {
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    ::closedir(dir);
    return count;
}
int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A worker that has finished its run still has a moment to exit; a count is read once it
// has stopped changing.
int Settled(const std::function<int()>& read) {
    int value = read();
    int same = 0;
    const auto deadline = Clock::now() + 2s;
    while (same < 5 && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        const int now = read();
        same = now == value ? same + 1 : 0;
        value = now;
    }
    return value;
}

// The count once it has come down to limit, or what it still is after a while.
int SettledTo(const std::function<int()>& read, int limit) {
    const auto deadline = Clock::now() + 2s;
    int value = read();
    while (value > limit && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        value = read();
    }
    return value;
}

class LookupSoakTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (lookup) {
            ui.Close();
            lookup->Shutdown();
        }
    }

    void Make(bool keepLog) {
        window = std::make_unique<RecordingWindow>(keepLog);
        lookup::DownloadLimits limits;
        limits.connect = limits.idle = 2000ms;
        lookup = std::make_unique<lookup::Lookup>(
            *window, ui, folder.Network(),
            [this](std::string_view) {
                opened.fetch_add(1);
                return true;
            },
            limits);
    }

    void Start() {
        ui.RunOnUi([&] { lookup->StartLookup(); });
    }

    bool WaitIdle(std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (lookup->Busy() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return !lookup->Busy();
    }

    std::vector<std::string> AddressRequests() {
        std::vector<std::string> found;
        for (const std::string& raw : server.Requests())
            if (raw.rfind(std::string("GET ") + kAddressTarget + " ", 0) == 0) found.push_back(raw);
        return found;
    }

    testsupport::ScriptedServer server;
    testsupport::ScratchFolder folder{server.port()};
    testsupport::PlainHandoff ui;
    std::unique_ptr<RecordingWindow> window;
    std::unique_ptr<lookup::Lookup> lookup;
    std::atomic<int> opened{0};
};

TEST_F(LookupSoakTest, TwoHundredRunsLeaveNoDescriptorsThreadsOrMemoryBehind) {
    // A real picture, with 4 KiB of trailing bytes that the decoder does not need.
    const std::string banner = testsupport::kTinyJpeg + std::string(4096, 'j');
    std::atomic<int> addressRequests{0};
    server.Handle([&](const Request& request) -> Reply {
        if (request.Target() == kAddressTarget)
            return {Send(HttpOk(AddressFile(addressRequests++)))};
        if (request.Target() == kBannerTarget) return {Send(HttpOk(banner))};
        return {Send(kNotFound)};
    });
    Make(false);

    constexpr int kRuns = 200;
    int fd10 = 0, threads10 = 0;
    long rss10 = 0;
    for (int run = 1; run <= kRuns; ++run) {
        Start();
        ASSERT_TRUE(WaitIdle()) << "run " << run;
        // Each run really went through: its own file is on the window, not an earlier one.
        ASSERT_EQ(window->Label(LabelId::AddressLabel).caption, AddressLine(run - 1))
            << "run " << run;
        ASSERT_TRUE(window->Label(LabelId::AddressLabel).visible) << "run " << run;
        ASSERT_EQ(window->Banners(), run);
        if (run == 10) {
            fd10 = Settled(OpenDescriptors);
            threads10 = Settled(Threads);
            rss10 = ResidentKiB();
        }
    }
    const int fd200 = SettledTo(OpenDescriptors, fd10);
    const int threads200 = SettledTo(Threads, threads10);
    const long rss200 = ResidentKiB();
    std::printf("after run 10: %d descriptors, %d threads, VmRSS %ld KiB\n", fd10, threads10,
                rss10);
    std::printf("after run %d: %d descriptors, %d threads, VmRSS %ld KiB\n", kRuns, fd200,
                threads200, rss200);
    RecordProperty("fd_run10", fd10);
    RecordProperty("fd_run200", fd200);
    RecordProperty("threads_run10", threads10);
    RecordProperty("threads_run200", threads200);
    RecordProperty("rss_kib_run10", static_cast<int>(rss10));
    RecordProperty("rss_kib_run200", static_cast<int>(rss200));

    ASSERT_GT(fd10, 0);
    ASSERT_GT(threads10, 0);
    EXPECT_LE(fd200, fd10) << "descriptors pile up from run to run";
    EXPECT_LE(threads200, threads10) << "threads pile up from run to run";
    if (kResidentSizeMeaningful) {
        ASSERT_GT(rss10, 0);
        EXPECT_LE(rss200, rss10 + 2048) << "memory grows from run to run";
    }
    EXPECT_EQ(addressRequests.load(), kRuns);
    EXPECT_EQ(opened.load(), kRuns);
}

// The marks a run leaves in the log: it starts by showing the searching state and has put
// its result on the window once it shows the error or the address label.
bool IsRunStart(const std::string& entry) {
    return entry == "caption AddressIndicator Are searching...";
}
bool IsRunResult(const std::string& entry) {
    return entry == "caption AddressIndicator Erorr" || entry == "show AddressLabel";
}

struct StormCase {
    const char* name;
    std::string bannerReply;
};

class RefreshStormTest : public LookupSoakTest, public ::testing::WithParamInterface<StormCase> {};

TEST_P(RefreshStormTest, NeverTwoRunsAtOnceAndTheWindowEndsOnTheLastRun) {
    // A slow server: each address download takes a while, so that most refreshes land while
    // one is under way.
    std::mutex timeline;
    int active = 0, mostActive = 0, served = 0;
    std::string lastServed;
    const std::string bannerReply = GetParam().bannerReply;
    server.Handle([&](const Request& request) -> Reply {
        if (request.Target() == kBannerTarget) return {Send(bannerReply)};
        if (request.Target() != kAddressTarget) return {Send(kNotFound)};
        std::string file;
        {
            std::lock_guard lock(timeline);
            mostActive = std::max(mostActive, ++active);
            file = AddressFile(served++);
            lastServed = file;
        }
        std::this_thread::sleep_for(4ms);
        {
            std::lock_guard lock(timeline);
            --active;
        }
        return {Send(HttpOk(file))};
    });
    Make(true);

    constexpr int kCalls = 500;
    for (int i = 0; i < kCalls; ++i) {
        Start();
        std::this_thread::sleep_for(500us);
    }
    ASSERT_TRUE(WaitIdle());
    lookup->WaitForRuns();
    ui.Close();
    lookup->Shutdown();

    const std::vector<std::string> log = window->Log();
    int runs = 0;
    bool inRun = false;
    std::string lastRunResult;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (IsRunStart(log[i])) {
            ASSERT_FALSE(inRun) << "a run started at log entry " << i << " while run " << runs
                                << " was under way";
            inRun = true;
            ++runs;
        } else if (IsRunResult(log[i]) && inRun) {
            inRun = false;
            lastRunResult = log[i];
        }
    }
    std::printf("%d refreshes made %d runs\n", kCalls, runs);
    EXPECT_FALSE(inRun) << "the last run never put its result on the window";
    // The storm spanned many runs, and each made exactly one address download.
    EXPECT_GT(runs, 1);
    std::lock_guard lock(timeline);
    EXPECT_EQ(mostActive, 1) << "two address downloads at the server at once";
    EXPECT_EQ(served, runs);
    EXPECT_EQ(static_cast<int>(AddressRequests().size()), runs);

    // The window shows the last run's outcome. A refresh may delete the downloaded file just
    // before the run reads it, and that run ends in the error state.
    if (lastRunResult == "show AddressLabel") {
        const std::string address = lastServed.substr(0, lastServed.find('\n') + 1);
        EXPECT_EQ(window->Label(LabelId::AddressLabel).caption, address);
        EXPECT_EQ(lookup->SiteAddress(), address);
        EXPECT_FALSE(window->Label(LabelId::MessageIndicator).visible);
        EXPECT_FALSE(window->Label(LabelId::AddressIndicator).visible);
    } else {
        EXPECT_EQ(window->Label(LabelId::MessageIndicator).caption, "Erorr");
        EXPECT_TRUE(window->Label(LabelId::MessageIndicator).visible);
        EXPECT_FALSE(window->Label(LabelId::AddressLabel).visible);
    }
}

INSTANTIATE_TEST_SUITE_P(Storms, RefreshStormTest,
                         ::testing::Values(StormCase{"BannerArrives",
                                                     HttpOk(testsupport::kTinyJpeg)},
                                           StormCase{"BannerMissing", kNotFound}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LookupSoakTest, RefreshFromAFailedBannerStepKeepsItsClaimUntilItEnds) {
    // Our own reader holds "ban5.jpg", so the banner download fails at once and gives the
    // run's claim back early; the step still loads what is there, and a refresh from there
    // starts the next run. That run's slow download must then keep the claim: the end of the
    // first run must not give it away a second time.
    { std::ofstream("ban5.jpg", std::ios::binary) << testsupport::kTinyJpeg; }
    platform::SharedFile holder = platform::SharedFile::OpenForReading("ban5.jpg");
    ASSERT_TRUE(holder.IsOpen());
    std::atomic<int> addressRequests{0};
    server.Handle([&](const Request& request) -> Reply {
        if (request.Target() != kAddressTarget) return {Send(kNotFound)};
        const int n = addressRequests++;
        if (n == 1) std::this_thread::sleep_for(400ms);
        return {Send(HttpOk(AddressFile(n)))};
    });
    Make(true);
    std::atomic<int> banners{0};
    window->onBanner = [&] {
        if (banners++ == 0) lookup->StartLookup();
    };
    Start();
    ASSERT_TRUE(server.WaitForRequests(2, 5s));
    // The second run is inside its download; the first has long finished.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(lookup->Busy()) << "the end of the first run gave the second run's claim away";
    Start();
    ASSERT_TRUE(WaitIdle());
    lookup->WaitForRuns();
    ui.Close();
    lookup->Shutdown();
    // A third run started beside the second would have failed at once on the address file
    // the second one holds, and shown the error.
    const std::vector<std::string> log = window->Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "caption AddressIndicator Erorr"), 0);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), IsRunStart), 2);
    EXPECT_EQ(addressRequests.load(), 2);
    EXPECT_EQ(banners.load(), 2);
    EXPECT_EQ(window->Label(LabelId::AddressLabel).caption, AddressLine(1));
}

}  // namespace
