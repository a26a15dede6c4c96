#include "platform/shell_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/codepage.h"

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

// Writes an errno to the status pipe from a child; async-signal-safe.
void ReportFailure(int fd, int error) {
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
}

// Closes descriptors first..last; the loop is for kernels without close_range.
void CloseFrom(unsigned first, unsigned last, unsigned fallbackLimit) {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
#endif
    const unsigned stop = last < fallbackLimit ? last + 1 : fallbackLimit;
    for (unsigned fd = first; fd < stop; ++fd) ::close(static_cast<int>(fd));
}

// The opener's own process: nothing of ours but stdin, stdout and stderr, default signal
// dispositions, nothing blocked. Only async-signal-safe calls from here on.
[[noreturn]] void RunOpener(const char* path, char* const argv[], int statusFd, int fdLimit) {
    const auto status = static_cast<unsigned>(statusFd);
    CloseFrom(3, status - 1, static_cast<unsigned>(fdLimit));
    CloseFrom(status + 1, ~0u, static_cast<unsigned>(fdLimit));
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, environ);
    ReportFailure(statusFd, errno);
    ::_exit(127);
}

}  // namespace

bool ShellOpen(std::string_view ansiLink) {
    // Everything the children need is made here: after fork only async-signal-safe calls.
    std::string link = AnsiToUtf8(ansiLink);
    const std::optional<std::string> opener = FindOnPath("xdg-open");
    if (!opener) return false;
    char name[] = "xdg-open";
    char* argv[] = {name, link.data(), nullptr};

    rlimit limit{};
    int fdLimit = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(fdLimit)) {
        fdLimit = static_cast<int>(limit.rlim_cur);
    }

    // The status pipe tells whether the opener really started: exec closes it unwritten.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    int readFd = pipeFds[0];
    int writeFd = pipeFds[1];
    if (writeFd < 3) {
        // Kept clear of stdin, stdout and stderr, which the opener inherits.
        const int moved = ::fcntl(writeFd, F_DUPFD_CLOEXEC, 3);
        ::close(writeFd);
        if (moved < 0) {
            ::close(readFd);
            return false;
        }
        writeFd = moved;
    }

    // Blocked so that none of our handlers runs in a child before the defaults are back.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(readFd);
        // A session of its own, and a grandchild that init adopts: the opener is detached
        // and never becomes our zombie.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) RunOpener(opener->c_str(), argv, writeFd, fdLimit);
        if (grandchild < 0) ReportFailure(writeFd, errno);
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(writeFd);
    if (middle < 0) {
        ::close(readFd);
        return false;
    }

    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(readFd, &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(readFd);
    return n == 0;
}

}  // namespace platform
