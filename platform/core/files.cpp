#include "platform/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {
namespace {

struct Holder {
    unsigned access;
    unsigned share;
};

// Every open handle of ours, by file. Opens and deletions decide under the one mutex, so a
// check and the open or unlink it allows happen as one step for all our threads.
struct SharingTable {
    std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Holder>> holders;
};

SharingTable& Table() {
    // Never destroyed: handles in static objects may still close after exit begins.
    static SharingTable* table = new SharingTable;
    return *table;
}

bool Compatible(const std::vector<Holder>& existing, unsigned access, unsigned share) {
    for (const Holder& h : existing) {
        if ((h.share & access) != access) return false;
        if ((share & h.access) != h.access) return false;
    }
    return true;
}

constexpr char kDosAttributeName[] = "user.DOSATTRIB";

// Other processes (a second instance in the same folder) see our sharing through open file
// description locks: a handle that shares with nobody holds a write lock, a reading one a
// read lock, and a deletion needs the write lock. A file system without such locks just
// goes without them.
bool LockWholeFile(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    return errno != EAGAIN && errno != EACCES;
}

// The part of an open that must not interleave with other opens and deletions: open, check
// the other holders, register.
struct Opened {
    int fd = -1;
    int error = 0;
    std::pair<std::uint64_t, std::uint64_t> key;
};

Opened OpenRegistered(const std::string& path, int flags, unsigned access, unsigned share) {
    SharingTable& table = Table();
    std::lock_guard lock(table.mutex);
    Opened result;
    // O_NONBLOCK keeps a FIFO planted under the name from stalling every open behind the
    // mutex; such a name is refused below anyway.
    const int fd =
        ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    const auto fail = [&](int error) {
        ::close(fd);
        result.error = error;
        return result;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // A file just made with O_EXCL is ours alone; checked all the same, because writing
    // into anything else is what must never happen.
    if ((flags & O_CREAT) != 0 && (st.st_uid != ::geteuid() || st.st_nlink != 1))
        return fail(EPERM);
    result.key = {st.st_dev, st.st_ino};
    auto it = table.holders.find(result.key);
    if (it != table.holders.end() && !Compatible(it->second, access, share)) return fail(EBUSY);
    if (!LockWholeFile(fd, share == 0 ? F_WRLCK : F_RDLCK)) return fail(EBUSY);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(errno);

    table.holders[result.key].push_back({access, share});
    result.fd = fd;
    return result;
}

}  // namespace

SharedFile::SharedFile(int fd, unsigned access, unsigned share)
    : fd_(fd), access_(access), share_(share) {}

SharedFile::~SharedFile() { Close(); }

SharedFile::SharedFile(SharedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(std::exchange(other.error_, 0)),
      device_(other.device_),
      inode_(other.inode_),
      access_(other.access_),
      share_(other.share_) {}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::exchange(other.error_, 0);
        device_ = other.device_;
        inode_ = other.inode_;
        access_ = other.access_;
        share_ = other.share_;
    }
    return *this;
}

SharedFile SharedFile::OpenShared(const std::string& path, int flags, unsigned access,
                                  unsigned share) {
    const Opened opened = OpenRegistered(path, flags, access, share);
    SharedFile file(opened.fd, access, share);
    file.error_ = opened.error;
    file.device_ = opened.key.first;
    file.inode_ = opened.key.second;
    return file;
}

SharedFile SharedFile::CreateExclusive(const std::string& path) {
    return OpenShared(path, O_RDWR | O_CREAT | O_EXCL, kAccessRead | kAccessWrite, 0);
}

SharedFile SharedFile::OpenForReading(const std::string& path) {
    return OpenShared(path, O_RDONLY, kAccessRead, kAccessRead | kAccessWrite);
}

bool SharedFile::IsOwnedAlone() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           st.st_nlink == 1;
}

bool SharedFile::Write(const char* data, std::size_t size) {
    if (fd_ < 0) return false;
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t SharedFile::Read(char* buffer, std::size_t size) {
    if (fd_ < 0) return -1;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::int64_t SharedFile::SeekToEnd() {
    if (fd_ < 0) return -1;
    return ::lseek(fd_, 0, SEEK_END);
}

bool SharedFile::Rewind() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

void SharedFile::Close() {
    if (fd_ < 0) return;
    SharingTable& table = Table();
    std::lock_guard lock(table.mutex);
    // Closing under the mutex: once our entry is gone the inode may be freed and reused, and
    // a new file must not meet a handle that is still about to close.
    auto it = table.holders.find({device_, inode_});
    if (it != table.holders.end()) {
        auto& list = it->second;
        for (auto h = list.begin(); h != list.end(); ++h) {
            if (h->access == access_ && h->share == share_) {
                list.erase(h);
                break;
            }
        }
        if (list.empty()) table.holders.erase(it);
    }
    ::close(fd_);
    fd_ = -1;
}

bool RemoveFile(const std::string& path) {
    SharingTable& table = Table();
    std::lock_guard lock(table.mutex);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;
    auto it = table.holders.find({st.st_dev, st.st_ino});
    if (it != table.holders.end()) {
        for (const Holder& h : it->second) {
            if ((h.share & kAccessDelete) == 0) {
                errno = EBUSY;
                return false;
            }
        }
    }
    // Held open in another process: its lock keeps the file. Ours is held until the name
    // is gone.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | kFlags);
    bool held = false;
    if (fd >= 0) {
        held = !LockWholeFile(fd, F_WRLCK);
    } else if ((fd = ::open(path.c_str(), O_RDONLY | kFlags)) >= 0) {
        // A read-only file cannot take a write lock; ask whether anyone holds one.
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    }
    if (held) {
        ::close(fd);
        errno = EBUSY;
        return false;
    }
    const bool removed = ::unlink(path.c_str()) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return removed;
}

bool MarkHiddenSystem(const SharedFile& file) {
    if (!file.IsOwnedAlone()) {
        errno = file.IsOpen() ? EPERM : EBADF;
        return false;
    }
    // The string form Wine writes and reads, and Samba reads as its oldest form.
    static constexpr char kHiddenSystem[] = "0x6";
    return ::fsetxattr(file.Descriptor(), kDosAttributeName, kHiddenSystem,
                       sizeof kHiddenSystem - 1, 0) == 0;
}

namespace {
// A file descriptor closed when it goes.
struct OpenDescriptor {
    int fd = -1;
    ~OpenDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::string WholeFile::Why(std::size_t maxBytes) const {
    switch (problem) {
        case Problem::None:
            return {};
        case Problem::Missing:
        case Problem::Unreadable:
            return std::string("cannot be read: ") + std::strerror(osErrno);
        case Problem::NotRegular:
            return "not a regular file";
        case Problem::TooLarge:
            return maxBytes % 1024 == 0 ? "larger than " + std::to_string(maxBytes / 1024) + " KiB"
                                        : "larger than " + std::to_string(maxBytes) + " bytes";
    }
    return "cannot be read";
}

WholeFile ReadWholeFile(const std::string& path, std::size_t maxBytes) {
    WholeFile result;
    const auto failed = [&result](WholeFile::Problem problem, int osErrno) {
        result.bytes.clear();
        result.problem = problem;
        result.osErrno = osErrno;
        return std::move(result);
    };
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    OpenDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        return failed(errno == ENOENT || errno == ENOTDIR ? WholeFile::Problem::Missing
                                                          : WholeFile::Problem::Unreadable,
                      errno);
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return failed(WholeFile::Problem::Unreadable, errno);
    if (!S_ISREG(status.st_mode)) return failed(WholeFile::Problem::NotRegular, 0);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(WholeFile::Problem::Unreadable, errno);
        if (n == 0) break;
        result.bytes.append(buffer, static_cast<std::size_t>(n));
        if (result.bytes.size() > maxBytes) return failed(WholeFile::Problem::TooLarge, 0);
    }
    return result;
}

}  // namespace platform
