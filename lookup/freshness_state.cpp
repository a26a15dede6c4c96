#include "lookup/freshness_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

namespace lookup {

namespace {

// Bounds on what a load reads: a few keys; one server entry; the address file and its
// signature in base64 with the server entry (about 94 KiB at the most).
constexpr std::size_t kMaxSignaturesFileBytes = 16 * 1024;
constexpr std::size_t kMaxServerFileBytes = kMaxServerBytes + 1;
constexpr std::size_t kMaxVerifiedStateBytes = 128 * 1024;

constexpr std::string_view kKeyPrefix = "key ";
constexpr std::string_view kServerPrefix = "server ";
constexpr std::string_view kDataPrefix = "data ";
constexpr std::string_view kSignaturePrefix = "signature ";

std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// A file descriptor, closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { Reset(); }
    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    // Closes it now, for the error close can report.
    int Close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

std::string JoinPath(const std::string& folder, std::string_view name) {
    return folder + "/" + std::string(name);
}

// The folder opened, when the user alone can change what is in it; `missing` when it does
// not exist (no problem then).
std::optional<StateProblem> OpenFolder(const std::string& folder, Descriptor& opened,
                                       bool& missing) {
    missing = false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            missing = true;
            return std::nullopt;
        }
        return StateProblem{folder, "cannot be looked at (" + ErrorText(errno) + ")"};
    }
    if (S_ISLNK(info.st_mode)) return StateProblem{folder, "is a symbolic link"};
    if (!S_ISDIR(info.st_mode)) return StateProblem{folder, "is not a folder"};
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen()) return StateProblem{folder, "cannot be opened (" + ErrorText(errno) + ")"};
    // What was opened is judged, not what the name held a moment before.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISDIR(info.st_mode))
        return StateProblem{folder, "is not a folder"};
    if (info.st_uid != ::geteuid())
        return StateProblem{folder,
                            "belongs to user " + std::to_string(info.st_uid) + ", not to you"};
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return StateProblem{
            folder, "can be written by its group or by all (mode " + ModeText(info.st_mode) + ")"};
    opened = std::move(fd);
    return std::nullopt;
}

// Makes the folder and any missing folder above it, each for the user alone; the error of
// the last one, 0 when it was made or was there.
int MakeFolders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string prefix = folder.substr(0, slash);
        const int error = prefix.empty() || ::mkdir(prefix.c_str(), 0700) == 0 ? 0 : errno;
        if (slash == std::string::npos) return error == EEXIST ? 0 : error;
    }
}

// At most `limit` bytes of `name` in the folder; `missing` when there is no such file.
std::optional<StateProblem> ReadStateFile(const std::string& folder, int folderFd, const char* name,
                                          std::size_t limit, std::string& bytes, bool& missing) {
    const std::string path = JoinPath(folder, name);
    missing = false;
    bytes.clear();
    // O_NONBLOCK: a FIFO planted in its place must not hold the run.
    Descriptor fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.IsOpen()) {
        if (errno == ENOENT) {
            missing = true;
            return std::nullopt;
        }
        if (errno == ELOOP) return StateProblem{path, "is a symbolic link"};
        return StateProblem{path, "cannot be opened (" + ErrorText(errno) + ")"};
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        return StateProblem{path, "cannot be looked at (" + ErrorText(errno) + ")"};
    if (!S_ISREG(info.st_mode)) return StateProblem{path, "is not a regular file"};
    if (info.st_uid != ::geteuid())
        return StateProblem{path,
                            "belongs to user " + std::to_string(info.st_uid) + ", not to you"};
    if ((info.st_mode & 077) != 0)
        return StateProblem{path, "can be read or changed by others (mode " +
                                      ModeText(info.st_mode) + ", not 0600)"};
    const std::string tooLarge = "is larger than the " + std::to_string(limit) + " bytes it may be";
    if (std::uint64_t(info.st_size) > limit) return StateProblem{path, tooLarge};
    bytes.resize(limit + 1);
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return StateProblem{path, "cannot be read (" + ErrorText(errno) + ")"};
        if (n == 0) break;
        size += std::size_t(n);
    }
    // It may have grown since fstat.
    if (size > limit) return StateProblem{path, tooLarge};
    bytes.resize(size);
    return std::nullopt;
}

std::string TempName(const char* name) {
    static std::atomic<std::uint64_t> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%llu.%llx", long(::getpid()),
                  static_cast<unsigned long long>(counter++),
                  static_cast<unsigned long long>(ticks));
    return "." + std::string(name) + suffix;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// Replaces `name` in the folder with `bytes`, whole or not at all: a new file of the user's
// alone beside it, synced, renamed over it, and the folder synced so that the rename lasts.
std::optional<StateProblem> WriteStateFile(const std::string& folder, const char* name,
                                           std::string_view bytes) {
    const std::string path = JoinPath(folder, name);
    const int made = MakeFolders(folder);
    Descriptor folderFd;
    bool missing = false;
    if (auto problem = OpenFolder(folder, folderFd, missing)) return problem;
    if (missing) return StateProblem{folder, "cannot be made (" + ErrorText(made) + ")"};

    std::string temp;
    Descriptor fd;
    for (int attempt = 0; attempt < 16 && !fd.IsOpen(); ++attempt) {
        temp = TempName(name);
        fd = Descriptor(::openat(folderFd.Get(), temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.IsOpen() && errno != EEXIST) break;
    }
    if (!fd.IsOpen()) return StateProblem{path, "cannot be written (" + ErrorText(errno) + ")"};
    // A umask may have taken the owner's bits.
    bool written =
        ::fchmod(fd.Get(), 0600) == 0 && WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
    int error = errno;
    if (fd.Close() != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::renameat(folderFd.Get(), temp.c_str(), folderFd.Get(), name) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlinkat(folderFd.Get(), temp.c_str(), 0);
        return StateProblem{path, "cannot be written (" + ErrorText(error) + ")"};
    }
    if (::fsync(folderFd.Get()) != 0)
        return StateProblem{folder, "cannot be synced (" + ErrorText(errno) + ")"};
    return std::nullopt;
}

// The lines of a file that ends in a line end; none when the last line has none.
std::optional<std::vector<std::string_view>> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool IsServerText(std::string_view server) {
    if (server.empty() || server.size() > kMaxServerBytes) return false;
    return std::none_of(server.begin(), server.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// "key <key id> <seconds>" lines; none when any line is not one, or names a key twice.
std::optional<std::map<minisign::KeyId, std::int64_t>> ParseSignatures(std::string_view text,
                                                                       std::string& why) {
    std::map<minisign::KeyId, std::int64_t> newest;
    const std::optional<std::vector<std::string_view>> lines = Lines(text);
    if (!lines) {
        why = "is cut short (no line end at its end)";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < lines->size(); ++i) {
        std::string_view line = (*lines)[i];
        const std::size_t space = line.find(' ', kKeyPrefix.size());
        std::optional<minisign::KeyId> keyId;
        std::optional<std::int64_t> seconds;
        if (line.starts_with(kKeyPrefix) && space != std::string_view::npos) {
            keyId =
                minisign::ParseKeyIdText(line.substr(kKeyPrefix.size(), space - kKeyPrefix.size()));
            seconds = minisign::ParseSeconds(line.substr(space + 1));
        }
        if (!keyId || !seconds || !newest.emplace(*keyId, *seconds).second) {
            why = "is damaged: line " + std::to_string(i + 1) +
                  " is not \"key <key id> <seconds>\" for a key not named before";
            return std::nullopt;
        }
    }
    return newest;
}

}  // namespace

std::optional<std::string> StateFolder(const char* xdgStateHome, const char* home) {
    // Relative values are to be ignored, as the XDG base directory rules say.
    if (xdgStateHome != nullptr && xdgStateHome[0] == '/')
        return std::string(xdgStateHome) + "/vashelo";
    if (home != nullptr && home[0] == '/') {
        std::string folder = home;
        if (folder.back() != '/') folder += '/';
        return folder + ".local/state/vashelo";
    }
    return std::nullopt;
}

std::string LoadWarningLine(const StateProblem& problem) {
    const auto names = [&problem](const char* file) {
        return problem.path.ends_with(std::string("/") + file);
    };
    const char* cost = names(FreshnessState::kVerifiedFile)
                           ? "the last verified address file is not at hand this run"
                       : names(FreshnessState::kServerFile)
                           ? "the last good server is not asked first this run"
                           : "older address files are not refused this run";
    return "vashelo: " + problem.Text() + "; " + cost;
}

std::string WriteWarningLine(const StateProblem& problem) {
    return "vashelo: " + problem.Text() + "; what this run took is not remembered for the next";
}

FreshnessState::FreshnessState(std::string folder, std::vector<minisign::PublicKey> trustedKeys)
    : folder_(std::move(folder)), keys_(std::move(trustedKeys)) {}

bool FreshnessState::Trusted(const minisign::KeyId& keyId) const {
    return std::any_of(keys_.begin(), keys_.end(),
                       [&keyId](const minisign::PublicKey& key) { return key.keyId == keyId; });
}

std::optional<VerifiedFile> FreshnessState::Verified(std::string data, std::string signature,
                                                     std::string server) const {
    if (data.size() > kMaxVerifiedFileBytes || !IsServerText(server)) return std::nullopt;
    // Any age: the file is remembered to be shown as the last one known, not as a new one.
    const minisign::Verification verification = minisign::VerifyFile(
        minisign::kAddressFileSignedName, data, signature, keys_, std::chrono::sys_seconds{}, 0);
    if (verification.verdict != minisign::Verdict::Valid) return std::nullopt;
    return VerifiedFile{std::move(data), std::move(signature), verification.keyId,
                        verification.timestamp, std::move(server)};
}

std::vector<StateProblem> FreshnessState::Load() {
    std::vector<StateProblem> problems;
    std::lock_guard lock(mutex_);
    try {
        newest_.clear();
        verified_.reset();
        server_.reset();
        Descriptor folderFd;
        bool missing = false;
        if (auto problem = OpenFolder(folder_, folderFd, missing)) return {*problem};
        if (missing) return {};

        std::string bytes;
        if (auto problem = ReadStateFile(folder_, folderFd.Get(), kSignaturesFile,
                                         kMaxSignaturesFileBytes, bytes, missing)) {
            problems.push_back(*problem);
        } else if (!missing) {
            std::string why;
            if (auto newest = ParseSignatures(bytes, why)) {
                for (const auto& [keyId, seconds] : *newest)
                    if (Trusted(keyId)) newest_[keyId] = seconds;
            } else {
                problems.push_back({JoinPath(folder_, kSignaturesFile), why});
            }
        }

        if (auto problem = ReadStateFile(folder_, folderFd.Get(), kVerifiedFile,
                                         kMaxVerifiedStateBytes, bytes, missing)) {
            problems.push_back(*problem);
        } else if (!missing) {
            const std::optional<std::vector<std::string_view>> lines = Lines(bytes);
            std::optional<std::string> data, signature;
            bool wellFormed =
                lines && lines->size() == 3 && (*lines)[0].starts_with(kServerPrefix) &&
                (*lines)[1].starts_with(kDataPrefix) && (*lines)[2].starts_with(kSignaturePrefix);
            if (wellFormed) {
                data = minisign::DecodeBase64Text((*lines)[1].substr(kDataPrefix.size()),
                                                  kMaxVerifiedFileBytes);
                signature = minisign::DecodeBase64Text((*lines)[2].substr(kSignaturePrefix.size()),
                                                       minisign::kMaxSignatureFileBytes);
                wellFormed = data && signature;
            }
            if (!wellFormed) {
                problems.push_back({JoinPath(folder_, kVerifiedFile),
                                    "is damaged: not the lines \"server\", \"data\" and "
                                    "\"signature\" with their values"});
            } else {
                const std::string server((*lines)[0].substr(kServerPrefix.size()));
                const std::optional<minisign::Signature> parsed =
                    minisign::ParseSignature(*signature);
                verified_ = Verified(std::move(*data), std::move(*signature), server);
                // A file by a key the build no longer trusts is simply no longer shown.
                if (!verified_ && !(parsed && !Trusted(parsed->keyId)))
                    problems.push_back({JoinPath(folder_, kVerifiedFile),
                                        "is damaged: its address file does not verify"});
                if (verified_ && verified_->timestamp) {
                    std::int64_t& seen = newest_[verified_->keyId];
                    seen = std::max(seen, *verified_->timestamp);
                }
            }
        }

        if (auto problem = ReadStateFile(folder_, folderFd.Get(), kServerFile, kMaxServerFileBytes,
                                         bytes, missing)) {
            problems.push_back(*problem);
        } else if (!missing) {
            const std::optional<std::vector<std::string_view>> lines = Lines(bytes);
            if (lines && lines->size() == 1 && IsServerText((*lines)[0]))
                server_ = std::string((*lines)[0]);
            else
                problems.push_back(
                    {JoinPath(folder_, kServerFile), "is damaged: not one line naming a server"});
        }
    } catch (...) {
        // Out of memory: the state stays as empty as a first run's.
        newest_.clear();
        verified_.reset();
        server_.reset();
        problems.push_back({folder_, "cannot be read (out of memory)"});
    }
    return problems;
}

bool FreshnessState::IsOlderThanSeen(const minisign::KeyId& keyId,
                                     std::optional<std::int64_t> timestamp) const {
    std::lock_guard lock(mutex_);
    const auto seen = newest_.find(keyId);
    if (seen == newest_.end()) return false;
    return !timestamp || *timestamp < seen->second;
}

std::optional<std::int64_t> FreshnessState::NewestSeen(const minisign::KeyId& keyId) const {
    std::lock_guard lock(mutex_);
    const auto seen = newest_.find(keyId);
    if (seen == newest_.end()) return std::nullopt;
    return seen->second;
}

std::optional<StateProblem> FreshnessState::WriteSignatures() {
    // Another run may have moved a key further meanwhile; its time is kept.
    Descriptor folderFd;
    bool missing = false;
    std::string bytes;
    if (!OpenFolder(folder_, folderFd, missing) && !missing &&
        !ReadStateFile(folder_, folderFd.Get(), kSignaturesFile, kMaxSignaturesFileBytes, bytes,
                       missing) &&
        !missing) {
        std::string why;
        if (auto onDisk = ParseSignatures(bytes, why))
            for (const auto& [keyId, seconds] : *onDisk)
                if (Trusted(keyId)) newest_[keyId] = std::max(newest_[keyId], seconds);
    }
    std::string text;
    for (const auto& [keyId, seconds] : newest_)
        text += std::string(kKeyPrefix) + minisign::KeyIdText(keyId) + " " +
                std::to_string(seconds) + "\n";
    return WriteStateFile(folder_, kSignaturesFile, text);
}

std::optional<StateProblem> FreshnessState::RecordAccepted(const minisign::KeyId& keyId,
                                                           std::int64_t timestamp) {
    try {
        std::lock_guard lock(mutex_);
        if (!Trusted(keyId) || timestamp < 0) return std::nullopt;
        const auto seen = newest_.find(keyId);
        if (seen != newest_.end() && seen->second >= timestamp) return std::nullopt;
        newest_[keyId] = timestamp;
        return WriteSignatures();
    } catch (...) {
        return StateProblem{JoinPath(folder_, kSignaturesFile),
                            "cannot be written (out of memory)"};
    }
}

std::optional<StateProblem> FreshnessState::RecordVerifiedFile(std::string data,
                                                               std::string signature,
                                                               std::string server) {
    const std::string path = JoinPath(folder_, kVerifiedFile);
    try {
        std::lock_guard lock(mutex_);
        std::optional<VerifiedFile> verified =
            Verified(std::move(data), std::move(signature), std::move(server));
        if (!verified)
            return StateProblem{path,
                                "not written: the file does not verify, is over 64 KiB "
                                "or names no server"};
        const std::string text = std::string(kServerPrefix) + verified->server + "\n" +
                                 std::string(kDataPrefix) + minisign::EncodeBase64(verified->data) +
                                 "\n" + std::string(kSignaturePrefix) +
                                 minisign::EncodeBase64(verified->signature) + "\n";
        if (verified->timestamp) {
            std::int64_t& seen = newest_[verified->keyId];
            seen = std::max(seen, *verified->timestamp);
        }
        verified_ = std::move(verified);
        return WriteStateFile(folder_, kVerifiedFile, text);
    } catch (...) {
        return StateProblem{path, "cannot be written (out of memory)"};
    }
}

std::optional<StateProblem> FreshnessState::RecordGoodServer(std::string server) {
    const std::string path = JoinPath(folder_, kServerFile);
    try {
        if (!IsServerText(server))
            return StateProblem{path, "not written: no server entry of at most " +
                                          std::to_string(kMaxServerBytes) +
                                          " bytes without control characters"};
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
        return WriteStateFile(folder_, kServerFile, *server_ + "\n");
    } catch (...) {
        return StateProblem{path, "cannot be written (out of memory)"};
    }
}

std::optional<VerifiedFile> FreshnessState::LastVerifiedFile() const {
    std::lock_guard lock(mutex_);
    return verified_;
}

std::optional<std::string> FreshnessState::LastGoodServer() const {
    std::lock_guard lock(mutex_);
    return server_;
}

}  // namespace lookup
