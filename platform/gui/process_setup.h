#pragma once
// What the process settles before the application object exists: how the signals of a
// desktop session end it, and whether there is a display to show the window on at all.
#include <signal.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Before anything else runs, so that every thread started until CatchEndingSignals
// inherits the mask: SIGTERM, SIGINT and SIGHUP are held pending instead of ending the
// process by their default action before the handler is there.
void BlockEndingSignals();

// Whether a disposition found at start is one the ending signals keep: ignored (SIG_IGN,
// as nohup leaves SIGHUP), the program leaves it ignored.
bool LeftIgnored(const struct sigaction& found);

// Early in main, before any thread starts. SIGPIPE is ignored: a write to a closed pipe or
// socket (a standard error whose reader has gone) fails with EPIPE and the program goes
// on. SIGTERM, SIGINT and SIGHUP, unless the process started with one ignored, are written
// into a pipe that Application::Run reads through the event loop and answers as a close
// request of its windows; one that comes before Run waits there, as does one held by
// BlockEndingSignals, which are unblocked here. False when the pipe cannot be made or a
// handler not set: the signals without one keep their default action.
bool CatchEndingSignals();

// In main, after CatchEndingSignals and before the application object: an ending signal
// whose normal close has not ended the process within `graceSeconds` (the UI thread stuck
// in a call to the display server or the session bus, which the close cannot cut short),
// or a second ending signal, ends it from the signal handler: "3421.fgp" and "ban5.jpg"
// are unlinked from the folder current now, unless CacheFilesSettled was called, and the
// process ends with status 0 through _exit. False when the folder cannot be opened or the
// alarm handler set; the signals then end it only through the event loop.
bool EndAfterGrace(unsigned graceSeconds);

// The normal close has dealt with the cache files: the watchdog leaves them alone and only
// ends the process.
void CacheFilesSettled();

// Raises the soft limit of open files to the hard one. The line to print when even then it
// is below `needed`, or the limit cannot be read.
std::optional<std::string> RaiseFileLimit(rlim_t needed);

// The read end of that pipe (non-blocking), or -1 when CatchEndingSignals has not made it.
int EndingSignalDescriptor();

// Empties the pipe; true when a signal had come.
bool TakeEndingSignals();

// The platform the program gives Qt for this session (ChooseQtPlatform over the process's
// environment, read once); empty when Qt chooses.
const std::string& PlatformChosenForSession();

// The platforms Qt will try, in order: the one chosen for the session, else QT_QPA_PLATFORM
// when it is set, else by XDG_SESSION_TYPE as Qt chooses, with xcb last. Names only.
std::string PlatformsQtWillTry();

// After the platform is chosen and before the application object: the line to print when
// none of `platforms` (";"-separated, as QT_QPA_PLATFORM) can open its display, naming the
// variable each one used; nullopt when one can, or when one needs no display (offscreen,
// minimal, ...). X11 is asked the way Qt's xcb plugin asks (xcb_connect with DISPLAY and
// its authority), Wayland the way libwayland-client connects (WAYLAND_SOCKET or
// WAYLAND_DISPLAY under XDG_RUNTIME_DIR).
std::optional<std::string> NoDisplayMessage(std::string_view platforms);

}  // namespace platform
