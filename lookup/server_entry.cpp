#include "lookup/server_entry.h"

#include <algorithm>
#include <cstdio>

namespace lookup {
namespace {

constexpr char kAddressPath[] = "/vashelo/kelmora/1.fgp";
constexpr char kSignatureSuffix[] = ".minisig";
constexpr char kBannerPath[] = "/vashelo/kelmora/banner.jpg";
constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kPinPrefix = "sha256//";
constexpr std::size_t kPinDigits = 44;

bool IsControlOrSpace(unsigned char byte) { return byte <= 0x20 || byte == 0x7f; }

bool IsHostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool IsIpv6Byte(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

// The port's digits, or why they are not one.
std::optional<std::string> PortProblem(std::string_view digits, std::uint16_t& port) {
    if (digits.empty()) return "empty port";
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "port is not a number";
    if (digits.size() > 1 && digits[0] == '0') return "port has a leading zero";
    if (digits.size() > 5) return "port is over 65535";
    unsigned value = 0;
    for (char c : digits) value = value * 10 + unsigned(c - '0');
    if (value == 0) return "port is zero";
    if (value > 65535) return "port is over 65535";
    port = static_cast<std::uint16_t>(value);
    return std::nullopt;
}

bool IsBase64Byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// "sha256//" and the base64 of a SHA-256 digest: 43 digits and one "=".
bool IsPin(std::string_view pin) {
    if (pin.substr(0, kPinPrefix.size()) != kPinPrefix) return false;
    const std::string_view digits = pin.substr(kPinPrefix.size());
    return digits.size() == kPinDigits && digits.back() == '=' &&
           std::all_of(digits.begin(), digits.end() - 1, IsBase64Byte);
}

// The options after "#", joined by "&", or why they are malformed. Each comes once.
std::optional<std::string> ParseOptions(std::string_view options, ServerEntry& entry) {
    bool pinned = false;
    bool named = false;
    for (;;) {
        const std::size_t end = std::min(options.find('&'), options.size());
        const std::string_view option = options.substr(0, end);
        if (option.empty()) return "empty option";
        const std::size_t equals = option.find('=');
        const std::string_view name = option.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
        if (name == "pin") {
            if (pinned) return "pin= given twice";
            pinned = true;
            if (value.empty()) return "empty pin";
            if (entry.scheme != platform::UrlScheme::Https)
                return "pin= is for https:// entries only";
            for (std::string_view rest = value;;) {
                const std::size_t comma = std::min(rest.find(','), rest.size());
                const std::string_view pin = rest.substr(0, comma);
                if (!IsPin(pin)) return "pin is not sha256// and 44 characters of base64";
                entry.pins.emplace_back(pin);
                if (comma == rest.size()) break;
                rest.remove_prefix(comma + 1);
            }
        } else if (name == "host") {
            if (named) return "host= given twice";
            named = true;
            if (value.empty()) return "empty host=";
            if (!std::all_of(value.begin(), value.end(), IsHostByte)) return "bad host= name";
            entry.hostHeader = std::string(value);
        } else {
            return "unknown option";
        }
        if (end == options.size()) return std::nullopt;
        options.remove_prefix(end + 1);
    }
}

// One non-empty entry, or why it is malformed.
std::optional<std::string> ParseEntry(std::string_view text, ServerEntry& entry) {
    entry.written = std::string(text);
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return IsControlOrSpace(static_cast<unsigned char>(c)); }))
        return "space or control byte";
    std::string_view rest = text;
    if (const std::size_t separator = rest.find(kSchemeSeparator);
        separator != std::string_view::npos) {
        const std::optional<platform::UrlScheme> scheme =
            platform::SchemeNamed(rest.substr(0, separator));
        if (!scheme) return "unknown scheme";
        entry.scheme = *scheme;
        rest.remove_prefix(separator + kSchemeSeparator.size());
    }
    std::optional<std::string_view> options;
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        options = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (rest.find_first_of("/?") != std::string_view::npos) return "a path is not allowed";
    if (rest.find('@') != std::string_view::npos) return "user information is not allowed";
    std::string_view portText;
    bool hasPort = false;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return "IPv6 address without its closing bracket";
        const std::string_view address = rest.substr(1, close - 1);
        if (address.empty()) return "empty host";
        if (address.find(':') == std::string_view::npos ||
            !std::all_of(address.begin(), address.end(), IsIpv6Byte))
            return "bad IPv6 address";
        entry.host = std::string(rest.substr(0, close + 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "bad text after the IPv6 address";
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const std::size_t colon = rest.find(':');
        const std::string_view host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = rest.substr(colon + 1);
            if (portText.find(':') != std::string_view::npos)
                return "more than one ':' (an IPv6 address goes in brackets)";
        }
        if (host.empty()) return "empty host";
        if (!std::all_of(host.begin(), host.end(), IsHostByte)) return "bad host name";
        entry.host = std::string(host);
    }
    if (hasPort) {
        std::uint16_t port = 0;
        if (std::optional<std::string> problem = PortProblem(portText, port)) return problem;
        entry.port = port;
    }
    if (options) return ParseOptions(*options, entry);
    return std::nullopt;
}

}  // namespace

std::string ServerEntry::Authority() const {
    return port ? host + ":" + std::to_string(*port) : host;
}

std::string ServerEntry::Url(std::string_view path) const {
    return platform::SchemePrefix(scheme) + Authority() + std::string(path);
}

std::string ServerEntry::AddressFileUrl() const { return Url(kAddressPath); }
std::string ServerEntry::SignatureUrl() const { return AddressFileUrl() + kSignatureSuffix; }
std::string ServerEntry::BannerUrl() const { return Url(kBannerPath); }

platform::HttpRequest ServerEntry::RequestOf(std::string url) const {
    return platform::HttpRequest{std::move(url), pins, hostHeader, {}};
}

platform::HttpRequest ServerEntry::AddressFileRequest() const {
    return RequestOf(AddressFileUrl());
}
platform::HttpRequest ServerEntry::SignatureRequest() const { return RequestOf(SignatureUrl()); }
platform::HttpRequest ServerEntry::BannerRequest() const { return RequestOf(BannerUrl()); }

std::vector<ServerEntry> HttpsFirst(std::vector<ServerEntry> entries) {
    std::stable_partition(entries.begin(), entries.end(), [](const ServerEntry& entry) {
        return entry.scheme == platform::UrlScheme::Https;
    });
    return entries;
}

ServerList ParseServerList(std::string_view list) {
    ServerList parsed;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(';'), list.size());
        if (end > 0) {
            ServerEntry entry;
            if (std::optional<std::string> why = ParseEntry(list.substr(0, end), entry)) {
                parsed.entries.clear();
                parsed.error = ServerListError{std::move(entry.written), std::move(*why)};
                return parsed;
            }
            parsed.entries.push_back(std::move(entry));
        }
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return parsed;
}

std::string Printable(std::string_view text) {
    std::string shown;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace lookup
