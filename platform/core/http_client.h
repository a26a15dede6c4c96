#pragma once
// The HTTP client of the lookup: one libcurl easy handle, reused for every download, with an
// in-memory cookie engine and the proxy and DNS-over-HTTPS resolvers of its settings (none by
// default), driven through the multi interface so that another thread can cut a transfer
// short at once. It speaks http and https; no redirect is followed and no HSTS cache is kept
// (an https entry is asked for over https, a plain one over plain HTTP, and nothing
// remembers one for the other).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/cookie_store.h"

namespace platform {

// Whether downloads go through a proxy. Off: none, and the proxy variables of the
// environment are not followed.
struct ProxySetting {
    enum class Mode {
        Off,     // no proxy (the default)
        System,  // the environment's proxy variables, then the desktop's setting
        Url,     // the one proxy of `url`: http://, socks5:// or socks5h://
    };
    Mode mode = Mode::Off;
    std::string url;  // Mode::Url only

    bool operator==(const ProxySetting&) const = default;
};

// A DNS-over-HTTPS resolver: an https:// URL, and the public keys it may be trusted by
// alone ("sha256//BASE64", libcurl's pinned public key form); none: the system's CAs.
struct DohResolver {
    std::string url;
    std::vector<std::string> pins;

    bool operator==(const DohResolver&) const = default;
};

// How the client connects and how long it waits.
struct HttpSettings {
    // The connection must be made within this time.
    std::chrono::milliseconds connect{15000};
    // A download fails when no byte has arrived for this long.
    std::chrono::milliseconds idle{30000};
    ProxySetting proxy{};
    // Resolvers every name is looked up with, in order; the system's resolver comes last.
    std::vector<DohResolver> doh;
    // The CA certificates unpinned https servers are checked against, in place of the
    // system's (libcurl's default bundle); tests only, the program never sets it.
    std::string caFile;
};

// One download's request: what it asks for, and what this server's entry asks of the
// connection.
struct HttpRequest {
    // An http:// or https:// URL.
    std::string url;
    // https only: the public keys the server is trusted by alone, in place of the CAs.
    std::vector<std::string> pins;
    // The name asked for in the Host header when it is not the URL's host (a fronted entry:
    // the URL's host is the name connected to, and the TLS name a filter sees).
    std::string hostHeader;
    // The Accept header's value when it is not the client's own (a DNS-over-HTTPS query
    // asks for application/dns-message).
    std::string accept;
};

// What one download may take, beside the client's own limits. The defaults bound nothing.
struct DownloadBounds {
    // What a body longer than maxBytes gets.
    enum class Overflow {
        KeepFirst,  // the first maxBytes bytes are the body: a success, the rest is not read
        Fail,       // TooLarge, the sink having received at most maxBytes bytes
    };
    static constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();
    static constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

    // From the start of the download (name lookup and connecting included) to its end.
    std::chrono::milliseconds total = kNoTimeLimit;
    std::uint64_t maxBytes = kNoSizeLimit;
    Overflow overflow = Overflow::Fail;
};

enum class HttpError {
    None,
    Cancelled,
    Resolve,
    Connect,
    Timeout,
    BadReply,  // garbage, headers cut off, an interim reply other than 100, a header too long
    Status,    // a reply that is not a success: 3xx, 4xx, 5xx, a Location header
    Transfer,  // the connection failed during the body
    Sink,      // the body could not be stored
    Setup,
    TotalTime,    // the download's total time limit ran out
    TooLarge,     // the body, or the length the reply announces, is over the download's bound
    Truncated,    // the reply was cut short: closed before its Content-Length or its last chunk
    PinMismatch,  // https: the server's public key is none of the request's pins
    Certificate,  // https, unpinned: the CAs do not vouch for the certificate or its name
    Tls,          // https: the TLS handshake failed (no TLS server, no common cipher...)
    Resolver,     // no DNS-over-HTTPS resolver could be reached or trusted, nor the system's
    Proxy,        // the proxy could not be reached, or refused to connect onwards
};

struct HttpResult {
    bool ok = false;
    int status = 0;  // the last status line's code, 0 when no status line arrived
    HttpError error = HttpError::None;
    // The system's error number of a failed connection (ECONNREFUSED, ENETUNREACH...), 0
    // when there is none.
    int osErrno = 0;
    // Whether the connection was made before the download ended.
    bool connected = false;
};

class HttpClient {
public:
    // Receives the body of a successful reply as it arrives; false stops the download.
    using Sink = std::function<bool(const char* data, std::size_t size)>;

    explicit HttpClient(HttpSettings settings = {}, CookieLimits cookies = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET of the request's URL. Blocks until the reply has been read, has failed, has run
    // into one of the bounds or Cancel was called. Only the body of a 2xx reply without
    // Location reaches the sink.
    HttpResult Get(const HttpRequest& request, const Sink& sink, const DownloadBounds& bounds = {});

    // From any thread: the running and every later Get fail at once with Cancelled.
    void Cancel();

    // How many cookies the store holds now; for tests.
    std::size_t CookieCountForTesting();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
