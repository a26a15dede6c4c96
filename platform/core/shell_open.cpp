#include "platform/core/shell_open.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/core/codepage.h"

extern char** environ;

namespace platform {
namespace {

// Where execvp would look when PATH is not set at all.
constexpr char kDefaultPath[] = "/bin:/usr/bin";

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Only absolute directories count: an empty or relative entry would mean the current
// directory, and the opener must never be picked up from wherever the program was started.
std::optional<std::string> FindOnPath(const char* name) {
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : kDefaultPath;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            if (dir.back() != '/') dir += '/';
            std::string candidate = dir + name;
            if (IsExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// What the middle process needs; it shares our memory, so it writes its answer here.
struct Launch {
    const char* path;
    char* const* argv;
    const posix_spawn_file_actions_t* actions;
    const posix_spawnattr_t* attributes;
    int result;
};

// The middle process: it starts the opener and ends at once, so that init adopts the opener
// and it never becomes our zombie. It runs on a stack of its own in our memory while the
// thread that made it waits, so it only calls posix_spawn, which allocates nothing, and
// _exit; no sanitizer runs here, as its state belongs to that waiting thread.
__attribute__((no_sanitize("address", "thread", "undefined"))) int StartOpener(void* data) {
    auto* launch = static_cast<Launch*>(data);
    pid_t opener = 0;
    launch->result = ::posix_spawn(&opener, launch->path, launch->actions, launch->attributes,
                                   launch->argv, environ);
    ::_exit(0);
}

// The middle process's stack, mapped for the one launch.
class ChildStack {
public:
    static constexpr std::size_t kSize = 64 * 1024;
    ChildStack()
        : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
    ~ChildStack() {
        if (base_ != MAP_FAILED) ::munmap(base_, kSize);
    }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    bool Mapped() const { return base_ != MAP_FAILED; }
    void* Top() const { return static_cast<char*>(base_) + kSize; }

private:
    void* base_;
};

// posix_spawn's attributes and file actions, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        attributesMade_ = ::posix_spawnattr_init(&attributes_) == 0;
        actionsMade_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (attributesMade_) ::posix_spawnattr_destroy(&attributes_);
        if (actionsMade_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The opener's own process: a session of its own, default signal dispositions, nothing
    // blocked, nothing of ours open but stdin, stdout and stderr.
    bool Prepare() {
        if (!attributesMade_ || !actionsMade_) return false;
        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                            POSIX_SPAWN_SETSIGMASK) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    }
    const posix_spawnattr_t* Attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* Actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
    bool attributesMade_ = false;
    bool actionsMade_ = false;
};

}  // namespace

bool ShellOpen(std::string_view ansiLink) {
    std::string link = AnsiToUtf8(ansiLink);
    const std::optional<std::string> opener = FindOnPath("xdg-open");
    if (!opener) return false;
    char name[] = "xdg-open";
    char* argv[] = {name, link.data(), nullptr};

    SpawnSetup setup;
    ChildStack stack;
    if (!setup.Prepare() || !stack.Mapped()) return false;
    Launch launch{opener->c_str(), argv, setup.Actions(), setup.Attributes(), -1};

    // The middle process shares our memory and this thread waits until it has ended
    // (CLONE_VM | CLONE_VFORK): nothing of the program's memory map is copied, which a fork
    // of the whole program would do twice. posix_spawn in it reports a failed exec itself.
    // Signals stay blocked meanwhile, so that none of our handlers runs on its stack.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t middle =
        ::clone(&StartOpener, stack.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (middle < 0) return false;
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return launch.result == 0;
}

}  // namespace platform
