#include "platform/core/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

using platform::ChooseQtPlatform;
using platform::ParseX11Display;
using platform::SessionEnvironment;
using platform::X11Address;

TEST(ChooseQtPlatformTest, FollowsTheSessionAndTheUsersChoice) {
    struct Row {
        const char* name;
        SessionEnvironment session;
        const char* platform;
    };
    const Row rows[] = {
        {"X11 alone", {"", ":0", "", true}, "xcb"},
        {"XWayland beside Wayland", {"", ":0", "wayland-0", true}, "xcb"},
        {"Wayland alone", {"", "", "wayland-0", false}, "wayland"},
        {"a stale DISPLAY in a Wayland session", {"", ":7", "wayland-0", false}, "wayland"},
        {"a stale DISPLAY alone: Qt reports it", {"", ":7", "", false}, ""},
        {"no session at all", {"", "", "", false}, ""},
        {"the user's platform beside X11", {"wayland", ":0", "wayland-0", true}, ""},
        {"the user's platform with Wayland alone", {"xcb", "", "wayland-0", false}, ""},
        {"the user's offscreen platform", {"offscreen", "", "", false}, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(ChooseQtPlatform(row.session), row.platform) << row.name;
}

TEST(ParseX11DisplayTest, TellsLocalSocketsFromHosts) {
    using Kind = X11Address::Kind;
    struct Row {
        const char* display;
        Kind kind;
        const char* socket;
    };
    const Row rows[] = {
        {":0", Kind::LocalSocket, "/tmp/.X11-unix/X0"},
        {":12.1", Kind::LocalSocket, "/tmp/.X11-unix/X12"},
        {"unix:3", Kind::LocalSocket, "/tmp/.X11-unix/X3"},
        {"unix/:4.0", Kind::LocalSocket, "/tmp/.X11-unix/X4"},
        {"/run/user/1000/x11/socket:0", Kind::LocalSocket, "/run/user/1000/x11/socket"},
        {"localhost:10.0", Kind::NetworkHost, ""},
        {"tcp/example.org:0", Kind::NetworkHost, ""},
        {"[::1]:2", Kind::NetworkHost, ""},
        {"", Kind::Invalid, ""},
        {"0", Kind::Invalid, ""},
        {":", Kind::Invalid, ""},
        {":x", Kind::Invalid, ""},
        {":0.", Kind::Invalid, ""},
        {":1.a", Kind::Invalid, ""},
    };
    for (const Row& row : rows) {
        const X11Address address = ParseX11Display(row.display);
        EXPECT_EQ(address.kind, row.kind) << row.display;
        EXPECT_EQ(address.socketPath, row.socket) << row.display;
    }
}

// A listening Unix socket at a path (an abstract name when it starts with NUL), closed with
// the object.
class Listener {
public:
    explicit Listener(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                 ::listen(fd_, 4) == 0;
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool Bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(X11DisplayReachableTest, ConnectsToTheSocketOfTheDisplay) {
    testsupport::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string path = folder / "x11";
    const std::string display = path + ":0";
    EXPECT_FALSE(platform::X11DisplayReachable(display)) << "nothing listens yet";
    {
        Listener listener(path);
        ASSERT_TRUE(listener.Bound());
        EXPECT_TRUE(platform::X11DisplayReachable(display));
    }
    // The socket file stays behind its server, as a crashed X server leaves it.
    EXPECT_FALSE(platform::X11DisplayReachable(display));
    EXPECT_FALSE(platform::X11DisplayReachable("not a display"));
    EXPECT_TRUE(platform::X11DisplayReachable("example.invalid:0"));
}

TEST(X11DisplayReachableTest, FindsAServerThatListensOnlyUnderTheAbstractName) {
    // A display number no X server here uses; Xvfb -nolisten unix listens this way alone.
    const int number = 40000 + ::getpid() % 20000;
    const std::string display = ":" + std::to_string(number);
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)));
    EXPECT_FALSE(platform::X11DisplayReachable(display));
    Listener listener(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number));
    ASSERT_TRUE(listener.Bound());
    EXPECT_TRUE(platform::X11DisplayReachable(display));
}

}  // namespace
