#include "platform/core/shell_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/environment_guard.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using testsupport::CurrentFolderGuard;
using testsupport::EnvironmentGuard;
using testsupport::TempFolder;

constexpr char kLogVariable[] = "VASHELO_TEST_OPENER_LOG";

// Stands in for xdg-open: records its arguments (count first, each NUL-terminated, so that
// newlines inside one stay visible), its signal state, its process status line and its open
// descriptors, then moves the argument record into place so that it appears complete.
constexpr char kFakeOpener[] = R"(#!/bin/bash
log=$VASHELO_TEST_OPENER_LOG
printf '%s\0' "$#" "$@" > "$log.part"
while read -r key value; do
    case $key in SigBlk:|SigIgn:) printf '%s %s\n' "$key" "$value" ;; esac
done < /proc/$$/status > "$log.signals"
read -r stat < /proc/$$/stat
printf '%s\n' "$stat" > "$log.stat"
ls -l /proc/$$/fd/ > "$log.fds"
mv "$log.part" "$log"
)";

bool WriteFile(const std::string& path, const std::string& content, fs::perms perms) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) return false;
    }
    std::error_code ec;
    fs::permissions(path, perms, ec);
    return !ec;
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The opener runs detached, so its record turns up some time after ShellOpen returns.
std::optional<std::string> WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return ReadFile(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::vector<std::string> SplitNul(const std::string& record) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = record.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(record.substr(start, end - start));
    }
    return parts;
}

// No child of ours is left, running or zombie.
bool NoChildrenLeft() {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    return pid == -1 && errno == ECHILD;
}

constexpr auto kExecutableMode = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;
constexpr auto kPlainMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

class ShellOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty()) << "no temporary directory";
        bin_ = dir_ / "bin";
        log_ = dir_ / "record";
        fs::create_directory(bin_);
        fs::create_directory(dir_ / "noexec");
        ASSERT_TRUE(WriteFile(bin_ + "/xdg-open", kFakeOpener, kExecutableMode));
        // Earlier on PATH but not executable: must be passed over.
        ASSERT_TRUE(WriteFile(dir_ / "noexec/xdg-open", kFakeOpener, kPlainMode));
        logVariable_.Set(log_);
        const std::optional<std::string>& systemPath = path_.Previous();
        SetPath(dir_ / "noexec" + ":" + bin_ + (systemPath ? ":" + *systemPath : ""));
    }
    void SetPath(const std::string& path) const { path_.Set(path); }
    void ForgetRecord() {
        for (const char* suffix : {"", ".part", ".signals", ".stat", ".fds"}) {
            fs::remove(log_ + suffix);
        }
    }

    TempFolder dir_{"vashelo-open"};
    // The current folder, PATH and the opener's record variable are put back after each test.
    CurrentFolderGuard cwd_;
    EnvironmentGuard path_{"PATH"};
    EnvironmentGuard logVariable_{kLogVariable};
    std::string bin_;
    std::string log_;
};

struct LinkCase {
    const char* name;
    std::string ansi;
    std::string utf8;
};

TEST_F(ShellOpenTest, LinkArrivesAsOneArgumentByteForByte) {
    const std::string injected = dir_ / "injected";
    const std::string shellish = "http://example.test/a b;c|d&e>f<g 'q' \"d\" `touch " + injected +
                                 "` $HOME $(touch " + injected + ") *";
    const std::vector<LinkCase> cases = {
        {"shell characters", shellish, shellish},
        {"trailing newline", "http://example.test/\n", "http://example.test/\n"},
        {"newline and tab inside", "a\nb\tc", "a\nb\tc"},
        {"Arabic path", "http://example.test/\xC7\xE1\xD3\xE1\xC7\xE3",
         "http://example.test/\u0627\u0644\u0633\u0644\u0627\u0645"},
        {"euro and ellipsis", "\x80\x85", "\u20AC\u2026"},
        {"looks like an option", "--help", "--help"},
        {"empty", "", ""},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRecord();
        ASSERT_TRUE(platform::ShellOpen(c.ansi));
        const std::optional<std::string> record = WaitForFile(log_);
        ASSERT_TRUE(record.has_value()) << "the opener never ran";
        const std::vector<std::string> parts = SplitNul(*record);
        ASSERT_EQ(parts.size(), 2u) << "count and one argument";
        EXPECT_EQ(parts[0], "1");
        EXPECT_EQ(parts[1], c.utf8);
        EXPECT_TRUE(NoChildrenLeft());
    }
    EXPECT_FALSE(fs::exists(injected));
}

bool SignalBit(const std::string& hexMask, int sig) {
    return ((std::stoull(hexMask, nullptr, 16) >> (sig - 1)) & 1) != 0;
}

TEST_F(ShellOpenTest, OpenerStartsCleanAndDetached) {
    // Our own state that must not reach the opener: a descriptor without close-on-exec, a
    // blocked signal and an ignored one.
    const int leaked = ::open((dir_ / "leak-marker").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(leaked, 0);
    const int leakedHigh = ::dup2(leaked, 200);
    sigset_t usr1;
    sigset_t previousMask;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, &previousMask);
    struct sigaction ignore {};
    struct sigaction previousUsr2 {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &previousUsr2);

    const bool started = platform::ShellOpen("http://example.test/");

    ::sigaction(SIGUSR2, &previousUsr2, nullptr);
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    ::close(leaked);
    if (leakedHigh >= 0) ::close(leakedHigh);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitForFile(log_).has_value()) << "the opener never ran";

    const std::string fds = ReadFile(log_ + ".fds").value_or("");
    EXPECT_NE(fds.find("xdg-open"), std::string::npos) << fds;  // the listing is real
    EXPECT_EQ(fds.find("leak-marker"), std::string::npos) << fds;

    std::istringstream signals(ReadFile(log_ + ".signals").value_or(""));
    std::string key;
    std::string mask;
    int seen = 0;
    while (signals >> key >> mask) {
        ++seen;
        if (key == "SigBlk:") {
            EXPECT_FALSE(SignalBit(mask, SIGUSR1)) << mask;
        } else if (key == "SigIgn:") {
            EXPECT_FALSE(SignalBit(mask, SIGUSR2)) << mask;
        }
    }
    EXPECT_EQ(seen, 2);

    // "pid (comm) state ppid pgrp session ...": not our child and not in our session.
    const std::string stat = ReadFile(log_ + ".stat").value_or("");
    const std::size_t close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos) << stat;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    ASSERT_TRUE(fields >> state >> ppid >> pgrp >> session) << stat;
    EXPECT_NE(ppid, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    EXPECT_TRUE(NoChildrenLeft());
}

enum class Setup {
    kEmptyPath,
    kOnlyEmptyEntries,
    kRelativeEntry,
    kNoOpener,
    kNotExecutable,
    kDirectory,
    kBrokenInterpreter
};

struct FalseCase {
    const char* name;
    Setup setup;
};

TEST_F(ShellOpenTest, ReturnsFalseWhenNoOpenerCanStart) {
    const std::vector<FalseCase> cases = {
        {"empty PATH, opener in the current directory", Setup::kEmptyPath},
        {"only empty entries", Setup::kOnlyEmptyEntries},
        {"relative entry", Setup::kRelativeEntry},
        {"no opener on PATH", Setup::kNoOpener},
        {"opener not executable", Setup::kNotExecutable},
        {"opener is a directory", Setup::kDirectory},
        {"opener cannot be executed", Setup::kBrokenInterpreter},
    };
    for (const FalseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRecord();
        TempFolder other{"vashelo-open"};
        ASSERT_FALSE(other.Path().empty());
        switch (c.setup) {
            case Setup::kEmptyPath:
                fs::current_path(bin_);
                SetPath("");
                break;
            case Setup::kOnlyEmptyEntries:
                fs::current_path(bin_);
                SetPath("::");
                break;
            case Setup::kRelativeEntry:
                fs::current_path(dir_.Path());
                SetPath("bin");
                break;
            case Setup::kNoOpener:
                SetPath(other.Path());
                break;
            case Setup::kNotExecutable:
                SetPath(dir_ / "noexec");
                break;
            case Setup::kDirectory:
                fs::create_directory(other / "xdg-open");
                fs::permissions(other / "xdg-open", kExecutableMode);
                SetPath(other.Path());
                break;
            case Setup::kBrokenInterpreter:
                ASSERT_TRUE(
                    WriteFile(other / "xdg-open", "#!/nonexistent/interpreter\n", kExecutableMode));
                SetPath(other.Path());
                break;
        }
        EXPECT_FALSE(platform::ShellOpen("http://example.test/"));
        fs::current_path(cwd_.Previous());
        EXPECT_FALSE(fs::exists(log_ + ".part") || fs::exists(log_));
        EXPECT_TRUE(NoChildrenLeft());
    }
}

}  // namespace
