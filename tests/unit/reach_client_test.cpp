// The HTTP client's ways past a filter: DNS-over-HTTPS resolvers tried in turn before the
// system's, and proxies, against loopback resolvers and proxies that record what reached them
// (tests/support/reach_servers.py) and a scripted server behind them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/core/http_client.h"
#include "platform/core/system_proxy.h"
#include "tests/support/environment_guard.h"
#include "tests/support/reach_servers.h"
#include "tests/support/scripted_server.h"

namespace platform {
void PrintTo(HttpError error, std::ostream* out) { *out << static_cast<int>(error); }
}  // namespace platform

namespace {

using namespace std::chrono_literals;
using platform::DohResolver;
using platform::HttpClient;
using platform::HttpError;
using platform::HttpResult;
using platform::HttpSettings;
using platform::ProxySetting;
using testsupport::ReachServer;
using testsupport::ScriptedServer;
using testsupport::Send;

// Names no system resolver knows: only a resolver or a proxy of the test's can find them.
constexpr char kSite[] = "site.invalid";
constexpr char kOther[] = "other.invalid";

const std::string kBody = "address";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n" + kBody;

struct Fetched {
    HttpResult result;
    std::string body;
};

Fetched Fetch(HttpClient& client, const std::string& url) {
    Fetched f;
    f.result = client.Get({url}, [&f](const char* data, std::size_t size) {
        f.body.append(data, size);
        return true;
    });
    return f;
}

HttpSettings With(std::vector<DohResolver> doh, ProxySetting proxy = {}) {
    HttpSettings settings{5000ms, 5000ms};
    settings.doh = std::move(doh);
    settings.proxy = std::move(proxy);
    return settings;
}

ProxySetting Proxy(const std::string& url) { return {ProxySetting::Mode::Url, url}; }

std::string SiteUrl(const ScriptedServer& server, const char* name = kSite) {
    return "http://" + std::string(name) + ":" + std::to_string(server.port()) + "/file";
}

// No proxy variable of the machine's may decide for a test.
struct NoProxyVariables {
    testsupport::EnvironmentGuard guards[8] = {{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr},
                                               {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                                               {"all_proxy", nullptr},   {"ALL_PROXY", nullptr},
                                               {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
};

class ReachTest : public testing::Test {
protected:
    NoProxyVariables noProxy_;
    ScriptedServer server_;
    void SetUp() override { server_.Script({Send(kOk)}); }
};

// --- Resolvers ----------------------------------------------------------------------------

TEST_F(ReachTest, APinnedResolverFindsTheName) {
    ReachServer resolver("doh", {"--answer", std::string(kSite) + "=127.0.0.1"});
    ASSERT_NE(resolver.Port(), 0);
    HttpClient client(With({{resolver.Url(), {resolver.Pin()}}}));

    const Fetched f = Fetch(client, SiteUrl(server_));

    EXPECT_TRUE(f.result.ok) << static_cast<int>(f.result.error);
    EXPECT_EQ(f.body, kBody);
    EXPECT_EQ(resolver.Log().at(0).rfind("doh site.invalid ", 0), 0u);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_NE(server_.Requests()[0].find("Host: site.invalid:"), std::string::npos);
}

// Each failing resolver hands the name to the next: one that lies (says the name does not
// exist), one whose key is not the pinned one, one nobody answers at.
TEST_F(ReachTest, AResolverThatFailsGivesWayToTheNext) {
    ReachServer liar("doh", {"--answer", std::string(kOther) + "=127.0.0.1"});
    ReachServer impostor("doh", {"--answer", std::string(kSite) + "=127.0.0.2"});
    ReachServer honest("doh", {"--answer", std::string(kSite) + "=127.0.0.1"});
    const std::string dead =
        "https://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/q";
    HttpClient client(With({{liar.Url(), {liar.Pin()}},
                            {impostor.Url(), {honest.Pin()}},
                            {dead, {honest.Pin()}},
                            {honest.Url(), {honest.Pin()}}}));

    const Fetched f = Fetch(client, SiteUrl(server_));

    EXPECT_TRUE(f.result.ok) << static_cast<int>(f.result.error);
    EXPECT_EQ(f.body, kBody);
    EXPECT_FALSE(liar.Log().empty());
    // The impostor's key was refused before any question reached it.
    EXPECT_TRUE(impostor.Log().empty());
    EXPECT_FALSE(honest.Log().empty());
    // The lie for one name is the truth for another.
    EXPECT_TRUE(Fetch(client, SiteUrl(server_, kOther)).result.ok);
}

// A resolver that drops every packet costs the connect limit, and then the next is asked.
TEST_F(ReachTest, AResolverThatNeverAnswersGivesWayWhenTheConnectLimitRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
    // libcurl 7.88 loses its DoH state (1160 bytes) when a handle whose DoH lookup ran out of
    // time makes another transfer: the same handle, curl_multi only, is enough to show it.
    __lsan::ScopedDisabler libcurlLeaksItsDohState;
#endif
    testsupport::HangingPort silent;
    ReachServer honest("doh", {"--answer", std::string(kSite) + "=127.0.0.1"});
    HttpSettings settings = With({{"https://127.0.0.1:" + std::to_string(silent.port()) + "/q", {}},
                                  {honest.Url(), {honest.Pin()}}});
    settings.connect = 1000ms;
    HttpClient client(settings);

    const Fetched f = Fetch(client, SiteUrl(server_));

    EXPECT_TRUE(f.result.ok) << static_cast<int>(f.result.error);
    EXPECT_FALSE(honest.Log().empty());
    // Alone, it is the resolvers' failure, not a slow server's.
    HttpSettings alone = With({{"https://127.0.0.1:" + std::to_string(silent.port()) + "/q", {}}});
    alone.connect = 1000ms;
    HttpClient lonely(alone);
    EXPECT_EQ(Fetch(lonely, SiteUrl(server_)).result.error, HttpError::Resolver);
}

TEST_F(ReachTest, WhenEveryResolverFailsTheFailureIsTheResolvers) {
    ReachServer resolver("doh", {"--answer", std::string(kSite) + "=127.0.0.1"});
    const std::string dead =
        "https://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/q";
    const std::string wrongPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // Unpinned, its self-signed certificate is trusted by no authority.
    HttpClient client(With({{dead, {}}, {resolver.Url(), {wrongPin}}, {resolver.Url(), {}}}));

    const Fetched f = Fetch(client, SiteUrl(server_));

    EXPECT_FALSE(f.result.ok);
    EXPECT_EQ(f.result.error, HttpError::Resolver);
    EXPECT_TRUE(resolver.Log().empty());
    EXPECT_TRUE(server_.Requests().empty());
}

// A resolver that answered says the name does not exist: the name is unknown, not the
// resolver broken.
TEST_F(ReachTest, ANameATrustedResolverDoesNotKnowIsNotResolved) {
    ReachServer resolver("doh", {"--answer", std::string(kOther) + "=127.0.0.1"});
    HttpClient client(With({{resolver.Url(), {resolver.Pin()}}}));

    const Fetched f = Fetch(client, SiteUrl(server_));

    EXPECT_EQ(f.result.error, HttpError::Resolve);
    EXPECT_FALSE(resolver.Log().empty());
}

TEST_F(ReachTest, AnAddressNeedsNoResolver) {
    ReachServer resolver("doh", {"--answer", std::string(kSite) + "=127.0.0.1"});
    HttpClient client(With({{resolver.Url(), {resolver.Pin()}}}));

    const Fetched f = Fetch(client, server_.Url("/file"));

    EXPECT_TRUE(f.result.ok) << static_cast<int>(f.result.error);
    EXPECT_TRUE(resolver.Log().empty());
}

// --- Proxies --------------------------------------------------------------------------------

std::vector<std::string> Mapped(const ScriptedServer&) {
    return {"--map", std::string(kSite) + "=127.0.0.1"};
}

TEST_F(ReachTest, AnHttpProxyIsAskedForTheWholeUrl) {
    ReachServer proxy("http-proxy", Mapped(server_));
    HttpClient client(With({}, Proxy("http://" + proxy.Authority())));

    const Fetched f = Fetch(client, SiteUrl(server_));

    EXPECT_TRUE(f.result.ok) << static_cast<int>(f.result.error);
    EXPECT_EQ(f.body, kBody);
    EXPECT_EQ(proxy.Log(), std::vector<std::string>{"get " + SiteUrl(server_)});
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].rfind("GET /file HTTP/1.1\r\n", 0), 0u);
}

// Behind socks5h the proxy resolves the names, so no resolver is asked; behind socks5 the
// name is resolved here, through the resolvers, and the proxy gets the address found.
TEST_F(ReachTest, ASocksProxyGetsTheNameOrTheAddressTheResolverFound) {
    const std::string port = std::to_string(server_.port());
    const struct {
        std::string scheme;
        std::string asked;  // what reached the proxy
        bool resolverAsked;
    } cases[] = {
        {"socks5h://", "socks5 site.invalid:" + port, false},
        {"socks5://", "socks5 127.0.0.1:" + port, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        ReachServer proxy("socks5", Mapped(server_));
        ReachServer resolver("doh", {"--answer", std::string(kSite) + "=127.0.0.1"});
        HttpClient client(
            With({{resolver.Url(), {resolver.Pin()}}}, Proxy(c.scheme + proxy.Authority())));

        const Fetched f = Fetch(client, SiteUrl(server_));

        EXPECT_TRUE(f.result.ok) << static_cast<int>(f.result.error);
        EXPECT_EQ(f.body, kBody);
        EXPECT_EQ(proxy.Log(), std::vector<std::string>{c.asked});
        EXPECT_EQ(!resolver.Log().empty(), c.resolverAsked);
    }
}

TEST_F(ReachTest, SystemFollowsTheEnvironmentsProxyAndOffDoesNot) {
    ReachServer proxy("http-proxy", Mapped(server_));
    testsupport::EnvironmentGuard variable("http_proxy", "http://" + proxy.Authority());
    {
        HttpClient off(With({}));
        EXPECT_TRUE(Fetch(off, server_.Url("/file")).result.ok);
        EXPECT_TRUE(proxy.Log().empty());
        EXPECT_EQ(Fetch(off, SiteUrl(server_)).result.error, HttpError::Resolve);
        EXPECT_TRUE(proxy.Log().empty());
    }
    HttpClient system(With({}, {ProxySetting::Mode::System, ""}));
    const Fetched f = Fetch(system, SiteUrl(server_));
    EXPECT_TRUE(f.result.ok) << static_cast<int>(f.result.error);
    EXPECT_EQ(proxy.Log(), std::vector<std::string>{"get " + SiteUrl(server_)});
    // With no variable, libproxy decides: a desktop without a proxy goes direct.
    variable.Unset();
    HttpClient desktop(With({}, {ProxySetting::Mode::System, ""}));
    EXPECT_TRUE(Fetch(desktop, server_.Url("/file")).result.ok);
    EXPECT_EQ(proxy.Log().size(), 1u);
}

TEST_F(ReachTest, AProxyThatCannotBeReachedIsItsOwnFailure) {
    const std::string unused = "127.0.0.1:" + std::to_string(testsupport::UnusedPort());
    for (const std::string& url :
         {"http://" + unused, "socks5h://" + unused, std::string("http://proxy.invalid:3128")}) {
        SCOPED_TRACE(url);
        HttpClient client(With({}, Proxy(url)));
        const Fetched f = Fetch(client, SiteUrl(server_));
        EXPECT_EQ(f.result.error, HttpError::Proxy);
    }
    EXPECT_TRUE(server_.Requests().empty());
}

// What libproxy's answers become for libcurl.
TEST(SystemProxyTest, TheFirstProxyLibcurlCanUseIsTaken) {
    const struct {
        std::vector<const char*> proxies;
        std::string chosen;
    } cases[] = {
        {{"direct://", nullptr}, ""},
        {{"http://proxy.example:3128", "direct://", nullptr}, "http://proxy.example:3128"},
        {{"socks://proxy.example:1080", nullptr}, "socks5://proxy.example:1080"},
        {{"ftp://odd.example", "socks5://s.example:1080", nullptr}, "socks5://s.example:1080"},
        {{"ftp://odd.example", nullptr}, ""},
        {{nullptr}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::FirstUsableProxy(c.proxies.data()), c.chosen);
    }
    EXPECT_EQ(platform::FirstUsableProxy(nullptr), "");
}

TEST(SystemProxyTest, TheEnvironmentIsReadAsLibcurlReadsIt) {
    NoProxyVariables none;
    EXPECT_EQ(platform::EnvironmentProxy("http"), std::nullopt);
    {
        // HTTP_PROXY is not read: a CGI program's request may set it.
        testsupport::EnvironmentGuard upper("HTTP_PROXY", "http://upper.example");
        EXPECT_EQ(platform::EnvironmentProxy("http"), std::nullopt);
        testsupport::EnvironmentGuard all("ALL_PROXY", "socks5h://all.example");
        EXPECT_EQ(platform::EnvironmentProxy("http"), "socks5h://all.example");
        testsupport::EnvironmentGuard lower("http_proxy", "http://lower.example");
        EXPECT_EQ(platform::EnvironmentProxy("http"), "http://lower.example");
    }
    testsupport::EnvironmentGuard secure("HTTPS_PROXY", "http://secure.example");
    EXPECT_EQ(platform::EnvironmentProxy("https"), "http://secure.example");
    EXPECT_EQ(platform::EnvironmentProxy("http"), std::nullopt);
}

}  // namespace
