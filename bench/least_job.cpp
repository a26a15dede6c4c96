// The second floor the program is measured against: the program's job done with the least
// that does it. The bare window of floor_window.h (size, place, skin, drag) with the program's
// fonts and its four text labels; a thread fetches the address file with a plain socket
// (HTTP/1.1, no libcurl), hands lines 1-4 to the window, waits until they are painted and
// starts the opener with line 1. No banner, no indicators, no hot spots, no window shape.
//   vashelo_least_job
// The server is the first entry of VASHELO_SERVER, read by the program's own list parser
// (lookup/server_entry.h), or of the built-in list. With
// VASHELO_TRACE_PAINT=1 it prints "vashelo-trace first-paint <ns>" and
// "vashelo-trace text-painted <ns>" (CLOCK_MONOTONIC) to stderr.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/floor_window.h"
#include "lookup/build_settings.h"
#include "lookup/server_entry.h"
#include "platform/core/codepage.h"

extern char** environ;

namespace {

constexpr char kAddressPath[] = "/vashelo/kelmora/1.fgp";
constexpr std::size_t kMaxHead = 64 * 1024;

// The address file's code page, converted by the program's own code.
QString FromAnsi(const std::string& bytes) {
    return QString::fromStdString(platform::AnsiToUtf8(bytes));
}

// A descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class AddressInfo {
public:
    AddressInfo(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list_) != 0) list_ = nullptr;
    }
    ~AddressInfo() {
        if (list_ != nullptr) ::freeaddrinfo(list_);
    }
    AddressInfo(const AddressInfo&) = delete;
    AddressInfo& operator=(const AddressInfo&) = delete;
    const addrinfo* get() const { return list_; }

private:
    addrinfo* list_ = nullptr;
};

// The window: the bare window of floor_window.h, plus the four labels the address file fills,
// placed, coloured and set in the fonts the program gives them.
class Window : public bench::FloorWindow {
public:
    explicit Window(QImage skin)
        : FloorWindow(std::move(skin), QStringLiteral("Vashelo least job")) {
        lineFont_ = Font(12, false);
        addressFont_ = Font(12, true);
    }

    // On the UI thread: lines 1-4 of the address file.
    void ShowLines(QStringList lines) {
        if (bench::TracingPaint()) bench::Trace("lines-shown");
        lines_ = std::move(lines);
        update();
    }

    // On the fetching thread: true once the lines have been painted, false when asked to stop.
    bool WaitUntilPainted(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        return painted_changed_.wait(lock, stop, [this] { return painted_; });
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        TraceFirstPaint();
        QPainter painter(this);
        PaintSkin(painter, event->rect());
        if (lines_.isEmpty()) return;
        // As the program's labels: white admin lines centred in their boxes, the address in
        // black bold from its top left corner.
        const int flags =
            Qt::AlignTop | Qt::AlignAbsolute | Qt::TextShowMnemonic | Qt::TextExpandTabs;
        painter.setFont(lineFont_);
        painter.setPen(QColor(255, 255, 255));
        for (int i = 1; i < lines_.size() && i <= 3; ++i)
            painter.drawText(QRect(24, 255 + 20 * (i - 1), 272, 14), flags | Qt::AlignHCenter,
                             lines_[i]);
        painter.setFont(addressFont_);
        painter.setPen(QColor(0, 0, 0));
        painter.drawText(QRect(359, 348, width() - 359, height() - 348), flags | Qt::AlignLeft,
                         lines_[0]);
        painter.end();
        if (!painted_) {
            if (bench::TracingPaint()) bench::Trace("text-painted");
            {
                std::lock_guard lock(mutex_);
                painted_ = true;
            }
            painted_changed_.notify_all();
        }
    }

private:
    static QFont Font(int pixels, bool bold) {
        QFont font(QStringLiteral("Tahoma"));
        font.setPixelSize(pixels);
        font.setBold(bold);
        font.setStyleStrategy(QFont::PreferAntialias);
        return font;
    }

    QFont lineFont_;
    QFont addressFont_;
    QStringList lines_;
    std::mutex mutex_;
    std::condition_variable_any painted_changed_;
    bool painted_ = false;  // under mutex_; written on the UI thread only
};

// Fetches the address file on a thread of its own and carries the job to its end. Stopping
// (the destructor) wakes every wait of the thread through an eventfd, so that a close while
// the server is slow does not wait for it; only the name lookup cannot be cut short.
class Fetch {
public:
    Fetch(Window& window, lookup::ServerEntry server)
        : window_(window),
          server_(std::move(server)),
          thread_([this](std::stop_token stop) { Run(stop); }) {}
    ~Fetch() { thread_.request_stop(); }  // then std::jthread joins

    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;

private:
    // Blocks until `fd` has `events` or a stop is asked for; false on the stop or an error.
    static bool WaitFor(int fd, short events, int stopFd) {
        pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[1].revents != 0) return false;
            return fds[0].revents != 0;
        }
    }

    void Fail(const char* what) { std::fprintf(stderr, "vashelo_least_job: %s\n", what); }

    // The first four lines of the reply's body (CR LF or LF ended), or nothing.
    std::optional<std::vector<std::string>> Download(int stopFd) {
        std::string host = server_.host;
        // The resolver takes an IPv6 address without its brackets.
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        const AddressInfo addresses(host, std::to_string(server_.port.value_or(80)));
        if (addresses.get() == nullptr) return Fail("cannot resolve the server"), std::nullopt;
        const addrinfo* a = addresses.get();
        // Non-blocking, so that connect and recv wait in poll beside the stop eventfd.
        Fd sock(
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (sock.get() < 0) return Fail("no socket"), std::nullopt;
        if (::connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
            int error = errno;
            socklen_t size = sizeof error;
            if (error != EINPROGRESS || !WaitFor(sock.get(), POLLOUT, stopFd) ||
                ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return Fail("cannot connect"), std::nullopt;
        }
        const std::string request = std::string("GET ") + kAddressPath +
                                    " HTTP/1.1\r\nHost: " + server_.Authority() +
                                    "\r\nConnection: close\r\n\r\n";
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n =
                ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += std::size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                if (!WaitFor(sock.get(), POLLOUT, stopFd)) return std::nullopt;
            } else {
                return Fail("cannot send the request"), std::nullopt;
            }
        }
        // Reads until the head and four body lines are in, the body ends, or the peer closes.
        std::string reply;
        std::size_t bodyStart = std::string::npos, bodyLength = std::string::npos;
        const auto bodyLines = [&] {
            std::size_t count = 0;
            for (std::size_t i = bodyStart; i < reply.size(); ++i) count += reply[i] == '\n';
            return count;
        };
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EAGAIN) {
                if (!WaitFor(sock.get(), POLLIN, stopFd)) return std::nullopt;
                continue;
            }
            if (n < 0) return Fail("cannot read the reply"), std::nullopt;
            reply.append(buffer, std::size_t(n));
            // Four lines of the file are all the window shows; a head this long is not HTTP.
            if (bodyStart == std::string::npos && reply.size() > kMaxHead)
                return Fail("the reply's head is too long"), std::nullopt;
            if (bodyStart == std::string::npos) {
                const std::size_t end = reply.find("\r\n\r\n");
                if (end != std::string::npos) {
                    bodyStart = end + 4;
                    std::string head = reply.substr(0, end);
                    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
                    if (head.rfind("http/1.", 0) != 0 || head.compare(8, 4, " 200") != 0)
                        return Fail("the server did not answer 200"), std::nullopt;
                    if (head.find("\r\ntransfer-encoding:") != std::string::npos)
                        return Fail("a chunked reply is not read"), std::nullopt;
                    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                        bodyLength = std::strtoull(head.c_str() + at + 17, nullptr, 10);
                }
            }
            if (n == 0) break;
            if (bodyStart != std::string::npos &&
                (reply.size() - bodyStart >= bodyLength || bodyLines() >= 4))
                break;
        }
        if (bodyStart == std::string::npos)
            return Fail("the reply ended in its head"), std::nullopt;
        std::vector<std::string> lines;
        std::size_t at = bodyStart;
        const std::size_t end = bodyLength == std::string::npos
                                    ? reply.size()
                                    : std::min(reply.size(), bodyStart + bodyLength);
        while (at < end && lines.size() < 4) {
            std::size_t next = reply.find('\n', at);
            if (next == std::string::npos || next > end) next = end;
            std::string line = reply.substr(at, next - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            at = next + 1;
        }
        if (lines.empty()) return Fail("the address file is empty"), std::nullopt;
        return lines;
    }

    void Run(std::stop_token stop) {
        const Fd stopFd(::eventfd(0, EFD_CLOEXEC));
        if (stopFd.get() < 0) return Fail("no eventfd");
        const std::stop_callback wake(stop, [fd = stopFd.get()] { ::eventfd_write(fd, 1); });
        const auto lines = Download(stopFd.get());
        if (!lines) return;
        if (bench::TracingPaint()) bench::Trace("fetched");
        QStringList texts;
        for (const std::string& line : *lines) texts.append(FromAnsi(line));
        QMetaObject::invokeMethod(
            &window_, [this, texts] { window_.ShowLines(texts); }, Qt::QueuedConnection);
        if (!window_.WaitUntilPainted(stop)) return;
        // SIGCHLD is ignored (main), so the opener is reaped without a wait here; it gets the
        // default back, as the opener's own children are waited for.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::string link = lines->front();
        char* argv[] = {const_cast<char*>("xdg-open"), link.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "xdg-open", nullptr, &attributes, argv, environ) != 0)
            Fail("cannot start xdg-open");
        posix_spawnattr_destroy(&attributes);
    }

    Window& window_;
    lookup::ServerEntry server_;
    std::jthread thread_;  // last: it starts when everything it uses is made
};

}  // namespace

int main(int argc, char** argv) {
    // The opener is not waited for: it may stay as long as the browser it starts.
    std::signal(SIGCHLD, SIG_IGN);
    QApplication application(argc, argv);
    // The program's fonts: Wine's Tahoma where it is installed, fallbacks with Persian script.
    for (const char* path :
         {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
        if (QFile::exists(QString::fromLatin1(path)))
            QFontDatabase::addApplicationFont(QString::fromLatin1(path));
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans Arabic"),
                                QStringLiteral("Noto Sans")});
    QImage skin(QStringLiteral(":/vashelo_baseline/skin.png"));
    if (skin.isNull()) {
        std::fprintf(stderr, "vashelo_least_job: the skin is missing\n");
        return 2;
    }
    Window window(skin.convertToFormat(QImage::Format_RGB32));
    const char* variable = std::getenv("VASHELO_SERVER");
    lookup::ServerList servers = lookup::ParseServerList(variable != nullptr ? variable : "");
    if (servers.error) {
        std::fprintf(stderr, "vashelo_least_job: VASHELO_SERVER: %s: %s\n",
                     lookup::Printable(servers.error->entry).c_str(), servers.error->why.c_str());
        return 2;
    }
    if (servers.entries.empty()) servers = lookup::ParseServerList(VASHELO_SERVER_HOST);
    if (servers.entries.empty()) {
        std::fprintf(stderr, "vashelo_least_job: no server\n");
        return 2;
    }
    Fetch fetch(window, servers.entries.front());
    window.show();
    return QApplication::exec();
}
