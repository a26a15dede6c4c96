#include "platform/gui/process_setup.h"

#include "platform/core/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// The self-pipe: written by the handler on whatever thread takes the signal, read by the
// event loop. Set once, before any thread starts, and kept for the life of the process.
int g_signalRead = -1;
int g_signalWrite = -1;

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The watchdog (EndAfterGrace): the run folder, opened before anything can change the
// current folder, the grace, and how many ending signals have come. Lock-free atomics only,
// since the handlers read and write them.
int g_watchdogFolder = -1;
unsigned g_graceSeconds = 0;
std::atomic<int> g_endingSignals{0};
std::atomic<bool> g_cacheFilesSettled{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The cache files' names, as lookup/cache_files.h has them; this library does not link it.
constexpr const char* kCacheFileNames[] = {"3421.fgp", "ban5.jpg"};

// The end the normal close did not reach: the two cache files go, by name, from the run
// folder, and the process ends with the close's status. Async-signal-safe calls only.
[[noreturn]] void EndNow(int) {
    if (!g_cacheFilesSettled.load())
        for (const char* name : kCacheFileNames) ::unlinkat(g_watchdogFolder, name, 0);
    ::_exit(0);
}

void NoteEndingSignal(int signal) {
    // Only async-signal-safe calls; a full pipe already holds a wake-up.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalWrite, &byte, 1);
    if (g_watchdogFolder >= 0) {
        // The first signal gives the normal close its grace; a second one ends it now.
        if (g_endingSignals.fetch_add(1) == 0)
            ::alarm(g_graceSeconds);
        else
            EndNow(signal);
    }
    errno = saved;
}

// Qt's default platform on this system, tried last.
constexpr char kDefaultPlatform[] = "xcb";

std::string Quoted(const char* value) { return std::string("\"") + value + "\""; }

// Whether X11 answers at DISPLAY: the same connect, with the same authority, as the xcb
// plugin's. A wrong display or a refused authority fails here as it would there.
bool X11Opens(std::string& used) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        used = "DISPLAY is not set";
        return false;
    }
    used = "DISPLAY=" + Quoted(display);
    xcb_connection_t* connection = ::xcb_connect(display, nullptr);
    const bool opened = connection != nullptr && ::xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) ::xcb_disconnect(connection);
    return opened;
}

// Whether a Wayland compositor takes a connection: a handed socket (WAYLAND_SOCKET) is
// taken as it is, since connecting to it would use it up; else the socket WAYLAND_DISPLAY
// (by default wayland-0) names, absolute or under XDG_RUNTIME_DIR.
bool WaylandOpens(std::string& used) {
    if (const char* handed = std::getenv("WAYLAND_SOCKET"); handed != nullptr && *handed) {
        used = "WAYLAND_SOCKET=" + Quoted(handed);
        return true;
    }
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') name = "wayland-0";
    used = "WAYLAND_DISPLAY=" + Quoted(name);
    std::string path = name;
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') {
            used += ", XDG_RUNTIME_DIR is not set";
            return false;
        }
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool opened =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return opened;
}

std::vector<std::string> SplitPlatforms(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(';'), list.size());
        // "name:options" is the platform "name".
        std::string_view entry = list.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty()) names.emplace_back(entry);
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return names;
}

bool Contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::string Lowered(const char* value) {
    std::string text = value != nullptr ? value : "";
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

sigset_t EndingSet() {
    sigset_t ending;
    ::sigemptyset(&ending);
    for (int signal : kEndingSignals) ::sigaddset(&ending, signal);
    return ending;
}

// The programs the links open inherit the mask: none of the three stays blocked.
void UnblockEndingSignals() {
    const sigset_t ending = EndingSet();
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

}  // namespace

bool LeftIgnored(const struct sigaction& found) {
    return (found.sa_flags & SA_SIGINFO) == 0 && found.sa_handler == SIG_IGN;
}

void BlockEndingSignals() {
    const sigset_t ending = EndingSet();
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

bool CatchEndingSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    if (g_signalRead < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            UnblockEndingSignals();
            return false;
        }
        g_signalRead = fds[0];
        g_signalWrite = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = NoteEndingSignal;
    ::sigemptyset(&action.sa_mask);
    // Restarted calls keep the threads' blocking reads and waits from failing with EINTR.
    action.sa_flags = SA_RESTART;
    bool all = true;
    for (int signal : kEndingSignals) {
        struct sigaction found {};
        // One the starting process ignored (nohup ignores SIGHUP) is meant to pass by.
        if (::sigaction(signal, nullptr, &found) == 0 && LeftIgnored(found)) continue;
        all = ::sigaction(signal, &action, nullptr) == 0 && all;
    }
    // One that came while they were blocked is taken now, through the pipe; a pending one
    // that is ignored was dropped when it came.
    UnblockEndingSignals();
    return all;
}

bool EndAfterGrace(unsigned graceSeconds) {
    if (g_signalRead < 0 || g_watchdogFolder >= 0 || graceSeconds == 0) return false;
    const int folder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    struct sigaction action {};
    action.sa_handler = EndNow;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, nullptr) != 0) {
        ::close(folder);
        return false;
    }
    g_graceSeconds = graceSeconds;
    g_watchdogFolder = folder;
    return true;
}

void CacheFilesSettled() { g_cacheFilesSettled.store(true); }

std::optional<std::string> RaiseFileLimit(rlim_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::string("vashelo: open file limit: ") + std::strerror(errno);
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        return "vashelo: open file limit: " + std::to_string(limit.rlim_cur) +
               " files, the program needs at least " + std::to_string(needed);
    return std::nullopt;
}

int EndingSignalDescriptor() { return g_signalRead; }

bool TakeEndingSignals() {
    if (g_signalRead < 0) return false;
    bool came = false;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(g_signalRead, buffer, sizeof buffer);
        if (n > 0) {
            came = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return came;
    }
}

const std::string& PlatformChosenForSession() {
    // Probed once: the display check and the application object must agree.
    static const std::string chosen = ChooseQtPlatform(ReadSessionEnvironment());
    return chosen;
}

std::string PlatformsQtWillTry() {
    if (!PlatformChosenForSession().empty()) return PlatformChosenForSession();
    if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen != nullptr && *chosen)
        return chosen;
    // Qt's own rule for a session without QT_QPA_PLATFORM.
    std::string platforms = kDefaultPlatform;
    const std::string session =
        std::getenv("XDG_SESSION_TYPE") ? std::getenv("XDG_SESSION_TYPE") : "";
    if (session == "x11") {
        platforms = "xcb";
    } else if (session == "wayland") {
        const std::string desktops = Lowered(std::getenv("XDG_CURRENT_DESKTOP")) + ";" +
                                     Lowered(std::getenv("XDG_SESSION_DESKTOP"));
        if (!Contains(desktops, "gnome")) platforms = "wayland";
    }
    if (!Contains(platforms, kDefaultPlatform)) platforms += std::string(";") + kDefaultPlatform;
    return platforms;
}

std::optional<std::string> NoDisplayMessage(std::string_view platforms) {
    std::string tried;
    for (const std::string& name : SplitPlatforms(platforms)) {
        std::string used;
        bool opened;
        if (name == "xcb") {
            opened = X11Opens(used);
        } else if (name.rfind("wayland", 0) == 0) {
            opened = WaylandOpens(used);
        } else {
            // A platform that draws without a display server, or one Qt checks itself.
            return std::nullopt;
        }
        if (opened) return std::nullopt;
        if (!tried.empty()) tried += "; ";
        tried += name + ": " + used;
    }
    if (tried.empty()) return std::nullopt;
    return "vashelo: no display could be opened (" + tried + ")";
}

}  // namespace platform
