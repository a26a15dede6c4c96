// What the process settles before its application object: the ending signals' pipe and the
// line it prints when no display opens.
#include "platform/gui/process_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "tests/support/environment_guard.h"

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
