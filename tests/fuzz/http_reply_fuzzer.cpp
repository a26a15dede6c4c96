// The HTTP client against any reply: a loopback server in this process reads each request,
// sends the input as the raw reply and closes. A fresh client per input with short limits,
// so that nothing carries over from one input to the next. Checked on every input:
//   - Get returns, and in far less time than a stalled transfer would take;
//   - ok goes with no error and a 2xx status, a reply that has a status line and a complete
//     header block, no Location header and no header line over the limit;
//   - the sink sees only the body of a 2xx reply, and what it sees comes from the input
//     after the headers: exactly its first bytes when the reply is not chunked, the bytes
//     in their order (a subsequence) when it may be;
//   - a reply cut short is no success: not one with a plain Content-Length and fewer bytes
//     after its headers, nor a chunked one without a last chunk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/http_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "http reply: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// Waits for fd to become readable; false after timeout_ms.
bool WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Serves each connection the reply of the current input: reads the request up to its empty
// line, sends the reply, ends its side and waits (briefly) for the client to close.
class ReplyServer {
public:
    ReplyServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_fd_ < 0 ||
            ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            Fail("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        // Lives as long as the process: libFuzzer ends it with exit() from inside its loop.
        std::thread([this] { Loop(); }).detach();
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }

    void SetReply(std::string reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    void Loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Serve(fd);
            ::close(fd);
        }
    }

    void Serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!WaitReadable(fd, 2000)) return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            reply = reply_;
        }
        std::string_view rest = reply;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;  // the client gave up on the reply
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        // Closing with unread bytes would reset the connection and could cut off the reply
        // still on its way, so the client closes first.
        while (WaitReadable(fd, 2000) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string reply_;
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool ContainsNoCase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < word.size() && Lower(text[i + j]) == word[j]) ++j;
        if (j == word.size()) return true;
    }
    return false;
}

// Where the first header block ends: just past the first empty line (LF LF or LF CR LF).
std::size_t FirstHeaderEnd(std::string_view reply) {
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (reply[i] != '\n') continue;
        if (i + 1 < reply.size() && reply[i + 1] == '\n') return i + 2;
        if (i + 2 < reply.size() && reply[i + 1] == '\r' && reply[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

// The status code of the first line, -1 when it has none where HTTP puts it.
int FirstStatus(std::string_view reply) {
    const std::size_t space = reply.find(' ');
    if (reply.substr(0, 5) != "HTTP/" || space == std::string_view::npos) return -1;
    if (space > reply.find('\n')) return -1;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (i >= reply.size() || reply[i] < '0' || reply[i] > '9') return -1;
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}

// What the one header block of a reply without an interim block declares of its body, when
// it says so plainly: one Content-Length of digits alone, or "Transfer-Encoding: chunked"
// alone. Folded lines and anything else leave it unknown.
struct DeclaredEnd {
    bool known = false;
    bool chunked = false;
    std::uint64_t length = 0;
};

// The lines of a header block, the status line first, each without its line end.
std::vector<std::string_view> LinesOf(std::string_view block) {
    std::vector<std::string_view> lines;
    while (!block.empty()) {
        const std::size_t lf = block.find('\n');
        std::string_view line = block.substr(0, lf);
        block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

DeclaredEnd DeclaredEndOf(const std::vector<std::string_view>& lines) {
    DeclaredEnd end;
    int lengths = 0, encodings = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return {};
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (name.size() == 14 && ContainsNoCase(name, "content-length")) {
            ++lengths;
            if (value.empty() || value.size() > 18) return {};
            end.length = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return {};
                end.length = end.length * 10 + std::uint64_t(c - '0');
            }
        } else if (name.size() == 17 && ContainsNoCase(name, "transfer-encoding")) {
            ++encodings;
            if (value.size() != 7 || !ContainsNoCase(value, "chunked")) return {};
            end.chunked = true;
        }
    }
    end.known = lengths + encodings == 1;
    return end;
}

// Whether a chunked body holds a line that may be its last chunk: a size of zeros followed by
// anything but another hex digit (libcurl skips what follows a size up to its LF).
bool MayHoldLastChunk(std::string_view body) {
    for (std::size_t start = 0; start < body.size();) {
        std::size_t i = start;
        while (i < body.size() && body[i] == '0') ++i;
        if (i > start && i < body.size() && !std::isxdigit(static_cast<unsigned char>(body[i])))
            return true;
        const std::size_t lf = body.find('\n', start);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return false;
}

bool IsSubsequence(std::string_view part, std::string_view whole) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < whole.size() && j < part.size(); ++i)
        if (whole[i] == part[j]) ++j;
    return j == part.size();
}

ReplyServer& Server() {
    static ReplyServer* server = new ReplyServer;
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    ReplyServer& server = Server();
    server.SetReply(reply);

    std::string body;
    bool sunk = false;
    platform::HttpResult result;
    const auto start = Clock::now();
    {
        platform::HttpClient client(platform::HttpSettings{200ms, 200ms});
        result = client.Get({server.Url()}, [&](const char* bytes, std::size_t n) {
            sunk = true;
            body.append(bytes, n);
            return true;
        });
    }
    // The server sends everything at once and closes, so the idle limit is never reached by
    // much; a few seconds means the client waited on something that was not coming.
    Check(Clock::now() - start < 5s, "Get took seconds on a reply that was complete");

    const std::size_t headerEnd = FirstHeaderEnd(reply);
    const int firstStatus = FirstStatus(reply);
    // An interim block ("100 Continue") may come first; the checks of the one block and of
    // the body's position hold only without one.
    const bool interim = firstStatus >= 100 && firstStatus <= 199;

    if (result.ok) {
        Check(result.error == platform::HttpError::None, "ok with an error");
        Check(result.status >= 200 && result.status <= 299, "ok with a status outside 2xx");
        Check(firstStatus >= 0, "ok for a reply without a status line");
        Check(headerEnd != std::string_view::npos, "ok for a reply whose headers never end");
    } else {
        Check(result.error != platform::HttpError::None, "failed without an error");
    }

    if (result.ok && !interim) {
        Check(result.status == firstStatus, "the status is not the one of the status line");
        // The one header block: no Location header, no line over the limit.
        const std::vector<std::string_view> lines =
            LinesOf(std::string_view(reply).substr(0, headerEnd));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            Check(line.size() <= 16384, "ok with a header line over the limit");
            if (i == 0) continue;
            std::string_view name = line.substr(0, line.find(':'));
            if (name.size() == line.size()) continue;
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            Check(!(name.size() == 8 && ContainsNoCase(name, "location")),
                  "ok for a reply with a Location header");
        }
        // 204 has no body, whatever the headers say.
        const DeclaredEnd end = DeclaredEndOf(lines);
        const std::string_view rest = std::string_view(reply).substr(headerEnd);
        if (end.known && result.status != 204) {
            if (end.chunked)
                Check(MayHoldLastChunk(rest), "ok for a chunked body without its last chunk");
            else
                Check(rest.size() >= end.length, "ok for a body short of its Content-Length");
        }
    }

    if (sunk) {
        Check(result.status >= 200 && result.status <= 299, "the sink saw the body of a non-2xx");
        Check(headerEnd != std::string_view::npos, "the sink saw bytes before the headers ended");
        const std::string_view rest = std::string_view(reply).substr(headerEnd);
        Check(IsSubsequence(body, rest), "the body holds bytes the reply did not send there");
        if (!interim && !ContainsNoCase(reply, "chunked"))
            Check(rest.substr(0, body.size()) == body,
                  "the body is not the bytes after the headers");
    }
    return 0;
}
