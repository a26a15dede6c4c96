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

    // A new file, read and write, shared with no other opener (the download stream). Any
    // name that exists already (a file, a link, a folder) is refused with EEXIST and left as
    // it is: a file that is not the program's own is never opened for writing.
    static SharedFile CreateExclusive(const std::string& path);
    // Read only; shared for reading and writing but not for deletion.
    static SharedFile OpenForReading(const std::string& path);

    bool IsOpen() const { return fd_ >= 0; }
    // errno of the failed open, 0 when open.
    int Error() const { return error_; }
    int Descriptor() const { return fd_; }
    // Whether the open file is a regular file of this process's user with this one name: a
    // file of another user, or one that another name also reaches, is neither read as the
    // program's own nor marked.
    bool IsOwnedAlone() const;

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
                                 unsigned share);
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

// Marks an open file hidden and system the way Wine and Samba keep DOS attributes on Linux
// (extended attribute user.DOSATTRIB), through its descriptor: what a name leads to
// meanwhile is never marked. Refused (EPERM) unless the file IsOwnedAlone. False on failure.
bool MarkHiddenSystem(const SharedFile& file);

// A whole small file a user names (a settings file, a file given on the command line), read
// at once: its bytes, or why not. Only a regular file is read, and one over maxBytes is
// refused rather than cut; a FIFO in its place does not hold the caller up.
struct WholeFile {
    enum class Problem { None, Missing, NotRegular, TooLarge, Unreadable };
    std::string bytes;
    Problem problem = Problem::None;
    int osErrno = 0;  // for Missing and Unreadable
    // The reason in English: "not a regular file", "larger than 64 KiB", "cannot be read: ...".
    std::string Why(std::size_t maxBytes) const;
};
WholeFile ReadWholeFile(const std::string& path, std::size_t maxBytes);

}  // namespace platform
