"""One run of the real program: its environment and current directory, its window as the X
tools see it, its end; the stand-in for xdg-open that records what the program opens; what
the program leaves in its cache files and its memory."""

import os
import select
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from .users import as_user
from .waits import EXIT_TIMEOUT, POLL_INTERVAL, SCREEN_TIMEOUT, WINDOW_TIMEOUT, stop_process
from .xserver import XConnection, run_tool

WINDOW_TITLE = "Vashelo kelmora"
# What the program asks its server for, and the cache files it writes.
ADDRESS_PATH = "/vashelo/kelmora/1.fgp"
BANNER_PATH = "/vashelo/kelmora/banner.jpg"
ADDRESS_FILE = "3421.fgp"
BANNER_FILE = "ban5.jpg"


# ---- xdg-open stand-in --------------------------------------------------------------------

_OPENER_SCRIPT = r"""#!/usr/bin/python3
# Records one call: "call <argc>\n", then "<length>:<bytes>\n" per argument, in one write.
import os, sys
with open("/proc/self/cmdline", "rb") as f:
    parts = f.read().split(b"\0")[:-1]
args = parts[len(parts) - (len(sys.argv) - 1):] if len(sys.argv) > 1 else []
record = b"call %%d\n" %% len(args) + b"".join(b"%%d:" %% len(a) + a + b"\n" for a in args)
fd = os.open(%r, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
os.write(fd, record)
os.close(fd)
"""


# The same record, and one more with the opener's pid first, into a second log: pids grow in
# the order the program started the openers, while the records of two openers started one
# after the other may land either way round. Ends with status 1, as xdg-open does when no
# program handles the link, for links that start with one of `failing`.
_ORDERED_OPENER_SCRIPT = r"""#!/usr/bin/python3
import os, sys
with open("/proc/self/cmdline", "rb") as f:
    parts = f.read().split(b"\0")[:-1]
args = parts[len(parts) - (len(sys.argv) - 1):] if len(sys.argv) > 1 else []
def record(items):
    return b"call %%d\n" %% len(items) + b"".join(b"%%d:" %% len(a) + a + b"\n" for a in items)
for path, items in ((%r, args), (%r, [b"%%d" %% os.getpid()] + args)):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    os.write(fd, record(items))
    os.close(fd)
failing = %r
sys.exit(1 if args and any(args[0].startswith(p) for p in failing) else 0)
"""


def _parse_calls(data):
    """The complete records of an opener log, each a list of its arguments as bytes."""
    calls = []
    pos = 0
    while pos < len(data):
        end = data.find(b"\n", pos)
        if end < 0 or not data.startswith(b"call ", pos):
            break
        argc = int(data[pos + 5:end])
        pos = end + 1
        args = []
        for _ in range(argc):
            colon = data.find(b":", pos)
            if colon < 0:
                return calls
            length = int(data[pos:colon])
            arg = data[colon + 1:colon + 1 + length]
            if len(arg) < length or data[colon + 1 + length:colon + 2 + length] != b"\n":
                return calls
            args.append(arg)
            pos = colon + 2 + length
        calls.append(args)
    return calls


class FakeOpener:
    """An xdg-open that only records its arguments, in a bin directory of its own."""

    def __init__(self, base_dir):
        self.bin_dir = Path(base_dir) / "bin"
        self.bin_dir.mkdir()
        self.log_path = Path(base_dir) / "opener.log"
        script = self.bin_dir / "xdg-open"
        script.write_text(_OPENER_SCRIPT % str(self.log_path))
        script.chmod(0o755)

    def calls(self):
        """Every complete call so far, each a list of its arguments as bytes."""
        try:
            data = self.log_path.read_bytes()
        except FileNotFoundError:
            return []
        return _parse_calls(data)

    def record_start_order(self, failing=()):
        """From now on the opener also notes its pid, for started_calls(), and ends with
        status 1 for links starting with one of the byte strings `failing`. The script is
        replaced in one rename, so a run starting it meanwhile gets the old or the new one."""
        self.ordered_log_path = self.log_path.with_name("opener-ordered.log")
        script = self.bin_dir / "xdg-open"
        staged = self.bin_dir / ".xdg-open.new"
        staged.write_text(_ORDERED_OPENER_SCRIPT % (str(self.log_path),
                                                    str(self.ordered_log_path),
                                                    tuple(failing)))
        staged.chmod(0o755)
        os.replace(staged, script)

    def started_calls(self):
        """The calls recorded since record_start_order(), in the order they were started."""
        try:
            data = self.ordered_log_path.read_bytes()
        except (AttributeError, FileNotFoundError):
            return []
        calls = _parse_calls(data)
        if not calls:
            return []
        # Pids rise in start order until they wrap at pid_max, which a long test run reaches:
        # counted from a little before the first record's pid, they stay in order.
        try:
            pid_max = int(Path("/proc/sys/kernel/pid_max").read_text())
        except (OSError, ValueError):
            pid_max = 1 << 22
        base = int(calls[0][0]) - 1000
        return [args[1:] for args in sorted(calls, key=lambda args: (int(args[0]) - base) % pid_max)]

    def wait_for_calls(self, count, timeout=SCREEN_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            calls = self.calls()
            if len(calls) >= count:
                return calls
            if time.monotonic() > deadline:
                raise AssertionError("the opener got %d call(s) within %.0f s, not %d: %r"
                                     % (len(calls), timeout, count, calls))
            time.sleep(POLL_INTERVAL)



# ---- the program -------------------------------------------------------------------------

@dataclass
class Geometry:
    x: int
    y: int
    relative_x: int
    relative_y: int
    width: int
    height: int
    border: int
    map_state: str
    parent_is_root: bool


class Program:
    """One run of the real binary in its own current directory."""

    def __init__(self, binary, display, server_address, opener, workdir, home, env=None):
        self.binary = binary
        self.display = display
        self.workdir = Path(workdir)
        self.log_path = self.workdir.parent / "program.log"
        self.env = {
            "DISPLAY": display,
            "PATH": "%s:/usr/bin:/bin" % opener.bin_dir,
            "VASHELO_SERVER": server_address,
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(home),
            # The run's own settings file and freshness state, never the user's running the
            # tests nor another run's; a test that means to share them sets them.
            "XDG_CONFIG_HOME": str(Path(home) / "config"),
            "XDG_STATE_HOME": str(Path(home) / "state"),
            # No session bus, said so: without an address libdbus forks dbus-launch from the
            # starting program (Qt's accessibility bridge asks for the bus), and a fork beside
            # the start-up threads can hang in the sanitizer build's allocator.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/no-session-bus" % home,
        }
        # The sanitizer build's settings come from the test run.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.env.update(env or {})
        # A variable given as None is one the run must not have (DISPLAY, for Wayland alone).
        self.env = {name: value for name, value in self.env.items() if value is not None}
        self.opener = opener
        # The command line after the program's name (a given address file).
        self.arguments = []
        # A uid to run it as (users.as_user), and where its standard error goes instead of
        # the log.
        self.user = None
        self.stderr = subprocess.STDOUT
        # Called in the child just before the program starts (resource limits, the signal
        # dispositions a shell leaves).
        self.preexec = None
        self.proc = None
        self._pidfd = None
        self.window = None
        self.exit_time = None

    def start(self):
        command = [self.binary, *self.arguments]
        if self.user is not None:
            command = as_user(command, self.user)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(command, cwd=self.workdir, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=self.stderr, preexec_fn=self.preexec)
        try:
            self._pidfd = os.pidfd_open(self.proc.pid)
        except (AttributeError, OSError):
            self._pidfd = None

    def stop(self):
        stop_process(self.proc)
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None

    def output(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _ensure_running(self, doing):
        if not self.running():
            raise AssertionError("the program ended (status %r) while %s; its output:\n%s"
                                 % (self.proc.returncode, doing, self.output()))

    def wait_window(self, timeout=WINDOW_TIMEOUT):
        """The id of the program's mapped top-level window, once it is there."""
        deadline = time.monotonic() + timeout
        while True:
            self._ensure_running("waiting for its window")
            out = run_tool(["xdotool", "search", "--onlyvisible", "--name",
                            "^%s$" % WINDOW_TITLE], self.display, check=False)
            ids = [int(line) for line in out.split()]
            if len(ids) == 1:
                self.window = ids[0]
                return self.window
            if len(ids) > 1:
                raise AssertionError("more than one window is named %r: %r"
                                     % (WINDOW_TITLE, ids))
            if time.monotonic() > deadline:
                raise AssertionError("no window named %r within %.0f s; output:\n%s"
                                     % (WINDOW_TITLE, timeout, self.output()))
            time.sleep(POLL_INTERVAL * 2)

    def geometry(self):
        out = run_tool(["xwininfo", "-id", str(self.window)], self.display).decode()
        values = {}
        for line in out.splitlines():
            name, _, value = line.strip().partition(":")
            values[name.strip()] = value.strip()
        tree = run_tool(["xwininfo", "-tree", "-id", str(self.window)], self.display).decode()
        parent_is_root = any(line.strip().startswith("Parent window id:")
                             and "(the root window)" in line for line in tree.splitlines())
        return Geometry(int(values["Absolute upper-left X"]),
                        int(values["Absolute upper-left Y"]),
                        int(values["Relative upper-left X"]),
                        int(values["Relative upper-left Y"]),
                        int(values["Width"]), int(values["Height"]),
                        int(values["Border width"]), values["Map State"], parent_is_root)

    def screen_point(self, x, y):
        """Where a point of the window (client coordinates) is on the screen now."""
        g = self.geometry()
        return g.x + x, g.y + y

    def shape_extents(self):
        """xwininfo's bounding-shape extents as (width, height, x, y), or None if unshaped."""
        out = run_tool(["xwininfo", "-shape", "-id", str(self.window)], self.display).decode()
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("Window shape extents:"):
                size, x, y = line.split(":", 1)[1].strip().replace("-", "+-").split("+")[:3]
                w, h = size.split("x")
                return int(w), int(h), int(x), int(y)
        return None

    def shape_rectangles(self):
        with XConnection(self.display) as x:
            return x.bounding_rectangles(self.window)

    def window_property(self, name):
        out = run_tool(["xprop", "-id", str(self.window), name], self.display).decode()
        return out.strip()

    def request_close(self):
        """Sends WM_DELETE_WINDOW; returns when it was sent (monotonic seconds)."""
        with XConnection(self.display) as x:
            return x.send_delete_window(self.window)

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """The exit status, and the monotonic time the exit was seen. Fails on timeout."""
        deadline = time.monotonic() + timeout
        if self._pidfd is not None:
            poller = select.poll()
            poller.register(self._pidfd, select.POLLIN)
            left = max(0.0, deadline - time.monotonic())
            if poller.poll(int(left * 1000) + 1):
                seen = time.monotonic()
                self.proc.wait(timeout=5)
                self.exit_time = self.exit_time or seen
                return self.proc.returncode, self.exit_time
        else:
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    self.exit_time = self.exit_time or time.monotonic()
                    return self.proc.returncode, self.exit_time
                time.sleep(0.001)
        if self.proc.poll() is not None:
            self.exit_time = self.exit_time or time.monotonic()
            return self.proc.returncode, self.exit_time
        raise AssertionError("the program did not end within %.1f s; output:\n%s"
                             % (timeout, self.output()))

    def wait_own_window(self, timeout=WINDOW_TIMEOUT):
        """The mapped top-level window of this run, found by its process id: with two
        instances the title alone does not tell them apart."""
        deadline = time.monotonic() + timeout
        while True:
            self._ensure_running("waiting for its window")
            out = run_tool(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                            str(self.proc.pid), "--name", "^%s$" % WINDOW_TITLE],
                           self.display, check=False)
            ids = [int(line) for line in out.split()]
            if len(ids) == 1:
                self.window = ids[0]
                return ids[0]
            if time.monotonic() > deadline:
                raise AssertionError("no window of process %d within %.0f s"
                                     % (self.proc.pid, timeout))
            time.sleep(POLL_INTERVAL * 2)

    def move_window(self, x, y):
        run_tool(["xdotool", "windowmove", "--sync", str(self.window), str(x), str(y)],
                 self.display)


# ---- what a run leaves -------------------------------------------------------------------

def program_lines(program):
    """The program's own lines on standard error: those of failed servers and settings, and the
    way an address came when by a way past a filter."""
    return [line for line in program.output().splitlines() if line.startswith("vashelo: ")]


def is_sanitized(binary):
    """Whether the binary was built with AddressSanitizer."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def without_exit_leak_scan():
    """Environment for a sanitizer build that skips the leak scan at exit, which by itself
    takes longer than the program's whole shutdown."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (options + ":" if options else "") + "detect_leaks=0"}


def dos_attributes(path):
    """The value of a file's user.DOSATTRIB attribute, or None when it has none."""
    try:
        return os.getxattr(path, "user.DOSATTRIB")
    except OSError:
        return None


def process_memory_kib(pid, names=("VmRSS", "VmHWM")):
    """Sizes from /proc/<pid>/status, in KiB: by default VmRSS and VmHWM (the peak)."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in names:
                values[name] = int(value.split()[0])
    return values


def process_cpu_seconds(pid):
    """The CPU time the process has used so far, user and system, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the line; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class FileSizeWatch:
    """The size of one file, looked at every `interval` seconds on a thread of its own from
    now until stop(): `changes` holds (monotonic time, size) each time the size was seen to
    change, None for a file that is not there."""

    def __init__(self, path, interval=0.0005):
        self.path = Path(path)
        self.interval = interval
        self.changes = []
        self._look()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True, name="file-watch")
        self._thread.start()

    def _look(self):
        try:
            size = os.stat(self.path).st_size
        except FileNotFoundError:
            size = None
        if not self.changes or self.changes[-1][1] != size:
            self.changes.append((time.monotonic(), size))

    def _watch(self):
        while not self._stopping.wait(self.interval):
            self._look()

    def stop(self):
        """Ends the watch; a second call does nothing."""
        self._stopping.set()
        self._thread.join(timeout=5)

    def largest(self, since=None):
        """The largest size seen (from the monotonic time `since` on), None when the file was
        not seen there."""
        sizes = [size for at, size in self.changes
                 if size is not None and (since is None or at >= since)]
        return max(sizes, default=None)
