// The resolver and proxy settings: their parser, the configure step's check of the built-in
// values, and which source's value the program starts with.
#include "lookup/reach_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/startup_settings.h"
#include "tests/support/run_program.h"

namespace {

using lookup::ParseDohList;
using lookup::ParseProxySetting;
using platform::DohResolver;
using platform::ProxySetting;

const std::string kPin = "sha256//glTDKakoUPbVOd03b0gW7idkUX2l4CNVFK9DMWRIDXo=";
const std::string kPin2 = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

struct DohCase {
    std::string list;
    std::vector<DohResolver> resolvers;
    std::optional<std::string> why;  // the error's reason
};

std::vector<DohCase> DohCases() {
    return {
        {"", {}, std::nullopt},
        {";;", {}, std::nullopt},
        {"https://dns.example/dns-query", {{"https://dns.example/dns-query", {}}}, std::nullopt},
        {"https://127.0.0.1:8443/q;HTTPS://[::1]/dns-query",
         {{"https://127.0.0.1:8443/q", {}}, {"HTTPS://[::1]/dns-query", {}}},
         std::nullopt},
        {"https://dns.example/q#pin=" + kPin, {{"https://dns.example/q", {kPin}}}, std::nullopt},
        {"https://a.example#pin=" + kPin + "," + kPin2 + ";https://b.example",
         {{"https://a.example", {kPin, kPin2}}, {"https://b.example", {}}},
         std::nullopt},
        {"http://dns.example/q", {}, "a resolver's URL starts with https://"},
        {"dns.example", {}, "a resolver's URL starts with https://"},
        {"https:///q", {}, "empty host"},
        {"https://dns.example:0/q", {}, "port is zero"},
        {"https://dns.example:99999", {}, "port is over 65535"},
        {"https://user@dns.example/q", {}, "user information is not allowed"},
        {"https://dns.example/q a", {}, "space or control byte"},
        {"https://dns.example/q#pin=md5//abc", {}, "a pin starts with sha256//"},
        {"https://dns.example/q#pin=sha256//short=",
         {},
         "a pin is the base64 of a SHA-256 hash (44 characters)"},
        {"https://dns.example/q#pin=" + kPin + ",", {}, "a pin starts with sha256//"},
        {"https://dns.example/q#host=other", {}, "unknown option (only pin= is known)"},
        {"https://good.example;https://bad!.example", {}, "bad host name"},
    };
}

TEST(DohListTest, ParsesResolversAndTheirPins) {
    for (const DohCase& c : DohCases()) {
        SCOPED_TRACE(c.list);
        const lookup::DohList parsed = ParseDohList(c.list);
        EXPECT_EQ(parsed.resolvers, c.resolvers);
        ASSERT_EQ(parsed.error.has_value(), c.why.has_value());
        if (c.why) {
            EXPECT_EQ(parsed.error->why, *c.why);
        }
    }
}

TEST(DohListTest, TheErrorNamesTheEntryItRefuses) {
    const lookup::DohList parsed = ParseDohList("https://good.example;http://bad.example/\x01");
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->value, "http://bad.example/\\x01");
}

struct ProxyCase {
    std::string value;
    ProxySetting proxy;
    std::optional<std::string> why;
};

TEST(ProxySettingTest, ParsesTheModesAndProxyUrls) {
    using Mode = ProxySetting::Mode;
    const ProxyCase cases[] = {
        {"off", {}, std::nullopt},
        {"OFF", {}, std::nullopt},
        {"system", {Mode::System, ""}, std::nullopt},
        {"http://127.0.0.1:3128", {Mode::Url, "http://127.0.0.1:3128"}, std::nullopt},
        {"http://proxy.example/", {Mode::Url, "http://proxy.example/"}, std::nullopt},
        {"socks5://[::1]:1080", {Mode::Url, "socks5://[::1]:1080"}, std::nullopt},
        {"socks5h://me:secret@127.0.0.1:9050",
         {Mode::Url, "socks5h://me:secret@127.0.0.1:9050"},
         std::nullopt},
        {"", {}, "empty (off, system or a proxy URL)"},
        {"on", {}, "not off, system or a proxy URL (http://, socks5://, socks5h://)"},
        {"https://proxy.example", {}, "unknown proxy scheme (http://, socks5://, socks5h://)"},
        {"socks4://proxy.example", {}, "unknown proxy scheme (http://, socks5://, socks5h://)"},
        {"http://proxy.example/path", {}, "a path is not allowed"},
        {"http://proxy.example:0", {}, "port is zero"},
        {"http://:8080", {}, "empty host"},
        {"http://@proxy.example", {}, "empty user information"},
        {"http://proxy.example;other", {}, "bad host name"},
        {"http://proxy .example", {}, "space or control byte"},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.value);
        const lookup::ProxyParse parsed = ParseProxySetting(c.value);
        EXPECT_EQ(parsed.proxy, c.proxy);
        ASSERT_EQ(parsed.error.has_value(), c.why.has_value());
        if (c.why) {
            EXPECT_EQ(parsed.error->why, *c.why);
        }
    }
}

TEST(ProxySettingTest, NoLineShowsTheProxysPassword) {
    EXPECT_EQ(lookup::ProxyShown("socks5h://me:secret@127.0.0.1:9050"), "socks5h://127.0.0.1:9050");
    EXPECT_EQ(lookup::ProxyShown("http://proxy.example:3128"), "http://proxy.example:3128");
    EXPECT_EQ(lookup::ProxyShown("me:secret@proxy.example"), "proxy.example");
    for (const char* value : {"http://me:secret@proxy.example/path",
                              "ftp://me:secret@proxy.example", "me:secret@proxy.example"}) {
        SCOPED_TRACE(value);
        const lookup::ProxyParse parsed = ParseProxySetting(value);
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->value.find("secret"), std::string::npos) << parsed.error->value;
        EXPECT_NE(parsed.error->value.find("proxy.example"), std::string::npos);
    }
}

// The configure step's check (cmake/ReachSettings.cmake) accepts exactly what the parsers do.
TEST(ReachSettingsTest, TheConfigureStepAcceptsWhatTheParsersAccept) {
    for (const DohCase& c : DohCases()) {
        SCOPED_TRACE(c.list);
        const int status =
            testsupport::RunProgram({VASHELO_CMAKE_COMMAND, "-DVASHELO_DOH=" + c.list,
                                     "-DVASHELO_PROXY=off", "-P", VASHELO_REACH_SETTINGS_CHECK})
                .status;
        EXPECT_EQ(status == 0, !c.why.has_value());
    }
    for (const char* proxy :
         {"off", "system", "socks5h://me:pw@127.0.0.1:9050", "http://p.example/"})
        EXPECT_EQ(testsupport::RunProgram({VASHELO_CMAKE_COMMAND, "-DVASHELO_DOH=",
                                           std::string("-DVASHELO_PROXY=") + proxy, "-P",
                                           VASHELO_REACH_SETTINGS_CHECK})
                      .status,
                  0)
            << proxy;
    for (const char* proxy : {"", "on", "https://p.example", "http://p.example/x", "http://p:0"})
        EXPECT_NE(testsupport::RunProgram({VASHELO_CMAKE_COMMAND, "-DVASHELO_DOH=",
                                           std::string("-DVASHELO_PROXY=") + proxy, "-P",
                                           VASHELO_REACH_SETTINGS_CHECK})
                      .status,
                  0)
            << proxy;
}

vashelo::SettingSource Source(std::optional<std::string> doh, std::optional<std::string> proxy,
                              std::string origin = {}) {
    vashelo::SettingSource source;
    source.origin = std::move(origin);
    source.values.doh = std::move(doh);
    source.values.proxy = std::move(proxy);
    return source;
}

const vashelo::BuiltInSettings kBuilt{"built.example", "https://built.example/dns-query",
                                      "socks5h://127.0.0.1:9050"};

TEST(StartupSettingsTest, TheEnvironmentWinsOverTheBuild) {
    const auto result = vashelo::MakeStartupSettings(
        {Source("https://env.example/q#pin=" + kPin, "http://127.0.0.1:3128")}, kBuilt);
    EXPECT_FALSE(result.problem);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(result.settings.network.doh,
              (std::vector<DohResolver>{{"https://env.example/q", {kPin}}}));
    EXPECT_EQ(result.settings.network.proxy,
              (ProxySetting{ProxySetting::Mode::Url, "http://127.0.0.1:3128"}));
    EXPECT_EQ(result.settings.network.servers.at(0).written, "built.example");
}

TEST(StartupSettingsTest, UnsetOrEmptyValuesLeaveTheBuiltInSettings) {
    for (const auto& source :
         {Source(std::nullopt, std::nullopt), Source("", ""), Source(";", "")}) {
        const auto result = vashelo::MakeStartupSettings({source}, kBuilt);
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_EQ(result.settings.network.doh,
                  (std::vector<DohResolver>{{"https://built.example/dns-query", {}}}));
        EXPECT_EQ(result.settings.network.proxy,
                  (ProxySetting{ProxySetting::Mode::Url, "socks5h://127.0.0.1:9050"}));
    }
    // A build without the settings: no resolver, no proxy.
    const auto plain = vashelo::MakeStartupSettings({Source(std::nullopt, std::nullopt)},
                                                    {"built.example", "", "off"});
    EXPECT_TRUE(plain.settings.network.doh.empty());
    EXPECT_EQ(plain.settings.network.proxy, ProxySetting{});
}

// A wrong value is one line and the setting below it, never the end of the program.
TEST(StartupSettingsTest, AMalformedValueIsOneLineAndTheBuiltInSetting) {
    const auto result = vashelo::MakeStartupSettings(
        {Source("http://plain.example/q", "socks5h://me:secret@127.0.0.1:0")}, kBuilt);
    EXPECT_FALSE(result.problem);
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{
                  "vashelo: VASHELO_DOH: http://plain.example/q: a resolver's URL starts with "
                  "https://; the next setting is used",
                  "vashelo: VASHELO_PROXY: socks5h://127.0.0.1:0: port is zero; the next "
                  "setting is used"}));
    EXPECT_EQ(result.settings.network.doh,
              (std::vector<DohResolver>{{"https://built.example/dns-query", {}}}));
    EXPECT_EQ(result.settings.network.proxy.url, "socks5h://127.0.0.1:9050");
}

// A source between the environment and the build (the settings file) decides when the
// environment does not, and its lines name it.
TEST(StartupSettingsTest, ASourceBelowTheEnvironmentComesBeforeTheBuild) {
    const auto result =
        vashelo::MakeStartupSettings({Source(std::nullopt, "bogus"),
                                      Source("https://file.example/q", "system", "settings.conf")},
                                     kBuilt);
    EXPECT_EQ(result.warnings.size(), 1u);
    EXPECT_EQ(result.settings.network.doh,
              (std::vector<DohResolver>{{"https://file.example/q", {}}}));
    EXPECT_EQ(result.settings.network.proxy.mode, ProxySetting::Mode::System);
    const auto fileWrong = vashelo::MakeStartupSettings(
        {Source(std::nullopt, std::nullopt),
         Source("https://x.example/q#pin=no", std::nullopt, "settings.conf")},
        kBuilt);
    ASSERT_EQ(fileWrong.warnings.size(), 1u);
    EXPECT_EQ(fileWrong.warnings[0].rfind("vashelo: settings.conf: doh: ", 0), 0u);
}

}  // namespace
