#pragma once
// Test helpers for a lookup run: a fresh current folder for the cache files with the server
// pointed at a loopback port, and the simplest successful reply.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/core/files.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_folder.h"

namespace testsupport {

// The size of a file as the program's sharing rules let it be read: -1 when there is none,
// and while a download holds it.
inline std::int64_t FileSizeOf(const std::string& name) {
    platform::SharedFile file = platform::SharedFile::OpenForReading(name);
    if (!file.IsOpen()) return -1;
    return file.SeekToEnd();
}

// While it lives, the current folder is a new empty one and VASHELO_SERVER names
// 127.0.0.1:<port>; both are put back and the folder removed afterwards.
class ScratchFolder {
public:
    explicit ScratchFolder(std::uint16_t serverPort)
        : server_("VASHELO_SERVER", "127.0.0.1:" + std::to_string(serverPort)) {
        if (folder_.Path().empty()) throw std::runtime_error("mkdtemp failed");
        path_ = folder_.Path();
        std::filesystem::current_path(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    // Destroyed from the bottom up: the variable and the current folder are put back before
    // the folder goes.
    TempFolder folder_;
    CurrentFolderGuard previous_;
    EnvironmentGuard server_;
    std::filesystem::path path_;
};

inline std::string HttpOk(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace testsupport
