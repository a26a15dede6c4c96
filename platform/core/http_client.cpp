#include "platform/core/http_client.h"

#include "platform/core/curl_library.h"
#include "platform/core/doh_trust.h"
#include "platform/core/system_proxy.h"
#include "platform/core/url_scheme.h"

#include <arpa/inet.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The longest header line the program accepts, not counting its line end; libcurl alone
// would take lines of up to 100 KB.
constexpr std::size_t kMaxHeaderLine = 16384;

// How long one wait lasts at most before the connection is made. libcurl's own timers end
// the resolving and connecting and Cancel wakes the wait; this is only a safety net.
constexpr long kMaxWaitMs = 1000;

// Sent in this order with every plain HTTP download; the servers of the address file know
// these, and some may go by them.
constexpr const char* kHeaders[] = {
    "Accept: text/html, */*",
    "Accept-Encoding: identity",
    "User-Agent: Mozilla/3.0 (compatible; Indy Library)",
};

// Sent in this order with every https download: those of Firefox ESR on Linux opening a
// page, so that a front or a server's logs see a browser. Accept-Encoding alone is not the
// browser's: a compressed reply would need decoding, and the bounds and the signature are
// held against the bytes as the server sent them. Inside TLS no filter on the path reads it.
constexpr const char* kBrowserHeaders[] = {
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.5",
    "Accept-Encoding: identity",
    "Connection: keep-alive",
    "Upgrade-Insecure-Requests: 1",
    "Sec-Fetch-Dest: document",
    "Sec-Fetch-Mode: navigate",
    "Sec-Fetch-Site: none",
    "Sec-Fetch-User: ?1",
    "Priority: u=0, i",
};

constexpr std::string_view kAcceptPrefix = "Accept:";

// A handle exists only once the library has loaded, so Curl() is never null in these.
struct EasyCleanup {
    void operator()(CURL* easy) const { Curl()->easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { Curl()->multi_cleanup(multi); }
};
struct ShareCleanup {
    void operator()(CURLSH* share) const { Curl()->share_cleanup(share); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { Curl()->slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

bool HasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

template <typename Items>
std::string Joined(const Items& items, char separator) {
    std::string list;
    for (const auto& item : items) {
        if (!list.empty()) list += separator;
        list += item;
    }
    return list;
}

// libcurl's protocol lists: every scheme the client speaks, "http,https".
std::string Protocols() {
    std::vector<std::string_view> names;
    for (UrlScheme scheme : kUrlSchemes) names.push_back(SchemeName(scheme));
    return Joined(names, ',');
}

// The host of a URL or proxy URL, without user information, port or IPv6 brackets.
std::string_view HostOf(std::string_view url) {
    if (const std::size_t separator = url.find("://"); separator != std::string_view::npos)
        url.remove_prefix(separator + 3);
    url = url.substr(0, std::min(url.find_first_of("/?#"), url.size()));
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos)
        url.remove_prefix(at + 1);
    if (!url.empty() && url.front() == '[') {
        const std::size_t close = url.find(']');
        return url.substr(1, close == std::string_view::npos ? close : close - 1);
    }
    return url.substr(0, url.find(':'));
}

// Whether a host needs no resolving: an IPv4 or IPv6 address.
bool IsAddress(std::string_view host) {
    const std::string text(host);
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::string_view ProxySchemeOf(std::string_view proxy) {
    const std::size_t separator = proxy.find("://");
    // libcurl takes a proxy without a scheme for an HTTP proxy.
    return separator == std::string_view::npos ? std::string_view("http")
                                               : proxy.substr(0, separator);
}

// The names libcurl resolves itself for a download of the URL through the proxy (an empty
// proxy: none): the proxy's own, and the URL's only where the proxy takes an address (socks4,
// socks5). A socks5h proxy resolves the URL's name; an HTTP proxy is handed the URL whole.
std::vector<std::string_view> NamesResolvedHere(std::string_view url, std::string_view proxy) {
    if (proxy.empty()) return {HostOf(url)};
    const std::string_view scheme = ProxySchemeOf(proxy);
    if (EqualsIgnoringCase(scheme, "socks5") || EqualsIgnoringCase(scheme, "socks4"))
        return {HostOf(proxy), HostOf(url)};
    return {HostOf(proxy)};
}

// Whether a download through the proxy resolves any name here, where the resolvers apply.
bool ResolvesAnyName(std::string_view url, std::string_view proxy) {
    const std::vector<std::string_view> names = NamesResolvedHere(url, proxy);
    return std::any_of(names.begin(), names.end(),
                       [](std::string_view name) { return !IsAddress(name); });
}

// The code of a status line such as "HTTP/1.1 200 OK", or -1 when the line is not one.
int StatusCode(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") return -1;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return -1;
    const std::string_view digits = line.substr(space + 1, 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    if (line.size() > space + 4 && line[space + 4] != ' ') return -1;
    return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

bool IsLocationHeader(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return EqualsIgnoringCase(name, "location");
}

// How many bytes the kernel has received on a connection so far; nothing where the kernel
// does not tell (before Linux 4.1).
std::optional<std::uint64_t> BytesReceived(curl_socket_t s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return std::nullopt;
    }
    return info.tcpi_bytes_received;
}

bool Readable(curl_socket_t s) {
    pollfd fd{s, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

// The sockets libcurl has open. libcurl names no socket during a transfer, so the one of
// the connection is found again by its ports once the connection is made.
struct Sockets {
    std::vector<curl_socket_t> open;

    bool IsOpen(curl_socket_t s) const {
        return std::find(open.begin(), open.end(), s) != open.end();
    }

    curl_socket_t Find(int local_port, int peer_port) const {
        for (curl_socket_t s : open) {
            if (PortOf(s, &getsockname) == local_port && PortOf(s, &getpeername) == peer_port) {
                return s;
            }
        }
        return CURL_SOCKET_BAD;
    }

    static int PortOf(curl_socket_t s, int (*name)(int, sockaddr*, socklen_t*)) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (name(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
        if (address.ss_family == AF_INET) {
            return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        }
        if (address.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        }
        return -1;
    }
};

int OnSocketOpened(void* user, curl_socket_t s, curlsocktype) {
    static_cast<Sockets*>(user)->open.push_back(s);
    return CURL_SOCKOPT_OK;
}

int OnSocketClosing(void* user, curl_socket_t s) {
    auto& open = static_cast<Sockets*>(user)->open;
    open.erase(std::remove(open.begin(), open.end(), s), open.end());
    return ::close(s);
}

// What the callbacks learn about the download under way.
struct Transfer {
    const CurlLibrary* curl = nullptr;
    CURL* easy = nullptr;
    const Sockets* sockets = nullptr;
    const HttpClient::Sink* sink = nullptr;
    const DownloadBounds* bounds = nullptr;
    bool connected = false;
    // The connection's socket, watched for bytes that arrive inside a header line: libcurl
    // calls back only for whole lines.
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool counted = false;  // the kernel counts the bytes received on it
    std::uint64_t received = 0;
    Clock::time_point lastByte{};
    bool expectStatus = true;  // the next header line starts a header block
    bool inContinue = false;   // inside the block of a "100 Continue"
    bool headersDone = false;  // the empty line ending the final block was seen
    bool location = false;
    int status = 0;
    std::uint64_t bodyBytes = 0;  // what the sink has taken
    // KeepFirst: the body has reached its bound and the rest is not read.
    bool keptFirst = false;
    HttpError failure = HttpError::None;  // why a callback stopped the download
    bool viaProxy = false;                // every connection libcurl makes goes to the proxy
};

// Whether the reply announces a body longer than a download that fails beyond its bound may
// take: such a download ends before the first byte of the body.
bool AnnouncesTooMuch(const Transfer& t) {
    if (t.bounds->overflow != DownloadBounds::Overflow::Fail) return false;
    curl_off_t length = -1;
    if (t.curl->easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        return false;
    }
    return length >= 0 && static_cast<std::uint64_t>(length) > t.bounds->maxBytes;
}

int OnConnected(void* user, char*, char*, int peer_port, int local_port) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.lastByte = Clock::now();
    t.socket = t.sockets->Find(local_port, peer_port);
    const std::optional<std::uint64_t> received = BytesReceived(t.socket);
    t.counted = received.has_value();
    t.received = received.value_or(0);
    return CURL_PREREQFUNC_OK;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.lastByte = Clock::now();
    std::string_view line(data, n);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.size() > kMaxHeaderLine) {
        t.failure = HttpError::BadReply;
        return 0;
    }
    if (t.headersDone) return n;  // trailers after a chunked body

    if (t.expectStatus) {
        const int code = StatusCode(line);
        if (code < 0) {
            t.failure = HttpError::BadReply;
            return 0;
        }
        t.expectStatus = false;
        if (code == 100) {
            t.inContinue = true;
            return n;
        }
        t.status = code;
        // libcurl would skip any other interim reply and wait for the next one.
        if (code < 200) {
            t.failure = HttpError::BadReply;
            return 0;
        }
        return n;
    }

    if (line.empty()) {
        if (t.inContinue) {
            t.inContinue = false;
            t.expectStatus = true;
            return n;
        }
        t.headersDone = true;
        // Decided here, before the body: only a success reaches the sink.
        if (t.status > 299 || t.location) {
            t.failure = HttpError::Status;
            return 0;
        }
        if (AnnouncesTooMuch(t)) {
            t.failure = HttpError::TooLarge;
            return 0;
        }
        return n;
    }

    if (!t.inContinue && IsLocationHeader(line)) t.location = true;
    return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.lastByte = Clock::now();
    if (!t.headersDone || t.failure != HttpError::None) {
        if (t.failure == HttpError::None) t.failure = HttpError::BadReply;
        return CURL_WRITEFUNC_ERROR;
    }
    // Only what fits in the bound reaches the sink, so that a server sending without end
    // fills neither the memory nor the disk.
    const std::uint64_t room = t.bounds->maxBytes - t.bodyBytes;
    const std::size_t take = n > room ? static_cast<std::size_t>(room) : n;
    if (take > 0) {
        bool stored = false;
        try {
            stored = (*t.sink)(data, take);
        } catch (...) {
            // An exception must not cross libcurl's C frames.
        }
        if (!stored) {
            t.failure = HttpError::Sink;
            return CURL_WRITEFUNC_ERROR;
        }
        t.bodyBytes += take;
    }
    const bool keep_first = t.bounds->overflow == DownloadBounds::Overflow::KeepFirst;
    if (take == n) {
        // Full: the loop ends the download now rather than wait for a byte that is not wanted.
        if (keep_first && t.bodyBytes == t.bounds->maxBytes) t.keptFirst = true;
        return n;
    }
    if (keep_first) {
        t.keptFirst = true;
    } else {
        t.failure = HttpError::TooLarge;
    }
    return CURL_WRITEFUNC_ERROR;
}

HttpError ErrorOf(CURLcode code, const Transfer& t) {
    switch (code) {
        case CURLE_OK:
            return t.headersDone ? HttpError::None : HttpError::BadReply;
        case CURLE_PARTIAL_FILE:
            // The server closed before the end the reply declared (its Content-Length, or a
            // chunked body's last chunk): what arrived is only part of the body. A body cut by
            // the KeepFirst bound never gets here.
            return t.headersDone ? HttpError::Truncated : HttpError::BadReply;
        case CURLE_COULDNT_RESOLVE_HOST:
            return HttpError::Resolve;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return HttpError::Proxy;
        case CURLE_COULDNT_CONNECT:
            // Through a proxy the connection made is the proxy's, or its tunnel onwards.
            return t.viaProxy && !t.connected ? HttpError::Proxy : HttpError::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Timeout;
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return HttpError::PinMismatch;
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpError::Certificate;
        case CURLE_SSL_CONNECT_ERROR:
            return HttpError::Tls;
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
            return HttpError::Setup;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_FAILED_INIT:
            // Once connected, an unsupported protocol is libcurl's word for a reply that
            // does not begin with a status line.
            if (!t.connected) return HttpError::Setup;
            break;
        default:
            if (!t.connected) return HttpError::Connect;
            break;
    }
    return t.headersDone ? HttpError::Transfer : HttpError::BadReply;
}

}  // namespace

struct HttpClient::Impl {
    HttpSettings settings;
    // Reach: the proxy the system names, asked once per download; the trust of the DoH
    // resolvers, which point into `settings`.
    SystemProxy systemProxy;
    DohTrust dohTrust{settings.doh};
    // libcurl's result of the last transfer: which failures a next resolver may mend.
    CURLcode lastCode = CURLE_OK;
    std::string protocols = Protocols();
    std::mutex getMutex;  // one download at a time on the one easy handle
    std::atomic<bool> cancelled{false};
    // Before the handles: closing the multi handle closes its connections through it.
    Sockets sockets;
    // The running download's headers and pins: libcurl reads them until the next download.
    HeaderList headers;
    std::string pinList;
    // The cookie store, shared by the download handle and the one that edits the store: it
    // outlives both.
    ShareHandle cookieShare;
    MultiHandle multi;
    EasyHandle easy;
    // Lists and rebuilds the store, and never downloads. libcurl 7.88 counts the cookies of
    // the last reply on the handle that read it and refuses, there, every cookie beyond its
    // 50th until the next download starts, also those given back through CURLOPT_COOKIELIST.
    EasyHandle cookieEditor;
    const CurlLibrary* curl = nullptr;
    bool ready = false;
    Transfer transfer;
    // The oldest go first when the store is over a bound.
    CookieBounds cookieBounds;
    // Loads libcurl and makes the handles while the program goes on starting; the first Get
    // waits for it. Set once that work is over, whatever its outcome.
    std::atomic<bool> prepared{false};
    std::thread preparer;

    Impl(HttpSettings s, CookieLimits c) : settings(s), cookieBounds(c) {
        try {
            preparer = std::thread([this] { Prepare(); });
        } catch (const std::system_error&) {
            Prepare();
        }
    }

    ~Impl() { AwaitPrepared(); }

    void AwaitPrepared() {
        if (preparer.joinable()) preparer.join();
    }

    void Prepare() {
        curl = Curl();
        if (curl != nullptr) {
            cookieShare.reset(curl->share_init());
            multi.reset(curl->multi_init());
            easy.reset(curl->easy_init());
            cookieEditor.reset(curl->easy_init());
            ready = cookieShare && multi && easy && cookieEditor && ShareCookies() && Configure();
        }
        prepared.store(true);
    }

    bool AppendHeader(HeaderList& list, const char* header) {
        curl_slist* longer = curl->slist_append(list.get(), header);
        if (longer == nullptr) return false;
        list.release();
        list.reset(longer);
        return true;
    }

    // The request's headers: its Host first when it names one (libcurl sends a given Host
    // in the place of its own, right after the request line), then the scheme's own, the
    // Accept of the request in place of the client's.
    bool MakeHeaders(const HttpRequest& request, UrlScheme scheme) {
        HeaderList list;
        if (!request.hostHeader.empty() &&
            !AppendHeader(list, ("Host: " + request.hostHeader).c_str()))
            return false;
        const auto append = [&](const auto& headerSet) {
            for (const char* header : headerSet) {
                if (!request.accept.empty() &&
                    std::string_view(header).starts_with(kAcceptPrefix)) {
                    if (!AppendHeader(list, ("Accept: " + request.accept).c_str())) return false;
                } else if (!AppendHeader(list, header)) {
                    return false;
                }
            }
            return true;
        };
        if (!(scheme == UrlScheme::Https ? append(kBrowserHeaders) : append(kHeaders)))
            return false;
        if (!Set(CURLOPT_HTTPHEADER, list.get())) return false;
        headers = std::move(list);
        return true;
    }

    // Pinned: trusted by a pin alone, so that a self-signed mirror works (libcurl checks the
    // pin whether or not it checks the chain). Unpinned: the system's CAs and the name.
    bool SetTrust(const HttpRequest& request) {
        // CURLOPT_PINNEDPUBLICKEY's form: the pins joined by ";".
        pinList = Joined(request.pins, ';');
        const bool pinned = !request.pins.empty();
        return Set(CURLOPT_PINNEDPUBLICKEY, pinned ? pinList.c_str() : nullptr) &&
               Set(CURLOPT_SSL_VERIFYPEER, pinned ? 0L : 1L) &&
               Set(CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L);
    }

    template <typename T>
    bool Set(CURLoption option, T value) {
        return curl->easy_setopt(easy.get(), option, value) == CURLE_OK;
    }

    bool ShareCookies() {
        return curl->share_setopt(cookieShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) ==
                   CURLSHE_OK &&
               curl->easy_setopt(cookieEditor.get(), CURLOPT_SHARE, cookieShare.get()) ==
                   CURLE_OK &&
               Set(CURLOPT_SHARE, cookieShare.get());
    }

    bool Configure() {
        return Set(CURLOPT_NOSIGNAL, 1L) && Set(CURLOPT_PROTOCOLS_STR, protocols.c_str()) &&
               Set(CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()) &&
               Set(CURLOPT_FOLLOWLOCATION, 0L) &&
               Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
               Set(CURLOPT_HTTP09_ALLOWED, 0L) && Set(CURLOPT_PATH_AS_IS, 1L) && ConfigureReach() &&
               // An empty name starts the cookie engine without reading any file, so the
               // cookies of earlier replies go back for as long as the program runs.
               Set(CURLOPT_COOKIEFILE, "") && Set(CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
               (settings.caFile.empty() || Set(CURLOPT_CAINFO, settings.caFile.c_str())) &&
               Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect.count())) &&
               // A cancelled download must not wait for a slow name lookup to finish.
               Set(CURLOPT_QUICK_EXIT, 1L) && Set(CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened) &&
               Set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&sockets)) &&
               Set(CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClosing) &&
               Set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&sockets)) &&
               Set(CURLOPT_PREREQFUNCTION, &OnConnected) &&
               Set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer)) &&
               Set(CURLOPT_HEADERFUNCTION, &OnHeader) &&
               Set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer)) &&
               Set(CURLOPT_WRITEFUNCTION, &OnBody) &&
               Set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    }

    // The client-wide proxy and resolver options. Off: CURLOPT_PROXY "" keeps libcurl off the
    // environment's proxy variables, which are not ours to follow; System is chosen for each
    // download (UseProxyFor).
    bool ConfigureReach() {
        switch (settings.proxy.mode) {
            case ProxySetting::Mode::Off:
                if (!Set(CURLOPT_PROXY, "")) return false;
                break;
            case ProxySetting::Mode::Url:
                // The environment's no_proxy would send some names past the proxy.
                if (!Set(CURLOPT_PROXY, settings.proxy.url.c_str()) || !Set(CURLOPT_NOPROXY, ""))
                    return false;
                break;
            case ProxySetting::Mode::System:
                break;
        }
        if (settings.doh.empty()) return true;
        dohTrust.SetMain(easy.get());
        // Handed down to the DoH transfers, where the resolvers' pins are checked.
        return Set(CURLOPT_SSL_CTX_FUNCTION, &DohTrust::OnSslContext) &&
               Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&dohTrust));
    }

    // The proxy of this download, as CURLOPT_PROXY has it ("" for none). System: the
    // environment's, else libproxy's for this URL, asked here on the download's thread.
    std::optional<std::string> UseProxyFor(const std::string& url) {
        switch (settings.proxy.mode) {
            case ProxySetting::Mode::Off:
                return std::string();
            case ProxySetting::Mode::Url:
                return settings.proxy.url;
            case ProxySetting::Mode::System:
                break;
        }
        std::string proxy = systemProxy.For(url);
        // no_proxy stays libcurl's to read (CURLOPT_NOPROXY unset).
        if (!Set(CURLOPT_PROXY, proxy.c_str())) return std::nullopt;
        return proxy;
    }

    // The resolver of the next transfer: one of the settings', or past them the system's.
    bool UseResolver(std::size_t index) {
        dohTrust.Use(index);
        if (index >= settings.doh.size()) return Set(CURLOPT_DOH_URL, static_cast<char*>(nullptr));
        const DohResolver& resolver = settings.doh[index];
        const bool pinned = !resolver.pins.empty();
        if (pinned && !DohTrust::CanCheckPins()) return false;
        // A pinned resolver is trusted by its key alone, so its name is not checked.
        return Set(CURLOPT_DOH_URL, resolver.url.c_str()) && Set(CURLOPT_DOH_SSL_VERIFYPEER, 1L) &&
               Set(CURLOPT_DOH_SSL_VERIFYHOST, pinned ? 0L : 2L);
    }

    // Runs the download through each resolver in turn while the names do not resolve, then
    // through the system's resolver: never before every resolver has failed, so that a
    // lying system resolver cannot win a race. A download that resolves no name here (an
    // address, a socks5h proxy) goes to the system's resolver at once, which has nothing to do.
    HttpError RunThroughResolvers(std::optional<Clock::time_point> deadline, bool resolvesNames) {
        const std::size_t first = resolvesNames ? 0 : settings.doh.size();
        const Transfer start = transfer;
        HttpError error = HttpError::None;
        bool anyTrusted = false;
        for (std::size_t index = first; index <= settings.doh.size(); ++index) {
            transfer = start;
            if (!UseResolver(index)) {
                error = HttpError::Resolver;
                continue;
            }
            error = Attached(deadline);
            if (!NamesUnresolved() || error == HttpError::Cancelled) return error;
            // A resolver that never answered is the resolvers' failure, not a slow server.
            if (error == HttpError::Timeout) error = HttpError::Resolver;
            anyTrusted = anyTrusted || dohTrust.ReachedTrusted(index);
        }
        // Every resolver and the system's failed: a resolver that answered did not know the
        // name; none answering is the resolvers' failure.
        if (first < settings.doh.size() && error == HttpError::Resolve && !anyTrusted)
            return HttpError::Resolver;
        return error;
    }

    // Whether the last transfer ended before its names were resolved: they were not found,
    // or the connect limit ran out while resolving (a resolver that drops every packet).
    bool NamesUnresolved() const {
        if (lastCode == CURLE_COULDNT_RESOLVE_HOST || lastCode == CURLE_COULDNT_RESOLVE_PROXY)
            return true;
        if (lastCode != CURLE_OPERATION_TIMEDOUT || transfer.connected) return false;
        curl_off_t resolving = 0;
        return curl->easy_getinfo(easy.get(), CURLINFO_NAMELOOKUP_TIME_T, &resolving) == CURLE_OK &&
               resolving == 0;
    }

    HttpError Attached(std::optional<Clock::time_point> deadline) {
        lastCode = CURLE_OK;
        if (curl->multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return HttpError::Setup;
        // The handle leaves the multi handle however the loop ends; a download cut short
        // closes its connection there (libcurl does not reuse a connection in the middle
        // of a reply), a finished one stays open for the next download.
        struct Attachment {
            const CurlLibrary* curl;
            CURLM* multi;
            CURL* easy;
            ~Attachment() { curl->multi_remove_handle(multi, easy); }
        } attachment{curl, multi.get(), easy.get()};
        return Run(deadline);
    }

    HttpResult Fail(HttpError error) const {
        HttpResult result;
        result.status = transfer.status;
        result.error = error;
        result.connected = transfer.connected;
        return result;
    }

    // Why the connection failed, as the system said: a refused connection and an unreachable
    // network are both Connect.
    int OsErrno() const {
        long number = 0;
        if (curl->easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &number) != CURLE_OK) return 0;
        return static_cast<int>(number);
    }

    HttpResult Get(const HttpRequest& request, const Sink& sink, const DownloadBounds& bounds) {
        AwaitPrepared();
        transfer = Transfer{};
        if (cancelled.load()) return Fail(HttpError::Cancelled);
        const std::optional<UrlScheme> scheme = SchemeOfUrl(request.url);
        // A pin cannot be held over plain HTTP, and a header value with a line end would
        // write headers of its own: such a request is not made at all.
        if (!ready || !scheme || (*scheme != UrlScheme::Https && !request.pins.empty()) ||
            HasControlByte(request.hostHeader) || HasControlByte(request.accept))
            return Fail(HttpError::Setup);
        if (!Set(CURLOPT_URL, request.url.c_str()) || !MakeHeaders(request, *scheme) ||
            !SetTrust(request))
            return Fail(HttpError::Setup);
        transfer.curl = curl;
        transfer.easy = easy.get();
        transfer.sockets = &sockets;
        transfer.sink = &sink;
        transfer.bounds = &bounds;

        std::optional<Clock::time_point> deadline;
        if (bounds.total != DownloadBounds::kNoTimeLimit) deadline = Clock::now() + bounds.total;
        const std::optional<std::string> proxy = UseProxyFor(request.url);
        if (!proxy) return Fail(HttpError::Setup);
        transfer.viaProxy = !proxy->empty();
        const HttpError error = RunThroughResolvers(deadline, ResolvesAnyName(request.url, *proxy));
        // Whatever the reply was, the cookies it set are in the store now.
        BoundCookies();
        if (error != HttpError::None) {
            HttpResult failed = Fail(error);
            if (error == HttpError::Connect) failed.osErrno = OsErrno();
            return failed;
        }
        HttpResult result;
        result.ok = true;
        result.status = transfer.status;
        result.connected = true;
        return result;
    }

    // The cookies of the store, in no particular order; none when libcurl cannot list them.
    // They point into `lines`.
    std::vector<StoredCookie> StoredCookies(HeaderList& lines) {
        std::vector<StoredCookie> cookies;
        if (!ready) return cookies;
        curl_slist* list = nullptr;
        if (curl->easy_getinfo(cookieEditor.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) {
            return cookies;
        }
        lines.reset(list);
        for (const curl_slist* node = list; node != nullptr; node = node->next) {
            if (std::optional<StoredCookie> cookie = ParseStoredCookie(node->data)) {
                cookies.push_back(std::move(*cookie));
            }
        }
        return cookies;
    }

    // Keeps the store within limits.cookies. libcurl takes at most 50 cookies of a reply and
    // drops one whose name or value reaches 4095 bytes, but keeps every other cookie for as
    // long as the program runs. Over a bound, the store is made again from the cookies kept,
    // oldest first, so that libcurl's own order among them (it sends cookies of equal path,
    // domain and name lengths newest first) stays what it was.
    void BoundCookies() {
        HeaderList lines;
        std::vector<StoredCookie> cookies = StoredCookies(lines);
        const std::vector<bool> keep = cookieBounds.Decide(cookies);
        if (std::find(keep.begin(), keep.end(), false) == keep.end()) return;

        CURL* editor = cookieEditor.get();
        curl->easy_setopt(editor, CURLOPT_COOKIELIST, "ALL");
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (keep[i]) curl->easy_setopt(editor, CURLOPT_COOKIELIST, cookies[i].line);
        }
    }

    // Notes the time when bytes have arrived on the connection since the last look. A socket
    // libcurl has closed since (to connect anew) is left alone: its number may belong to
    // another file now.
    void NoteArrivals() {
        if (!sockets.IsOpen(transfer.socket)) return;
        if (transfer.counted) {
            const std::optional<std::uint64_t> received = BytesReceived(transfer.socket);
            if (received && *received != transfer.received) {
                transfer.received = *received;
                transfer.lastByte = Clock::now();
            }
        } else if (Readable(transfer.socket)) {
            // Without the kernel's count, bytes waiting to be read are all that shows.
            transfer.lastByte = Clock::now();
        }
    }

    HttpError Run(std::optional<Clock::time_point> deadline) {
        for (;;) {
            if (cancelled.load()) return HttpError::Cancelled;
            NoteArrivals();
            int running = 0;
            if (curl->multi_perform(multi.get(), &running) != CURLM_OK) return HttpError::Setup;
            NoteArrivals();
            int queued = 0;
            while (CURLMsg* message = curl->multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
                    lastCode = message->data.result;
                    if (transfer.keptFirst) return HttpError::None;
                    if (transfer.failure != HttpError::None) return transfer.failure;
                    return ErrorOf(message->data.result, transfer);
                }
            }
            if (cancelled.load()) return HttpError::Cancelled;
            if (transfer.keptFirst) return HttpError::None;

            long wait_ms = kMaxWaitMs;
            // Kept here rather than by CURLOPT_TIMEOUT: every time limit in one place, each
            // ending the wait when it runs out, and an error that says which one ran out
            // (libcurl's own total and connect limits end with the same code).
            if (deadline) {
                const auto now = Clock::now();
                if (now >= *deadline) return HttpError::TotalTime;
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
                wait_ms = std::min<long>(wait_ms, std::max<long>(1, left));
            }
            if (transfer.connected) {
                const auto quiet = Clock::now() - transfer.lastByte;
                if (quiet >= settings.idle) return HttpError::Timeout;
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(settings.idle - quiet).count();
                wait_ms = std::min<long>(wait_ms, std::max<long>(1, left));
            }
            if (curl->multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr) !=
                CURLM_OK) {
                return HttpError::Setup;
            }
        }
    }
};

HttpClient::HttpClient(HttpSettings settings, CookieLimits cookies)
    : impl_(std::make_unique<Impl>(settings, cookies)) {}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::Get(const HttpRequest& request, const Sink& sink,
                           const DownloadBounds& bounds) {
    std::lock_guard lock(impl_->getMutex);
    return impl_->Get(request, sink, bounds);
}

std::size_t HttpClient::CookieCountForTesting() {
    std::lock_guard lock(impl_->getMutex);
    impl_->AwaitPrepared();
    HeaderList lines;
    return impl_->StoredCookies(lines).size();
}

void HttpClient::Cancel() {
    impl_->cancelled.store(true);
    // Before the handles are made, the Get that waits for them sees the flag. Safe from any
    // thread; a wakeup sent before the wait starts ends that wait too.
    if (impl_->prepared.load() && impl_->multi) impl_->curl->multi_wakeup(impl_->multi.get());
}

}  // namespace platform
