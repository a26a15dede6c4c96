#include "lookup/server_entry.h"

#include <algorithm>
#include <cstdio>

namespace lookup {
namespace {

constexpr char kAddressPath[] = "/vashelo/kelmora/1.fgp";
constexpr char kSignatureSuffix[] = ".minisig";
constexpr char kBannerPath[] = "/vashelo/kelmora/banner.jpg";
constexpr std::string_view kSchemeSeparator = "://";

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
    if (rest.find_first_of("/?") != std::string_view::npos) return "a path is not allowed";
    if (rest.find('#') != std::string_view::npos) return "options are not allowed";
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
