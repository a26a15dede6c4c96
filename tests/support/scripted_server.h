#pragma once
// A loopback HTTP server for tests that answers with exactly the bytes a test scripts: replies
// cut short, paused, reset, or never sent. It speaks no HTTP itself beyond finding where a
// request ends, so a test controls every byte the client sees.
//
// The server listens on 127.0.0.1 on a free port as soon as it is constructed, accepts in a
// background thread and serves each connection in a thread of its own. On every connection it
// reads a request (up to and including the empty line that ends its headers), records it, runs
// the reply the script gives for it, and, if the reply left the connection open, reads the next
// request on the same connection. The destructor (or Stop) ends every wait at once, also on a
// connection a client holds open in silence, and joins all threads.
//
//     testsupport::ScriptedServer server;
//     server.Script({Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")});
//     client.Get(server.Url("/file.txt"), sink);
//     EXPECT_EQ(server.Requests().size(), 1u);
//
// Several downloads in a row get different replies with ScriptSequence; a test that must look at
// the request (its path, its cookies) uses Handle.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// One thing the server does on a connection after it has read a request.
struct Step {
    enum class Kind { Send, Repeat, Sleep, Close, Reset, Hold, ReadRequest };
    Kind kind = Kind::Close;
    std::string bytes;                   // Send, Repeat: what goes out
    std::size_t piece = 0;               // Send: bytes per write, 0 for all in one write
    std::chrono::milliseconds pause{0};  // Sleep: how long; Send, Repeat: the gap between writes
};

// Writes the bytes as they are.
Step Send(std::string bytes);
// Writes the bytes `piece` at a time with `pause` between the writes: a slow server.
Step SendPaced(std::string bytes, std::size_t piece, std::chrono::milliseconds pause);
// Writes the bytes again and again, with `pause` between the writes, until the client closes
// or the server stops: a reply without end, or a drip.
Step Repeat(std::string bytes, std::chrono::milliseconds pause = std::chrono::milliseconds(0));
// Waits; the server stopping cuts the wait short and ends the connection.
Step Sleep(std::chrono::milliseconds pause);
// Orderly end: shutdown for writing, then close. The client reads an end of file.
Step Close();
// Abortive end: SO_LINGER 0, then close. The client gets a connection reset.
Step Reset();
// Stays open and silent until the client closes or the server stops.
Step Hold();
// Waits for the next request on this connection and records it, without answering it.
Step ReadRequest();

// What the server does after one request; a reply that ends without Close, Reset or Hold
// leaves the connection open for the next request.
using Reply = std::vector<Step>;

// A request as it arrived.
struct Request {
    std::string raw;         // every byte up to and including the empty line
    std::size_t number = 0;  // 0 for the first request the server read, over all connections
    int connection = 0;      // 0 for the first accepted connection

    // The request target of the request line ("/a/b?c" in "GET /a/b?c HTTP/1.1").
    std::string Target() const;
};

using Handler = std::function<Reply(const Request& request)>;

class ScriptedServer {
public:
    // Without a script, every request is answered by closing the connection.
    ScriptedServer();
    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Every request from now on gets this reply.
    void Script(Reply reply);
    // The requests from now on get these replies in order; the last one is used again after.
    void ScriptSequence(std::vector<Reply> replies);
    // Every request from now on gets what the handler returns. It runs on the connection's
    // thread: calls for different connections may overlap.
    void Handle(Handler handler);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string Url(std::string_view path = "/") const;

    // Every request read so far, in the order they arrived.
    std::vector<std::string> Requests() const;
    // How many connections were accepted so far.
    int Connections() const;
    // Waits until at least `count` requests have arrived; false when the time ran out.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Ends every connection and the listening and joins the threads; the destructor calls it
    // too. Not to be called from a handler.
    void Stop();

private:
    class Connection;
    void AcceptLoop();
    void Serve(int fd, int connection);
    std::size_t Record(const std::string& raw);
    Handler CurrentHandler() const;

    int listen_fd_ = -1;
    int stop_read_ = -1;  // readable once the server stops: every wait polls it
    int stop_write_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable request_arrived_;
    Handler handler_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> connection_threads_;
    std::thread accept_thread_;
};

// A loopback port nobody listens on: bound to a free port, then closed again, so that a
// connection to it is refused.
std::uint16_t UnusedPort();

// A loopback port where a connection attempt neither succeeds nor fails: its listener never
// accepts and its queue is filled at once, so the kernel drops further handshakes. For the
// connect time limit.
class HangingPort {
public:
    HangingPort();
    ~HangingPort();
    HangingPort(const HangingPort&) = delete;
    HangingPort& operator=(const HangingPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string Url(std::string_view path = "/") const;

private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;  // the connections that fill the queue
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
