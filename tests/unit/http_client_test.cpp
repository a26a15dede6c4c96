// The HTTP client against a loopback server that sends exactly the bytes each test scripts.
#include "platform/core/http_client.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/environment_guard.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tls_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count (sanitizer/allocator_interface.h, which GCC does not
// install).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace platform {

// Readable names in failure messages.
void PrintTo(HttpError error, std::ostream* out) {
    static const char* const kNames[] = {
        "None",      "Cancelled",   "Resolve",     "Connect", "Timeout",  "BadReply",
        "Status",    "Transfer",    "Sink",        "Setup",   "TotalTime", "TooLarge",
        "Truncated", "PinMismatch", "Certificate", "Tls",     "Resolver", "Proxy"};
    *out << kNames[static_cast<int>(error)];
}

}  // namespace platform

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::CookieLimits;
using platform::DownloadBounds;
using platform::HttpClient;
using platform::HttpError;
using platform::HttpResult;
using platform::HttpSettings;
using testsupport::Close;
using testsupport::Hold;
using testsupport::Repeat;
using testsupport::Reply;
using testsupport::Reset;
using testsupport::ScriptedServer;
using testsupport::Send;
using testsupport::SendPaced;
using testsupport::Sleep;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough that no reply of the table comes near it: a reply that makes the client wait
// for it shows up as a Timeout.
constexpr HttpSettings kRelaxed{5000ms, 2000ms};
constexpr HttpSettings kShortIdle{5000ms, 300ms};

struct Download {
    HttpResult result;
    std::string body;
    int sink_calls = 0;
    milliseconds took{0};
};

Download Fetch(HttpClient& client, const platform::HttpRequest& request,
               const DownloadBounds& bounds = {}) {
    Download d;
    const auto start = Clock::now();
    d.result = client.Get(
        request,
        [&d](const char* data, std::size_t size) {
            d.body.append(data, size);
            ++d.sink_calls;
            return true;
        },
        bounds);
    d.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return d;
}

Download Fetch(HttpClient& client, const std::string& url, const DownloadBounds& bounds = {}) {
    return Fetch(client, platform::HttpRequest{url}, bounds);
}

std::string ExpectedRequest(const std::string& target, const std::string& host,
                            const std::string& cookie = {}) {
    return "GET " + target + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
           "Accept: text/html, */*\r\n"
           "Accept-Encoding: identity\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
           "\r\n";
}

std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// --- How each kind of reply ends -------------------------------------------------------------

struct ReplyCase {
    std::string name;
    Reply reply;
    int status;
    HttpError error;   // None for a success
    std::string body;  // what the sink must have received
};

std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }

class ReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, EndsAsExpected) {
    const ReplyCase& c = GetParam();
    ScriptedServer server;
    server.Script(c.reply);
    HttpClient client(kRelaxed);

    const Download d = Fetch(client, server.Url("/file"));

    EXPECT_EQ(d.result.ok, c.error == HttpError::None);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_EQ(d.result.error, c.error);
    EXPECT_EQ(d.body, c.body);
    // Not even an empty piece of a body that is not delivered.
    EXPECT_EQ(d.sink_calls == 0, c.body.empty());
    // Every reply here ends by itself; waiting for the idle limit would be a fault.
    EXPECT_LT(d.took, 1000ms);
    // Nothing is tried again, also not after a failure.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Connections(), 1);
}

const std::string kBinary = "\x1f\x8b\0\xff\r\n\0z"s;
const std::string kOk = "HTTP/1.1 200 OK\r\n";
constexpr HttpError kNone = HttpError::None;
constexpr HttpError kBadReply = HttpError::BadReply;
constexpr HttpError kStatus = HttpError::Status;
constexpr HttpError kTruncated = HttpError::Truncated;
const std::string kChunkedHead = kOk + "Transfer-Encoding: chunked\r\n\r\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, testing::Values(
    // Successes: the body arrives as sent, undecoded.
    ReplyCase{"LengthHonoured", {Send(kOk + "Content-Length: 3\r\n\r\nabcEXTRA"), Hold()},
              200, kNone, "abc"},
    ReplyCase{"Chunked", {Send(kOk + "Transfer-Encoding: chunked\r\n\r\n"
                                     "3\r\nabc\r\n4\r\n\r\nde\r\n0\r\n\r\n"), Hold()},
              200, kNone, "abc\r\nde"},
    ReplyCase{"UntilClose", {Send(kOk + "\r\nhello"), Close()}, 200, kNone, "hello"},
    ReplyCase{"Http10UntilClose", {Send("HTTP/1.0 200 OK\r\n\r\nold"), Close()}, 200, kNone, "old"},
    ReplyCase{"NotDecoded", {Send(kOk + "Content-Encoding: gzip\r\nContent-Length: 8\r\n\r\n" +
                                  kBinary), Hold()},
              200, kNone, kBinary},
    ReplyCase{"OtherSuccess", {Send("HTTP/1.1 203 Other\r\nContent-Length: 2\r\n\r\nok"), Hold()},
              203, kNone, "ok"},
    ReplyCase{"NoContent", {Send("HTTP/1.1 204 No Content\r\n\r\n"), Hold()}, 204, kNone, ""},
    ReplyCase{"ContinueThenOk", {Send("HTTP/1.1 100 Continue\r\n\r\n" + Ok("abc")), Hold()},
              200, kNone, "abc"},
    // Ended by the close: a reply that declares no end, or one that declared exactly this.
    ReplyCase{"ExactLengthThenClosed", {Send(Ok("abc")), Close()}, 200, kNone, "abc"},
    ReplyCase{"ChunkedThenClosed", {Send(kChunkedHead + "3\r\nabc\r\n0\r\n\r\n"), Close()},
              200, kNone, "abc"},
    // An orderly close before the declared end: what arrived stays delivered, but it is no
    // whole body.
    ReplyCase{"ClosedBeforeLength", {Send(kOk + "Content-Length: 10\r\n\r\nabc"), Close()},
              200, kTruncated, "abc"},
    ReplyCase{"Http10ClosedBeforeLength", {Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n"
                                                "abc"), Close()},
              200, kTruncated, "abc"},
    ReplyCase{"ClosedInsideChunk", {Send(kChunkedHead + "5\r\nab"), Close()}, 200, kTruncated,
              "ab"},
    ReplyCase{"ClosedBetweenChunks", {Send(kChunkedHead + "3\r\nabc\r\n"), Close()}, 200,
              kTruncated, "abc"},
    ReplyCase{"ClosedInsideChunkSize", {Send(kChunkedHead + "3\r\nabc\r\n1"), Close()}, 200,
              kTruncated, "abc"},
    // The last chunk came, the empty line that ends its trailers did not.
    ReplyCase{"ClosedAfterLastChunk", {Send(kChunkedHead + "3\r\nabc\r\n0\r\n"), Close()}, 200,
              kTruncated, "abc"},
    // The connection fails in the body: what arrived before stays delivered.
    ReplyCase{"ResetInsideBody", {Send(kOk + "Content-Length: 10\r\n\r\nabc"), Sleep(100ms),
                                  Reset()},
              200, HttpError::Transfer, "abc"},
    // No complete header block.
    ReplyCase{"ClosedBeforeHeaders", {Close()}, 0, kBadReply, ""},
    ReplyCase{"ResetBeforeHeaders", {Reset()}, 0, kBadReply, ""},
    ReplyCase{"ClosedInsideStatusLine", {Send("HTTP/1.1 20"), Close()}, 0, kBadReply, ""},
    ReplyCase{"ClosedInsideHeaderLine", {Send(kOk + "Content-Le"), Close()}, 200, kBadReply, ""},
    ReplyCase{"ClosedBeforeEmptyLine", {Send(kOk + "Content-Length: 3\r\n"), Close()},
              200, kBadReply, ""},
    ReplyCase{"ContinueThenClosed", {Send("HTTP/1.1 100 Continue\r\n\r\n"), Close()},
              0, kBadReply, ""},
    ReplyCase{"Garbage", {Send("garbage\r\n\r\n"), Close()}, 0, kBadReply, ""},
    ReplyCase{"BadStatusCode", {Send("HTTP/1.1 2x0 OK\r\nContent-Length: 1\r\n\r\nx"), Hold()},
              0, kBadReply, ""},
    // Interim replies other than 100.
    ReplyCase{"ProcessingThenOk", {Send("HTTP/1.1 102 Processing\r\n\r\n" + Ok("abc")), Hold()},
              102, kBadReply, ""},
    ReplyCase{"SwitchingProtocols", {Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
                                          "abc"), Hold()},
              101, kBadReply, ""},
    // Replies that are no success: their body never reaches the sink.
    ReplyCase{"Found", {Send("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n"
                             "Content-Length: 5\r\n\r\nmoved"), Hold()},
              302, kStatus, ""},
    ReplyCase{"MovedWithoutLocation", {Send("HTTP/1.1 301 Moved\r\nContent-Length: 5\r\n\r\nmoved"),
                                       Hold()},
              301, kStatus, ""},
    ReplyCase{"NotModified", {Send("HTTP/1.1 304 Not Modified\r\n\r\n"), Hold()}, 304, kStatus, ""},
    ReplyCase{"OkWithLocation", {Send(kOk + "Location: /elsewhere\r\nContent-Length: 3\r\n\r\nabc"),
                                 Hold()},
              200, kStatus, ""},
    ReplyCase{"CreatedWithLowerCaseLocation", {Send("HTTP/1.1 201 Created\r\nlocation: /new\r\n"
                                                    "Content-Length: 3\r\n\r\nabc"), Hold()},
              201, kStatus, ""},
    ReplyCase{"NoContentWithLocation", {Send("HTTP/1.1 204 No Content\r\nLOCATION: /x\r\n\r\n"),
                                        Hold()},
              204, kStatus, ""},
    ReplyCase{"ContinueThenNotFound", {Send("HTTP/1.1 100 Continue\r\n\r\n"
                                            "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n"
                                            "gone"), Hold()},
              404, kStatus, ""},
    ReplyCase{"NotFound", {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"),
                           Hold()},
              404, kStatus, ""},
    ReplyCase{"ServerErrorUntilClose", {Send("HTTP/1.1 500 Internal Server Error\r\n\r\nbroken"),
                                        Close()},
              500, kStatus, ""},
    ReplyCase{"ServiceUnavailableChunked", {Send("HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked"
                                                 "\r\n\r\n4\r\nbusy\r\n0\r\n\r\n"), Hold()},
              503, kStatus, ""}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });
// clang-format on

// --- The longest header line -----------------------------------------------------------------

struct LineCase {
    std::string name;
    bool status_line;    // the long line is the status line, else a header line
    std::size_t length;  // without its line end
    bool ok;
};

std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.name; }

class HeaderLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(HeaderLineTest, LongestLineIs16384) {
    const LineCase& c = GetParam();
    std::string line;
    std::string reply;
    if (c.status_line) {
        line = "HTTP/1.1 200 ";
        line.append(c.length - line.size(), 'r');
        reply = line + "\r\nContent-Length: 3\r\n\r\nabc";
    } else {
        line = "X-Pad: ";
        line.append(c.length - line.size(), 'p');
        reply = "HTTP/1.1 200 OK\r\n" + line + "\r\nContent-Length: 3\r\n\r\nabc";
    }
    ScriptedServer server;
    server.Script({Send(reply), Hold()});
    HttpClient client(kRelaxed);

    const Download d = Fetch(client, server.Url("/"));

    EXPECT_EQ(d.result.ok, c.ok);
    EXPECT_EQ(d.result.error, c.ok ? HttpError::None : HttpError::BadReply);
    EXPECT_EQ(d.body, c.ok ? "abc" : "");
}

INSTANTIATE_TEST_SUITE_P(Lengths, HeaderLineTest,
                         testing::Values(LineCase{"Header16384", false, 16384, true},
                                         LineCase{"Header16385", false, 16385, false},
                                         LineCase{"Header60000", false, 60000, false},
                                         LineCase{"StatusLine16384", true, 16384, true},
                                         LineCase{"StatusLine16385", true, 16385, false}),
                         [](const testing::TestParamInfo<LineCase>& info) {
                             return info.param.name;
                         });

// --- The request on the wire -----------------------------------------------------------------

struct RequestCase {
    std::string name;
    std::string host;    // as written in the URL, before ":port"
    std::string path;    // as written in the URL after the port
    std::string target;  // what the request line must carry
};

std::ostream& operator<<(std::ostream& out, const RequestCase& c) { return out << c.name; }

class RequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestTest, ExactBytes) {
    const RequestCase& c = GetParam();
    ScriptedServer server;
    server.Script({Send(Ok("x"))});
    HttpClient client(kRelaxed);
    const std::string host = c.host + ":" + std::to_string(server.port());

    const Download d = Fetch(client, "http://" + host + c.path);

    EXPECT_TRUE(d.result.ok);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], ExpectedRequest(c.target, host));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RequestTest,
    testing::Values(RequestCase{"Root", "127.0.0.1", "/", "/"},
                    RequestCase{"NoPath", "127.0.0.1", "", "/"},
                    RequestCase{"DotsKept", "127.0.0.1", "/a/../b/./c//d", "/a/../b/./c//d"},
                    RequestCase{"QueryKept", "127.0.0.1", "/adr.txt?x=1&y=%41%2f",
                                "/adr.txt?x=1&y=%41%2f"},
                    RequestCase{"FragmentDropped", "127.0.0.1", "/page?q#part", "/page?q"},
                    RequestCase{"HostName", "localhost", "/kelmora/addr.txt", "/kelmora/addr.txt"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(HttpClientTest, IgnoresProxyOfTheEnvironment) {
    ScriptedServer server;
    server.Script({Send(Ok("direct"))});
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
    testsupport::EnvironmentGuard http_proxy("http_proxy", nowhere);
    testsupport::EnvironmentGuard all_proxy("ALL_PROXY", nowhere);
    HttpClient client(kRelaxed);

    const Download d = Fetch(client, server.Url("/a"));

    EXPECT_TRUE(d.result.ok);
    EXPECT_EQ(d.body, "direct");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0],
              ExpectedRequest("/a", "127.0.0.1:" + std::to_string(server.port())));
}

TEST(HttpClientTest, SendsCookiesOfEarlierReplies) {
    ScriptedServer server;
    server.ScriptSequence({
        {Send("HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\nSet-Cookie: c=d\r\n"
              "Content-Length: 1\r\n\r\n1")},
        {Send(Ok("2"))},
    });
    HttpClient client(kRelaxed);

    const Download first = Fetch(client, server.Url("/first"));
    const Download second = Fetch(client, server.Url("/second"));

    EXPECT_TRUE(first.result.ok);
    EXPECT_TRUE(second.result.ok);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], ExpectedRequest("/first", host));
    // libcurl orders the cookies of one line as it likes: compare them as a set.
    const std::string prefix = "GET /second HTTP/1.1\r\nHost: " + host + "\r\nCookie: ";
    ASSERT_EQ(requests[1].substr(0, prefix.size()), prefix);
    const std::size_t end = requests[1].find("\r\n", prefix.size());
    ASSERT_NE(end, std::string::npos);
    const std::string cookies = requests[1].substr(prefix.size(), end - prefix.size());
    EXPECT_TRUE(cookies == "a=b; c=d" || cookies == "c=d; a=b") << cookies;
    EXPECT_EQ(requests[1], ExpectedRequest("/second", host, cookies));
}

// --- Connections -----------------------------------------------------------------------------

struct ReuseCase {
    std::string name;
    Reply first;
    bool first_ok;
    int connections;  // accepted for both downloads
};

std::ostream& operator<<(std::ostream& out, const ReuseCase& c) { return out << c.name; }

class ReuseTest : public testing::TestWithParam<ReuseCase> {};

TEST_P(ReuseTest, SecondDownloadReusesOnlyAnOpenConnection) {
    const ReuseCase& c = GetParam();
    ScriptedServer server;
    server.ScriptSequence({c.first, {Send(Ok("second"))}});
    HttpClient client(kRelaxed);

    const Download first = Fetch(client, server.Url("/1"));
    const Download second = Fetch(client, server.Url("/2"));

    EXPECT_EQ(first.result.ok, c.first_ok);
    EXPECT_TRUE(second.result.ok);
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_EQ(server.Requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, ReuseTest,
    testing::Values(
        ReuseCase{"KeptOpen", {Send(Ok("first"))}, true, 1},
        ReuseCase{
            "ChunkedKeptOpen",
            {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n")},
            true,
            1},
        ReuseCase{
            "ServerAskedToClose",
            {Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"), Close()},
            true,
            2},
        ReuseCase{
            "Http10", {Send("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"), Close()}, true, 2},
        ReuseCase{"FailedDownload",
                  {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")},
                  false,
                  2}),
    [](const testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

TEST(HttpClientTest, OneDownloadAtATime) {
    ScriptedServer server;
    server.Script({Sleep(200ms), Send(Ok("slow"))});
    HttpClient client(kRelaxed);

    const auto start = Clock::now();
    auto other = std::async(std::launch::async, [&] { return Fetch(client, server.Url("/a")); });
    const Download mine = Fetch(client, server.Url("/b"));
    const Download theirs = other.get();
    const auto took = Clock::now() - start;

    EXPECT_TRUE(mine.result.ok);
    EXPECT_TRUE(theirs.result.ok);
    EXPECT_EQ(mine.body, "slow");
    EXPECT_EQ(theirs.body, "slow");
    // One after the other, on the one connection.
    EXPECT_GE(took, 400ms);
    EXPECT_EQ(server.Connections(), 1);
}

// --- Failing to connect ----------------------------------------------------------------------

TEST(HttpClientTest, RefusedConnectionFails) {
    const std::uint16_t port = testsupport::UnusedPort();
    HttpClient client(kRelaxed);

    const Download d = Fetch(client, "http://127.0.0.1:" + std::to_string(port) + "/");

    EXPECT_FALSE(d.result.ok);
    EXPECT_EQ(d.result.error, HttpError::Connect);
    // The system's reason comes with it: refused, not unreachable.
    EXPECT_EQ(d.result.osErrno, ECONNREFUSED);
    EXPECT_FALSE(d.result.connected);
    EXPECT_EQ(d.result.status, 0);
    EXPECT_TRUE(d.body.empty());
}

TEST(HttpClientTest, UnresolvableHostFails) {
    // A name under .invalid never resolves. Without a reachable name server the lookup may
    // take a while, so only the connect limit bounds it.
    HttpClient client(HttpSettings{20000ms, 20000ms});

    const Download d = Fetch(client, "http://kelmora-nohost.invalid/addr.txt");

    EXPECT_FALSE(d.result.ok);
    EXPECT_EQ(d.result.error, HttpError::Resolve);
    EXPECT_EQ(d.result.status, 0);
    RecordProperty("lookup_ms", static_cast<int>(d.took.count()));
}

struct ConnectLimitCase {
    std::string name;
    HttpSettings limits;
};

std::ostream& operator<<(std::ostream& out, const ConnectLimitCase& c) { return out << c.name; }

class ConnectLimitTest : public testing::TestWithParam<ConnectLimitCase> {};

// Only the connect limit counts until the connection is made, however short the idle one is.
TEST_P(ConnectLimitTest, HangingConnectTimesOutAtTheConnectLimit) {
    const HttpSettings limits = GetParam().limits;
    testsupport::HangingPort hanging;
    HttpClient client(limits);

    const Download d = Fetch(client, hanging.Url("/"));

    EXPECT_FALSE(d.result.ok);
    EXPECT_EQ(d.result.error, HttpError::Timeout);
    EXPECT_EQ(d.result.status, 0);
    // libcurl keeps this limit by its own millisecond timers, which may fire a little early.
    EXPECT_GE(d.took, limits.connect - 10ms);
    EXPECT_LT(d.took, limits.connect + 150ms);
    RecordProperty("took_ms", static_cast<int>(d.took.count()));
}

INSTANTIATE_TEST_SUITE_P(Limits, ConnectLimitTest,
                         testing::Values(ConnectLimitCase{"ShortConnect", {200ms, 5000ms}},
                                         ConnectLimitCase{"ShorterIdle", {600ms, 200ms}}),
                         [](const testing::TestParamInfo<ConnectLimitCase>& info) {
                             return info.param.name;
                         });

struct SetupCase {
    std::string name;
    std::string url;  // "PORT" stands for the server's port
    std::vector<std::string> pins = {};
    std::string hostHeader = {};
};

std::ostream& operator<<(std::ostream& out, const SetupCase& c) { return out << c.name; }

class SetupTest : public testing::TestWithParam<SetupCase> {};

TEST_P(SetupTest, RejectedWithoutConnecting) {
    const SetupCase& c = GetParam();
    ScriptedServer server;
    server.Script({Send(Ok("x"))});
    std::string url = c.url;
    if (const std::size_t at = url.find("PORT"); at != std::string::npos) {
        url.replace(at, 4, std::to_string(server.port()));
    }
    HttpClient client(kRelaxed);

    const Download d = Fetch(client, {url, c.pins, c.hostHeader});

    EXPECT_FALSE(d.result.ok);
    EXPECT_EQ(d.result.error, HttpError::Setup);
    EXPECT_EQ(server.Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SetupTest,
    testing::Values(
        SetupCase{
            "HostWithALineEnd", "http://127.0.0.1:PORT/", {}, "real.example\r\nX-Injected: 1"},
        SetupCase{"PinOverPlainHttp",
                  "http://127.0.0.1:PORT/",
                  {"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}},
        SetupCase{"Ftp", "ftp://127.0.0.1:PORT/"}, SetupCase{"NoScheme", "127.0.0.1:PORT/"},
        SetupCase{"Empty", ""}, SetupCase{"SchemeOnly", "http://"},
        SetupCase{"BadPort", "http://127.0.0.1:99999/"}),
    [](const testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

// --- The idle limit --------------------------------------------------------------------------

struct SilentCase {
    std::string name;
    Reply reply;
    int status;
    std::string body;
};

std::ostream& operator<<(std::ostream& out, const SilentCase& c) { return out << c.name; }

class IdleTest : public testing::TestWithParam<SilentCase> {};

TEST_P(IdleTest, SilentServerTimesOutAtTheLimit) {
    const SilentCase& c = GetParam();
    ScriptedServer server;
    server.Script(c.reply);
    HttpClient client(kShortIdle);

    const Download d = Fetch(client, server.Url("/"));

    EXPECT_FALSE(d.result.ok);
    EXPECT_EQ(d.result.error, HttpError::Timeout);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_EQ(d.body, c.body);
    EXPECT_GE(d.took, kShortIdle.idle);
    EXPECT_LT(d.took, kShortIdle.idle + 100ms);
    RecordProperty("took_ms", static_cast<int>(d.took.count()));
}

INSTANTIATE_TEST_SUITE_P(
    Silence, IdleTest,
    testing::Values(
        SilentCase{"BeforeReply", {Hold()}, 0, ""},
        SilentCase{"InsideHeaderLine", {Send("HTTP/1.1 200 OK\r\nContent-Le"), Hold()}, 200, ""},
        SilentCase{"InsideBody",
                   {Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), Hold()},
                   200,
                   "abc"}),
    [](const testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

struct SlowCase {
    std::string name;
    std::size_t piece;
    milliseconds pause;
};

std::ostream& operator<<(std::ostream& out, const SlowCase& c) { return out << c.name; }

class SlowTest : public testing::TestWithParam<SlowCase> {};

// The limit counts from the last byte, not from the start: a reply that keeps coming, even
// inside one header line, may take longer than the limit in all.
TEST_P(SlowTest, SteadyTrickleIsNoTimeout) {
    const SlowCase& c = GetParam();
    const std::string reply =
        "HTTP/1.1 200 OK\r\nX-Slow: one header line that takes long\r\nContent-Length: 20\r\n\r\n"
        "abcdefghijklmnopqrst";
    ScriptedServer server;
    server.Script({SendPaced(reply, c.piece, c.pause), Hold()});
    HttpClient client(kShortIdle);

    const Download d = Fetch(client, server.Url("/"));

    EXPECT_TRUE(d.result.ok) << testing::PrintToString(d.result.error);
    EXPECT_EQ(d.body, "abcdefghijklmnopqrst");
    EXPECT_GT(d.took, 2 * kShortIdle.idle);  // far past the limit in all
}

INSTANTIATE_TEST_SUITE_P(Trickle, SlowTest,
                         testing::Values(SlowCase{"SmallPieces", 8, 100ms},
                                         SlowCase{"NearTheLimit", 20, 200ms}),
                         [](const testing::TestParamInfo<SlowCase>& info) {
                             return info.param.name;
                         });

// --- Cancel ----------------------------------------------------------------------------------

struct CancelCase {
    std::string name;
    Reply reply;
    int status;
    std::string body;
};

std::ostream& operator<<(std::ostream& out, const CancelCase& c) { return out << c.name; }

class CancelTest : public testing::TestWithParam<CancelCase> {};

TEST_P(CancelTest, EndsRunningAndLaterDownloads) {
    const CancelCase& c = GetParam();
    ScriptedServer server;
    server.ScriptSequence({c.reply, {Send(Ok("later"))}});
    HttpClient client(HttpSettings{5000ms, 10000ms});

    Clock::time_point returned_at;
    auto running = std::async(std::launch::async, [&] {
        Download d = Fetch(client, server.Url("/"));
        returned_at = Clock::now();
        return d;
    });
    ASSERT_TRUE(server.WaitForRequests(1, 2000ms));
    // Past libcurl's own timers of the connection start (200 ms): from now on only Cancel
    // can end the wait early.
    std::this_thread::sleep_for(300ms);
    const auto cancelled_at = Clock::now();
    client.Cancel();
    ASSERT_EQ(running.wait_for(2000ms), std::future_status::ready);
    const Download d = running.get();
    const auto reaction =
        std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at);

    EXPECT_LT(reaction, 100ms);
    RecordProperty("reaction_us", static_cast<int>(reaction.count()));
    EXPECT_FALSE(d.result.ok);
    EXPECT_EQ(d.result.error, HttpError::Cancelled);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_EQ(d.body, c.body);

    const Download later = Fetch(client, server.Url("/later"));
    EXPECT_EQ(later.result.error, HttpError::Cancelled);
    EXPECT_LT(later.took, 10ms);
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Silence, CancelTest,
    testing::Values(CancelCase{"BeforeReply", {Hold()}, 0, ""},
                    CancelCase{"InsideBody",
                               {Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), Hold()},
                               200,
                               "abc"}),
    [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

TEST(HttpClientTest, CancelWhileConnecting) {
    testsupport::HangingPort hanging;
    HttpClient client(HttpSettings{5000ms, 5000ms});

    Clock::time_point returned_at;
    auto running = std::async(std::launch::async, [&] {
        Download d = Fetch(client, hanging.Url("/"));
        returned_at = Clock::now();
        return d;
    });
    std::this_thread::sleep_for(300ms);
    const auto cancelled_at = Clock::now();
    client.Cancel();
    ASSERT_EQ(running.wait_for(2000ms), std::future_status::ready);
    const Download d = running.get();

    EXPECT_EQ(d.result.error, HttpError::Cancelled);
    EXPECT_EQ(d.result.status, 0);
    EXPECT_LT(returned_at - cancelled_at, 100ms);
}

TEST(HttpClientTest, CancelBeforeAnyDownload) {
    ScriptedServer server;
    server.Script({Send(Ok("x"))});
    HttpClient client(kRelaxed);
    client.Cancel();

    const Download d = Fetch(client, server.Url("/"));

    EXPECT_EQ(d.result.error, HttpError::Cancelled);
    EXPECT_FALSE(d.result.ok);
    EXPECT_TRUE(d.body.empty());
    EXPECT_EQ(server.Connections(), 0);
}

// --- The sink --------------------------------------------------------------------------------

struct SinkCase {
    std::string name;
    HttpClient::Sink sink;
};

std::ostream& operator<<(std::ostream& out, const SinkCase& c) { return out << c.name; }

class SinkTest : public testing::TestWithParam<SinkCase> {};

TEST_P(SinkTest, FailingSinkStopsTheDownload) {
    ScriptedServer server;
    // The rest of the body never comes: only the sink can end the download early.
    server.Script({Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), Hold()});
    HttpClient client(kRelaxed);
    int calls = 0;

    const auto start = Clock::now();
    const HttpResult result =
        client.Get({server.Url("/")}, [&](const char* data, std::size_t size) {
            ++calls;
            return GetParam().sink(data, size);
        });

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, HttpError::Sink);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(calls, 1);
    EXPECT_LT(Clock::now() - start, 1000ms);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, SinkTest,
    testing::Values(SinkCase{"ReturnsFalse", [](const char*, std::size_t) { return false; }},
                    SinkCase{"Throws",
                             [](const char*, std::size_t) -> bool {
                                 throw std::runtime_error("disk full");
                             }}),
    [](const testing::TestParamInfo<SinkCase>& info) { return info.param.name; });

// --- The total time limit ------------------------------------------------------------------

struct TotalCase {
    std::string name;
    Reply reply;
    milliseconds total;
    HttpError error;  // None: the download ends before its limit with the whole body
};

std::ostream& operator<<(std::ostream& out, const TotalCase& c) { return out << c.name; }

class TotalTimeTest : public testing::TestWithParam<TotalCase> {};

// The idle limit (kRelaxed) never comes near: a drip keeps it at bay, only the total ends it.
TEST_P(TotalTimeTest, EndsAtTheTotalLimit) {
    const TotalCase& c = GetParam();
    ScriptedServer server;
    server.Script(c.reply);
    HttpClient client(kRelaxed);
    DownloadBounds bounds;
    bounds.total = c.total;

    const Download d = Fetch(client, server.Url("/"), bounds);

    EXPECT_EQ(d.result.error, c.error);
    EXPECT_EQ(d.result.ok, c.error == HttpError::None);
    if (c.error == HttpError::None) {
        EXPECT_EQ(d.body, "abcdefghijklmnopqrst");
        EXPECT_LT(d.took, c.total);
    } else {
        EXPECT_GE(d.took, c.total);
        EXPECT_LT(d.took, c.total + 100ms);
    }
    RecordProperty("took_ms", static_cast<int>(d.took.count()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Limits, TotalTimeTest, testing::Values(
    TotalCase{"DripInBody", {Send(kOk + "\r\n"), Repeat("x", 20ms)}, 400ms, HttpError::TotalTime},
    TotalCase{"DripInsideLength", {Send(kOk + "Content-Length: 100000\r\n\r\n"), Repeat("x", 20ms)},
              400ms, HttpError::TotalTime},
    TotalCase{"DripInHeaderLine", {Send(kOk + "X-Drip: "), Repeat("x", 20ms)}, 400ms,
              HttpError::TotalTime},
    TotalCase{"SilentBeforeReply", {Hold()}, 300ms, HttpError::TotalTime},
    // Twelve pieces 30 ms apart: done about 70 ms before the limit.
    TotalCase{"JustUnderTheLimit", {SendPaced(Ok("abcdefghijklmnopqrst"), 5, 30ms), Hold()},
              400ms, HttpError::None}),
    [](const testing::TestParamInfo<TotalCase>& info) { return info.param.name; });
// clang-format on

// --- The size bound --------------------------------------------------------------------------

// The first `size` bytes of the body every reply below sends.
std::string Stream(std::size_t size) {
    constexpr std::string_view kPattern = "0123456789abcdef";
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) bytes.append(kPattern.substr(0, size - bytes.size()));
    return bytes;
}

const std::string kChunk = Stream(4096);  // a whole number of patterns: repeats continue it
constexpr std::uint64_t kBound = 10000;
constexpr auto kKeepFirst = DownloadBounds::Overflow::KeepFirst;
constexpr auto kFail = DownloadBounds::Overflow::Fail;

struct SizeCase {
    std::string name;
    Reply reply;
    DownloadBounds::Overflow overflow;
    HttpError error;
    std::size_t body;  // a success: exactly this many bytes; a failure: at most this many
    int connections;   // accepted for this download and the next one
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) { return out << c.name; }

class SizeBoundTest : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeBoundTest, BodyStaysWithinTheBound) {
    const SizeCase& c = GetParam();
    ScriptedServer server;
    server.ScriptSequence({c.reply, {Send(Ok("next"))}});
    HttpClient client(kRelaxed);
    DownloadBounds bounds;
    bounds.maxBytes = kBound;
    bounds.overflow = c.overflow;

    const Download d = Fetch(client, server.Url("/big"), bounds);
    const Download next = Fetch(client, server.Url("/next"));

    EXPECT_EQ(d.result.error, c.error);
    EXPECT_EQ(d.result.ok, c.error == HttpError::None);
    if (c.error == HttpError::None) {
        EXPECT_EQ(d.body, Stream(c.body));
    } else {
        EXPECT_LE(d.body.size(), c.body);
        EXPECT_EQ(d.body, Stream(d.body.size()));
    }
    EXPECT_EQ(d.sink_calls == 0, d.body.empty());
    // Ended by the bound, not by the idle limit nor by the server.
    EXPECT_LT(d.took, 1000ms);
    // A connection left in the middle of a reply is not used again.
    EXPECT_TRUE(next.result.ok) << testing::PrintToString(next.result.error);
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(server.Connections(), c.connections);
}

const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";
const std::string kChunkFrame = "1000\r\n" + kChunk + "\r\n";
constexpr HttpError kTooLarge = HttpError::TooLarge;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bounds, SizeBoundTest, testing::Values(
    SizeCase{"KeepFirstOfEndless", {Send(kOk + "\r\n"), Repeat(kChunk)}, kKeepFirst, kNone, kBound, 2},
    SizeCase{"KeepFirstOfEndlessChunks", {Send(kChunked), Repeat(kChunkFrame)}, kKeepFirst, kNone,
             kBound, 2},
    SizeCase{"KeepFirstOfLongerLength", {Send(kOk + "Content-Length: 1000000000\r\n\r\n"),
                                         Repeat(kChunk)},
             kKeepFirst, kNone, kBound, 2},
    SizeCase{"KeepFirstOfExactLength", {Send(Ok(Stream(kBound)))}, kKeepFirst, kNone, kBound, 1},
    SizeCase{"KeepFirstOfShorter", {Send(Ok(Stream(5000)))}, kKeepFirst, kNone, 5000, 1},
    // Cut by the bound on purpose, the server's close right behind: still a success.
    SizeCase{"KeepFirstOfLongerLengthClosedAtTheBound",
             {Send(kOk + "Content-Length: 20000\r\n\r\n" + Stream(kBound)), Close()}, kKeepFirst,
             kNone, kBound, 2},
    // Cut by the server before the bound: the body is short of its length.
    SizeCase{"KeepFirstOfLongerLengthClosedShort",
             {Send(kOk + "Content-Length: 20000\r\n\r\n" + Stream(5000)), Close()}, kKeepFirst,
             kTruncated, 5000, 2},
    SizeCase{"FailAtExactLength", {Send(Ok(Stream(kBound)))}, kFail, kNone, kBound, 1},
    SizeCase{"FailOneOverUntilClose", {Send(kOk + "\r\n" + Stream(kBound + 1)), Close()}, kFail,
             kTooLarge, kBound, 2},
    SizeCase{"FailEndless", {Send(kOk + "\r\n"), Repeat(kChunk)}, kFail, kTooLarge, kBound, 2},
    SizeCase{"FailEndlessChunks", {Send(kChunked), Repeat(kChunkFrame)}, kFail, kTooLarge, kBound,
             2},
    // The announced length alone fails the download: not one byte of the body is read.
    SizeCase{"FailOneOverAnnounced", {Send(kOk + "Content-Length: 10001\r\n\r\n" +
                                           Stream(kBound + 1))},
             kFail, kTooLarge, 0, 2},
    SizeCase{"FailAnnouncedNeverSent", {Send(kOk + "Content-Length: 1000000000\r\n\r\n"), Hold()},
             kFail, kTooLarge, 0, 2}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });
// clang-format on

// --- The cookie store ------------------------------------------------------------------------

// "<prefix><number>=<value>" for each number from `first` to `last`, numbers of three digits
// so that the names are of one length: libcurl then sends them newest first.
std::vector<std::string> Cookies(const std::string& prefix, int first, int last,
                                 const std::string& value = "v") {
    std::vector<std::string> cookies;
    for (int i = first; i <= last; ++i) {
        std::string number = std::to_string(i);
        number.insert(0, 3 - number.size(), '0');
        cookies.push_back(prefix + number + "=" + value);
    }
    return cookies;
}

// The Cookie line of cookies of one path and of names of one length, given in the order they
// were set.
std::string CookieLine(const std::vector<std::string>& cookies) {
    std::string line;
    for (auto it = cookies.rbegin(); it != cookies.rend(); ++it) {
        line += (line.empty() ? "" : "; ") + *it;
    }
    return line;
}

std::string SetCookies(const std::vector<std::string>& cookies) {
    std::string reply = kOk;
    for (const std::string& cookie : cookies) reply += "Set-Cookie: " + cookie + "\r\n";
    return reply + "Content-Length: 1\r\n\r\nx";
}

// The Cookie line of a request, empty when it has none.
std::string CookieLineOf(const std::string& request) {
    constexpr std::string_view kName = "\r\nCookie: ";
    const std::size_t start = request.find(kName);
    if (start == std::string::npos) return {};
    const std::size_t from = start + kName.size();
    return request.substr(from, request.find("\r\n", from) - from);
}

struct CookieBatch {
    std::string host;  // "127.0.0.1" or "localhost": two hosts on the one loopback server
    std::vector<std::string> cookies;
};

struct CookieCase {
    std::string name;
    CookieLimits limits;
    std::vector<CookieBatch> batches;  // one reply each, in this order
    std::vector<std::pair<std::string, std::vector<std::string>>> sent;  // by host, afterwards
};

std::ostream& operator<<(std::ostream& out, const CookieCase& c) { return out << c.name; }

class CookieBoundTest : public testing::TestWithParam<CookieCase> {};

TEST_P(CookieBoundTest, StoreKeepsTheNewestWithinItsBounds) {
    const CookieCase& c = GetParam();
    ScriptedServer server([&c](const testsupport::Request& request) -> Reply {
        const std::string target = request.Target();
        // The cookies' path is that of the request: "/" for all.
        if (target.rfind("/?set=", 0) == 0) {
            return {Send(SetCookies(c.batches.at(std::stoul(target.substr(6))).cookies))};
        }
        return {Send(Ok("x"))};
    });
    HttpClient client(kRelaxed, c.limits);
    const auto at = [&](const std::string& host) {
        return host + ":" + std::to_string(server.port());
    };
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
        ASSERT_TRUE(Fetch(client, "http://" + at(c.batches[i].host) + "/?set=" + std::to_string(i))
                        .result.ok);
    }

    std::size_t stored = 0;
    for (const auto& [host, cookies] : c.sent) {
        ASSERT_TRUE(Fetch(client, "http://" + at(host) + "/").result.ok);
        // The same bytes in the same place as without any bound.
        EXPECT_EQ(server.Requests().back(), ExpectedRequest("/", at(host), CookieLine(cookies)))
            << host;
        stored += cookies.size();
    }
    EXPECT_EQ(client.CookieCountForTesting(), stored);
}

const std::string k4094(4094, 'v');

// clang-format off
INSTANTIATE_TEST_SUITE_P(Store, CookieBoundTest, testing::Values(
    CookieCase{"OldestOfAHostGoFirst", {},
               {{"127.0.0.1", Cookies("c", 0, 29)}, {"127.0.0.1", Cookies("c", 30, 59)}},
               {{"127.0.0.1", Cookies("c", 10, 59)}}},
    CookieCase{"OtherHostsKeepTheirs", {},
               {{"localhost", {"s=1", "t=2"}}, {"127.0.0.1", Cookies("c", 0, 49)},
                {"127.0.0.1", Cookies("c", 50, 99)}, {"127.0.0.1", Cookies("c", 100, 149)}},
               {{"localhost", {"s=1", "t=2"}}, {"127.0.0.1", Cookies("c", 100, 149)}}},
    CookieCase{"ReplacedCookieKeepsItsPlace", {},
               {{"127.0.0.1", Cookies("c", 0, 49)}, {"127.0.0.1", {"c000=new"}},
                {"127.0.0.1", Cookies("d", 0, 0)}},
               {{"127.0.0.1", [] {
                   std::vector<std::string> kept = Cookies("c", 1, 49);
                   kept.push_back("d000=v");
                   return kept;
               }()}}},
    CookieCase{"OldestOfAllGoFirst", {50, 60, 4096},
               {{"localhost", Cookies("l", 0, 29)}, {"127.0.0.1", Cookies("c", 0, 49)}},
               {{"localhost", Cookies("l", 20, 29)}, {"127.0.0.1", Cookies("c", 0, 49)}}},
    // libcurl's own bound: the first 50 cookies of one reply.
    CookieCase{"ReplyOverFifty", {}, {{"127.0.0.1", Cookies("c", 0, 59)}},
               {{"127.0.0.1", Cookies("c", 0, 49)}}},
    CookieCase{"LongestCookieKept", {}, {{"127.0.0.1", {"ab=" + k4094}}},
               {{"127.0.0.1", {"ab=" + k4094}}}},
    CookieCase{"LongerCookieDropped", {}, {{"127.0.0.1", {"ab=" + k4094 + "v", "cd=1"}}},
               {{"127.0.0.1", {"cd=1"}}}},
    CookieCase{"LongerThanOwnBoundDropped", {50, 3000, 100},
               {{"127.0.0.1", {"ab=" + std::string(98, 'v'), "cd=" + std::string(99, 'v')}}},
               {{"127.0.0.1", {"ab=" + std::string(98, 'v')}}}}),
    [](const testing::TestParamInfo<CookieCase>& info) { return info.param.name; });
// clang-format on

// The heap the program holds: what is allocated and not yet freed. Not the resident size: a
// sanitizer's allocator keeps freed blocks in quarantine, so there the resident size grows
// with every allocation, bounded store or not.
std::size_t HeapInUseBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

struct FloodCase {
    std::string name;
    std::size_t value_bytes;
    std::size_t least_sent;  // cookies the Cookie line carries at least (libcurl caps it at 8 KB)
};

std::ostream& operator<<(std::ostream& out, const FloodCase& c) { return out << c.name; }

class CookieFloodTest : public testing::TestWithParam<FloodCase> {};

// A server that sets 50 new cookies with every reply: the store, the Cookie line and the
// memory stay as they are after the first replies.
TEST_P(CookieFloodTest, StoreAndMemoryStayFlat) {
    const FloodCase& c = GetParam();
    const std::string value(c.value_bytes, 'v');
    ScriptedServer server([&](const testsupport::Request& request) -> Reply {
        return {Send(
            SetCookies(Cookies("f" + std::to_string(1000 + request.number) + "_", 0, 49, value)))};
    });
    HttpClient client(kRelaxed);
    constexpr int kDownloads = 120;
    constexpr int kWarmUp = 20;
    std::size_t most_stored = 0;
    std::size_t heap_after_warm_up = 0;
    for (int i = 0; i < kDownloads; ++i) {
        ASSERT_TRUE(Fetch(client, server.Url("/")).result.ok);
        most_stored = std::max(most_stored, client.CookieCountForTesting());
        if (i + 1 == kWarmUp) heap_after_warm_up = HeapInUseBytes();
    }
    const std::size_t heap = HeapInUseBytes();
    const std::size_t growth = heap > heap_after_warm_up ? heap - heap_after_warm_up : 0;

    EXPECT_EQ(most_stored, 50u);
    // Each request carries cookies of the reply before it alone, the newest of them first.
    const std::vector<std::string> requests = server.Requests();
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const std::vector<std::string> previous =
            Cookies("f" + std::to_string(1000 + i - 1) + "_", 0, 49, value);
        const std::string line = CookieLineOf(requests[i]);
        const std::size_t sent = line.empty() ? 0 : std::count(line.begin(), line.end(), ';') + 1;
        ASSERT_GE(sent, c.least_sent) << i;
        ASSERT_LE(sent, 50u) << i;
        ASSERT_EQ(line, CookieLine({previous.end() - sent, previous.end()})) << i;
    }
    // Without a bound, 100 replies of 50 cookies of 4 KB each keep 20 MB and more.
    EXPECT_LT(growth, 8u << 20);
    RecordProperty("growth_kb", static_cast<int>(growth >> 10));
}

INSTANTIATE_TEST_SUITE_P(Flood, CookieFloodTest,
                         testing::Values(FloodCase{"SmallCookies", 1, 50},
                                         FloodCase{"FourKilobyteCookies", 4000, 1}),
                         [](const testing::TestParamInfo<FloodCase>& info) {
                             return info.param.name;
                         });

// --- https: trust by pin or by CA, fronting, and the headers of each scheme --------------------

const std::string kHttpsBody = "https body";
const std::string kWrongPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// What an https request sends, in this order, after its request line and Host.
std::string BrowserRequest(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-US,en;q=0.5\r\n"
           "Accept-Encoding: identity\r\n"
           "Connection: keep-alive\r\n"
           "Upgrade-Insecure-Requests: 1\r\n"
           "Sec-Fetch-Dest: document\r\n"
           "Sec-Fetch-Mode: navigate\r\n"
           "Sec-Fetch-Site: none\r\n"
           "Sec-Fetch-User: ?1\r\n"
           "Priority: u=0, i\r\n"
           "\r\n";
}

// A self-signed certificate and a CA with a leaf of its own, made once for every https test.
class HttpsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::TempFolder("vashelo-tls");
        if (auto files = testsupport::MakeSelfSigned(folder_->Path())) self_ = new auto(*files);
        if (auto ca = testsupport::MakeCaAndLeaf(folder_->Path())) ca_ = new auto(*ca);
    }
    static void TearDownTestSuite() {
        delete self_;
        delete ca_;
        delete folder_;
    }
    void SetUp() override {
        ASSERT_NE(self_, nullptr) << "openssl could not make a self-signed certificate";
        ASSERT_NE(ca_, nullptr) << "openssl could not make a CA and its leaf";
    }

    static testsupport::TempFolder* folder_;
    static testsupport::TlsFiles* self_;
    static testsupport::TestCa* ca_;
};
testsupport::TempFolder* HttpsTest::folder_ = nullptr;
testsupport::TlsFiles* HttpsTest::self_ = nullptr;
testsupport::TestCa* HttpsTest::ca_ = nullptr;

TEST_F(HttpsTest, EachWayOfTrustHoldsOrFailsAsItsOwnKind) {
    enum class Served { SelfSigned, CaLeaf };
    enum class Pins { None, Right, WrongThenRight, Wrong };
    const struct {
        const char* name;
        Served served;
        Pins pins;
        bool testCa;  // the client checks against the test CA in place of the system's
        HttpError error;
    } rows[] = {
        {"self-signed, pinned", Served::SelfSigned, Pins::Right, false, HttpError::None},
        {"self-signed, the second pin", Served::SelfSigned, Pins::WrongThenRight, false,
         HttpError::None},
        {"self-signed, a wrong pin", Served::SelfSigned, Pins::Wrong, false,
         HttpError::PinMismatch},
        {"self-signed, unpinned", Served::SelfSigned, Pins::None, false, HttpError::Certificate},
        {"self-signed, unpinned, another CA", Served::SelfSigned, Pins::None, true,
         HttpError::Certificate},
        {"CA-signed, the test CA", Served::CaLeaf, Pins::None, true, HttpError::None},
        {"CA-signed, the system's CAs", Served::CaLeaf, Pins::None, false, HttpError::Certificate},
        {"CA-signed, pinned, the system's CAs", Served::CaLeaf, Pins::Right, false,
         HttpError::None},
        // The pin alone decides: a chain the CA vouches for does not save a wrong pin.
        {"CA-signed, the test CA, a wrong pin", Served::CaLeaf, Pins::Wrong, true,
         HttpError::PinMismatch},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const testsupport::TlsFiles& files = row.served == Served::SelfSigned ? *self_ : ca_->leaf;
        testsupport::TlsServer server(files, Ok(kHttpsBody));
        ASSERT_TRUE(server.Ok());
        const std::string pin = testsupport::PinOf(files.cert);
        ASSERT_EQ(pin.size(), 8u + 44u);
        std::vector<std::string> pins;
        if (row.pins == Pins::Right) pins = {pin};
        if (row.pins == Pins::WrongThenRight) pins = {kWrongPin, pin};
        if (row.pins == Pins::Wrong) pins = {kWrongPin};
        HttpSettings settings = kRelaxed;
        if (row.testCa) settings.caFile = ca_->caCert;
        HttpClient client(settings);

        const Download d = Fetch(client, {server.Url("/vashelo/kelmora/1.fgp"), pins});

        EXPECT_EQ(d.result.error, row.error);
        EXPECT_EQ(d.result.ok, row.error == HttpError::None);
        EXPECT_EQ(server.Accepted(), 1);
        if (row.error == HttpError::None) {
            EXPECT_EQ(d.body, kHttpsBody);
            ASSERT_EQ(server.Seen().size(), 1u);
            EXPECT_EQ(server.Seen()[0].request,
                      BrowserRequest("/vashelo/kelmora/1.fgp",
                                     "127.0.0.1:" + std::to_string(server.port())));
        } else {
            // Nothing is asked of a server that is not trusted.
            EXPECT_TRUE(server.Seen().empty());
            EXPECT_EQ(d.body, "");
        }
    }
}

// A fronted entry: the TLS name a filter sees is the front's, the Host asked for the real one.
TEST_F(HttpsTest, AFrontedRequestNamesTheFrontInTlsAndTheRealHostInItsHostHeader) {
    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "pinned" : "checked against the test CA for its name");
        const testsupport::TlsFiles& files = pinned ? *self_ : ca_->leaf;
        testsupport::TlsServer server(files, Ok(kHttpsBody));
        ASSERT_TRUE(server.Ok());
        HttpSettings settings = kRelaxed;
        if (!pinned) settings.caFile = ca_->caCert;
        HttpClient client(settings);
        platform::HttpRequest request;
        request.url = "https://localhost:" + std::to_string(server.port()) + "/x";
        if (pinned) request.pins = {testsupport::PinOf(files.cert)};
        request.hostHeader = "real.example";

        const Download d = Fetch(client, request);

        ASSERT_TRUE(d.result.ok) << ::testing::PrintToString(d.result.error);
        ASSERT_EQ(server.Seen().size(), 1u);
        EXPECT_EQ(server.Seen()[0].sni, "localhost");
        EXPECT_EQ(server.Seen()[0].request, BrowserRequest("/x", "real.example"));
    }
}

// A server that answers a TLS hello with plain HTTP: the handshake fails, as its own kind.
TEST(HttpsHandshakeTest, APlainServerOnAnHttpsUrlFailsTheHandshake) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // A client that never connects leaves the accept, and the test, after this long.
    const timeval limit{10, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::thread plain([listener] {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        [[maybe_unused]] const ssize_t n =
            ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
        char ignored[4096];
        while (::recv(connection, ignored, sizeof ignored, 0) > 0) {
        }
        ::close(connection);
    });
    HttpClient client(kRelaxed);

    const Download d =
        Fetch(client, "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/file");

    plain.join();
    ::close(listener);
    EXPECT_FALSE(d.result.ok);
    EXPECT_EQ(d.result.error, HttpError::Tls);
    EXPECT_EQ(d.result.status, 0);
}

// Plain HTTP keeps its own headers, byte for byte: a Host it is given in the place of its
// own, an Accept it is given in the place of the client's.
TEST(PlainHeadersTest, APlainRequestSendsTodaysHeadersWithTheHostAndAcceptItAsksFor) {
    ScriptedServer server;
    server.Script({Send(Ok("x"))});
    const std::string own = "127.0.0.1:" + std::to_string(server.port());
    std::string dnsAccept = ExpectedRequest("/y", own);
    dnsAccept.replace(dnsAccept.find("text/html, */*"), 14, "application/dns-message");
    const struct {
        std::string hostHeader;
        std::string accept;
        std::string expected;
    } rows[] = {
        {"", "", ExpectedRequest("/y", own)},
        {"real.example", "", ExpectedRequest("/y", "real.example")},
        {"", "application/dns-message", dnsAccept},
    };
    HttpClient client(kRelaxed);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hostHeader + " " + row.accept);
        const std::size_t before = server.Requests().size();

        const Download d = Fetch(client, {server.Url("/y"), {}, row.hostHeader, row.accept});

        ASSERT_TRUE(d.result.ok);
        ASSERT_EQ(server.Requests().size(), before + 1);
        EXPECT_EQ(server.Requests().back(), row.expected);
    }
}

}  // namespace
