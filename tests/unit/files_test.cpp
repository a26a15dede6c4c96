#include "platform/core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dos_attributes.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::SharedFile;
using testsupport::TempFolder;

// Plain system calls, outside the sharing table, to set up and inspect files.
bool WriteRaw(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

std::optional<std::string> ReadRaw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return content;
}

bool NameExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.Path().empty()) << "no temporary directory"; }
    TempFolder dir_{"vashelo-files"};
};

enum class Opener { kExclusive, kReading };

SharedFile OpenWith(Opener opener, const std::string& path) {
    return opener == Opener::kExclusive ? SharedFile::CreateExclusive(path)
                                        : SharedFile::OpenForReading(path);
}

struct SharingCase {
    const char* name;
    Opener first;
    Opener second;
    bool secondByHardLink;  // the same file under another name
    int secondError;        // 0: it opens
};

TEST_F(FilesTest, SecondOpenFollowsTheSharingRules) {
    const std::vector<SharingCase> cases = {
        {"two readers", Opener::kReading, Opener::kReading, false, 0},
        {"reader then writer", Opener::kReading, Opener::kExclusive, false, EEXIST},
        {"writer then reader", Opener::kExclusive, Opener::kReading, false, EBUSY},
        {"writer then writer", Opener::kExclusive, Opener::kExclusive, false, EEXIST},
        {"two readers, hard link", Opener::kReading, Opener::kReading, true, 0},
        {"writer then reader, hard link", Opener::kExclusive, Opener::kReading, true, EBUSY},
        {"reader then writer, hard link", Opener::kReading, Opener::kExclusive, true, EEXIST},
        {"writer then writer, hard link", Opener::kExclusive, Opener::kExclusive, true, EEXIST},
    };
    for (const SharingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / "cache";
        const std::string link = dir_ / "cache-link";
        // The writer makes its file; a reader reads one that is there.
        if (c.first == Opener::kReading) {
            ASSERT_TRUE(WriteRaw(path, "original content"));
        }
        SharedFile first = OpenWith(c.first, path);
        ASSERT_TRUE(first.IsOpen()) << first.Error();
        EXPECT_EQ(first.Error(), 0);
        if (c.first == Opener::kExclusive) {
            ASSERT_TRUE(first.Write("held", 4));
        }
        ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
        const std::string before = ReadRaw(path).value();

        const std::string secondName = c.secondByHardLink ? link : path;
        SharedFile second = OpenWith(c.second, secondName);
        EXPECT_EQ(second.IsOpen(), c.secondError == 0);
        EXPECT_EQ(second.Error(), c.secondError);
        if (c.secondError != 0) {
            // Refused means untouched: a refused writer must not have truncated.
            EXPECT_EQ(ReadRaw(path), before);
            first.Close();
            SharedFile retry = OpenWith(c.second, secondName);
            if (c.secondError == EBUSY) {
                // Once the holder lets go, the same open goes through.
                EXPECT_TRUE(retry.IsOpen()) << retry.Error();
            } else {
                // An existing name is never opened for writing, held or not.
                EXPECT_EQ(retry.Error(), EEXIST);
                EXPECT_EQ(ReadRaw(path), before);
            }
        }
        first.Close();
        second.Close();
        ASSERT_EQ(::unlink(link.c_str()), 0);
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

enum class DeleteSetup {
    kAbsent,
    kPlain,
    kHeldByReader,
    kHeldByWriter,
    kReaderClosed,
    kOneOfTwoReadersClosed,
    kHardLinkOfHeld,
    kSymlinkToHeld,
    kDanglingSymlink,
    kDirectory,
};

struct DeleteCase {
    const char* name;
    DeleteSetup setup;
    bool deleted;
};

TEST_F(FilesTest, RemoveFileHonoursHolders) {
    const std::vector<DeleteCase> cases = {
        {"absent", DeleteSetup::kAbsent, false},
        {"not held", DeleteSetup::kPlain, true},
        {"held by a reader", DeleteSetup::kHeldByReader, false},
        {"held by the writer", DeleteSetup::kHeldByWriter, false},
        {"reader closed", DeleteSetup::kReaderClosed, true},
        {"one of two readers closed", DeleteSetup::kOneOfTwoReadersClosed, false},
        {"other name of a held file", DeleteSetup::kHardLinkOfHeld, false},
        {"symlink to a held file", DeleteSetup::kSymlinkToHeld, true},
        {"dangling symlink", DeleteSetup::kDanglingSymlink, true},
        {"directory", DeleteSetup::kDirectory, false},
    };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir{"vashelo-files"};
        ASSERT_FALSE(dir.Path().empty());
        const std::string held = dir / "held";
        const std::string name = dir / "name";
        SharedFile holder;
        switch (c.setup) {
            case DeleteSetup::kAbsent:
                break;
            case DeleteSetup::kPlain:
                ASSERT_TRUE(WriteRaw(name, "x"));
                break;
            case DeleteSetup::kHeldByReader:
            case DeleteSetup::kReaderClosed:
                ASSERT_TRUE(WriteRaw(name, "x"));
                holder = SharedFile::OpenForReading(name);
                ASSERT_TRUE(holder.IsOpen());
                if (c.setup == DeleteSetup::kReaderClosed) holder.Close();
                break;
            case DeleteSetup::kOneOfTwoReadersClosed: {
                ASSERT_TRUE(WriteRaw(name, "x"));
                holder = SharedFile::OpenForReading(name);
                SharedFile second = SharedFile::OpenForReading(name);
                ASSERT_TRUE(holder.IsOpen() && second.IsOpen());
                break;
            }
            case DeleteSetup::kHeldByWriter:
                holder = SharedFile::CreateExclusive(name);
                ASSERT_TRUE(holder.IsOpen());
                break;
            case DeleteSetup::kHardLinkOfHeld:
                ASSERT_TRUE(WriteRaw(held, "x"));
                ASSERT_EQ(::link(held.c_str(), name.c_str()), 0);
                holder = SharedFile::OpenForReading(held);
                ASSERT_TRUE(holder.IsOpen());
                break;
            case DeleteSetup::kSymlinkToHeld:
                ASSERT_TRUE(WriteRaw(held, "x"));
                ASSERT_EQ(::symlink(held.c_str(), name.c_str()), 0);
                holder = SharedFile::OpenForReading(held);
                ASSERT_TRUE(holder.IsOpen());
                break;
            case DeleteSetup::kDanglingSymlink:
                ASSERT_EQ(::symlink(held.c_str(), name.c_str()), 0);
                break;
            case DeleteSetup::kDirectory:
                ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
                break;
        }
        const bool existed = NameExists(name);
        const bool heldExisted = NameExists(held);

        EXPECT_EQ(platform::RemoveFile(name), c.deleted);
        EXPECT_EQ(NameExists(name), existed && !c.deleted);
        // A link's target is never what goes.
        EXPECT_EQ(NameExists(held), heldExisted);
    }
}

TEST_F(FilesTest, RemoveFileSucceedsOnceTheHolderCloses) {
    const std::string path = dir_ / "cache";
    SharedFile writer = SharedFile::CreateExclusive(path);
    ASSERT_TRUE(writer.IsOpen());
    bool deleted = platform::RemoveFile(path);
    int error = errno;
    EXPECT_FALSE(deleted);
    EXPECT_EQ(error, EBUSY);
    writer.Close();
    EXPECT_TRUE(platform::RemoveFile(path));
    EXPECT_FALSE(NameExists(path));
    deleted = platform::RemoveFile(path);
    error = errno;
    EXPECT_FALSE(deleted);
    EXPECT_EQ(error, ENOENT);
}

struct SymlinkCase {
    const char* name;
    Opener opener;
    bool targetExists;
    int error;
};

TEST_F(FilesTest, SymbolicLinkUnderTheNameIsNeverFollowed) {
    const std::vector<SymlinkCase> cases = {
        {"writer, target exists", Opener::kExclusive, true, EEXIST},
        {"writer, dangling", Opener::kExclusive, false, EEXIST},
        {"reader, target exists", Opener::kReading, true, ELOOP},
        {"reader, dangling", Opener::kReading, false, ELOOP},
    };
    for (const SymlinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir_ / "target";
        const std::string name = dir_ / "planted";
        if (c.targetExists) {
            ASSERT_TRUE(WriteRaw(target, "precious"));
        }
        ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);

        SharedFile file = OpenWith(c.opener, name);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.Error(), c.error);
        if (c.targetExists) {
            EXPECT_EQ(ReadRaw(target), "precious");
        } else {
            EXPECT_FALSE(NameExists(target));
        }
        ::unlink(name.c_str());
        ::unlink(target.c_str());
    }
}

TEST_F(FilesTest, CreateExclusiveMakesAFreshPrivateDescriptor) {
    const std::string path = dir_ / "download";
    ASSERT_TRUE(WriteRaw(path, "stale bytes from last time"));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    // The stale file is refused and kept; once its name is deleted a new file is made.
    EXPECT_EQ(SharedFile::CreateExclusive(path).Error(), EEXIST);
    EXPECT_EQ(ReadRaw(path), "stale bytes from last time");
    ASSERT_TRUE(platform::RemoveFile(path));
    SharedFile file = SharedFile::CreateExclusive(path);
    ASSERT_TRUE(file.IsOpen()) << file.Error();
    EXPECT_TRUE(file.IsOwnedAlone());
    EXPECT_EQ(ReadRaw(path), "");
    const int fdFlags = ::fcntl(file.Descriptor(), F_GETFD);
    EXPECT_TRUE(fdFlags >= 0 && (fdFlags & FD_CLOEXEC));
    EXPECT_EQ(::fcntl(file.Descriptor(), F_GETFL) & O_ACCMODE, O_RDWR);

    const std::string data = "first\nsecond\n";
    ASSERT_TRUE(file.Write(data.data(), data.size()));
    EXPECT_EQ(file.SeekToEnd(), static_cast<std::int64_t>(data.size()));
    file.Close();
    EXPECT_EQ(ReadRaw(path), data);

    // A new file gets 0644 before the umask.
    const std::string fresh = dir_ / "fresh";
    const mode_t old = ::umask(0);
    SharedFile created = SharedFile::CreateExclusive(fresh);
    ::umask(old);
    ASSERT_TRUE(created.IsOpen()) << created.Error();
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FilesTest, ReaderReadsWhatIsThereAndCannotWrite) {
    const std::string path = dir_ / "cache";
    std::string content(10000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(WriteRaw(path, content));

    SharedFile reader = SharedFile::OpenForReading(path);
    ASSERT_TRUE(reader.IsOpen()) << reader.Error();
    std::string got;
    char buf[3000];
    std::int64_t n;
    while ((n = reader.Read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, content);
    EXPECT_FALSE(reader.Write("x", 1));
    EXPECT_EQ(reader.SeekToEnd(), static_cast<std::int64_t>(content.size()));

    SharedFile missing = SharedFile::OpenForReading(dir_ / "missing");
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Error(), ENOENT);
    char byte;
    EXPECT_EQ(missing.Read(&byte, 1), -1);
    EXPECT_EQ(missing.SeekToEnd(), -1);
}

TEST_F(FilesTest, NamesThatAreNoRegularFileAreRefusedWithoutBlocking) {
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Without a writer, a blocking open of a FIFO would never return.
    for (Opener opener : {Opener::kReading, Opener::kExclusive}) {
        SharedFile file = OpenWith(opener, fifo);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_NE(file.Error(), 0);
    }
    SharedFile directory = SharedFile::OpenForReading(dir_.Path());
    EXPECT_FALSE(directory.IsOpen());
    EXPECT_EQ(directory.Error(), EISDIR);
}

TEST_F(FilesTest, MovedHandleKeepsItsHold) {
    const std::string a = dir_ / "a";
    const std::string b = dir_ / "b";
    ASSERT_TRUE(WriteRaw(a, "a"));
    ASSERT_TRUE(WriteRaw(b, "b"));
    {
        SharedFile original = SharedFile::OpenForReading(a);
        ASSERT_TRUE(original.IsOpen());
        SharedFile moved(std::move(original));
        EXPECT_FALSE(original.IsOpen());  // NOLINT(bugprone-use-after-move): on purpose
        EXPECT_TRUE(moved.IsOpen());
        original.Close();  // closing the empty shell must not drop the hold
        EXPECT_FALSE(platform::RemoveFile(a));

        SharedFile other = SharedFile::OpenForReading(b);
        ASSERT_TRUE(other.IsOpen());
        other = std::move(moved);      // lets go of b, takes over a
        EXPECT_FALSE(moved.IsOpen());  // NOLINT(bugprone-use-after-move): on purpose
        EXPECT_TRUE(platform::RemoveFile(b));
        EXPECT_FALSE(platform::RemoveFile(a));
    }
    EXPECT_TRUE(platform::RemoveFile(a));
}

TEST_F(FilesTest, WritersNeverOverlapAcrossThreads) {
    const std::string path = dir_ / "contended";
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // As a download does: delete, then create. A name another thread holds
                // cannot be deleted, and then the create meets it.
                platform::RemoveFile(path);
                SharedFile file = SharedFile::CreateExclusive(path);
                if (!file.IsOpen()) {
                    if (file.Error() != EEXIST) ++overlaps;  // only the held name may refuse
                    continue;
                }
                ++opened;
                if (holders.fetch_add(1) != 0) ++overlaps;
                // Hold it a moment, so that a second writer let in wrongly is seen.
                if (!file.Write("x", 1)) ++overlaps;
                std::this_thread::yield();
                if (holders.load() != 1) ++overlaps;
                holders.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(opened.load(), 0);
}

TEST_F(FilesTest, DeletionNeverSlipsInWhileAReaderHolds) {
    const std::string path = dir_ / "cache";
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0};
    std::thread deleter([&] {
        while (!stop) {
            platform::RemoveFile(path);
            WriteRaw(path, "x");
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int held = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        SharedFile reader = SharedFile::OpenForReading(path);
        if (!reader.IsOpen()) continue;
        ++held;
        for (int check = 0; check < 3; ++check) {
            struct stat st {};
            if (::fstat(reader.Descriptor(), &st) != 0 || st.st_nlink == 0) ++violations;
            std::this_thread::yield();
        }
    }
    stop = true;
    deleter.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(held, 0);
}

std::optional<std::string> RawDosAttribute(const std::string& path) {
    char value[256];
    const ssize_t n = ::lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<size_t>(n));
}

TEST_F(FilesTest, HiddenSystemIsStoredTheWayWineReadsIt) {
    const std::string path = dir_ / "cache";
    SharedFile file = SharedFile::CreateExclusive(path);
    ASSERT_TRUE(file.IsOpen()) << file.Error();
    if (!testsupport::UserAttributesWork(path))
        VASHELO_SKIP_FOR_LACK_OF("user extended attributes");

    EXPECT_EQ(testsupport::DosAttributes(path), -1);
    ASSERT_TRUE(platform::MarkHiddenSystem(file));
    EXPECT_EQ(RawDosAttribute(path), "0x6");
    EXPECT_EQ(testsupport::DosAttributes(path), 0x6);
    // A closed handle marks nothing.
    file.Close();
    EXPECT_FALSE(platform::MarkHiddenSystem(file));
}

TEST_F(FilesTest, MarkGoesToTheOpenFileNeverToWhatTheNameNowHolds) {
    const std::string path = dir_ / "cache";
    const std::string moved = dir_ / "moved";
    SharedFile file = SharedFile::CreateExclusive(path);
    ASSERT_TRUE(file.IsOpen()) << file.Error();
    if (!testsupport::UserAttributesWork(path))
        VASHELO_SKIP_FOR_LACK_OF("user extended attributes");
    // Another file comes under the name after the create.
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(WriteRaw(path, "someone else's"));
    ASSERT_TRUE(platform::MarkHiddenSystem(file));
    EXPECT_EQ(testsupport::DosAttributes(moved), 0x6);
    EXPECT_EQ(testsupport::DosAttributes(path), -1);
}

struct AloneCase {
    const char* name;
    bool secondName;  // another hard link to the file, made after the open
    bool otherOwner;  // given to another user after the open (needs root)
    bool alone;
};

TEST_F(FilesTest, OnlyAFileOfOursWithOneNameIsOwnedAloneAndMarked) {
    const std::vector<AloneCase> cases = {
        {"just made", false, false, true},
        {"another name reaches it", true, false, false},
        {"another user's", false, true, false},
    };
    for (const AloneCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a file away; CI runs as root.
        if (c.otherOwner && ::geteuid() != 0) continue;
        const std::string path = dir_ / "cache";
        const std::string second = dir_ / "second";
        SharedFile file = SharedFile::CreateExclusive(path);
        ASSERT_TRUE(file.IsOpen()) << file.Error();
        const bool attributes = testsupport::UserAttributesWork(path);
        if (c.secondName) {
            ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
        }
        if (c.otherOwner) {
            ASSERT_EQ(::fchown(file.Descriptor(), 65534, 65534), 0);
        }
        EXPECT_EQ(file.IsOwnedAlone(), c.alone);
        EXPECT_EQ(platform::MarkHiddenSystem(file), c.alone && attributes);
        if (!c.alone) {
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(testsupport::DosAttributes(path), -1);
        }
        // A reader of the same file sees the same.
        SharedFile reader;
        file.Close();
        reader = SharedFile::OpenForReading(path);
        ASSERT_TRUE(reader.IsOpen()) << reader.Error();
        EXPECT_EQ(reader.IsOwnedAlone(), c.alone);
        reader.Close();
        ::unlink(second.c_str());
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

struct ExistingCase {
    const char* name;
    const char* plant;  // what is under the name: file, read-only, hard link, symlink,
                        // dangling, folder, fifo
};

TEST_F(FilesTest, CreateExclusiveNeverOpensAnExistingName) {
    const std::vector<ExistingCase> cases = {
        {"a file", "file"},
        {"a read-only file", "read-only"},
        {"a hard link", "hard link"},
        {"a symbolic link", "symlink"},
        {"a dangling link", "dangling"},
        {"a folder", "folder"},
        {"a FIFO", "fifo"},
    };
    for (const ExistingCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir{"vashelo-files"};
        ASSERT_FALSE(dir.Path().empty());
        const std::string outside = dir / "outside";
        const std::string name = dir / "3421.fgp";
        ASSERT_TRUE(WriteRaw(outside, "the user's own"));
        const std::string plant = c.plant;
        if (plant == "file" || plant == "read-only") {
            ASSERT_TRUE(WriteRaw(name, "planted"));
            if (plant == "read-only") {
                ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
            }
        } else if (plant == "hard link") {
            ASSERT_EQ(::link(outside.c_str(), name.c_str()), 0);
        } else if (plant == "symlink") {
            ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0);
        } else if (plant == "dangling") {
            ASSERT_EQ(::symlink((dir / "missing").c_str(), name.c_str()), 0);
        } else if (plant == "folder") {
            ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
        } else {
            ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
        }
        struct stat before {};
        ASSERT_EQ(::lstat(name.c_str(), &before), 0);
        // A FIFO is not read: a blocking open of it would wait for a writer.
        const auto readName = [&] {
            return S_ISFIFO(before.st_mode) ? std::nullopt : ReadRaw(name);
        };
        const std::optional<std::string> nameBefore = readName();
        const std::string outsideBefore = ReadRaw(outside).value();

        SharedFile file = SharedFile::CreateExclusive(name);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.Error(), EEXIST);
        struct stat after {};
        ASSERT_EQ(::lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(readName(), nameBefore);
        EXPECT_EQ(ReadRaw(outside), outsideBefore);
        EXPECT_FALSE(NameExists(dir / "missing"));
    }
}

struct DosValueCase {
    const char* name;
    std::string raw;
    int bits;
};

TEST_F(FilesTest, DosAttributesParsesWhatWineAndSambaWrite) {
    using namespace std::string_literals;
    const std::string path = dir_ / "cache";
    ASSERT_TRUE(WriteRaw(path, "x"));
    if (!testsupport::UserAttributesWork(path))
        VASHELO_SKIP_FOR_LACK_OF("user extended attributes");

    const std::vector<DosValueCase> cases = {
        {"Wine's form", "0x6", 0x6},
        {"archive", "0x20", 0x20},
        {"upper-case digits", "0x2A", 0x2A},
        {"with its terminating NUL", "0x27\0"s, 0x27},
        {"Samba's string before its binary record", "0x22\0\x04\x00\x04\x00\x00\x00"s, 0x22},
        {"prefix only", "0x", -1},
        {"no prefix", "6", -1},
        {"not hex", "0x6g", -1},
        {"empty", "", -1},
    };
    for (const DosValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::lsetxattr(path.c_str(), "user.DOSATTRIB", c.raw.data(), c.raw.size(), 0), 0);
        EXPECT_EQ(testsupport::DosAttributes(path), c.bits);
    }
}

}  // namespace

// Another process (a second instance in the same folder) must not delete or truncate a file
// that one of our streams holds. The other process is this test program started again with
// VASHELO_SHARING_CHILD=<operation>:<path>: a forked copy would inherit our own table.
namespace {
const bool kSharingChild = [] {
    const char* request = std::getenv("VASHELO_SHARING_CHILD");
    if (request == nullptr) return false;
    const std::string value = request;
    const std::string operation = value.substr(0, value.find(':'));
    const std::string path = value.substr(value.find(':') + 1);
    bool ok = false;
    if (operation == "delete") ok = platform::RemoveFile(path);
    if (operation == "create") ok = platform::SharedFile::CreateExclusive(path).IsOpen();
    if (operation == "read") ok = platform::SharedFile::OpenForReading(path).IsOpen();
    _exit(ok ? 0 : 1);
}();

bool InOtherProcess(const std::string& operation, const std::string& path) {
    const std::string request = operation + ":" + path;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VASHELO_SHARING_CHILD", request.c_str(), 1);
        execl("/proc/self/exe", "files_test", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

TEST(CrossProcessSharing, AnotherProcessSeesOurHandles) {
    ASSERT_FALSE(kSharingChild);
    const TempFolder dir{"vashelo-xproc"};
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = dir / "3421.fgp";
    {
        platform::SharedFile download = platform::SharedFile::CreateExclusive(path);
        ASSERT_TRUE(download.IsOpen());
        ASSERT_TRUE(download.Write("abc", 3));
        EXPECT_FALSE(InOtherProcess("delete", path));
        EXPECT_FALSE(InOtherProcess("create", path));
        EXPECT_FALSE(InOtherProcess("read", path));
    }
    {
        platform::SharedFile reader = platform::SharedFile::OpenForReading(path);
        ASSERT_TRUE(reader.IsOpen());
        EXPECT_TRUE(InOtherProcess("read", path));
        EXPECT_FALSE(InOtherProcess("delete", path));
        EXPECT_FALSE(InOtherProcess("create", path));
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_TRUE(InOtherProcess("delete", path));
    EXPECT_NE(stat(path.c_str(), &st), 0);
}
