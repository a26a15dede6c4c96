#pragma once
// Files with the sharing rules the cache files rely on: while one of our streams holds a
// file without delete sharing, RemoveFile on it fails. Every open is entered in one
// process-wide table keyed by device and inode.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum FileAccess : unsigned { kAccessRead = 1, kAccessWrite = 2, kAccessDelete = 4 };

class SharedFile {
public:
    SharedFile() = default;
    ~SharedFile();
    SharedFile(SharedFile&& other) noexcept;
    SharedFile& operator=(SharedFile&& other) noexcept;
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    // Create or truncate, read and write, shared with no other opener (the download stream).
    // A symbolic link in the way is never followed.
    static SharedFile CreateExclusive(const std::string& path);
    // Read only; shared for reading and writing but not for deletion.
    static SharedFile OpenForReading(const std::string& path);

    bool IsOpen() const { return fd_ >= 0; }
    // errno of the failed open, 0 when open.
    int Error() const { return error_; }
    int Descriptor() const { return fd_; }

    // Writes all bytes; false on any failure.
    bool Write(const char* data, std::size_t size);
    // Bytes read, 0 at the end, -1 on failure.
    std::int64_t Read(char* buffer, std::size_t size);
    // Seeks to the end and gives the position, -1 on failure.
    std::int64_t SeekToEnd();
    // Seeks to the start; false on failure.
    bool Rewind();
    void Close();

private:
    SharedFile(int fd, unsigned access, unsigned share);
    // Opens, checks the sharing table and registers the handle as one step under its mutex.
    static SharedFile OpenShared(const std::string& path, int flags, unsigned access,
                                 unsigned share, bool truncate);
    int fd_ = -1;
    int error_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    unsigned access_ = 0;
    unsigned share_ = 0;
};

// Removes the name. Fails when the name does not exist or when one of our open streams holds
// the file without delete sharing. A symbolic link is removed itself, never its target.
bool RemoveFile(const std::string& path);

// Marks a file hidden and system the way Wine and Samba keep DOS attributes on Linux
// (extended attribute user.DOSATTRIB). Symbolic links are not followed. False on failure.
bool SetHiddenSystem(const std::string& path);

}  // namespace platform
