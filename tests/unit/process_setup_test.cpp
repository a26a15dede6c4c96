// What the process settles before its application object: the ending signals' pipe and the
// line it prints when no display opens.
#include "platform/gui/process_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/environment_guard.h"
#include "tests/support/temp_folder.h"

namespace {

using testsupport::EnvironmentGuard;

TEST(EndingSignalsTest, EachEndingSignalWakesTheLoopAndTheProcessGoesOn) {
    ASSERT_TRUE(platform::CatchEndingSignals());
    ASSERT_GE(platform::EndingSignalDescriptor(), 0);
    EXPECT_FALSE(platform::TakeEndingSignals());
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        ASSERT_EQ(::raise(number), 0);
        EXPECT_TRUE(platform::TakeEndingSignals()) << number;
        // Taken once: the pipe is empty again.
        EXPECT_FALSE(platform::TakeEndingSignals()) << number;
    }
    // Two before the loop turns wake it once.
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    EXPECT_TRUE(platform::TakeEndingSignals());
    EXPECT_FALSE(platform::TakeEndingSignals());
}

TEST(EndingSignalsTest, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    ASSERT_TRUE(platform::CatchEndingSignals());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

// The watchdog, in a child process each (it ends the process): what is left in the run
// folder once the child has ended, and how long the child took after its first signal.
struct WatchdogCase {
    const char* name;
    int signals;   // ending signals the child raises, one after the other
    bool settled;  // the normal close had dealt with the cache files
    std::vector<std::string> left;
};

class WatchdogTest : public testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogTest, EndsWithStatusZeroAndRemovesOnlyTheCacheFiles) {
    const WatchdogCase& c = GetParam();
    testsupport::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    for (const char* name : {"3421.fgp", "ban5.jpg", "keep.txt"})
        std::ofstream(folder / name) << "x";
    testsupport::CurrentFolderGuard back;
    std::filesystem::current_path(folder.Path());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            platform::CatchEndingSignals();
            platform::EndAfterGrace(1);
            if (c.settled) platform::CacheFilesSettled();
            // The folder is the one current when the watchdog was set, not the one now.
            ::chdir("/");
            for (int i = 0; i < c.signals; ++i) ::raise(SIGTERM);
            // A UI thread that never comes back to its loop.
            for (;;) ::pause();
        },
        testing::ExitedWithCode(0), "");
    const auto took = std::chrono::steady_clock::now() - started;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    // One signal waits out the grace; a second ends it without waiting.
    if (c.signals == 1)
        EXPECT_GE(took, std::chrono::milliseconds(900));
    else
        EXPECT_LT(took, std::chrono::milliseconds(900));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogTest,
    testing::Values(
        WatchdogCase{"OneSignalAfterTheGrace", 1, false, {"keep.txt"}},
        WatchdogCase{"ASecondSignalAtOnce", 2, false, {"keep.txt"}},
        WatchdogCase{"AfterTheNormalCloseOnlyEnds", 2, true, {"3421.fgp", "ban5.jpg", "keep.txt"}}),
    [](const testing::TestParamInfo<WatchdogCase>& info) { return info.param.name; });

TEST(FileLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EXIT(
        {
            rlimit lowered = before;
            lowered.rlim_cur = 64;
            if (lowered.rlim_max != RLIM_INFINITY && lowered.rlim_max < 128) lowered.rlim_max = 128;
            ::setrlimit(RLIMIT_NOFILE, &lowered);
            const bool told = platform::RaiseFileLimit(32).has_value();
            rlimit after{};
            ::getrlimit(RLIMIT_NOFILE, &after);
            ::_exit(!told && after.rlim_cur == lowered.rlim_max &&
                            after.rlim_max == lowered.rlim_max
                        ? 0
                        : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FileLimitTest, AHardLimitBelowWhatTheProgramNeedsIsOneLine) {
    EXPECT_EXIT(
        {
            rlimit tiny{};
            tiny.rlim_cur = tiny.rlim_max = 20;
            ::setrlimit(RLIMIT_NOFILE, &tiny);
            const std::optional<std::string> line = platform::RaiseFileLimit(32);
            ::fprintf(stderr, "%s\n", line ? line->c_str() : "no line");
            ::_exit(line ? 1 : 0);
        },
        testing::ExitedWithCode(1),
        "^vashelo: open file limit: 20 files, the program needs at least 32\n$");
}

void NoHandler(int) {}
void NoInfoHandler(int, siginfo_t*, void*) {}

struct DispositionCase {
    const char* name;
    void (*handler)(int);
    void (*infoHandler)(int, siginfo_t*, void*);  // with SA_SIGINFO when set
    bool leftIgnored;
};

TEST(EndingSignalsTest, OnlyAnIgnoredDispositionIsLeftAsItIs) {
    const DispositionCase cases[] = {
        {"ignored (nohup)", SIG_IGN, nullptr, true},
        {"default action", SIG_DFL, nullptr, false},
        {"a handler", NoHandler, nullptr, false},
        {"a handler taking siginfo", nullptr, NoInfoHandler, false},
    };
    for (const DispositionCase& c : cases) {
        struct sigaction found {};
        if (c.infoHandler != nullptr) {
            found.sa_flags = SA_SIGINFO;
            found.sa_sigaction = c.infoHandler;
        } else {
            found.sa_handler = c.handler;
        }
        EXPECT_EQ(platform::LeftIgnored(found), c.leftIgnored) << c.name;
    }
}

struct sigaction DispositionOf(int number) {
    struct sigaction found {};
    ::sigaction(number, nullptr, &found);
    return found;
}

TEST(EndingSignalsTest, ASignalIgnoredAtStartStaysIgnoredAndTheOthersAreCaught) {
    ::signal(SIGHUP, SIG_IGN);
    ASSERT_TRUE(platform::CatchEndingSignals());
    EXPECT_EQ(DispositionOf(SIGHUP).sa_handler, SIG_IGN);
    platform::TakeEndingSignals();
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_FALSE(platform::TakeEndingSignals()) << "an ignored SIGHUP reached the pipe";
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(platform::TakeEndingSignals());
    // Caught again once it has its default action back.
    ::signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(platform::CatchEndingSignals());
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_TRUE(platform::TakeEndingSignals());
}

TEST(EndingSignalsTest, ASignalThatCameWhileBlockedIsTakenOnceCaught) {
    platform::BlockEndingSignals();
    ::signal(SIGTERM, SIG_DFL);
    // Pending, not delivered: the default action would end the test binary here.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_FALSE(platform::TakeEndingSignals());
    ASSERT_TRUE(platform::CatchEndingSignals());
    EXPECT_TRUE(platform::TakeEndingSignals());
    EXPECT_FALSE(platform::TakeEndingSignals());
    sigset_t blocked;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        EXPECT_FALSE(::sigismember(&blocked, number)) << number << " is still blocked";
}

struct NoDisplayCase {
    const char* name;
    const char* platforms;
    const char* display;         // DISPLAY, or nullptr for unset
    const char* waylandDisplay;  // WAYLAND_DISPLAY
    const char* runtimeDir;      // XDG_RUNTIME_DIR
    const char* expected;        // the whole line, or nullptr when there is no line
};

class NoDisplayMessageTest : public testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplayMessageTest, NamesWhatEachPlatformUsed) {
    const NoDisplayCase& c = GetParam();
    EnvironmentGuard display("DISPLAY", c.display);
    EnvironmentGuard wayland("WAYLAND_DISPLAY", c.waylandDisplay);
    EnvironmentGuard socket("WAYLAND_SOCKET", nullptr);
    EnvironmentGuard runtime("XDG_RUNTIME_DIR", c.runtimeDir);
    const std::optional<std::string> line = platform::NoDisplayMessage(c.platforms);
    if (c.expected == nullptr) {
        EXPECT_FALSE(line.has_value()) << *line;
    } else {
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, c.expected);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, NoDisplayMessageTest, testing::Values(
    NoDisplayCase{"XcbWithoutDisplay", "xcb", nullptr, nullptr, "/nonexistent",
        "vashelo: no display could be opened (xcb: DISPLAY is not set)"},
    NoDisplayCase{"XcbAtADisplayNobodyServes", "xcb", ":8917", nullptr, "/nonexistent",
        "vashelo: no display could be opened (xcb: DISPLAY=\":8917\")"},
    NoDisplayCase{"WaylandThenXcb", "wayland;xcb:option=1", "", "wayland-none", "/nonexistent",
        "vashelo: no display could be opened (wayland: WAYLAND_DISPLAY=\"wayland-none\"; "
        "xcb: DISPLAY is not set)"},
    NoDisplayCase{"WaylandWithoutRuntimeFolder", "wayland", nullptr, nullptr, nullptr,
        "vashelo: no display could be opened (wayland: WAYLAND_DISPLAY=\"wayland-0\", "
        "XDG_RUNTIME_DIR is not set)"},
    // Platforms that draw without a display server, or that Qt checks itself.
    NoDisplayCase{"Offscreen", "offscreen", nullptr, nullptr, nullptr, nullptr},
    NoDisplayCase{"XcbFailsOffscreenWorks", "xcb;offscreen", nullptr, nullptr, nullptr,
        nullptr},
    NoDisplayCase{"NothingChosen", "", nullptr, nullptr, nullptr, nullptr}),
    [](const testing::TestParamInfo<NoDisplayCase>& info) { return info.param.name; });
// clang-format on

}  // namespace
