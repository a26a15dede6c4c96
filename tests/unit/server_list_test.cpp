// The server list: the parser's table, the configure step's check held against it, the
// settings the program starts with, and the lines a run's failed servers get.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "app/startup_settings.h"
#include "lookup/lookup_outcome.h"
#include "lookup/server_entry.h"
#include "tests/support/run_program.h"

namespace {

using lookup::ParseServerList;
using lookup::ServerEntry;
using lookup::ServerList;

ServerEntry Entry(std::string written, std::string host, std::optional<std::uint16_t> port) {
    ServerEntry entry;
    entry.written = std::move(written);
    entry.host = std::move(host);
    entry.port = port;
    return entry;
}

struct ListCase {
    const char* name;
    std::string list;
    std::vector<ServerEntry> entries;              // when accepted
    std::optional<lookup::ServerListError> error;  // when refused
};

const std::vector<ListCase>& Cases() {
    static const std::vector<ListCase> cases = {
        {"empty", "", {}, {}},
        {"only ';'", ";;", {}, {}},
        {"a host", "one.example", {Entry("one.example", "one.example", {})}, {}},
        {"host and port", "one.example:8080", {Entry("one.example:8080", "one.example", 8080)}, {}},
        {"the http scheme",
         "http://one.example:81",
         {Entry("http://one.example:81", "one.example", 81)},
         {}},
        {"the scheme in capitals",
         "HTTP://one.example",
         {Entry("HTTP://one.example", "one.example", {})},
         {}},
        {"IPv4 address", "127.0.0.1:1", {Entry("127.0.0.1:1", "127.0.0.1", 1)}, {}},
        {"IPv6 address", "[::1]:8080", {Entry("[::1]:8080", "[::1]", 8080)}, {}},
        {"IPv6 address without port",
         "http://[fe80::1]",
         {Entry("http://[fe80::1]", "[fe80::1]", {})},
         {}},
        {"highest port", "a:65535", {Entry("a:65535", "a", 65535)}, {}},
        {"entries in order, empty ones dropped",
         ";a;;b:2;",
         {Entry("a", "a", {}), Entry("b:2", "b", 2)},
         {}},
        {"port zero", "a;b:0", {}, lookup::ServerListError{"b:0", "port is zero"}},
        {"port too large", "a:65536", {}, lookup::ServerListError{"a:65536", "port is over 65535"}},
        {"port far too large",
         "a:1234567",
         {},
         lookup::ServerListError{"a:1234567", "port is over 65535"}},
        {"port not a number",
         "a:http",
         {},
         lookup::ServerListError{"a:http", "port is not a number"}},
        {"empty port", "a:", {}, lookup::ServerListError{"a:", "empty port"}},
        {"leading zero", "a:080", {}, lookup::ServerListError{"a:080", "port has a leading zero"}},
        {"empty host", ":80", {}, lookup::ServerListError{":80", "empty host"}},
        {"scheme alone", "http://", {}, lookup::ServerListError{"http://", "empty host"}},
        {"a path", "a/b", {}, lookup::ServerListError{"a/b", "a path is not allowed"}},
        {"a trailing slash",
         "http://a/",
         {},
         lookup::ServerListError{"http://a/", "a path is not allowed"}},
        {"options", "a#pin", {}, lookup::ServerListError{"a#pin", "options are not allowed"}},
        {"a space", "a; b", {}, lookup::ServerListError{" b", "space or control byte"}},
        {"a tab", "a\tb", {}, lookup::ServerListError{"a\tb", "space or control byte"}},
        {"a line end", "a\n", {}, lookup::ServerListError{"a\n", "space or control byte"}},
        {"another scheme", "https://a", {}, lookup::ServerListError{"https://a", "unknown scheme"}},
        {"user information",
         "u@a",
         {},
         lookup::ServerListError{"u@a", "user information is not allowed"}},
        {"IPv6 without brackets",
         "::1",
         {},
         lookup::ServerListError{"::1", "more than one ':' (an IPv6 address goes in brackets)"}},
        {"IPv6 unclosed",
         "[::1",
         {},
         lookup::ServerListError{"[::1", "IPv6 address without its closing bracket"}},
        {"IPv6 empty", "[]:80", {}, lookup::ServerListError{"[]:80", "empty host"}},
        {"IPv6 not hex", "[::g]", {}, lookup::ServerListError{"[::g]", "bad IPv6 address"}},
        {"text after IPv6",
         "[::1]x",
         {},
         lookup::ServerListError{"[::1]x", "bad text after the IPv6 address"}},
        {"a byte no host has", "a!b", {}, lookup::ServerListError{"a!b", "bad host name"}},
        {"a byte outside ASCII",
         "k\xc3\xa9lmora.example",
         {},
         lookup::ServerListError{"k\xc3\xa9lmora.example", "bad host name"}},
    };
    return cases;
}

TEST(ServerListTest, ParsesEntriesOrNamesTheMalformedOne) {
    for (const ListCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const ServerList parsed = ParseServerList(c.list);
        EXPECT_EQ(parsed.entries, c.entries);
        EXPECT_EQ(parsed.error, c.error);
    }
}

// The configure step's check (cmake/ServerList.cmake) accepts exactly the lists the parser does.
TEST(ServerListTest, TheConfigureStepAcceptsWhatTheParserAccepts) {
    for (const ListCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const int status =
            testsupport::RunProgram({VASHELO_CMAKE_COMMAND, "-DVASHELO_SERVER_HOST=" + c.list, "-P",
                                     VASHELO_SERVER_LIST_CHECK})
                .status;
        EXPECT_EQ(status == 0, !c.error.has_value());
    }
}

TEST(ServerListTest, UrlsAreBuiltFromTheEntryAsTodaysEntriesMeantThem) {
    const ServerEntry plain = ParseServerList("kelmora-address.example").entries.at(0);
    EXPECT_EQ(plain.AddressFileUrl(), "http://kelmora-address.example/vashelo/kelmora/1.fgp");
    EXPECT_EQ(plain.SignatureUrl(), "http://kelmora-address.example/vashelo/kelmora/1.fgp.minisig");
    EXPECT_EQ(plain.BannerUrl(), "http://kelmora-address.example/vashelo/kelmora/banner.jpg");
    // The scheme written out means the same as none.
    for (const char* same : {"127.0.0.1:8080", "http://127.0.0.1:8080", "HTTP://127.0.0.1:8080"})
        EXPECT_EQ(ParseServerList(same).entries.at(0).AddressFileUrl(),
                  "http://127.0.0.1:8080/vashelo/kelmora/1.fgp");
    EXPECT_EQ(ParseServerList("[::1]:81").entries.at(0).BannerUrl(),
              "http://[::1]:81/vashelo/kelmora/banner.jpg");
}

TEST(StartupSettingsTest, TheVariableReplacesTheBuiltInListWhenItNamesAnEntry) {
    const struct {
        std::optional<std::string> variable;
        std::vector<std::string> servers;  // as written
    } cases[] = {
        {std::nullopt, {"built.example", "mirror.example:81"}},
        {"", {"built.example", "mirror.example:81"}},
        {";", {"built.example", "mirror.example:81"}},
        {"one.example", {"one.example"}},
        {";one.example;;http://two.example:8080;", {"one.example", "http://two.example:8080"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(not set)"));
        vashelo::SettingSource environment;
        environment.values.server = c.variable;
        const vashelo::StartupSettingsResult result = vashelo::MakeStartupSettings(
            {environment}, {"built.example;mirror.example:81", "", "off"});
        EXPECT_FALSE(result.problem);
        std::vector<std::string> written;
        for (const ServerEntry& entry : result.settings.network.servers)
            written.push_back(entry.written);
        EXPECT_EQ(written, c.servers);
    }
}

TEST(StartupSettingsTest, AMalformedVariableIsOneLineAndNoServers) {
    vashelo::SettingSource environment;
    environment.values.server = "good.example;bad.example:0\x01";
    const vashelo::StartupSettingsResult result =
        vashelo::MakeStartupSettings({environment}, {"built.example", "", "off"});
    ASSERT_TRUE(result.problem);
    EXPECT_EQ(*result.problem,
              "vashelo: VASHELO_SERVER: bad.example:0\\x01: space or control byte");
    EXPECT_TRUE(result.settings.network.servers.empty());
}

lookup::ServerOutcome Failed(const std::string& entry, platform::HttpError error) {
    lookup::ServerOutcome server;
    server.server = ParseServerList(entry).entries.at(0);
    server.failure = lookup::ServerOutcome::Failure::Download;
    server.error = error;
    return server;
}

TEST(FailureLinesTest, OneFixedLineForEachFailedServer) {
    using platform::HttpError;
    using Outcome = lookup::ServerOutcome;
    auto refused = Failed("127.0.0.1:1", HttpError::Connect);
    refused.osErrno = ECONNREFUSED;
    auto unreachable = Failed("10.0.0.1", HttpError::Connect);
    unreachable.osErrno = ENETUNREACH;
    auto status = Failed("mirror.example:8080", HttpError::Status);
    status.status = 404;
    auto idle = Failed("slow.example", HttpError::Timeout);
    idle.connected = true;
    idle.limit = std::chrono::seconds(30);
    auto connecting = Failed("far.example", HttpError::Timeout);
    connecting.limit = std::chrono::seconds(15);
    auto total = Failed("drip.example", HttpError::TotalTime);
    auto signature = Failed("host", HttpError::None);
    signature.failure = Outcome::Failure::Signature;
    signature.verdict = lookup::minisign::Verdict::BadSignature;
    auto old = Failed("host", HttpError::None);
    old.failure = Outcome::Failure::Signature;
    old.verdict = lookup::minisign::Verdict::TooOld;
    auto noSignature = Failed("host", HttpError::Status);
    noSignature.download = Outcome::Download::Signature;
    noSignature.status = 404;
    auto held = Failed("host", HttpError::None);
    held.failure = Outcome::Failure::CacheFile;
    auto shared = held;
    shared.file = Outcome::FileProblem::NotOursAlone;
    auto cancelled = Failed("closed.example", HttpError::Cancelled);
    auto good = Failed("good.example", HttpError::None);
    good.failure = Outcome::Failure::None;

    const std::pair<Outcome, std::optional<std::string>> rows[] = {
        {refused, "vashelo: 127.0.0.1:1: connection refused"},
        {unreachable, "vashelo: 10.0.0.1: network unreachable"},
        {status, "vashelo: mirror.example:8080: HTTP status 404"},
        {Failed("nowhere.invalid", HttpError::Resolve),
         "vashelo: nowhere.invalid: name not resolved"},
        {idle, "vashelo: slow.example: timed out (no data for 30 s)"},
        {connecting, "vashelo: far.example: connection timed out (15 s)"},
        {total, "vashelo: drip.example: total time limit passed"},
        {Failed("cut.example", HttpError::Truncated), "vashelo: cut.example: reply cut short"},
        {Failed("lied.example", HttpError::Resolver),
         "vashelo: lied.example: DNS-over-HTTPS resolver failed"},
        {Failed("far.example", HttpError::Proxy),
         "vashelo: far.example: proxy could not be reached"},
        {signature, "vashelo: host: signature: does not verify"},
        {old, "vashelo: host: signature: too old"},
        {noSignature, "vashelo: host: signature: missing (HTTP status 404)"},
        {held, "vashelo: host: cache file could not be created"},
        {shared, "vashelo: host: cache file not ours alone"},
        {cancelled, std::nullopt},
        {good, std::nullopt},
    };
    for (const auto& [server, line] : rows) {
        SCOPED_TRACE(server.server.written);
        lookup::LookupOutcome outcome;
        outcome.servers = {server};
        EXPECT_EQ(lookup::FailureLines(outcome),
                  line ? std::vector<std::string>{*line} : std::vector<std::string>{});
    }
}

// What a user is told: tampering on any server before an outage, too slow only when every
// failed server ran out of time.
TEST(FailureReasonTest, TamperingIsToldBeforeAnOutageAndSlownessOnlyWhenEveryServerWasSlow) {
    using platform::HttpError;
    using Outcome = lookup::ServerOutcome;
    using lookup::FailureReason;
    const auto withVerdict = [](lookup::minisign::Verdict verdict) {
        auto server = Failed("host", HttpError::None);
        server.failure = Outcome::Failure::Signature;
        server.verdict = verdict;
        return server;
    };
    auto refused = Failed("127.0.0.1:1", HttpError::Connect);
    auto slow = Failed("slow.example", HttpError::Timeout);
    auto total = Failed("drip.example", HttpError::TotalTime);
    auto notFound = Failed("host", HttpError::Status);
    auto unsignedFile = notFound;
    unsignedFile.download = Outcome::Download::Signature;
    auto replay = Failed("host", HttpError::None);
    replay.failure = Outcome::Failure::OlderThanSeen;
    auto cancelled = Failed("closed.example", HttpError::Cancelled);
    auto lyingResolver = Failed("site.example", HttpError::Resolver);
    auto deadProxy = Failed("site.example", HttpError::Proxy);
    const auto forged = withVerdict(lookup::minisign::Verdict::BadSignature);
    const auto stranger = withVerdict(lookup::minisign::Verdict::UnknownKey);
    const auto renamed = withVerdict(lookup::minisign::Verdict::NamesAnotherFile);
    const auto old = withVerdict(lookup::minisign::Verdict::TooOld);
    const auto future = withVerdict(lookup::minisign::Verdict::FromTheFuture);

    const std::pair<std::vector<Outcome>, FailureReason> rows[] = {
        {{refused}, FailureReason::Unreachable},
        {{notFound}, FailureReason::Unreachable},
        {{}, FailureReason::Unreachable},
        {{slow, total}, FailureReason::TooSlow},
        {{slow, refused}, FailureReason::Unreachable},
        {{refused, slow}, FailureReason::Unreachable},
        {{slow, cancelled}, FailureReason::TooSlow},
        {{refused, forged}, FailureReason::NotSigned},
        {{stranger, slow}, FailureReason::NotSigned},
        {{renamed}, FailureReason::NotSigned},
        {{unsignedFile, refused}, FailureReason::NotSigned},
        {{refused, replay, slow}, FailureReason::OlderThanSeen},
        {{replay, forged}, FailureReason::NotSigned},
        {{old, refused}, FailureReason::TooOld},
        {{old, replay}, FailureReason::OlderThanSeen},
        {{future}, FailureReason::ClockOff},
        {{lyingResolver}, FailureReason::Unreachable},
        {{deadProxy, slow}, FailureReason::Unreachable},
        {{slow, deadProxy, forged}, FailureReason::NotSigned},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        lookup::LookupOutcome outcome;
        outcome.servers = rows[i].first;
        EXPECT_EQ(lookup::ReasonOf(outcome), rows[i].second);
    }
    lookup::LookupOutcome found;
    found.servers = {refused, Failed("good.example", HttpError::None)};
    found.servers.back().failure = Outcome::Failure::None;
    found.found = true;
    EXPECT_EQ(lookup::ReasonOf(found), std::nullopt);
}

}  // namespace
