#pragma once
// A server of the address file, as one entry of the server list names it, and the one parser
// of such lists (the built-in list, checked the same way when the project is configured by
// cmake/ServerList.cmake, and VASHELO_SERVER).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/http_client.h"
#include "platform/core/url_scheme.h"

namespace lookup {

struct ServerEntry {
    // The entry as the list writes it: what a line about this server names.
    std::string written;
    platform::UrlScheme scheme = platform::UrlScheme::Http;
    // A name or IPv4 address, or an IPv6 address in its brackets.
    std::string host;
    std::optional<std::uint16_t> port;
    // https only, "#pin=": the public keys ("sha256//BASE64") the server is trusted by alone,
    // in place of the system's CAs.
    std::vector<std::string> pins;
    // "#host=": the name sent in the Host header in place of the host's (a fronted entry
    // connects to `host`, the name a filter sees, and asks for this one).
    std::string hostHeader;

    // host[:port], as the URL writes it.
    std::string Authority() const;
    // The URL of a path (starting with "/") on this server.
    std::string Url(std::string_view path) const;
    // Where the server keeps the address file, its signature and the banner.
    std::string AddressFileUrl() const;
    std::string SignatureUrl() const;
    std::string BannerUrl() const;
    // The same as requests: the URL with the entry's pins and Host header.
    platform::HttpRequest AddressFileRequest() const;
    platform::HttpRequest SignatureRequest() const;
    platform::HttpRequest BannerRequest() const;

    bool operator==(const ServerEntry&) const = default;

private:
    platform::HttpRequest RequestOf(std::string url) const;
};

// Why an entry of a list is refused: the entry as written and the reason, in English.
struct ServerListError {
    std::string entry;
    std::string why;

    bool operator==(const ServerListError&) const = default;
};

// A parsed list: its entries in order, or the first malformed entry and no entries.
struct ServerList {
    std::vector<ServerEntry> entries;
    std::optional<ServerListError> error;
};

// Parses a ";"-separated list. Its entries are host, host:port or http://host[:port] (the
// same as host[:port]), or https://host[:port]; empty entries are dropped, so "a;;b" names
// two servers. A port is 1 to 65535 written without leading zeros; a host is letters, digits,
// ".", "-" and "_", or an IPv6 address in brackets. After "#", options joined by "&", each at
// most once: pin=sha256//BASE64[,sha256//BASE64...] (https only; 44 characters of base64
// each) and host=NAME (a host name). A path, an unknown or empty option, a space or a control
// byte, or another scheme make the entry malformed.
ServerList ParseServerList(std::string_view list);

// The https entries before the plain ones, each group in its order: plain HTTP is the last
// fallback of a run, tried only once every encrypted server has failed.
std::vector<ServerEntry> HttpsFirst(std::vector<ServerEntry> entries);

// The text with every byte that would not print as itself on a terminal written as \xNN:
// an entry as a line on standard error names it.
std::string Printable(std::string_view text);

}  // namespace lookup
