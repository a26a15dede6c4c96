#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace testsupport {
namespace {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void Fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
    return ntohs(address.sin_port);
}

UniqueFd BoundLoopbackSocket() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) Fail("socket");
    sockaddr_in address = Loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
    return fd;
}

enum class Wait { Ready, Stopped, TimedOut };

// Waits for `events` on fd (or only for the stop signal when fd is negative). Every wait of
// the server goes through here, so stopping it ends them all.
Wait WaitFor(int fd, short events, int stop_fd, int timeout_ms) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::Stopped;
        if (n == 0) return Wait::TimedOut;
        if (fds[0].revents != 0) return Wait::Stopped;
        return Wait::Ready;
    }
}

Reply CloseReply() { return {Close()}; }

// A step of a kind that needs nothing more.
Step OfKind(Step::Kind kind) {
    Step step;
    step.kind = kind;
    return step;
}

}  // namespace

Step Send(std::string bytes) {
    Step step;
    step.kind = Step::Kind::Send;
    step.bytes = std::move(bytes);
    return step;
}

Step SendPaced(std::string bytes, std::size_t piece, std::chrono::milliseconds pause) {
    Step step = Send(std::move(bytes));
    step.piece = piece;
    step.pause = pause;
    return step;
}

Step Repeat(std::string bytes, std::chrono::milliseconds pause) {
    Step step = Send(std::move(bytes));
    step.kind = Step::Kind::Repeat;
    step.pause = pause;
    return step;
}

Step Sleep(std::chrono::milliseconds pause) {
    Step step = OfKind(Step::Kind::Sleep);
    step.pause = pause;
    return step;
}

Step Close() { return OfKind(Step::Kind::Close); }

Step Reset() { return OfKind(Step::Kind::Reset); }

Step Hold() { return OfKind(Step::Kind::Hold); }

Step ReadRequest() { return OfKind(Step::Kind::ReadRequest); }

std::string Request::Target() const {
    const std::size_t start = raw.find(' ');
    if (start == std::string::npos) return {};
    const std::size_t end = raw.find_first_of(" \r\n", start + 1);
    return raw.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// One accepted connection: its socket, the bytes read past the last request, and the
// steps that act on it.
class ScriptedServer::Connection {
public:
    Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

    bool open() const { return fd_.get() >= 0; }

    // The next request up to and including its empty line; nothing when the client closed,
    // the connection failed or the server stops.
    std::optional<std::string> ReadRequest() {
        for (;;) {
            const std::size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string request = pending_.substr(0, end + 4);
                pending_.erase(0, end + 4);
                return request;
            }
            if (!Receive()) return std::nullopt;
        }
    }

    // Runs one step; false when the connection has ended.
    bool Run(const Step& step, const std::function<void(const std::string&)>& record) {
        switch (step.kind) {
            case Step::Kind::Send:
                return SendStep(step);
            case Step::Kind::Repeat:
                // Ends only with the connection: the client closing it or the server stopping.
                while (SendAll(step.bytes) &&
                       WaitFor(-1, 0, stop_fd_, static_cast<int>(step.pause.count())) ==
                           Wait::TimedOut) {
                }
                fd_.Reset();
                return false;
            case Step::Kind::Sleep:
                if (WaitFor(-1, 0, stop_fd_, static_cast<int>(step.pause.count())) ==
                    Wait::TimedOut) {
                    return true;
                }
                fd_.Reset();
                return false;
            case Step::Kind::Close:
                ::shutdown(fd_.get(), SHUT_WR);
                fd_.Reset();
                return false;
            case Step::Kind::Reset: {
                linger abortive{1, 0};
                ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                fd_.Reset();
                return false;
            }
            case Step::Kind::Hold:
                // Whatever the client still sends is read and dropped, so that only its
                // closing or the server stopping ends the wait.
                while (Receive()) pending_.clear();
                fd_.Reset();
                return false;
            case Step::Kind::ReadRequest: {
                std::optional<std::string> request = ReadRequest();
                if (!request) return false;
                record(*request);
                return true;
            }
        }
        return false;
    }

private:
    // Appends what arrives to pending_; false on end of file, error or stop.
    bool Receive() {
        if (WaitFor(fd_.get(), POLLIN, stop_fd_, -1) != Wait::Ready) return false;
        char buffer[16384];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    bool SendAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (WaitFor(fd_.get(), POLLOUT, stop_fd_, -1) != Wait::Ready) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    bool SendStep(const Step& step) {
        std::string_view rest = step.bytes;
        const std::size_t piece = step.piece == 0 ? rest.size() : step.piece;
        while (!rest.empty()) {
            const std::string_view now = rest.substr(0, piece);
            rest.remove_prefix(now.size());
            if (!SendAll(now)) {
                fd_.Reset();
                return false;
            }
            if (!rest.empty() &&
                WaitFor(-1, 0, stop_fd_, static_cast<int>(step.pause.count())) != Wait::TimedOut) {
                fd_.Reset();
                return false;
            }
        }
        return true;
    }

    UniqueFd fd_;
    int stop_fd_;
    std::string pending_;
};

ScriptedServer::ScriptedServer() : ScriptedServer(Handler{}) {}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe2");
    UniqueFd stop_read(pipe_fds[0]);
    UniqueFd stop_write(pipe_fds[1]);

    UniqueFd listener = BoundLoopbackSocket();
    if (::listen(listener.get(), 16) != 0) Fail("listen");
    if (::fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0) Fail("fcntl");
    port_ = BoundPort(listener.get());

    listen_fd_ = listener.release();
    stop_read_ = stop_read.release();
    stop_write_ = stop_write.release();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    Stop();
    ::close(listen_fd_);
    ::close(stop_read_);
    ::close(stop_write_);
}

void ScriptedServer::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    const char byte = 1;
    // The pipe is never read, so one byte keeps it readable for every wait.
    while (::write(stop_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    // The accept thread has ended: no connection thread is added any more.
    for (std::thread& thread : connection_threads_) thread.join();
    connection_threads_.clear();
}

void ScriptedServer::AcceptLoop() {
    for (;;) {
        if (WaitFor(listen_fd_, POLLIN, stop_read_, -1) != Wait::Ready) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        const int number = connections_++;
        connection_threads_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
}

void ScriptedServer::Serve(int fd, int connection_number) {
    Connection connection(fd, stop_read_);
    const auto record = [this](const std::string& raw) { Record(raw); };
    while (connection.open()) {
        std::optional<std::string> raw = connection.ReadRequest();
        if (!raw) return;
        Request request;
        request.raw = std::move(*raw);
        request.connection = connection_number;
        request.number = Record(request.raw);
        const Handler handler = CurrentHandler();
        const Reply reply = handler ? handler(request) : CloseReply();
        for (const Step& step : reply) {
            if (!connection.Run(step, record)) return;
        }
    }
}

std::size_t ScriptedServer::Record(const std::string& raw) {
    std::lock_guard lock(mutex_);
    requests_.push_back(raw);
    request_arrived_.notify_all();
    return requests_.size() - 1;
}

Handler ScriptedServer::CurrentHandler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

void ScriptedServer::Script(Reply reply) {
    Handle([reply = std::move(reply)](const Request&) { return reply; });
}

void ScriptedServer::ScriptSequence(std::vector<Reply> replies) {
    if (replies.empty()) replies.push_back(CloseReply());
    auto next = std::make_shared<std::size_t>(0);
    auto guard = std::make_shared<std::mutex>();
    Handle([replies = std::move(replies), next, guard](const Request&) {
        std::lock_guard lock(*guard);
        const std::size_t index = std::min(*next, replies.size() - 1);
        ++*next;
        return replies[index];
    });
}

void ScriptedServer::Handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string ScriptedServer::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> ScriptedServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int ScriptedServer::Connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool ScriptedServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return request_arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::uint16_t UnusedPort() {
    UniqueFd fd = BoundLoopbackSocket();
    return BoundPort(fd.get());
}

HangingPort::HangingPort() {
    UniqueFd listener = BoundLoopbackSocket();
    // A backlog of 0 holds one connection; the handshakes after it are dropped.
    if (::listen(listener.get(), 0) != 0) Fail("listen");
    port_ = BoundPort(listener.get());
    const sockaddr_in address = Loopback(port_);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 3; ++i) {
        UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (filler.get() < 0) Fail("socket");
        if (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 &&
            errno != EINPROGRESS) {
            Fail("connect");
        }
        fillers.push_back(std::move(filler));
    }
    listen_fd_ = listener.release();
    for (UniqueFd& filler : fillers) fillers_.push_back(filler.release());
}

HangingPort::~HangingPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
}

std::string HangingPort::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace testsupport
