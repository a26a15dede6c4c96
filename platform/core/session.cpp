#include "platform/core/session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A connect to a Unix socket: the name's first byte NUL for an abstract one.
bool Connects(const std::string& name) {
    sockaddr_un address{};
    if (name.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto length =
        socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '\0' ? 0 : 1));
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::string ChooseQtPlatform(const SessionEnvironment& session) {
    if (!session.qtPlatform.empty()) return {};
    if (!session.x11Display.empty() && session.x11Reachable) return "xcb";
    // A DISPLAY left over from another session must not keep the program off Wayland.
    if (!session.waylandDisplay.empty()) return "wayland";
    return {};
}

X11Address ParseX11Display(std::string_view display) {
    X11Address address;
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos) return address;
    std::string_view number = display.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string_view::npos) {
        if (!AllDigits(number.substr(dot + 1))) return address;
        number = number.substr(0, dot);
    }
    if (!AllDigits(number)) return address;
    std::string_view host = display.substr(0, colon);
    // libxcb takes a name that starts with a slash for the socket's own path.
    if (!host.empty() && host.front() == '/') {
        address.kind = X11Address::Kind::LocalSocket;
        address.socketPath = std::string(host);
        return address;
    }
    std::string_view protocol;
    if (const auto slash = host.find('/'); slash != std::string_view::npos) {
        protocol = host.substr(0, slash);
        host = host.substr(slash + 1);
    }
    const bool local = (protocol.empty() || protocol == "unix" || protocol == "local") &&
                       (host.empty() || host == "unix");
    if (!local) {
        address.kind = X11Address::Kind::NetworkHost;
        return address;
    }
    address.kind = X11Address::Kind::LocalSocket;
    address.socketPath = "/tmp/.X11-unix/X" + std::string(number);
    return address;
}

bool X11DisplayReachable(std::string_view display) {
    const X11Address address = ParseX11Display(display);
    switch (address.kind) {
        case X11Address::Kind::Invalid:
            return false;
        case X11Address::Kind::NetworkHost:
            return true;
        case X11Address::Kind::LocalSocket:
            break;
    }
    return Connects(std::string(1, '\0') + address.socketPath) || Connects(address.socketPath);
}

SessionEnvironment ReadSessionEnvironment() {
    SessionEnvironment session;
    session.qtPlatform = Variable("QT_QPA_PLATFORM");
    session.x11Display = Variable("DISPLAY");
    session.waylandDisplay = Variable("WAYLAND_DISPLAY");
    if (session.waylandDisplay.empty()) session.waylandDisplay = Variable("WAYLAND_SOCKET");
    if (session.qtPlatform.empty() && !session.x11Display.empty())
        session.x11Reachable = X11DisplayReachable(session.x11Display);
    return session;
}

}  // namespace platform
