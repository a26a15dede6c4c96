#pragma once
// Test helpers for a lookup run: a fresh current folder for the cache files with the server
// pointed at a loopback port, and the simplest successful reply.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "lookup/network_settings.h"
#include "platform/core/files.h"
#include "tests/support/temp_folder.h"

namespace testsupport {

// The size of a file as the program's sharing rules let it be read: -1 when there is none,
// and while a download holds it.
inline std::int64_t FileSizeOf(const std::string& name) {
    platform::SharedFile file = platform::SharedFile::OpenForReading(name);
    if (!file.IsOpen()) return -1;
    return file.SeekToEnd();
}

// While it lives, the current folder is a new empty one, put back and the folder removed
// afterwards; Network() names the server at 127.0.0.1:<port>, or none for port 0.
class ScratchFolder {
public:
    explicit ScratchFolder(std::uint16_t serverPort) {
        if (folder_.Path().empty()) throw std::runtime_error("mkdtemp failed");
        path_ = folder_.Path();
        std::filesystem::current_path(path_);
        if (serverPort != 0) network_ = NetworkAt({"127.0.0.1:" + std::to_string(serverPort)});
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    const lookup::NetworkSettings& Network() const { return network_; }

    // Settings that try the servers of `list` in order (entries as the server list writes
    // them); a malformed list is the test's own mistake.
    static lookup::NetworkSettings NetworkAt(const std::string& list) {
        lookup::ServerList servers = lookup::ParseServerList(list);
        if (servers.error) throw std::invalid_argument("bad server list: " + list);
        return lookup::NetworkSettings{std::move(servers.entries), {}};
    }

private:
    lookup::NetworkSettings network_;
    // Destroyed from the bottom up: the current folder is put back before
    // the folder goes.
    TempFolder folder_;
    CurrentFolderGuard previous_;
    std::filesystem::path path_;
};

inline std::string HttpOk(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace testsupport
