#pragma once
// Which of Qt's platforms the program runs on. The window needs X11 for its fixed place, its
// own moves and its input shape; in a Wayland session with XWayland, Qt would pick its native
// Wayland platform whenever the plugin is installed, so the program chooses before Qt does.
#include <string>
#include <string_view>

namespace platform {

// The session variables the choice reads; an empty variable counts as unset, as Qt and
// libwayland count it.
struct SessionEnvironment {
    std::string qtPlatform;      // QT_QPA_PLATFORM: the user's own choice
    std::string x11Display;      // DISPLAY
    std::string waylandDisplay;  // WAYLAND_DISPLAY, or WAYLAND_SOCKET when only that is set
    bool x11Reachable = false;   // an X server answers at DISPLAY
};

// The platform to give Qt: "xcb" when an X server is reachable, "wayland" with Wayland alone,
// empty to leave the choice to Qt (the user chose, or there is no session Qt could use).
std::string ChooseQtPlatform(const SessionEnvironment& session);

// Where a display name ("[protocol/][host]:N[.S]", or a socket path before ":N") points: a
// local socket, a network host, or nowhere (not a display name).
struct X11Address {
    enum class Kind { Invalid, LocalSocket, NetworkHost };
    Kind kind = Kind::Invalid;
    std::string socketPath;  // for a local socket
};
X11Address ParseX11Display(std::string_view display);

// Whether an X server listens at the display: a connect to its local socket (Linux's
// abstract name first, as libxcb tries it), closed at once. A display on a network host
// counts as reachable unprobed: a connect there may wait on the network, and xcb will try it.
bool X11DisplayReachable(std::string_view display);

// The process's session variables; X11 is probed only when the choice depends on it.
SessionEnvironment ReadSessionEnvironment();

}  // namespace platform
