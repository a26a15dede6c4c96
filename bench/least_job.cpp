// The second floor the program is measured against: the program's job done with the least
// that does it. The bare window of baseline.cpp (size, place, skin, drag) with the program's
// fonts and its four text labels; a thread fetches the address file with a plain socket
// (HTTP/1.1, no libcurl), hands lines 1-4 to the window, waits until they are painted and
// starts the opener with line 1. No banner, no indicators, no hot spots, no window shape.
//   vashelo_least_job
// The server is VASHELO_SERVER (host or host:port), as for the program. With
// VASHELO_TRACE_PAINT=1 it prints "vashelo-trace first-paint <ns>" and
// "vashelo-trace text-painted <ns>" (CLOCK_MONOTONIC) to stderr.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

#include "lookup/build_settings.h"

extern char** environ;

namespace {

constexpr char kAddressPath[] = "/vashelo/kelmora/1.fgp";
constexpr std::size_t kMaxHead = 64 * 1024;

bool TracingPaint() {
    static const bool on = [] {
        const char* value = std::getenv("VASHELO_TRACE_PAINT");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return on;
}

void Trace(const char* what) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "vashelo-trace %s %lld\n", what,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

// Bytes 0x80..0xFF of Windows-1256, the address file's code page; the lower half is ASCII.
constexpr std::array<char16_t, 128> kUpperHalf = {
    0x20AC, 0x067E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0679, 0x2039, 0x0152, 0x0686, 0x0698, 0x0688,
    0x06AF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x06A9, 0x2122, 0x0691, 0x203A, 0x0153, 0x200C, 0x200D, 0x06BA,
    0x00A0, 0x060C, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x06BE, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x061B, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x061F,
    0x06C1, 0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627,
    0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F,
    0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x0636, 0x00D7,
    0x0637, 0x0638, 0x0639, 0x063A, 0x0640, 0x0641, 0x0642, 0x0643,
    0x00E0, 0x0644, 0x00E2, 0x0645, 0x0646, 0x0647, 0x0648, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x0649, 0x064A, 0x00EE, 0x00EF,
    0x064B, 0x064C, 0x064D, 0x064E, 0x00F4, 0x064F, 0x0650, 0x00F7,
    0x0651, 0x00F9, 0x0652, 0x00FB, 0x00FC, 0x200E, 0x200F, 0x06D2,
};

QString FromAnsi(const std::string& bytes) {
    QString text;
    text.reserve(qsizetype(bytes.size()));
    for (unsigned char b : bytes) text.append(QChar(b < 0x80 ? char16_t(b) : kUpperHalf[b - 0x80]));
    return text;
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

// The window: the bare window of baseline.cpp, plus the four labels the address file fills,
// placed, coloured and set in the fonts the program gives them.
class Window : public QWidget {
public:
    explicit Window(QImage skin)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), skin_(std::move(skin)) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setWindowTitle(QStringLiteral("Vashelo least job"));
        setGeometry(327, 59, 599, 417);
        setFixedSize(599, 417);
        lineFont_ = Font(12, false);
        addressFont_ = Font(12, true);
    }

    // On the UI thread: lines 1-4 of the address file.
    void ShowLines(QStringList lines) {
        if (TracingPaint()) Trace("lines-shown");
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
        if (!tracedFirst_ && TracingPaint()) {
            tracedFirst_ = true;
            Trace("first-paint");
        }
        QPainter painter(this);
        painter.fillRect(event->rect(), QColor(255, 0, 255));
        painter.drawImage(QPoint(0, 0), skin_);
        if (lines_.isEmpty()) return;
        // As the program's labels: white admin lines centred in their boxes, the address in
        // black bold from its top left corner.
        const int flags = Qt::AlignTop | Qt::AlignAbsolute | Qt::TextShowMnemonic | Qt::TextExpandTabs;
        painter.setFont(lineFont_);
        painter.setPen(QColor(255, 255, 255));
        for (int i = 1; i < lines_.size() && i <= 3; ++i)
            painter.drawText(QRect(24, 255 + 20 * (i - 1), 272, 14), flags | Qt::AlignHCenter, lines_[i]);
        painter.setFont(addressFont_);
        painter.setPen(QColor(0, 0, 0));
        painter.drawText(QRect(359, 348, width() - 359, height() - 348), flags | Qt::AlignLeft,
                         lines_[0]);
        painter.end();
        if (!painted_) {
            if (TracingPaint()) Trace("text-painted");
            {
                std::lock_guard lock(mutex_);
                painted_ = true;
            }
            painted_changed_.notify_all();
        }
    }

    // As Qt's shaped clock example drags its window: by the pointer's place on the screen.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton)) return;
        move(event->globalPosition().toPoint() - dragOffset_);
        event->accept();
    }

private:
    static QFont Font(int pixels, bool bold) {
        QFont font(QStringLiteral("Tahoma"));
        font.setPixelSize(pixels);
        font.setBold(bold);
        font.setStyleStrategy(QFont::PreferAntialias);
        return font;
    }

    QImage skin_;
    QFont lineFont_;
    QFont addressFont_;
    QPoint dragOffset_;
    QStringList lines_;
    bool tracedFirst_ = false;
    std::mutex mutex_;
    std::condition_variable_any painted_changed_;
    bool painted_ = false;  // under mutex_; written on the UI thread only
};

// Fetches the address file on a thread of its own and carries the job to its end. Stopping
// (the destructor) wakes every wait of the thread through an eventfd, so that a close while
// the server is slow does not wait for it; only the name lookup cannot be cut short.
class Fetch {
public:
    Fetch(Window& window, std::string server)
        : window_(window), server_(std::move(server)),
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
        std::string host = server_, port = "80";
        if (const auto colon = server_.rfind(':'); colon != std::string::npos) {
            host = server_.substr(0, colon);
            port = server_.substr(colon + 1);
        }
        const AddressInfo addresses(host, port);
        if (addresses.get() == nullptr) return Fail("cannot resolve the server"), std::nullopt;
        const addrinfo* a = addresses.get();
        // Non-blocking, so that connect and recv wait in poll beside the stop eventfd.
        Fd sock(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (sock.get() < 0) return Fail("no socket"), std::nullopt;
        if (::connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
            int error = errno;
            socklen_t size = sizeof error;
            if (error != EINPROGRESS || !WaitFor(sock.get(), POLLOUT, stopFd) ||
                ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return Fail("cannot connect"), std::nullopt;
        }
        const std::string request = std::string("GET ") + kAddressPath + " HTTP/1.1\r\nHost: " +
                                    server_ + "\r\nConnection: close\r\n\r\n";
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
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
        if (bodyStart == std::string::npos) return Fail("the reply ended in its head"), std::nullopt;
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
        if (TracingPaint()) Trace("fetched");
        QStringList texts;
        for (const std::string& line : *lines) texts.append(FromAnsi(line));
        QMetaObject::invokeMethod(&window_, [this, texts] { window_.ShowLines(texts); },
                                  Qt::QueuedConnection);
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
    std::string server_;
    std::jthread thread_;  // last: it starts when everything it uses is made
};

}  // namespace

int main(int argc, char** argv) {
    // The opener is not waited for: it may stay as long as the browser it starts.
    std::signal(SIGCHLD, SIG_IGN);
    QApplication application(argc, argv);
    // The program's fonts: Wine's Tahoma where it is installed, fallbacks with Persian script.
    for (const char* path : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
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
    const char* server = std::getenv("VASHELO_SERVER");
    Fetch fetch(window, server != nullptr && *server != '\0' ? server : VASHELO_SERVER_HOST);
    window.show();
    return QApplication::exec();
}
