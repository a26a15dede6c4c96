// The lookup run against a scripted loopback server, with a window that records what the run
// does to it and an opener that records what it is asked to open.
#include "lookup/lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lookup/link_safety.h"
#include "platform/core/files.h"
#include "tests/support/dos_attributes.h"
#include "tests/support/plain_handoff.h"
#include "tests/support/recording_window.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_server.h"
#include "tests/support/skip.h"
#include "tests/support/tiny_jpeg.h"

namespace lookup {

// For the table of hidden characters.
bool operator==(const HiddenCharacter& a, const HiddenCharacter& b) {
    return a.column == b.column && a.codePoint == b.codePoint &&
           std::string_view(a.name ? a.name : "") == std::string_view(b.name ? b.name : "");
}

void PrintTo(const HiddenCharacter& c, std::ostream* out) {
    *out << "{" << c.column << ", U+" << std::hex << unsigned(c.codePoint) << std::dec << ", "
         << (c.name ? c.name : "no name") << "}";
}

}  // namespace lookup

namespace {

using namespace std::chrono_literals;
using lookup::LabelId;
using testsupport::Close;
using testsupport::Hold;
using testsupport::Repeat;
using testsupport::Reply;
using testsupport::Send;

using testsupport::HttpOk;
using testsupport::LabelState;
using testsupport::RecordingWindow;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class LookupTest : public ::testing::Test {
protected:
    LookupTest() : LookupTest(lookup::DownloadLimits{}) {}
    explicit LookupTest(lookup::DownloadLimits limits) : limits(WithShortWaits(limits)) {}

    static lookup::DownloadLimits WithShortWaits(lookup::DownloadLimits limits) {
        limits.connect = limits.idle = std::chrono::milliseconds(2000);
        return limits;
    }

    void TearDown() override { lookup.reset(); }

    // Address file and banner replies by path.
    void Serve(std::string addressFile, std::string bannerReply = HttpOk(testsupport::kTinyJpeg)) {
        server.Handle([addressFile, bannerReply](const testsupport::Request& request) -> Reply {
            if (request.Target() == "/vashelo/kelmora/1.fgp") return {Send(HttpOk(addressFile))};
            if (request.Target() == "/vashelo/kelmora/banner.jpg") return {Send(bannerReply)};
            return {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
        });
    }

    void Start() {
        ui.RunOnUi([&] { lookup->StartLookup(); });
    }

    // Waits until no run is in progress.
    void WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (lookup->Busy() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_FALSE(lookup->Busy());
    }
    // Waits for the runs to end completely, then shuts down.
    void Finish() {
        WaitIdle();
        lookup->WaitForRuns();
        lookup->Shutdown();
    }

    // How many address downloads the server saw.
    int AddressRequests() {
        int count = 0;
        for (const std::string& request : server.Requests())
            count += request.rfind("GET /vashelo/kelmora/1.fgp ", 0) == 0;
        return count;
    }

    // Both indicators show "Erorr" at their error places.
    void ExpectErrorState() {
        for (auto [label, left] : {std::pair{LabelId::MessageIndicator, 152},
                                   std::pair{LabelId::AddressIndicator, 437}}) {
            const LabelState state = window.Label(label);
            EXPECT_EQ(state.left, left);
            EXPECT_TRUE(state.visible);
            EXPECT_EQ(state.caption, "Erorr");
        }
    }

    std::vector<std::string> Opened() {
        std::lock_guard lock(openedMutex);
        return opened;
    }

    testsupport::ScriptedServer server;
    testsupport::ScratchFolder folder{server.port()};
    RecordingWindow window;
    testsupport::PlainHandoff ui;
    std::mutex openedMutex;
    std::vector<std::string> opened;
    const lookup::DownloadLimits limits;
    lookup::NetworkSettings network = folder.Network();
    lookup::AddressSigning signing;
    std::unique_ptr<lookup::Lookup> Make() {
        return std::make_unique<lookup::Lookup>(
            window, ui, network,
            [this](std::string_view link) {
                std::lock_guard lock(openedMutex);
                opened.emplace_back(link);
                return true;
            },
            limits, signing);
    }
    // A new lookup, with its own client, in place of the one there: the old one's shutdown
    // closes the hand-off for good.
    void Remake() {
        lookup.reset();
        ui.Reopen();
        lookup = Make();
    }
    void Remake(lookup::AddressSigning newSigning) {
        signing = std::move(newSigning);
        Remake();
    }
    // The servers of `list`, in order, for the runs from now on.
    void UseServers(const std::string& list) {
        network = testsupport::ScratchFolder::NetworkAt(list);
        Remake();
    }
    std::unique_ptr<lookup::Lookup> lookup = Make();
};

TEST_F(LookupTest, SuccessfulRunPresentsTheFileInOrderAndOpensLineOne) {
    Serve("http://kelmora.example/\nline two\nline three\nline four\nhttp://ads.example/\n");
    Start();
    Finish();

    const std::vector<std::string> expected = {
        "hide MessageLine1",
        "hide MessageLine2",
        "hide MessageLine3",
        "hide AddressLabel",
        "left MessageIndicator 122",
        "left AddressIndicator 410",
        "show MessageIndicator",
        "show AddressIndicator",
        "caption MessageIndicator Are searching...",
        "caption AddressIndicator Are searching...",
        "caption AddressLabel http://kelmora.example/\n",
        "caption MessageLine1 line two\n",
        "caption MessageLine2 line three\n",
        "caption MessageLine3 line four\n",
        "hide MessageIndicator",
        "hide AddressIndicator",
        "show MessageLine1",
        "show MessageLine2",
        "show MessageLine3",
        "show AddressLabel",
        "banner 16x8",
    };
    EXPECT_EQ(window.Log(), expected);
    // One round trip to the UI thread for each step: the searching state, what the file
    // shows, the banner.
    EXPECT_EQ(ui.Crossings(), 3);
    // The link goes without its line end; the label and the stored value keep it.
    EXPECT_EQ(Opened(), std::vector<std::string>{"http://kelmora.example/"});
    EXPECT_EQ(lookup->SiteAddress(), "http://kelmora.example/\n");
    EXPECT_EQ(lookup->BannerLink(), "http://ads.example/\n");
    EXPECT_EQ(ReadFile("3421.fgp"),
              "http://kelmora.example/\nline two\nline three\nline four\nhttp://ads.example/\n");
    // The banner as decoded on the worker: its size, red on the left and blue on the right.
    const auto banners = window.BannerPictures();
    ASSERT_EQ(banners.size(), 1u);
    ASSERT_EQ(banners[0].width, testsupport::kTinyJpegWidth);
    ASSERT_EQ(banners[0].height, testsupport::kTinyJpegHeight);
    const std::uint32_t left = banners[0].pixels[2 * 16 + 2],
                        right = banners[0].pixels[5 * 16 + 13];
    EXPECT_GT((left >> 16) & 0xff, 150u);
    EXPECT_LT(left & 0xff, 90u);
    EXPECT_GT(right & 0xff, 150u);
    EXPECT_LT((right >> 16) & 0xff, 90u);
}

TEST_F(LookupTest, UnreachableServerShowsTheErrorStateAndKeepsLabelsHidden) {
    UseServers("127.0.0.1:" + std::to_string(testsupport::UnusedPort()));
    Start();
    Finish();
    ExpectErrorState();
    EXPECT_FALSE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_TRUE(Opened().empty());
    EXPECT_TRUE(lookup->SiteAddress().empty());
}

TEST_F(LookupTest, ARunWhoseWorkerCannotStartShowsTheErrorStateAndGivesBackItsClaim) {
    Serve("http://kelmora.example/\nline two\nline three\nline four\nhttp://ads.example/\n");
    // As std::thread fails when the thread limit or the address space is used up.
    lookup->SetThreadStartForTesting([](std::function<void()>) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    });
    Start();
    ExpectErrorState();
    const std::vector<lookup::LookupOutcome> outcomes = window.Outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].found);
    EXPECT_TRUE(outcomes[0].servers.empty());
    EXPECT_EQ(lookup::ReasonOf(outcomes[0]), lookup::FailureReason::Unreachable);
    EXPECT_FALSE(lookup->Busy());
    EXPECT_EQ(AddressRequests(), 0);
    // The claim was given back: once threads start again, the next run finds the address.
    lookup->SetThreadStartForTesting(
        [](std::function<void()> body) { return std::thread(std::move(body)); });
    Start();
    Finish();
    EXPECT_EQ(AddressRequests(), 1);
    EXPECT_EQ(window.Label(LabelId::AddressLabel).visible, true);
}

TEST_F(LookupTest, ErrorReplyFailsAndLeavesTheEmptyCacheFile) {
    server.Script({Send("HTTP/1.1 500 Oops\r\nContent-Length: 5\r\n\r\nerror")});
    Start();
    Finish();
    EXPECT_EQ(window.Label(LabelId::AddressIndicator).caption, "Erorr");
    // The failed download's file stays until the next deletion; the error body is not in it.
    EXPECT_EQ(testsupport::FileSizeOf("3421.fgp"), 0);
}

// A name the run cannot make its file under (a folder that holds something) fails the run
// before any request; its outcome says why, and a line names the server.
TEST_F(LookupTest, ACacheFileThatCannotBeMadeIsTheServersFailure) {
    std::filesystem::create_directory("3421.fgp");
    { std::ofstream("3421.fgp/kept") << "x"; }
    Serve("http://a.example/\n");
    Start();
    Finish();
    EXPECT_EQ(window.Label(LabelId::AddressIndicator).caption, "Erorr");
    EXPECT_EQ(server.Connections(), 0);
    const auto outcomes = window.Outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].found);
    ASSERT_EQ(outcomes[0].servers.size(), 1u);
    EXPECT_EQ(outcomes[0].servers[0].failure, lookup::ServerOutcome::Failure::CacheFile);
    EXPECT_EQ(lookup::FailureLines(outcomes[0]),
              std::vector<std::string>{"vashelo: 127.0.0.1:" + std::to_string(server.port()) +
                                       ": cache file could not be created"});
}

struct FileCase {
    const char* name;
    std::string file;
    std::string address, line1, line2, line3, bannerLink;
};

// Each file is read after a first run with a full file, so that missing lines must keep the
// values that run left.
class AddressFileTest : public LookupTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(AddressFileTest, ReadsTheLinesByTheTextModeRules) {
    Serve("A0\nM1\nM2\nM3\nB0\n");
    Start();
    WaitIdle();
    Serve(GetParam().file);
    Start();
    Finish();
    const FileCase& c = GetParam();
    // SiteAddress and BannerLink live in the Lookup, the captions in the window.
    EXPECT_EQ(window.Label(LabelId::AddressLabel).caption, c.address);
    EXPECT_EQ(window.Label(LabelId::MessageLine1).caption, c.line1);
    EXPECT_EQ(window.Label(LabelId::MessageLine2).caption, c.line2);
    EXPECT_EQ(window.Label(LabelId::MessageLine3).caption, c.line3);
    EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_FALSE(window.Label(LabelId::MessageIndicator).visible);
    EXPECT_EQ(lookup->SiteAddress(), c.address);
    EXPECT_EQ(lookup->BannerLink(), c.bannerLink);
}

const std::string k200(200, 'a');
const std::string k127(127, 'b');

INSTANTIATE_TEST_SUITE_P(
    Files, AddressFileTest,
    ::testing::Values(
        FileCase{"FiveLines", "a\nb\nc\nd\ne\n", "a\n", "b\n", "c\n", "d\n", "e\n"},
        FileCase{"CrLf", "a\r\nb\r\nc\r\nd\r\ne\r\n", "a\n", "b\n", "c\n", "d\n", "e\n"},
        FileCase{"SixthLineUnused", "a\nb\nc\nd\ne\nf\ng\n", "a\n", "b\n", "c\n", "d\n", "e\n"},
        FileCase{"TwoLinesKeepTheRest", "a\nb", "a\n", "b", "M2\n", "M3\n", "B0\n"},
        FileCase{"LongFirstLineSplits", k200 + "\nx\n", std::string(127, 'a'),
                 std::string(73, 'a') + "\n", "x\n", "M3\n", "B0\n"},
        FileCase{"Exactly127", k127 + "\nm\n", k127, "\n", "m\n", "M3\n", "B0\n"},
        FileCase{"CarriageReturnsAlone", "a\rb\rc", "abc", "M1\n", "M2\n", "M3\n", "B0\n"},
        FileCase{"CtrlZEndsTheFile", "a\nb\x1a\nc\nd\n", "a\n", "b", "M2\n", "M3\n", "B0\n"},
        FileCase{"NulCutsTheValue", std::string("a\0hidden\nb\n", 11), "a", "b\n", "M2\n", "M3\n",
                 "B0\n"},
        FileCase{"EmptyFileKeepsEverything", "", "A0\n", "M1\n", "M2\n", "M3\n", "B0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkSafetyTest, OnlyHttpAndHttpsLinksThatShowWhereTheyGoOpen) {
    const std::pair<const char*, bool> cases[] = {
        {"http://kelmora.example/\n", true},
        {"HTTP://KELMORA.EXAMPLE/", true},
        {"hTtPs://kelmora.example/a?b=c#d", true},
        {"https://\xe3\xe6\xd3\xed\xde\xed.example/\n", true},
        {"", false},
        {"http://", false},
        {"http://\n", false},
        {"/etc/passwd", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://kelmora.example/", false},
        {"--help", false},
        {"-http://kelmora.example/", false},
        {" http://kelmora.example/", false},
        {"http://kelmora.example/ --new-window", false},
        {"http://kelmora.example/\tx", false},
        {"http://kelmora.example/\r", false},
        {"http://kelmora.example/\n\n", false},
        {"http://kelmora.example/\x7f", false},
        {"httpx://kelmora.example/", false},
        {"http:kelmora.example", false},
        // User information before the host, in its spellings; an "@" after the host is fine.
        {"http://kelmora.example@evil.example/", false},
        {"http://user:pass@evil.example/\n", false},
        {"https://@evil.example", false},
        {"HTTP://KELMORA.EXAMPLE@EVIL.EXAMPLE?x", false},
        {"http://kelmora.example\xa0\xa0\xa0@evil.example/", false},
        {"http://kelmora.example/@user", true},
        {"http://kelmora.example/a?mail=a@b.example", true},
        {"http://kelmora.example#@top", true},
        // Bytes that draw as a space or as nothing, anywhere: no-break space, soft hyphen,
        // the direction marks, the zero width non-joiner and joiner.
        {"http://kelmora.example/\xa0", false},
        {"http://kelmo\xadra.example/", false},
        {"http://kelmora.example/\xfd", false},
        {"http://\xfekelmora.example/", false},
        {"https://kel\x9dmora.example/", false},
        {"https://kel\x9emora.example/\n", false},
        {"http://kelmora.example/\xe3\xe6\xd3\xed\xde\xed", true},
        // The letters on either side of 0x9D and 0x9E in the code page.
        {"http://kelmora.example/\x9c\x9f", true},
    };
    for (auto [link, expected] : cases) EXPECT_EQ(lookup::OpensSafely(link), expected) << link;
}

struct HiddenRow {
    const char* link;
    std::vector<lookup::HiddenCharacter> hidden;
};

TEST(LinkSafetyTest, EachHiddenCharacterIsNamedWithItsColumn) {
    const HiddenRow rows[] = {
        {"https://kel\x9emora.example/", {{12, 0x200D, "ZERO WIDTH JOINER"}}},
        {"https://kel\x9dmora.example/\n", {{12, 0x200C, "ZERO WIDTH NON-JOINER"}}},
        {"http://kelmora.example/\xfd", {{24, 0x200E, "LEFT-TO-RIGHT MARK"}}},
        {"HTTP://\xfekelmora.example/", {{8, 0x200F, "RIGHT-TO-LEFT MARK"}}},
        {"http://kelmo\xadra.example/", {{13, 0x00AD, "SOFT HYPHEN"}}},
        {"http://kelmora.example\xa0/", {{23, 0x00A0, "NO-BREAK SPACE"}}},
        {"http://kelmora.example/\tx", {{24, 0x0009, "CHARACTER TABULATION"}}},
        {"http://a\x01"
         "b/ c\n",
         {{9, 0x0001, nullptr}, {12, 0x0020, "SPACE"}}},
        // Only the last line feed ends the line.
        {"http://kelmora.example/\n\n", {{24, 0x000A, "LINE FEED"}}},
        {"http://kelmora.example/\r", {{24, 0x000D, "CARRIAGE RETURN"}}},
        // What is no web link is not looked at further.
        {"ftp://kel\x9emora.example/", {}},
        {"https://kelmora.example/\n", {}},
    };
    for (const HiddenRow& row : rows)
        EXPECT_EQ(lookup::JudgeLink(row.link).hidden, row.hidden) << row.link;
}

TEST(LinkSafetyTest, TheLinkToOpenHasNoLineEnd) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://kelmora.example/\n", "http://kelmora.example/"},
        {"HTTPS://KELMORA.EXAMPLE/a?b#c", "HTTPS://KELMORA.EXAMPLE/a?b#c"},
        {"https://\xe3\xe6\xd3\xed\xde\xed.example/\n",
         "https://\xe3\xe6\xd3\xed\xde\xed.example/"},
        {"http://kelmora.example/\r\n", std::nullopt},
        {"http://kelmora.example/\n\n", std::nullopt},
        {"https://kel\x9emora.example/\n", std::nullopt},
        {"file:///etc/passwd\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [link, expected] : cases)
        EXPECT_EQ(lookup::LinkToOpen(link), expected) << link;
}

TEST_F(LookupTest, HostileAddressIsShownButNotOpened) {
    Serve("file:///etc/passwd\n");
    Start();
    Finish();
    EXPECT_EQ(window.Label(LabelId::AddressLabel).caption, "file:///etc/passwd\n");
    EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_TRUE(Opened().empty());
}

// A second start while the first run's address download is still under way, whether or not
// the banner comes afterwards: it hides the labels at once, starts no second run (the run in
// progress fills the labels) and cannot delete the file the download holds.
struct SecondStartCase {
    const char* name;
    bool bannerServed;
};

class SecondStartTest : public LookupTest, public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(SecondStartTest, StartBeforeTheRunHasShownItsLabelsHidesThemAndStartsNoSecondRun) {
    // The first request is held open until the test lets it go.
    std::mutex gate;
    gate.lock();
    const bool bannerServed = GetParam().bannerServed;
    server.Handle([&, bannerServed](const testsupport::Request& request) -> Reply {
        if (request.Target() == "/vashelo/kelmora/1.fgp" && request.number == 0) {
            std::lock_guard wait(gate);
            return {Send(HttpOk("http://a.example/\n"))};
        }
        if (bannerServed) return {Send(HttpOk(testsupport::kTinyJpeg))};
        return {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    });
    Start();
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
    EXPECT_TRUE(lookup->Busy());
    Start();
    EXPECT_TRUE(std::filesystem::exists("3421.fgp"));
    const auto log = window.Log();
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{"hide MessageLine1", "hide MessageLine2",
                                        "hide MessageLine3", "hide AddressLabel"}));
    gate.unlock();
    Finish();
    EXPECT_EQ(server.Requests().size(), 2u);  // one address file, one banner
    EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_EQ(Opened(), std::vector<std::string>{"http://a.example/"});
    EXPECT_EQ(window.Banners(), bannerServed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondStartTest,
                         ::testing::Values(SecondStartCase{"BannerMissing", false},
                                           SecondStartCase{"BannerServed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LookupTest, StaleCacheFileIsDeletedBeforeTheRun) {
    { std::ofstream("3421.fgp") << "stale"; }
    server.Script({Hold()});
    Start();
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
    // The new download recreated the file empty; nothing of the stale one is left. The
    // download stream holds it exclusively, so our own size probe is refused meanwhile.
    EXPECT_EQ(std::filesystem::file_size("3421.fgp"), 0u);
    EXPECT_EQ(testsupport::FileSizeOf("3421.fgp"), -1);
    EXPECT_FALSE(platform::RemoveFile("3421.fgp"));
    ui.Close();
    const auto begin = std::chrono::steady_clock::now();
    lookup->Shutdown();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 100ms) << "shutdown must cut a stalled download short";
}

TEST_F(LookupTest, CacheFilesAreMarkedHiddenAndSystem) {
    Serve("http://a.example/\n");
    Start();
    Finish();
    ASSERT_TRUE(std::filesystem::exists("3421.fgp"));
    ASSERT_TRUE(std::filesystem::exists("ban5.jpg"));
    if (testsupport::DosAttributes("3421.fgp") == -1 &&
        !testsupport::UserAttributesWork("3421.fgp"))
        VASHELO_SKIP_FOR_LACK_OF("user extended attributes");
    EXPECT_EQ(testsupport::DosAttributes("3421.fgp"), 6);
    EXPECT_EQ(testsupport::DosAttributes("ban5.jpg"), 6);
}

TEST_F(LookupTest, FailedRunKeepsEarlierValues) {
    Serve("http://a.example/\nhello\n");
    Start();
    WaitIdle();
    server.Script({Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    Start();
    Finish();
    EXPECT_EQ(window.Label(LabelId::AddressLabel).caption, "http://a.example/\n");
    EXPECT_EQ(window.Label(LabelId::MessageLine1).caption, "hello\n");
    EXPECT_FALSE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_EQ(window.Label(LabelId::MessageIndicator).caption, "Erorr");
    EXPECT_EQ(lookup->SiteAddress(), "http://a.example/\n");
}

TEST_F(LookupTest, FailedBannerDownloadShowsNoErrorAndRemovesTheFile) {
    Serve("http://a.example/\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot");
    Start();
    Finish();
    EXPECT_FALSE(window.Label(LabelId::MessageIndicator).visible);
    EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_FALSE(std::filesystem::exists("ban5.jpg"));
    EXPECT_EQ(window.Banners(), 0);
}

TEST_F(LookupTest, FailedBannerDownloadClearsBusyBeforeTheBannerStepEnds) {
    // Our own reader holds "ban5.jpg": the banner download cannot recreate it and fails, the
    // deletion fails too, and the banner step goes on to load what is there. At that moment
    // a refresh must start a new run.
    { std::ofstream("ban5.jpg", std::ios::binary) << testsupport::kTinyJpeg; }
    platform::SharedFile holder = platform::SharedFile::OpenForReading("ban5.jpg");
    ASSERT_TRUE(holder.IsOpen());
    Serve("http://a.example/\n");
    bool busyDuringBannerStep = true;
    std::atomic<int> banners{0};
    window.onBanner = [&] {
        if (banners++ > 0) return;
        busyDuringBannerStep = lookup->Busy();
        lookup->StartLookup();
    };
    Start();
    ASSERT_TRUE(server.WaitForRequests(2, 5s));
    WaitIdle();
    // Let the second run, started from inside the first one's banner step, finish too.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (banners < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    Finish();
    EXPECT_FALSE(busyDuringBannerStep);
    EXPECT_EQ(banners, 2);
    // Two address downloads: the refresh started a run of its own.
    EXPECT_EQ(AddressRequests(), 2);
    EXPECT_FALSE(window.Label(LabelId::MessageIndicator).visible);
}

TEST_F(LookupTest, RefreshAfterTheRunHasShownItsLabelsRunsWhenThatRunEnds) {
    // The first banner download waits for the test; by then the run has shown its labels.
    std::mutex gate;
    gate.lock();
    std::atomic<int> banners{0};
    server.Handle([&](const testsupport::Request& request) -> Reply {
        if (request.Target() == "/vashelo/kelmora/1.fgp")
            return {Send(HttpOk("http://a.example/\n"))};
        if (banners++ == 0) std::lock_guard wait(gate);
        return {Send(HttpOk(testsupport::kTinyJpeg))};
    });
    Start();
    ASSERT_TRUE(server.WaitForRequests(2, 5s));
    ASSERT_TRUE(window.Label(LabelId::AddressLabel).visible);
    Start();
    // Hidden by the refresh; no second run beside the first.
    EXPECT_FALSE(window.Label(LabelId::AddressLabel).visible);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.Requests().size(), 2u);
    gate.unlock();
    // The refresh's own run: a second address download, and the labels shown again.
    ASSERT_TRUE(server.WaitForRequests(4, 5s));
    WaitIdle();
    lookup->WaitForRuns();
    WaitIdle();
    lookup->WaitForRuns();
    EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_EQ(AddressRequests(), 2);
    EXPECT_EQ(Opened().size(), 2u);
}

// The places where a run's steps meet, each with the action a user (or the window) can take
// there. Each case acts at its seam once, on the run that reaches it first.
class RunSeamTest : public LookupTest {
protected:
    void ActOnceAt(lookup::Lookup::Seam where, std::function<void()> action) {
        lookup->SetSeamForTesting([this, where, action = std::move(action)](auto seam) {
            if (seam != where || acted.exchange(true)) return;
            action();
        });
    }
    // A click on the refresh icon, on the UI thread, while the worker waits at its seam.
    void Refresh() {
        ui.RunOnUi([&] { lookup->StartLookup(); });
    }
    int Count(const std::string& entry) {
        const auto log = window.Log();
        return int(std::count(log.begin(), log.end(), entry));
    }
    std::atomic<bool> acted{false};
};

TEST_F(RunSeamTest, RefreshBetweenDownloadAndReadingCannotTakeTheFileAway) {
    Serve("http://a.example/\nhello\n");
    bool existedAfterTheClick = false;
    ActOnceAt(lookup::Lookup::Seam::AddressDownloaded, [&] {
        Refresh();
        existedAfterTheClick = std::filesystem::exists("3421.fgp");
    });
    Start();
    Finish();
    ASSERT_TRUE(acted);
    EXPECT_TRUE(existedAfterTheClick) << "the refresh deleted the run's own download";
    EXPECT_EQ(Count("caption MessageIndicator Erorr"), 0);
    EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_EQ(window.Label(LabelId::MessageLine1).caption, "hello\n");
    EXPECT_EQ(Opened(), std::vector<std::string>{"http://a.example/"});
    EXPECT_EQ(AddressRequests(), 1);
}

TEST_F(RunSeamTest, RefreshRightAfterTheLabelsShowRunsAgainWhenTheRunEnds) {
    Serve("http://a.example/\n");
    ActOnceAt(lookup::Lookup::Seam::Presented, [&] { Refresh(); });
    Start();
    // Two runs, each with its address file and banner.
    ASSERT_TRUE(server.WaitForRequests(4, 5s));
    WaitIdle();
    lookup->WaitForRuns();
    ASSERT_TRUE(acted);
    EXPECT_EQ(AddressRequests(), 2);
    EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible)
        << "the refresh hid the labels and no run showed them again";
    EXPECT_EQ(Opened().size(), 2u);
}

TEST_F(RunSeamTest, DroppedHandoffEndsTheRunWithNothingOpenedOrFetched) {
    Serve("http://a.example/\n");
    // The window goes between the download and the presenting hand-off.
    ActOnceAt(lookup::Lookup::Seam::AddressDownloaded, [&] { ui.Close(); });
    Start();
    WaitIdle();
    lookup->WaitForRuns();
    ASSERT_TRUE(acted);
    EXPECT_TRUE(Opened().empty()) << "a run whose window went still opened its address";
    EXPECT_EQ(server.Requests().size(), 1u) << "a run whose window went still fetched the banner";
    EXPECT_FALSE(window.Label(LabelId::AddressLabel).visible);
}

TEST_F(RunSeamTest, FailedRunShowsItsErrorOnceAndBeforeTheNextRunCanStart) {
    std::atomic<int> addressRequests{0};
    server.Handle([&](const testsupport::Request& request) -> Reply {
        if (request.Target() != "/vashelo/kelmora/1.fgp")
            return {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
        if (addressRequests++ == 0) return {Send("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n")};
        return {Send(HttpOk("http://b.example/\n"))};
    });
    // As soon as the failed run lets go of its claim, a refresh starts the next run; the seam
    // waits until that run shows its searching state, so whatever the failed run shows after
    // its claim would land over it.
    ActOnceAt(lookup::Lookup::Seam::BusyGivenBack, [&] {
        Refresh();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (Count("caption AddressIndicator Are searching...") < 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    });
    Start();
    ASSERT_TRUE(server.WaitForRequests(3, 5s));
    WaitIdle();
    lookup->WaitForRuns();
    ASSERT_TRUE(acted);
    std::vector<std::string> captions;
    for (const std::string& entry : window.Log())
        if (entry.rfind("caption MessageIndicator ", 0) == 0) captions.push_back(entry.substr(25));
    EXPECT_EQ(captions,
              (std::vector<std::string>{"Are searching...", "Erorr", "Are searching..."}));
    EXPECT_EQ(Opened(), std::vector<std::string>{"http://b.example/"});
    EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible);
    EXPECT_FALSE(window.Label(LabelId::AddressIndicator).visible);
}

// --- Downloads a hostile server sends without end -------------------------------------------

const std::string kLines =
    "http://a.example/\nline two\nline three\nline four\nhttp://ads.example/\n";
const std::string kJpeg = testsupport::kTinyJpeg;
const std::string kNoLength = "HTTP/1.1 200 OK\r\n\r\n";

lookup::DownloadLimits Limits(std::chrono::milliseconds addressTotal,
                              std::chrono::milliseconds bannerTotal) {
    lookup::DownloadLimits limits;
    limits.addressFile.total = addressTotal;
    limits.banner.total = bannerTotal;
    return limits;
}

struct BoundCase {
    const char* name;
    Reply address, banner;
    lookup::DownloadLimits limits;
    bool shown;  // the address file's lines are on the window
    // "3421.fgp" once the run has ended; a failed download leaves what had arrived.
    std::optional<std::int64_t> addressFileSize;
    bool bannerKept;                     // "ban5.jpg" stays and is loaded
    std::chrono::milliseconds busyFrom;  // the run holds its busy claim at least this long
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class DownloadBoundTest : public LookupTest, public ::testing::WithParamInterface<BoundCase> {
protected:
    DownloadBoundTest() : LookupTest(GetParam().limits) {}
};

TEST_P(DownloadBoundTest, RunEndsWithinTheBounds) {
    const BoundCase& c = GetParam();
    server.Handle([&c](const testsupport::Request& request) -> Reply {
        return request.Target() == "/vashelo/kelmora/1.fgp" ? c.address : c.banner;
    });
    // The largest each cache file gets while the run writes it.
    std::atomic<bool> watching{true};
    std::int64_t largestAddressFile = 0, largestBanner = 0;
    std::thread watcher([&] {
        while (watching) {
            std::error_code error;
            largestAddressFile = std::max<std::int64_t>(
                largestAddressFile, std::filesystem::file_size("3421.fgp", error));
            largestBanner = std::max<std::int64_t>(largestBanner,
                                                   std::filesystem::file_size("ban5.jpg", error));
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    Start();
    WaitIdle();
    const auto busy = std::chrono::steady_clock::now() - start;
    lookup->WaitForRuns();
    watching = false;
    watcher.join();

    EXPECT_GE(busy, c.busyFrom);
    EXPECT_LT(busy, c.busyFrom + 2s);
    EXPECT_LE(largestAddressFile, std::int64_t(lookup::AddressFileMaxBytes));
    EXPECT_LE(largestBanner, std::int64_t(lookup::BannerMaxBytes));
    EXPECT_EQ(window.Label(LabelId::AddressLabel).visible, c.shown);
    EXPECT_EQ(window.Label(LabelId::MessageIndicator).caption,
              c.shown ? "Are searching..." : "Erorr");
    if (c.shown) {
        EXPECT_EQ(window.Label(LabelId::AddressLabel).caption, "http://a.example/\n");
        EXPECT_EQ(window.Label(LabelId::MessageLine3).caption, "line four\n");
        EXPECT_EQ(Opened(), std::vector<std::string>{"http://a.example/"});
    }
    if (c.addressFileSize) {
        EXPECT_EQ(testsupport::FileSizeOf("3421.fgp"), *c.addressFileSize);
    }
    EXPECT_EQ(std::filesystem::exists("ban5.jpg"), c.bannerKept);
    EXPECT_EQ(window.Banners(), c.bannerKept ? 1 : 0);
}

const Reply kAddressFile = {Send(HttpOk(kLines))};
const Reply kBanner = {Send(HttpOk(kJpeg))};
const std::int64_t kAddressFileSize = std::int64_t(kLines.size());

INSTANTIATE_TEST_SUITE_P(
    Bounds, DownloadBoundTest,
    ::testing::Values(
        // The program's own bounds: the endless address file is cut at 64 KiB and read.
        BoundCase{"EndlessAddressFile",
                  {Send(kNoLength), Repeat(kLines)},
                  kBanner,
                  {},
                  true,
                  std::int64_t(lookup::AddressFileMaxBytes),
                  true,
                  0ms},
        BoundCase{"EndlessBanner",
                  kAddressFile,
                  {Send(kNoLength + kJpeg), Repeat(kLines)},
                  {},
                  true,
                  kAddressFileSize,
                  false,
                  0ms},
        BoundCase{"BannerAnnouncedTooLong",
                  kAddressFile,
                  {Send("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n" + kJpeg), Hold()},
                  {},
                  true,
                  kAddressFileSize,
                  false,
                  0ms},
        // Drips, against short total limits.
        BoundCase{"DrippingAddressFile",
                  {Send(kNoLength), Repeat("x", 20ms)},
                  kBanner,
                  Limits(300ms, 300ms),
                  false,
                  std::nullopt,
                  false,
                  300ms},
        BoundCase{"DrippingBanner",
                  kAddressFile,
                  {Send(kNoLength + kJpeg), Repeat("x", 20ms)},
                  Limits(300ms, 300ms),
                  true,
                  kAddressFileSize,
                  false,
                  300ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Servers that fail each in their own way before the one that serves the file.
class FallbackTest : public LookupTest {
protected:
    void UseServers(const std::vector<std::string>& hosts) {
        std::string list;
        for (const std::string& host : hosts) list += (list.empty() ? "" : ";") + host;
        LookupTest::UseServers(list);
    }
    std::string Here(const testsupport::ScriptedServer& s) {
        return "127.0.0.1:" + std::to_string(s.port());
    }
};

TEST_F(FallbackTest, EachFailingServerPassesTheRunToTheNextOne) {
    testsupport::ScriptedServer notFound, broken;
    notFound.Script({Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    broken.Script({Close()});
    Serve("http://good.example/\nfrom the third\n");
    UseServers({"127.0.0.1:" + std::to_string(testsupport::UnusedPort()), Here(notFound),
                Here(broken), Here(server)});
    Start();
    Finish();
    EXPECT_EQ(notFound.Requests().size(), 1u);
    EXPECT_EQ(broken.Requests().size(), 1u);
    // The address file and then the banner, both from the server that gave the file.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /vashelo/kelmora/1.fgp ", 0), 0u);
    EXPECT_EQ(requests[1].rfind("GET /vashelo/kelmora/banner.jpg ", 0), 0u);
    EXPECT_EQ(Opened(), std::vector<std::string>{"http://good.example/"});
    EXPECT_EQ(window.Label(LabelId::MessageLine1).caption, "from the third\n");
    // The searching state is shown once, and no error on the way.
    int searching = 0, errors = 0;
    for (const std::string& entry : window.Log()) {
        searching += entry == "caption MessageIndicator Are searching...";
        errors += entry == "caption MessageIndicator Erorr";
    }
    EXPECT_EQ(searching, 1);
    EXPECT_EQ(errors, 0);
    // The outcome names each server with what it gave; the lines name the three that failed.
    const auto outcomes = window.Outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    const lookup::LookupOutcome& outcome = outcomes[0];
    EXPECT_TRUE(outcome.found);
    ASSERT_EQ(outcome.servers.size(), 4u);
    using Failure = lookup::ServerOutcome::Failure;
    EXPECT_EQ(outcome.servers[0].error, platform::HttpError::Connect);
    EXPECT_EQ(outcome.servers[0].osErrno, ECONNREFUSED);
    EXPECT_EQ(outcome.servers[1].error, platform::HttpError::Status);
    EXPECT_EQ(outcome.servers[1].status, 404);
    EXPECT_EQ(outcome.servers[2].failure, Failure::Download);
    EXPECT_EQ(outcome.servers[3].failure, Failure::None);
    EXPECT_EQ(outcome.servers[3].server.written, Here(server));
    const std::vector<std::string> lines = lookup::FailureLines(outcome);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "vashelo: " + outcome.servers[0].server.written + ": connection refused");
    EXPECT_EQ(lines[1], "vashelo: " + Here(notFound) + ": HTTP status 404");
    EXPECT_EQ(lines[2].rfind("vashelo: " + Here(broken) + ": ", 0), 0u);
}

TEST_F(FallbackTest, WhenEveryServerFailsTheRunShowsTheErrorOnce) {
    testsupport::ScriptedServer notFound;
    notFound.Script({Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    server.Script({Send("HTTP/1.1 302 Found\r\nLocation: http://evil.example/\r\n\r\n")});
    UseServers({Here(notFound), Here(server)});
    Start();
    Finish();
    int errors = 0;
    for (const std::string& entry : window.Log())
        errors += entry == "caption AddressIndicator Erorr";
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(notFound.Requests().size() + server.Requests().size(), 2u);
}

}  // namespace

namespace {

// Runs in a build with keys: keys and signatures made by Debian's minisign in the test's
// folder, the address file and its signature served side by side.
class SignedRunTest : public FallbackTest {
protected:
    void SetUp() override {
        for (const char* key : {"a", "b"}) {
            const std::string name = key;
            if (testsupport::RunProgram(
                    {"minisign", "-G", "-W", "-f", "-p", name + ".pub", "-s", name + ".key"})
                    .status != 0)
                VASHELO_SKIP_FOR_LACK_OF("minisign (Debian's package)");
        }
        Remake(Signing({"a"}));
    }
    lookup::AddressSigning Signing(const std::vector<std::string>& names) {
        lookup::AddressSigning signing;
        for (const std::string& name : names) {
            std::istringstream pub(ReadFile(name + ".pub"));
            std::string comment, line;
            std::getline(pub, comment);
            std::getline(pub, line);
            const auto key = lookup::minisign::ParsePublicKey(line);
            EXPECT_TRUE(key) << line;
            if (key) signing.keys.push_back(*key);
        }
        return signing;
    }
    // The signature minisign makes for these bytes with a key ("-l": the legacy form), as
    // the file is served: "1.fgp", named in the trusted comment.
    std::string Sign(const std::string& bytes, const std::string& key, bool legacy = false) {
        { std::ofstream("1.fgp", std::ios::binary) << bytes; }
        std::vector<std::string> args{"minisign", "-S", "-s", key + ".key", "-m", "1.fgp"};
        if (legacy) args.push_back("-l");
        EXPECT_EQ(testsupport::RunProgram(args).status, 0);
        return ReadFile("1.fgp.minisig");
    }
    static Reply Reply404() {
        return {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    }
    // A server of the address file, its signature and the banner.
    static void ServeSigned(testsupport::ScriptedServer& on, std::string file,
                            std::optional<std::string> signature) {
        on.Handle([file, signature](const testsupport::Request& request) -> Reply {
            if (request.Target() == "/vashelo/kelmora/1.fgp") return {Send(HttpOk(file))};
            if (request.Target() == "/vashelo/kelmora/1.fgp.minisig")
                return signature ? Reply{Send(HttpOk(*signature))} : Reply404();
            if (request.Target() == "/vashelo/kelmora/banner.jpg")
                return {Send(HttpOk(testsupport::kTinyJpeg))};
            return Reply404();
        });
    }
};

const std::string kSigned = "http://kelmora.example/new\nsigned message\n";

TEST_F(SignedRunTest, OnlyAFileWithAValidSignatureIsShownAndOpened) {
    const std::string good = Sign(kSigned, "a");
    const std::string changedComment = [&] {
        std::string s = good;
        const std::size_t at = s.find("\ntrusted comment: ") + 18;
        s.replace(at, 9, "TIMESTAMP");
        return s;
    }();
    const struct {
        const char* name;
        std::string file;
        std::optional<std::string> signature;
        bool shown;
        const char* why;  // what the line on standard error says of the server, if it failed
    } cases[] = {
        {"prehashed signature", kSigned, good, true, ""},
        {"legacy signature", kSigned, Sign(kSigned, "a", true), true, ""},
        {"the untrusted comment changed", kSigned,
         "untrusted comment: anything" + good.substr(good.find('\n')), true, ""},
        {"a byte of the file changed", "http://kelmora.example/nex\nsigned message\n", good, false,
         "signature: does not verify"},
        {"the trusted comment changed", kSigned, changedComment, false,
         "signature: does not verify"},
        {"another key", kSigned, Sign(kSigned, "b"), false, "signature: unknown key"},
        {"no signature", kSigned, std::nullopt, false, "signature: missing (HTTP status 404)"},
        {"a signature over 4 KiB", kSigned, good + std::string(4096, '\n'), false,
         "signature: missing (file too large)"},
        {"a malformed signature", kSigned, "untrusted comment: x\nnot base64\n", false,
         "signature: malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedServer one;
        ServeSigned(one, c.file, c.signature);
        UseServers({Here(one)});
        {
            std::lock_guard lock(openedMutex);
            opened.clear();
        }
        Start();
        WaitIdle();
        lookup->WaitForRuns();
        EXPECT_EQ(window.Label(LabelId::AddressLabel).visible, c.shown);
        EXPECT_EQ(window.Label(LabelId::AddressIndicator).caption,
                  c.shown ? "Are searching..." : "Erorr");
        EXPECT_EQ(Opened(), c.shown ? std::vector<std::string>{"http://kelmora.example/new"}
                                    : std::vector<std::string>{});
        EXPECT_EQ(std::filesystem::exists("3421.fgp"), c.shown);
        // The signature is asked for right after the file, on the same connection.
        const auto requests = one.Requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[1].rfind("GET /vashelo/kelmora/1.fgp.minisig HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(one.Connections(), 1);
        EXPECT_EQ(requests.size(), c.shown ? 3u : 2u) << "the banner only after a valid file";
        const auto outcomes = window.Outcomes();
        ASSERT_FALSE(outcomes.empty());
        EXPECT_EQ(outcomes.back().found, c.shown);
        const std::vector<std::string> lines = lookup::FailureLines(outcomes.back());
        EXPECT_EQ(lines, c.shown
                             ? std::vector<std::string>{}
                             : std::vector<std::string>{"vashelo: " + Here(one) + ": " + c.why});
    }
}

TEST_F(SignedRunTest, AForgedFileOnTheFirstServerGivesWayToTheSignedOneOnTheNext) {
    testsupport::ScriptedServer forger, mirror;
    const std::string forged = "http://evil.example/\nforged\n";
    ServeSigned(forger, forged, Sign(forged, "b"));
    ServeSigned(mirror, kSigned, Sign(kSigned, "a"));
    UseServers({Here(forger), Here(mirror)});
    Start();
    Finish();
    EXPECT_EQ(Opened(), std::vector<std::string>{"http://kelmora.example/new"});
    EXPECT_EQ(window.Label(LabelId::MessageLine1).caption, "signed message\n");
    EXPECT_EQ(lookup->SiteAddress(), "http://kelmora.example/new\n");
    EXPECT_EQ(forger.Requests().size(), 2u);
    EXPECT_EQ(mirror.Requests().size(), 3u);
}

TEST_F(SignedRunTest, ASecondBuiltInKeyRollsTheKeyOver) {
    Remake(Signing({"a", "b"}));
    ServeSigned(server, kSigned, Sign(kSigned, "b"));
    Start();
    Finish();
    EXPECT_EQ(Opened(), std::vector<std::string>{"http://kelmora.example/new"});
}

TEST_F(SignedRunTest, AnOldSignatureIsRefusedWhenAMaximumAgeIsSet) {
    const std::string signature = Sign(kSigned, "a");
    const auto signedAt =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (const auto& [days, shown] :
         {std::pair{0, true}, std::pair{1, true}, std::pair{2, false}}) {
        SCOPED_TRACE(days);
        lookup::AddressSigning signing = Signing({"a"});
        signing.maxAgeDays = 1;
        signing.now = [signedAt, days = days] {
            return signedAt + std::chrono::hours(24 * days) - std::chrono::minutes(1);
        };
        Remake(std::move(signing));
        ServeSigned(server, kSigned, signature);
        {
            std::lock_guard lock(openedMutex);
            opened.clear();
        }
        Start();
        Finish();
        EXPECT_EQ(Opened().size(), shown ? 1u : 0u);
    }
}

}  // namespace
