#pragma once
// The settings that reach past a filter beside the server list: the DNS-over-HTTPS resolvers
// (VASHELO_DOH) and the proxy (VASHELO_PROXY), parsed once at start from whichever source set
// them (app/startup_settings.cpp) and checked the same way when the project is configured
// (cmake/ReachSettings.cmake).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/http_client.h"

namespace lookup {

// Why a value is refused: the value as it may be shown (a proxy's password left out) and the
// reason, in English.
struct ReachSettingError {
    std::string value;
    std::string why;

    bool operator==(const ReachSettingError&) const = default;
};

struct DohList {
    std::vector<platform::DohResolver> resolvers;
    std::optional<ReachSettingError> error;  // then no resolvers
};

// Parses a ";"-separated list of https://host[:port][/path] URLs, each optionally followed by
// "#pin=sha256//BASE64[,sha256//BASE64...]" (a SHA-256 hash of the resolver's public key, in
// base64: 44 characters). Empty entries are dropped; the first malformed one is the error.
DohList ParseDohList(std::string_view list);

struct ProxyParse {
    platform::ProxySetting proxy;
    std::optional<ReachSettingError> error;  // then the proxy is Off
};

// Parses "off", "system" or a proxy URL: http://, socks5:// or socks5h:// followed by
// [user[:password]@]host[:port] and at most a "/". The URL is kept as written.
ProxyParse ParseProxySetting(std::string_view value);

// The proxy URL without its user information: what a line on standard error may show of it.
std::string ProxyShown(std::string_view url);

}  // namespace lookup
