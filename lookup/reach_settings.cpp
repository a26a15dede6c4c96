#include "lookup/reach_settings.h"

#include <algorithm>

#include "lookup/server_entry.h"

namespace lookup {
namespace {

constexpr std::string_view kPinPrefix = "sha256//";
// The base64 text of a SHA-256 hash: 43 characters and one "=".
constexpr std::size_t kPinTextLength = 44;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), Lower);
    return lowered;
}

bool IsBase64Byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool HasControlOrSpace(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// host[:port] by the server list's rules, so that the three settings name hosts alike.
std::optional<std::string> AuthorityProblem(std::string_view authority) {
    if (authority.empty()) return "empty host";
    if (authority.find(';') != std::string_view::npos) return "bad host name";
    const ServerList parsed = ParseServerList(authority);
    if (parsed.error) return parsed.error->why;
    return std::nullopt;
}

std::optional<std::string> PinProblem(std::string_view pin) {
    if (pin.substr(0, kPinPrefix.size()) != kPinPrefix) return "a pin starts with sha256//";
    const std::string_view hash = pin.substr(kPinPrefix.size());
    if (hash.size() != kPinTextLength || hash.back() != '=' ||
        !std::all_of(hash.begin(), hash.end() - 1, IsBase64Byte))
        return "a pin is the base64 of a SHA-256 hash (44 characters)";
    return std::nullopt;
}

// The options after "#": "pin=" with one or more pins joined by ",".
std::optional<std::string> ParseOptions(std::string_view options, platform::DohResolver& resolver) {
    while (true) {
        const std::size_t end = std::min(options.find('&'), options.size());
        const std::string_view option = options.substr(0, end);
        if (option.substr(0, 4) != "pin=") return "unknown option (only pin= is known)";
        std::string_view pins = option.substr(4);
        while (true) {
            const std::size_t comma = std::min(pins.find(','), pins.size());
            const std::string_view pin = pins.substr(0, comma);
            if (std::optional<std::string> problem = PinProblem(pin)) return problem;
            resolver.pins.emplace_back(pin);
            if (comma == pins.size()) break;
            pins.remove_prefix(comma + 1);
        }
        if (end == options.size()) return std::nullopt;
        options.remove_prefix(end + 1);
    }
}

std::optional<std::string> ParseResolver(std::string_view text, platform::DohResolver& resolver) {
    if (HasControlOrSpace(text)) return "space or control byte";
    std::string_view url = text;
    if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
        if (std::optional<std::string> problem = ParseOptions(url.substr(hash + 1), resolver))
            return problem;
        url = url.substr(0, hash);
    }
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos || Lowered(url.substr(0, separator)) != "https")
        return "a resolver's URL starts with https://";
    const std::string_view rest = url.substr(separator + 3);
    const std::size_t pathStart = std::min(rest.find_first_of("/?"), rest.size());
    const std::string_view authority = rest.substr(0, pathStart);
    if (authority.find('@') != std::string_view::npos) return "user information is not allowed";
    if (std::optional<std::string> problem = AuthorityProblem(authority)) return problem;
    resolver.url = std::string(url);
    return std::nullopt;
}

// The authority of a proxy URL, split at its user information.
struct ProxyAuthority {
    std::string_view userInfo;  // empty when none
    std::string_view hostPort;
    bool hasUserInfo = false;
};

ProxyAuthority SplitProxy(std::string_view rest) {
    ProxyAuthority parts;
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos) {
        parts.hostPort = rest;
    } else {
        parts.hasUserInfo = true;
        parts.userInfo = rest.substr(0, at);
        parts.hostPort = rest.substr(at + 1);
    }
    return parts;
}

}  // namespace

DohList ParseDohList(std::string_view list) {
    DohList parsed;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(';'), list.size());
        if (end > 0) {
            const std::string_view text = list.substr(0, end);
            platform::DohResolver resolver;
            if (std::optional<std::string> why = ParseResolver(text, resolver)) {
                parsed.resolvers.clear();
                parsed.error = ReachSettingError{Printable(text), std::move(*why)};
                return parsed;
            }
            parsed.resolvers.push_back(std::move(resolver));
        }
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return parsed;
}

ProxyParse ParseProxySetting(std::string_view value) {
    ProxyParse parsed;
    const std::string lowered = Lowered(value);
    if (lowered == "off") return parsed;
    if (lowered == "system") {
        parsed.proxy.mode = platform::ProxySetting::Mode::System;
        return parsed;
    }
    auto refuse = [&](std::string why) {
        parsed.error = ReachSettingError{Printable(ProxyShown(value)), std::move(why)};
        return parsed;
    };
    if (value.empty()) return refuse("empty (off, system or a proxy URL)");
    if (HasControlOrSpace(value)) return refuse("space or control byte");
    const std::size_t separator = value.find("://");
    if (separator == std::string_view::npos)
        return refuse("not off, system or a proxy URL (http://, socks5://, socks5h://)");
    const std::string scheme = Lowered(value.substr(0, separator));
    if (scheme != "http" && scheme != "socks5" && scheme != "socks5h")
        return refuse("unknown proxy scheme (http://, socks5://, socks5h://)");
    std::string_view rest = value.substr(separator + 3);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos) return refuse("a path is not allowed");
    const ProxyAuthority parts = SplitProxy(rest);
    if (parts.hasUserInfo && parts.userInfo.empty()) return refuse("empty user information");
    if (std::optional<std::string> problem = AuthorityProblem(parts.hostPort))
        return refuse(std::move(*problem));
    parsed.proxy.mode = platform::ProxySetting::Mode::Url;
    parsed.proxy.url = std::string(value);
    return parsed;
}

std::string ProxyShown(std::string_view url) {
    const std::size_t separator = url.find("://");
    const std::size_t start = separator == std::string_view::npos ? 0 : separator + 3;
    const std::string_view rest = url.substr(start);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::size_t at = rest.substr(0, end).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(rest.substr(at + 1));
}

}  // namespace lookup
