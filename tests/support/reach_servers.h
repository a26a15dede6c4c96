#pragma once
// The loopback resolver and proxies of tests/support/reach_servers.py, started from a C++
// test: the server runs while this object lives, and ends when its standard input closes.
//
//     testsupport::ReachServer resolver("doh", {"--answer", "site.invalid=127.0.0.1"});
//     settings.doh = {{resolver.Url(), {resolver.Pin()}}};
//     ... resolver.Log() == {"doh site.invalid A", ...}
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace testsupport {

class ReachServer {
public:
    // kind: "doh", "http-proxy" or "socks5"; args as the script takes them.
    ReachServer(const std::string& kind, const std::vector<std::string>& args = {})
        : folder_("vashelo-reach") {
        std::vector<std::string> command{
            "python3", VASHELO_REACH_SERVERS, kind, "--folder", folder_.Path(), "--log", LogPath()};
        command.insert(command.end(), args.begin(), args.end());
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            std::vector<char*> argv;
            for (std::string& arg : command) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        stdin_ = input[1];
        // The first line says where the server listens: "port N[ pin P]".
        std::string line;
        char c;
        while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(output[0]);
        std::istringstream words(line);
        std::string word;
        unsigned port = 0;
        while (words >> word) {
            if (word == "port") words >> port;
            if (word == "pin") words >> pin_;
        }
        port_ = static_cast<std::uint16_t>(port);
    }

    ~ReachServer() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ReachServer(const ReachServer&) = delete;
    ReachServer& operator=(const ReachServer&) = delete;

    // 0 when the server did not start.
    std::uint16_t Port() const { return port_; }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
    // The resolver's URL, and the pin of its certificate's key.
    std::string Url() const { return "https://" + Authority() + "/dns-query"; }
    const std::string& Pin() const { return pin_; }

    // What reached the server so far, a line each.
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::istringstream text(ReadFile(LogPath()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

private:
    std::string LogPath() const { return folder_ / "log"; }

    TempFolder folder_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
    std::string pin_;
};

}  // namespace testsupport
