// A build with keys against scripted loopback servers: files older than one already taken are
// refused across runs and within a process, each server is asked once, the last good one
// first, a silent server is overtaken, the whole lookup keeps to its budget, and the last
// verified file is shown, not opened, when every server fails. Keys and signatures with
// chosen times come from Debian's minisign.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lookup/freshness_state.h"
#include "lookup/lookup.h"
#include "lookup/txt_record.h"
#include "tests/support/dns_answer.h"
#include "tests/support/minisign_folder.h"
#include "tests/support/plain_handoff.h"
#include "tests/support/recording_window.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using lookup::LabelId;
using Failure = lookup::ServerOutcome::Failure;
using testsupport::Hold;
using testsupport::HttpOk;
using testsupport::Reply;
using testsupport::Send;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The key pair every test signs with, made once.
struct Material {
    testsupport::MinisignFolder minisign{"vashelo-freshness-keys"};
    lookup::minisign::PublicKey key{};
};

const std::int64_t kNow =
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();

class FreshnessRunTest : public testsupport::MinisignSuite<Material> {
protected:
    static void SetUpTestSuite() {
        auto m = std::make_unique<Material>();
        if (!m->minisign.Ready() || !m->minisign.Run({"-G", "-W", "-p", "a.pub", "-s", "a.key"}))
            return;
        const std::string text = ReadFile(m->minisign.Path() / "a.pub");
        const std::size_t start = text.find('\n') + 1;
        const auto key =
            lookup::minisign::ParsePublicKey(text.substr(start, text.find('\n', start) - start));
        if (!key) return;
        m->key = *key;
        material_ = m.release();
    }

    // The file's signature as the site makes it, signed at `at` as `name`.
    static std::string Sign(const std::string& bytes, std::int64_t at,
                            const std::string& name = "1.fgp") {
        const auto path = M().minisign.Path();
        { std::ofstream(path / name, std::ios::binary) << bytes; }
        const std::string comment = "timestamp:" + std::to_string(at) + "\tfile:" + name;
        EXPECT_TRUE(
            M().minisign.Run({"-S", "-s", "a.key", "-m", name, "-x", "out.sig", "-t", comment}));
        return ReadFile(path / "out.sig");
    }
    // A file whose lines name the time it was signed at.
    static std::string FileAt(std::int64_t at) {
        return "http://kelmora.example/" + std::to_string(at) + "\nsigned at " +
               std::to_string(at) + "\n";
    }
    static std::string Opens(std::int64_t at) {
        return "http://kelmora.example/" + std::to_string(at);
    }

    // A server of this file signed at this time (or as this name), and a banner.
    static void Serve(testsupport::ScriptedServer& on, std::int64_t at,
                      const std::string& name = "1.fgp") {
        const std::string file = FileAt(at), signature = Sign(file, at, name);
        on.Handle([file, signature](const testsupport::Request& request) -> Reply {
            if (request.Target() == "/vashelo/kelmora/1.fgp") return {Send(HttpOk(file))};
            if (request.Target() == "/vashelo/kelmora/1.fgp.minisig")
                return {Send(HttpOk(signature))};
            if (request.Target() == "/vashelo/kelmora/banner.jpg") return {Send(HttpOk("x"))};
            return NotFound();
        });
    }
    static Reply NotFound() {
        return {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    }
    static std::string Here(const testsupport::ScriptedServer& s) {
        return "127.0.0.1:" + std::to_string(s.port());
    }
    static int AddressRequests(const testsupport::ScriptedServer& s) {
        int count = 0;
        for (const std::string& request : s.Requests())
            count += request.rfind("GET /vashelo/kelmora/1.fgp ", 0) == 0;
        return count;
    }

    // A lookup of the servers of `list`, with the state of the scratch folder unless told
    // otherwise (a new state object each time, loaded: the next process).
    void Make(const std::string& list, bool withState = true,
              std::vector<platform::DohResolver> doh = {}, std::string txtName = {}) {
        lookup.reset();
        ui.Reopen();
        lookup::AddressSigning signing;
        signing.keys = {M().key};
        signing.maxAgeDays = 30;
        if (withState) {
            signing.state = std::make_shared<lookup::FreshnessState>(stateFolder, signing.keys);
            EXPECT_TRUE(signing.state->Load().empty());
        }
        signing.warn = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            warnings.push_back(line);
        };
        signing.now = now;
        lookup::NetworkSettings network = testsupport::ScratchFolder::NetworkAt(list);
        network.doh = std::move(doh);
        network.txtName = std::move(txtName);
        lookup = std::make_unique<lookup::Lookup>(
            window, ui, std::move(network),
            [this](std::string_view link) {
                std::lock_guard lock(mutex);
                opened.emplace_back(link);
                return true;
            },
            limits, std::move(signing));
    }
    // One run, to its end; how long it held its busy claim.
    Clock::duration Run() {
        {
            std::lock_guard lock(mutex);
            opened.clear();
        }
        const auto start = Clock::now();
        ui.RunOnUi([&] { lookup->StartLookup(); });
        while (lookup->Busy() && Clock::now() - start < 20s) std::this_thread::sleep_for(1ms);
        const auto busy = Clock::now() - start;
        lookup->WaitForRuns();
        return busy;
    }
    std::vector<std::string> Opened() {
        std::lock_guard lock(mutex);
        return opened;
    }
    lookup::LookupOutcome LastOutcome() {
        const auto outcomes = window.Outcomes();
        return outcomes.empty() ? lookup::LookupOutcome{} : outcomes.back();
    }

    void TearDown() override { lookup.reset(); }

    testsupport::ScratchFolder folder{0};
    const std::string stateFolder = (folder.Path() / "state" / "vashelo").string();
    testsupport::RecordingWindow window;
    testsupport::PlainHandoff ui;
    lookup::DownloadLimits limits = [] {
        lookup::DownloadLimits l;
        l.connect = l.idle = 2000ms;
        l.hedgeDelay = 300ms;
        return l;
    }();
    std::function<std::chrono::sys_seconds()> now;
    std::mutex mutex;
    std::vector<std::string> opened, warnings;
    std::unique_ptr<lookup::Lookup> lookup;
};

struct FreshnessRow {
    const char* name;
    std::int64_t seen, offered;
    bool taken;
};

const FreshnessRow kFreshnessRows[] = {
    {"an older file", kNow - 3600, kNow - 3601, false},
    {"a day older", kNow - 3600, kNow - 3600 - 86400, false},
    {"the same time again", kNow - 3600, kNow - 3600, true},
    {"a newer file", kNow - 3600, kNow - 60, true},
};

TEST_F(FreshnessRunTest, AFileOlderThanOneSeenInAnEarlierRunIsRefused) {
    for (const FreshnessRow& row : kFreshnessRows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(stateFolder);
        testsupport::ScriptedServer server;
        Serve(server, row.seen);
        Make(Here(server));
        Run();
        ASSERT_EQ(Opened(), std::vector<std::string>{Opens(row.seen)});

        // The next process, the same state folder.
        Serve(server, row.offered);
        Make(Here(server));
        Run();
        const lookup::LookupOutcome outcome = LastOutcome();
        ASSERT_EQ(outcome.servers.size(), 1u);
        EXPECT_EQ(outcome.found, row.taken);
        EXPECT_EQ(outcome.servers[0].failure, row.taken ? Failure::None : Failure::OlderThanSeen);
        EXPECT_EQ(outcome.servers[0].signedAt,
                  std::chrono::sys_seconds(std::chrono::seconds(row.offered)));
        if (row.taken) {
            EXPECT_EQ(Opened(), std::vector<std::string>{Opens(row.offered)});
            EXPECT_EQ(ReadFile("3421.fgp"), FileAt(row.offered));
        } else {
            // The file of the run before is what the window shows, marked and not opened.
            EXPECT_EQ(lookup::FailureLines(outcome),
                      std::vector<std::string>{"vashelo: " + Here(server) +
                                               ": signature: older than a file already seen"});
            EXPECT_EQ(lookup::ReasonOf(outcome), lookup::FailureReason::OlderThanSeen);
            EXPECT_TRUE(Opened().empty());
            EXPECT_EQ(window.Label(LabelId::AddressLabel).caption, Opens(row.seen) + "\n");
            EXPECT_EQ(outcome.lastVerifiedSignedAt,
                      std::chrono::sys_seconds(std::chrono::seconds(row.seen)));
            EXPECT_FALSE(std::filesystem::exists("3421.fgp"));
        }
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(FreshnessRunTest, ARefreshNeverGoesBackToAnOlderFileEvenWithoutAState) {
    for (const FreshnessRow& row : kFreshnessRows) {
        SCOPED_TRACE(row.name);
        testsupport::ScriptedServer server;
        Serve(server, row.seen);
        Make(Here(server), false);
        Run();
        ASSERT_EQ(Opened(), std::vector<std::string>{Opens(row.seen)});
        // The same lookup again, as the refresh icon starts it.
        Serve(server, row.offered);
        Run();
        const lookup::LookupOutcome outcome = LastOutcome();
        EXPECT_EQ(outcome.found, row.taken);
        EXPECT_EQ(Opened(), row.taken ? std::vector<std::string>{Opens(row.offered)}
                                      : std::vector<std::string>{});
        EXPECT_EQ(window.Label(LabelId::AddressIndicator).caption,
                  row.taken ? "Are searching..." : "Erorr");
    }
}

TEST_F(FreshnessRunTest, AStateThatCannotBeWrittenStillKeepsTheFloorAndSaysSo) {
    // A file where the state's folder would be made.
    std::filesystem::create_directories(folder.Path() / "state");
    { std::ofstream(stateFolder) << "not a folder"; }
    testsupport::ScriptedServer server;
    Serve(server, kNow - 100);
    lookup.reset();
    ui.Reopen();
    lookup::AddressSigning signing;
    signing.keys = {M().key};
    signing.state = std::make_shared<lookup::FreshnessState>(stateFolder, signing.keys);
    signing.warn = [this](const std::string& line) {
        std::lock_guard lock(mutex);
        warnings.push_back(line);
    };
    lookup = std::make_unique<lookup::Lookup>(
        window, ui, testsupport::ScratchFolder::NetworkAt(Here(server)),
        [this](std::string_view link) {
            std::lock_guard lock(mutex);
            opened.emplace_back(link);
            return true;
        },
        limits, std::move(signing));
    Run();
    ASSERT_EQ(Opened(), std::vector<std::string>{Opens(kNow - 100)});
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(warnings.size(), 3u);
        for (const std::string& line : warnings)
            EXPECT_NE(line.find("is not remembered for the next"), std::string::npos) << line;
    }
    Serve(server, kNow - 200);
    Run();
    EXPECT_EQ(LastOutcome().servers.at(0).failure, Failure::OlderThanSeen);
    EXPECT_TRUE(Opened().empty());
}

TEST_F(FreshnessRunTest, AFileSignedAsAnotherNameIsRefused) {
    testsupport::ScriptedServer server;
    Serve(server, kNow - 10, "draft-lines.txt");
    Make(Here(server));
    Run();
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(
        lookup::FailureLines(LastOutcome()),
        std::vector<std::string>{"vashelo: " + Here(server) + ": signature: names another file"});
    EXPECT_FALSE(std::filesystem::exists(stateFolder)) << "nothing shown, nothing remembered";
}

TEST_F(FreshnessRunTest, EntriesForTheSameServerAreAskedOnce) {
    testsupport::ScriptedServer failing, good;
    failing.Handle([](const testsupport::Request&) { return NotFound(); });
    Serve(good, kNow - 10);
    const std::string port = std::to_string(failing.port());
    Make("127.0.0.1:" + port + ";http://127.0.0.1:" + port + ";HTTP://127.0.0.1:" + port + ";" +
         Here(good) + ";" + Here(good));
    Run();
    EXPECT_EQ(Opened(), std::vector<std::string>{Opens(kNow - 10)});
    EXPECT_EQ(AddressRequests(failing), 1);
    EXPECT_EQ(AddressRequests(good), 1);
    EXPECT_EQ(LastOutcome().servers.size(), 2u);
}

TEST_F(FreshnessRunTest, TheLastGoodServerIsAskedFirst) {
    testsupport::ScriptedServer first, second;
    first.Handle([](const testsupport::Request&) { return NotFound(); });
    Serve(second, kNow - 20);
    Make(Here(first) + ";" + Here(second));
    Run();
    ASSERT_EQ(Opened(), std::vector<std::string>{Opens(kNow - 20)});
    // The first server has the file now too; the next process still asks the second first,
    // and gets its answer before any hedge.
    Serve(first, kNow - 10);
    Make(Here(first) + ";" + Here(second));
    Run();
    EXPECT_EQ(Opened(), std::vector<std::string>{Opens(kNow - 20)});
    EXPECT_EQ(AddressRequests(first), 1) << "only in the first run";
    EXPECT_EQ(AddressRequests(second), 2);
}

TEST_F(FreshnessRunTest, ASilentServerIsOvertakenAndCancelled) {
    testsupport::ScriptedServer silent, good;
    silent.Script({Hold()});
    Serve(good, kNow - 10);
    Make(Here(silent) + ";" + Here(good));
    const auto busy = Run();
    EXPECT_EQ(Opened(), std::vector<std::string>{Opens(kNow - 10)});
    ASSERT_EQ(silent.Requests().size(), 1u);
    // Asked once the hedge delay had passed, and the silent one cut short at once, far
    // before its idle limit of 2 s.
    EXPECT_GE(busy, limits.hedgeDelay);
    EXPECT_LT(busy, limits.hedgeDelay + 1200ms);
    const lookup::LookupOutcome outcome = LastOutcome();
    ASSERT_EQ(outcome.servers.size(), 2u);
    EXPECT_EQ(outcome.servers[0].server.written, Here(silent));
    EXPECT_EQ(outcome.servers[0].error, platform::HttpError::Cancelled);
    EXPECT_EQ(outcome.servers[1].server.written, Here(good));
    EXPECT_TRUE(lookup::FailureLines(outcome).empty());
    // The banner came from the server that gave the file.
    EXPECT_EQ(good.Requests().back().rfind("GET /vashelo/kelmora/banner.jpg ", 0), 0u);
}

TEST_F(FreshnessRunTest, AFailingServerStartsTheNextAtOnce) {
    testsupport::ScriptedServer failing, good;
    failing.Handle([](const testsupport::Request&) { return NotFound(); });
    Serve(good, kNow - 10);
    limits.hedgeDelay = 5s;
    Make(Here(failing) + ";" + Here(good));
    const auto busy = Run();
    EXPECT_EQ(Opened(), std::vector<std::string>{Opens(kNow - 10)});
    EXPECT_LT(busy, 2s);
}

// The site's TXT record is one more channel, after the servers: with every server down the
// signed file comes from it, is opened, and no banner is asked of the resolver.
TEST_F(FreshnessRunTest, TheTxtRecordGivesTheAddressWhenEveryServerFails) {
    constexpr char kName[] = "addr.kelmora.example";
    testsupport::ScriptedServer failing, resolver;
    failing.Handle([](const testsupport::Request&) { return NotFound(); });
    const std::string file = FileAt(kNow - 20);
    const std::vector<std::string> record =
        lookup::EncodeTxtRecord(file, Sign(file, kNow - 20)).strings;
    ASSERT_FALSE(record.empty());
    resolver.Handle([&](const testsupport::Request&) -> Reply {
        return testsupport::DnsReply(
            testsupport::AnswerMessage({kName, {{kName, record, ""}}, LDNS_RCODE_NOERROR}));
    });
    Make(Here(failing), true, {{resolver.Url("/dns-query"), {}}}, kName);
    Run();
    EXPECT_EQ(Opened(), std::vector<std::string>{Opens(kNow - 20)});
    EXPECT_EQ(resolver.Requests().size(), 1u);
    const lookup::LookupOutcome outcome = LastOutcome();
    ASSERT_TRUE(outcome.found);
    EXPECT_EQ(outcome.servers.back().server.written,
              "txt:addr.kelmora.example@127.0.0.1:" + std::to_string(resolver.port()));
    // The run holds the address the record gave, line end and all.
    ASSERT_EQ(lookup->SiteAddress().substr(0, Opens(kNow - 20).size()), Opens(kNow - 20));
}

TEST_F(FreshnessRunTest, EveryServerSilentEndsWithinTheWholeLookupsBudget) {
    std::vector<std::unique_ptr<testsupport::ScriptedServer>> silent;
    std::string list;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(std::make_unique<testsupport::ScriptedServer>());
        silent.back()->Script({Hold()});
        list += (list.empty() ? "" : ";") + Here(*silent.back());
    }
    limits.hedgeDelay = 100ms;
    limits.idle = 5000ms;
    limits.lookupBudget = 800ms;
    Make(list);
    const auto busy = Run();
    EXPECT_GE(busy, 800ms);
    EXPECT_LT(busy, 800ms + 700ms);
    EXPECT_EQ(window.Label(LabelId::AddressIndicator).caption, "Erorr");
    // At most four at once, the later ones started as the hedge delay passed.
    const lookup::LookupOutcome outcome = LastOutcome();
    EXPECT_EQ(outcome.servers.size(), 4u);
    for (const std::string& line : lookup::FailureLines(outcome))
        EXPECT_NE(line.find(": total time limit passed"), std::string::npos) << line;
    EXPECT_EQ(lookup::ReasonOf(outcome), lookup::FailureReason::TooSlow);
}

TEST_F(FreshnessRunTest, TheLastVerifiedFileIsShownNotOpenedWhenEveryServerFails) {
    const struct {
        const char* name;
        int daysLater;  // the clock of the second run, after the file was signed
        bool shown;
    } rows[] = {{"still young enough", 1, true}, {"too old by now", 40, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(stateFolder);
        testsupport::ScriptedServer server;
        Serve(server, kNow - 30);
        Make(Here(server));
        Run();
        ASSERT_EQ(Opened(), std::vector<std::string>{Opens(kNow - 30)});
        std::filesystem::remove("3421.fgp");

        // The next process: the server is gone.
        server.Handle([](const testsupport::Request&) { return NotFound(); });
        now = [days = row.daysLater] {
            return std::chrono::sys_seconds(std::chrono::seconds(kNow)) +
                   std::chrono::hours(24 * days);
        };
        Make(Here(server));
        const std::size_t requestsBefore = server.Requests().size();
        Run();
        now = nullptr;
        const lookup::LookupOutcome outcome = LastOutcome();
        EXPECT_FALSE(outcome.found);
        EXPECT_TRUE(Opened().empty());
        EXPECT_FALSE(std::filesystem::exists("3421.fgp"));
        EXPECT_EQ(server.Requests().size(), requestsBefore + 1) << "no banner";
        if (row.shown) {
            EXPECT_EQ(outcome.lastVerifiedSignedAt,
                      std::chrono::sys_seconds(std::chrono::seconds(kNow - 30)));
            EXPECT_TRUE(window.Label(LabelId::AddressLabel).visible);
            EXPECT_FALSE(window.Label(LabelId::AddressIndicator).visible);
            EXPECT_EQ(window.Label(LabelId::MessageLine1).caption,
                      "signed at " + std::to_string(kNow - 30) + "\n");
            // A click on the address opens it.
            EXPECT_EQ(lookup->SiteAddress(), Opens(kNow - 30) + "\n");
        } else {
            EXPECT_EQ(outcome.lastVerifiedSignedAt, std::nullopt);
            EXPECT_EQ(window.Label(LabelId::AddressIndicator).caption, "Erorr");
        }
    }
}

}  // namespace
