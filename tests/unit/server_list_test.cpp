// The server list: the parser's table, the configure step's check held against it, the
// settings the program starts with, and the lines a run's failed servers get.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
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

// An https entry, with its pins and Host header.
ServerEntry Tls(std::string written, std::string host, std::optional<std::uint16_t> port,
                std::vector<std::string> pins = {}, std::string hostHeader = {}) {
    ServerEntry entry = Entry(std::move(written), std::move(host), port);
    entry.scheme = platform::UrlScheme::Https;
    entry.pins = std::move(pins);
    entry.hostHeader = std::move(hostHeader);
    return entry;
}

ServerEntry Fronted(ServerEntry entry, std::string hostHeader) {
    entry.hostHeader = std::move(hostHeader);
    return entry;
}

// Two SHA-256 digests in base64, as pins.
const std::string kPin = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const std::string kOtherPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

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
        {"https", "https://one.example", {Tls("https://one.example", "one.example", {})}, {}},
        {"https in capitals with a port",
         "HTTPS://[::1]:8443",
         {Tls("HTTPS://[::1]:8443", "[::1]", 8443)},
         {}},
        {"a pin",
         "https://m.example:8443#pin=" + kPin,
         {Tls("https://m.example:8443#pin=" + kPin, "m.example", 8443, {kPin})},
         {}},
        {"two pins and a Host, fronted",
         "https://front.example#pin=" + kPin + "," + kOtherPin + "&host=real.example",
         {Tls("https://front.example#pin=" + kPin + "," + kOtherPin + "&host=real.example",
              "front.example", {}, {kPin, kOtherPin}, "real.example")},
         {}},
        {"host= before pin=",
         "https://f.example#host=r.example&pin=" + kPin,
         {Tls("https://f.example#host=r.example&pin=" + kPin, "f.example", {}, {kPin},
              "r.example")},
         {}},
        {"host= on plain entries",
         "a:81#host=real.example;http://b#host=r_2.example",
         {Fronted(Entry("a:81#host=real.example", "a", 81), "real.example"),
          Fronted(Entry("http://b#host=r_2.example", "b", {}), "r_2.example")},
         {}},
        {"an option without a value", "a#pin", {}, lookup::ServerListError{"a#pin", "empty pin"}},
        {"a pin on plain http",
         "a#pin=" + kPin,
         {},
         lookup::ServerListError{"a#pin=" + kPin, "pin= is for https:// entries only"}},
        {"a pin too short",
         "https://a#pin=sha256//47DEQpj8HBSa=",
         {},
         lookup::ServerListError{"https://a#pin=sha256//47DEQpj8HBSa=",
                                 "pin is not sha256// and 44 characters of base64"}},
        {"a pin without sha256//",
         "https://a#pin=" + kPin.substr(8),
         {},
         lookup::ServerListError{"https://a#pin=" + kPin.substr(8),
                                 "pin is not sha256// and 44 characters of base64"}},
        {"a pin with a byte outside base64",
         "https://a#pin=sha256//47DEQpj8HBSa-/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
         {},
         lookup::ServerListError{
             "https://a#pin=sha256//47DEQpj8HBSa-/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
             "pin is not sha256// and 44 characters of base64"}},
        {"an empty pin after a comma",
         "https://a#pin=" + kPin + ",",
         {},
         lookup::ServerListError{"https://a#pin=" + kPin + ",",
                                 "pin is not sha256// and 44 characters of base64"}},
        {"pin= twice",
         "https://a#pin=" + kPin + "&pin=" + kOtherPin,
         {},
         lookup::ServerListError{"https://a#pin=" + kPin + "&pin=" + kOtherPin,
                                 "pin= given twice"}},
        {"host= twice",
         "a#host=b&host=c",
         {},
         lookup::ServerListError{"a#host=b&host=c", "host= given twice"}},
        {"an empty host=", "a#host=", {}, lookup::ServerListError{"a#host=", "empty host="}},
        {"a host= that is no name",
         "a#host=b:80",
         {},
         lookup::ServerListError{"a#host=b:80", "bad host= name"}},
        {"a path in host=",
         "a#host=b/c",
         {},
         lookup::ServerListError{"a#host=b/c", "bad host= name"}},
        {"nothing after #", "a#", {}, lookup::ServerListError{"a#", "empty option"}},
        {"a trailing &", "a#host=b&", {}, lookup::ServerListError{"a#host=b&", "empty option"}},
        {"an unknown option",
         "https://a#pins=" + kPin,
         {},
         lookup::ServerListError{"https://a#pins=" + kPin, "unknown option"}},
        {"options in capitals",
         "a#HOST=b",
         {},
         lookup::ServerListError{"a#HOST=b", "unknown option"}},
        {"options without a host",
         "https://#host=b",
         {},
         lookup::ServerListError{"https://#host=b", "empty host"}},
        {"a path before the options",
         "https://a/x#host=b",
         {},
         lookup::ServerListError{"https://a/x#host=b", "a path is not allowed"}},
        {"a space", "a; b", {}, lookup::ServerListError{" b", "space or control byte"}},
        {"a tab", "a\tb", {}, lookup::ServerListError{"a\tb", "space or control byte"}},
        {"a line end", "a\n", {}, lookup::ServerListError{"a\n", "space or control byte"}},
        {"another scheme", "ftp://a", {}, lookup::ServerListError{"ftp://a", "unknown scheme"}},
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
    // Plain entries ask with no pin and the host's own Host header.
    const platform::HttpRequest request = plain.SignatureRequest();
    EXPECT_EQ(request.url, plain.SignatureUrl());
    EXPECT_TRUE(request.pins.empty());
    EXPECT_EQ(request.hostHeader, "");
}

// A fronted https entry: its URLs connect to the front, its requests carry the pins and the
// Host asked for, and what names it is what the list wrote.
TEST(ServerListTest, AnHttpsEntryAsksItsOwnSchemeWithItsPinsAndHost) {
    const std::string written = "https://front.example:8443#pin=" + kPin + "&host=real.example";
    const ServerEntry entry = ParseServerList(written).entries.at(0);
    EXPECT_EQ(entry.Authority(), "front.example:8443");
    EXPECT_EQ(entry.AddressFileUrl(), "https://front.example:8443/vashelo/kelmora/1.fgp");
    for (const auto& [request, url] :
         {std::pair{entry.AddressFileRequest(), entry.AddressFileUrl()},
          std::pair{entry.SignatureRequest(), entry.SignatureUrl()},
          std::pair{entry.BannerRequest(), entry.BannerUrl()}}) {
        EXPECT_EQ(request.url, url);
        EXPECT_EQ(request.pins, std::vector<std::string>{kPin});
        EXPECT_EQ(request.hostHeader, "real.example");
        EXPECT_EQ(request.accept, "");
    }
    lookup::ServerOutcome failed;
    failed.server = entry;
    failed.failure = lookup::ServerOutcome::Failure::Download;
    failed.error = platform::HttpError::PinMismatch;
    lookup::LookupOutcome outcome;
    outcome.servers = {failed};
    EXPECT_EQ(lookup::FailureLines(outcome),
              std::vector<std::string>{"vashelo: " + written + ": TLS key does not match its pin"});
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
        // Every https entry before any plain one, each group in list order.
        {"a;https://b;http://c;https://d#host=e;f",
         {"https://b", "https://d#host=e", "a", "http://c", "f"}},
        {"https://b;a", {"https://b", "a"}},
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
    // The built-in list the same.
    std::vector<std::string> written;
    for (const ServerEntry& entry :
         vashelo::MakeStartupSettings(std::nullopt, "a;https://b#pin=" + kPin + ";c;https://d")
             .settings.network.servers)
        written.push_back(entry.written);
    EXPECT_EQ(written, (std::vector<std::string>{"https://b#pin=" + kPin, "https://d", "a", "c"}));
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

TEST(StartupSettingsTest, OnlyABuildWithKeysHasAStateFolderAndItsLoadIsTold) {
    char pattern[] = "/tmp/vashelo-signing-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    std::vector<std::string> told;
    const auto warn = [&told](const std::string& line) { told.push_back(line); };

    // Without keys: nothing read, nothing made, even with the variables set.
    lookup::AddressSigning signing =
        vashelo::MakeAddressSigning(lookup::AddressSigning{}, base.c_str(), nullptr, warn);
    EXPECT_EQ(signing.state, nullptr);
    EXPECT_FALSE(signing.warn);

    lookup::AddressSigning keyed;
    keyed.keys.push_back(lookup::minisign::PublicKey{{1, 2, 3, 4, 5, 6, 7, 8}, {}});
    // A missing folder is a first run: no line.
    signing = vashelo::MakeAddressSigning(keyed, base.c_str(), nullptr, warn);
    ASSERT_NE(signing.state, nullptr);
    EXPECT_EQ(signing.state->Folder(), base + "/vashelo");
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(signing.warn);
    // No usable variable: no state, the floor in memory alone.
    EXPECT_EQ(vashelo::MakeAddressSigning(keyed, "relative", nullptr, warn).state, nullptr);
    // A file where the folder should be: one line, and the state is still there, empty.
    { std::ofstream(base + "/vashelo") << "x"; }
    signing = vashelo::MakeAddressSigning(keyed, base.c_str(), nullptr, warn);
    ASSERT_NE(signing.state, nullptr);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "vashelo: " + base +
                           "/vashelo: is not a folder; older address files are not refused "
                           "this run");
    std::remove((base + "/vashelo").c_str());
    ::rmdir(pattern);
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
        {Failed("https://m.example", HttpError::PinMismatch),
         "vashelo: https://m.example: TLS key does not match its pin"},
        {Failed("https://m.example", HttpError::Certificate),
         "vashelo: https://m.example: certificate not trusted"},
        {Failed("https://m.example", HttpError::Tls),
         "vashelo: https://m.example: TLS handshake failed"},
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
    auto intercepted = Failed("https://m.example", HttpError::PinMismatch);
    auto untrusted = Failed("https://m.example", HttpError::Certificate);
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
        // Someone in between on TLS is an outage to the user (no file came), never slowness.
        {{intercepted, slow}, FailureReason::Unreachable},
        {{slow, untrusted}, FailureReason::Unreachable},
        {{intercepted, forged}, FailureReason::NotSigned},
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

// The way a found address came is told only when it was a way past a filter.
TEST(ChannelLineTest, NamesTheWayOnlyWhenTheRunFoundItPastAFilter) {
    lookup::LookupOutcome outcome;
    outcome.found = true;
    EXPECT_EQ(lookup::ChannelLine(outcome), std::nullopt);
    outcome.foundThrough = "https://m.example#pin=x through proxy socks5h://127.0.0.1:9050";
    EXPECT_EQ(lookup::ChannelLine(outcome),
              "vashelo: address from https://m.example#pin=x through proxy "
              "socks5h://127.0.0.1:9050");
    outcome.found = false;
    EXPECT_EQ(lookup::ChannelLine(outcome), std::nullopt);
}

}  // namespace
