"""End-to-end harness: the real program on a private X server, talking to a loopback HTTP
server and opening links through a recording stand-in for xdg-open.

Every wait here is bounded, and everything a test starts is stopped by its pid when the
test (or, for the X server, the test class) ends, whether it passed or not.
"""

import ctypes
import ctypes.util
import io
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

from PIL import Image, ImageChops

SOURCE_ROOT = Path(__file__).resolve().parents[2]
SKIN_PATH = SOURCE_ROOT / "resources" / "skin.png"

WINDOW_TITLE = "Vashelo kelmora"
ADDRESS_PATH = "/vashelo/kelmora/1.fgp"
BANNER_PATH = "/vashelo/kelmora/banner.jpg"
ADDRESS_FILE = "3421.fgp"
BANNER_FILE = "ban5.jpg"
KEY_COLOUR = (255, 0, 255)

# Generous because a sanitizer build starts several times slower; still bounded.
X_START_TIMEOUT = 30.0
WINDOW_TIMEOUT = 60.0
SCREEN_TIMEOUT = 30.0
EXIT_TIMEOUT = 30.0
HTTP_IO_TIMEOUT = 10.0
POLL_INTERVAL = 0.05


def _env_for_tools(display):
    env = {"PATH": "/usr/bin:/bin", "DISPLAY": display}
    # ImageMagick wants somewhere to write its temporary files.
    env["TMPDIR"] = tempfile.gettempdir()
    return env


def run_tool(args, display, timeout=20.0, check=True):
    """Runs an X client (xdotool, xwininfo, xprop, import) and returns its stdout as bytes."""
    proc = subprocess.run(args, env=_env_for_tools(display), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    if check and proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                   proc.stderr.decode(errors="replace")))
    return proc.stdout


def unused_port():
    """A loopback port that was free a moment ago and has nothing listening on it now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- X server ---------------------------------------------------------------------------

class XServer:
    """A private Xvfb with no window manager, on a display number it picks itself."""

    def __init__(self, log_dir):
        self.log_path = Path(log_dir) / "xvfb.log"
        self.proc = None
        self.display = None

    def start(self):
        read_fd, write_fd = os.pipe()
        try:
            # -noreset: a reset when the last client leaves refuses the next program that
            # connects meanwhile.
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                     "-nolisten", "tcp", "-noreset"],
                    pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT)
            os.close(write_fd)
            write_fd = -1
            number = b""
            deadline = time.monotonic() + X_START_TIMEOUT
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError("Xvfb did not report its display: "
                                       + self.log_path.read_text(errors="replace"))
                ready, _, _ = select.select([read_fd], [], [], left)
                if ready:
                    chunk = os.read(read_fd, 64)
                    if not chunk:
                        raise RuntimeError("Xvfb closed its display pipe: "
                                           + self.log_path.read_text(errors="replace"))
                    number += chunk
            self.display = ":" + number.decode().strip()
        except BaseException:
            self.stop()
            raise
        finally:
            if write_fd >= 0:
                os.close(write_fd)
            os.close(read_fd)
        return self.display

    def stop(self):
        stop_process(self.proc)


def stop_process(proc, grace=5.0):
    """Ends one process we started, by its pid: SIGTERM, then SIGKILL. Reaps it."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)
    except ProcessLookupError:
        pass


# ---- Xlib, for what the command-line tools cannot do ---------------------------------------

class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XButtonEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int),
                ("state", ctypes.c_uint), ("button", ctypes.c_uint),
                ("same_screen", ctypes.c_int)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _XClientMessageEvent),
                ("xbutton", _XButtonEvent), ("pad", ctypes.c_long * 24)]


class _XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]


_CLIENT_MESSAGE = 33
_BUTTON_PRESS = 4
_BUTTON_PRESS_MASK = 1 << 2
_SHAPE_BOUNDING = 0

_xlib = None
_xext = None
_x_errors = []
# Kept alive for as long as Xlib may call it.
_error_handler = None


def _libs():
    global _xlib, _xext, _error_handler
    if _xlib is None:
        xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xext = ctypes.CDLL(ctypes.util.find_library("Xext") or "libXext.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_long, ctypes.POINTER(_XEvent)]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        xlib.XPending.argtypes = [ctypes.c_void_p]
        xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        xlib.XConnectionNumber.argtypes = [ctypes.c_void_p]
        xlib.XFree.argtypes = [ctypes.c_void_p]
        xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_ulong]
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

        # Xlib's own handler ends the process on any error, e.g. a window that has just gone.
        def on_error(_display, _event):
            _x_errors.append(time.monotonic())
            return 0

        _error_handler = handler_type(on_error)
        xlib.XSetErrorHandler.argtypes = [handler_type]
        xlib.XSetErrorHandler(_error_handler)
        xext.XShapeGetRectangles.restype = ctypes.POINTER(_XRectangle)
        xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_int),
                                             ctypes.POINTER(ctypes.c_int)]
        _xlib, _xext = xlib, xext
    return _xlib, _xext


class XConnection:
    """One Xlib connection, for a with-block."""

    def __init__(self, display):
        self.xlib, self.xext = _libs()
        self.handle = self.xlib.XOpenDisplay(display.encode())
        if not self.handle:
            raise RuntimeError("cannot open display " + display)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.xlib.XCloseDisplay(self.handle)

    def atom(self, name):
        return self.xlib.XInternAtom(self.handle, name.encode(), 0)

    def root(self):
        return self.xlib.XDefaultRootWindow(self.handle)

    def send_delete_window(self, window):
        """What a window manager sends when the user closes a window: WM_PROTOCOLS with
        WM_DELETE_WINDOW. Returns the monotonic time at which the request left."""
        event = _XEvent()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        event.xclient.data[1] = 0  # CurrentTime
        errors = len(_x_errors)
        if not self.xlib.XSendEvent(self.handle, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        self.xlib.XFlush(self.handle)
        sent = time.monotonic()
        # Errors come back asynchronously: a round trip shows whether the window took it.
        self.xlib.XSync(self.handle, 0)
        if len(_x_errors) > errors:
            raise RuntimeError("the X server refused the close request for window %d" % window)
        return sent

    def set_input_focus(self, window):
        """Gives the keyboard focus to `window` (0: to no window), as a window manager does
        when the user activates another window."""
        self.xlib.XSetInputFocus(self.handle, window, 2, 0)  # RevertToParent, CurrentTime
        self.xlib.XSync(self.handle, 0)

    def bounding_rectangles(self, window):
        """The window's bounding shape as (x, y, width, height) rectangles."""
        count = ctypes.c_int(0)
        ordering = ctypes.c_int(0)
        rects = self.xext.XShapeGetRectangles(self.handle, window, _SHAPE_BOUNDING,
                                              ctypes.byref(count), ctypes.byref(ordering))
        try:
            return [(rects[i].x, rects[i].y, rects[i].width, rects[i].height)
                    for i in range(count.value)]
        finally:
            if rects:
                self.xlib.XFree(rects)

    def watch_root_presses(self):
        """From now on, button presses that land on the root window itself come to us."""
        self.xlib.XSelectInput(self.handle, self.root(), _BUTTON_PRESS_MASK)
        self.xlib.XSync(self.handle, 0)

    def root_presses(self, timeout, until=None):
        """The root-window button presses that arrive within timeout (or until there are
        `until` of them): (x_root, y_root, subwindow) each."""
        presses = []
        fd = self.xlib.XConnectionNumber(self.handle)
        deadline = time.monotonic() + timeout
        while True:
            while self.xlib.XPending(self.handle) > 0:
                event = _XEvent()
                self.xlib.XNextEvent(self.handle, ctypes.byref(event))
                if event.type == _BUTTON_PRESS:
                    b = event.xbutton
                    presses.append((b.x_root, b.y_root, b.subwindow))
            left = deadline - time.monotonic()
            if left <= 0 or (until is not None and len(presses) >= until):
                return presses
            select.select([fd], [], [], left)


# ---- HTTP server ------------------------------------------------------------------------

@dataclass
class Request:
    method: str
    path: str
    version: str
    headers: dict
    raw: bytes
    received: float


@dataclass
class Raw:
    """A reply written exactly as given; then the connection is closed, or with `reset`
    aborted (a TCP reset) a moment later, once the bytes have gone."""
    data: bytes
    reset: bool = False


class Hold:
    """Accepts the request and says nothing until released (then sends `then`, if any) or
    until the server stops. Records whether the client gave up on the connection."""

    def __init__(self, then=None, first=None):
        self.then = then
        # Bytes written as soon as the request has come, before the silence: the head and
        # the start of a body, for a download caught half way.
        self.first = first
        self.first_sent = threading.Event()
        self.requested = threading.Event()
        self.client_closed = threading.Event()
        self.client_closed_at = None
        self._released = threading.Event()

    def release(self):
        self._released.set()


def partial(body, sent):
    """A 200 reply that announces all of `body`, sends its first `sent` bytes and then holds."""
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
    return Hold(first=head + body[:sent])


def ok(body):
    """A 200 reply with a Content-Length."""
    return Raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


NOT_FOUND = Raw(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


class _LoopbackListener:
    """A listening socket on 127.0.0.1, port 0, with an acceptor thread running the
    subclass's `_accept_loop`; `stop` ends it and joins every connection thread. Subclasses
    set what their acceptor reads before calling `__init__`."""

    def __init__(self, backlog, name):
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._threads = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(backlog)
        self._listener.settimeout(POLL_INTERVAL)
        self.port = self._listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True, name=name)
        self._acceptor.start()

    def _over(self):
        """Whether the server is stopping; a subclass may end earlier."""
        return self._stopping.is_set()

    def _read_request(self, conn):
        """The request head on conn, or None when the peer or the server gave up first."""
        data = b""
        deadline = time.monotonic() + HTTP_IO_TIMEOUT
        while b"\r\n\r\n" not in data:
            if self._over() or time.monotonic() > deadline or len(data) > 65536:
                return None
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return None
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return Request(parts[0], parts[1], parts[2], headers, data, time.monotonic())

    def stop(self):
        self._stopping.set()
        self._acceptor.join(timeout=5)
        self._listener.close()
        with self._lock:
            threads = list(self._threads)
        deadline = time.monotonic() + 5
        for thread in threads:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))


class HttpServer(_LoopbackListener):
    """A loopback HTTP server on a free port. routes maps a path to a reply: bytes (a 200
    reply with that body), Raw, Hold, or a callable that gets the Request and returns one
    of those. Unknown paths get 404. Every request is recorded in `requests`."""

    def __init__(self, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        super().__init__(16, "http-accept")

    def paths(self):
        with self._lock:
            return [r.path for r in self.requests]

    def wait_for_requests(self, path, count=1, timeout=SCREEN_TIMEOUT):
        """Waits until `count` requests for `path` have come; returns them all."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = [r for r in self.requests if r.path == path]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d request(s) for %s did not come within %.0f s; "
                                         "came: %r" % (count, path, timeout,
                                                       [r.path for r in self.requests]))
                self._changed.wait(left)

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True,
                                      name="http-conn")
            with self._lock:
                self._threads.append(thread)
            thread.start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(POLL_INTERVAL)
            request = self._read_request(conn)
            if request is None:
                return
            with self._changed:
                self.requests.append(request)
                self._changed.notify_all()
            reply = self.routes.get(request.path, NOT_FOUND)
            if callable(reply):
                reply = reply(request)
            self._send(conn, reply)

    def _send(self, conn, reply):
        if isinstance(reply, Hold):
            reply.requested.set()
            if reply.first:
                try:
                    conn.settimeout(HTTP_IO_TIMEOUT)
                    conn.sendall(reply.first)
                    conn.settimeout(POLL_INTERVAL)
                except OSError:
                    reply.client_closed_at = time.monotonic()
                    reply.client_closed.set()
                    return
                reply.first_sent.set()
            while not self._stopping.is_set() and not reply._released.is_set():
                try:
                    if not conn.recv(4096):
                        reply.client_closed_at = time.monotonic()
                        reply.client_closed.set()
                        return
                except socket.timeout:
                    continue
                except OSError:
                    reply.client_closed_at = time.monotonic()
                    reply.client_closed.set()
                    return
            if self._stopping.is_set() or reply.then is None:
                return
            reply = reply.then
        if isinstance(reply, bytes):
            reply = ok(reply)
        try:
            conn.settimeout(HTTP_IO_TIMEOUT)
            conn.sendall(reply.data)
            if reply.reset:
                time.sleep(0.1)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass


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
        self.opener = opener
        self.proc = None
        self._pidfd = None
        self.window = None
        self.exit_time = None

    def start(self):
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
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


# ---- the screen --------------------------------------------------------------------------

def screenshot(display):
    """The whole root window as an RGB image."""
    data = run_tool(["import", "-window", "root", "png:-"], display, timeout=30)
    return Image.open(io.BytesIO(data)).convert("RGB")


@dataclass(frozen=True)
class Box:
    """A rectangle in window coordinates where a label may paint, the colour it paints in,
    and how its text lies in it: from the left edge, or centred."""
    name: str
    x: int
    y: int
    width: int
    height: int
    colour: tuple = None
    centred: bool = False

    def rect(self):
        return (self.x, self.y, self.x + self.width, self.y + self.height)


class Skin:
    """The window's background picture, and the pixels of it the colour key cuts away."""

    def __init__(self, path=SKIN_PATH):
        self.image = Image.open(path).convert("RGB")
        self.width, self.height = self.image.size
        pixels = self.image.load()
        self.key_pixels = {(x, y) for y in range(self.height) for x in range(self.width)
                           if pixels[x, y] == KEY_COLOUR}
        self.key_mask = Image.new("L", self.image.size, 0)
        for point in self.key_pixels:
            self.key_mask.putpixel(point, 255)


def _count_nonzero(image):
    return sum(image.convert("L").point(lambda v: 255 if v else 0).histogram()[255:])


def ink_problems(window_image, skin, inked=(), allowed=(), banner=None):
    """What is wrong with a window picture, as a list of messages (empty when all is well).

    Each box in `inked` must hold ink (pixels unlike the skin, some of them near the box's
    colour) starting at its left and top edges; `banner`, a (Box, expected image) pair, must
    show that image; outside those boxes and `allowed`, every pixel must equal the skin."""
    problems = []
    face = window_image.crop((0, 0, skin.width, skin.height))
    diff = ImageChops.difference(face, skin.image)
    # Where the key cuts the window, the root window shows through; the shape tests see to it.
    diff.paste((0, 0, 0), mask=skin.key_mask)
    for box in inked:
        part = diff.crop(box.rect())
        changed = _count_nonzero(part)
        if changed < 12:
            problems.append("%s: no text in %r (%d pixels differ from the skin)"
                            % (box.name, box.rect(), changed))
            continue
        left, top, right, _ = part.getbbox()
        if top > 5:
            problems.append("%s: text starts %d pixels below the top of its box %r"
                            % (box.name, top, box.rect()))
        if box.centred:
            off = (left + right) / 2 - box.width / 2
            if abs(off) > 3:
                problems.append("%s: text is %+.1f pixels off the centre of its box %r"
                                % (box.name, off, box.rect()))
        elif left > 3:
            problems.append("%s: text starts %d pixels right of the left of its box %r"
                            % (box.name, left, box.rect()))
        if box.colour is not None:
            shown = face.crop(box.rect()).load()
            mask = part.load()
            near = sum(1 for y in range(box.height) for x in range(box.width)
                       if any(mask[x, y]) and max(abs(a - b) for a, b in
                                                  zip(shown[x, y], box.colour)) <= 48)
            if near < 4:
                problems.append("%s: text is not in the colour %r" % (box.name, box.colour))
    if banner is not None:
        box, expected = banner
        shown = face.crop(box.rect())
        want = expected.convert("RGB").crop((0, 0, box.width, box.height))
        if want.size != shown.size:
            problems.append("banner: picture smaller than its box")
        else:
            hist = ImageChops.difference(shown, want).convert("L").histogram()
            mean = sum(i * n for i, n in enumerate(hist)) / max(1, sum(hist))
            if mean > 6:
                problems.append("banner: the box does not show the banner (mean difference "
                                "%.1f)" % mean)
    outside = diff.copy()
    for box in list(inked) + list(allowed) + ([banner[0]] if banner else []):
        outside.paste((0, 0, 0), box.rect())
    stray = outside.getbbox()
    if stray is not None:
        problems.append("pixels differ from the skin outside the expected boxes, within %r"
                        % (stray,))
    return problems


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


# ---- pointer, keyboard and other windows ------------------------------------------------

# The icons of the window, in window coordinates: left, top, width, height.
HOT_SPOTS = {
    "close": (560, 24, 39, 43),
    "download": (344, 382, 25, 25),
    "e-mail": (384, 380, 25, 29),
    "go-to-site": (415, 375, 31, 32),
    "refresh": (448, 375, 33, 34),
    "social": (486, 375, 28, 34),
    "about": (520, 375, 28, 34),
    "chat": (554, 377, 29, 32),
    "search": (554, 337, 29, 32),
}
BANNER_RECT = (97, 137, 473, 65)
# A point of the bare skin, away from every control.
BARE_SKIN = (300, 100)


def centre(rect):
    left, top, width, height = rect
    return left + width // 2, top + height // 2


# No --sync: it waits some 15 s when the pointer is already there. The server has moved the
# pointer by the time xdotool has closed its connection, which waits for a reply.
def move_pointer(display, x, y):
    """Puts the pointer at a point of the screen."""
    run_tool(["xdotool", "mousemove", str(x), str(y)], display)


# Two clicks closer together than the toolkit's double-click time (400 ms) make a double
# click, whose second press is no click.
_CLICK_SPACING = 0.6
_last_click = [0.0]


def click(display, x, y, button=1):
    """Moves the pointer to a point of the screen and clicks there: a real press and release,
    never so soon after the previous click that the two would make a double click."""
    wait = _last_click[0] + _CLICK_SPACING - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    run_tool(["xdotool", "mousemove", str(x), str(y), "click", str(button)], display)
    _last_click[0] = time.monotonic()


def press_button(display, button=1):
    run_tool(["xdotool", "mousedown", str(button)], display)


def release_button(display, button=1):
    run_tool(["xdotool", "mouseup", str(button)], display)


def press_key(display, keys):
    """Presses and releases a key or a chord, in xdotool's names ("Escape", "ctrl+Return")."""
    run_tool(["xdotool", "key", keys], display)


def pointer_position(display):
    shell = run_tool(["xdotool", "getmouselocation", "--shell"], display).decode()
    location = dict(line.split("=", 1) for line in shell.split())
    return int(location["X"]), int(location["Y"])


def visible_windows(display, class_name="vashelo"):
    """The ids of the mapped top-level windows whose WM_CLASS matches."""
    out = run_tool(["xdotool", "search", "--onlyvisible", "--class", class_name], display,
                   check=False)
    return [int(line) for line in out.split()]


@dataclass
class WindowInfo:
    id: int
    x: int
    y: int
    width: int
    height: int
    override_redirect: bool
    map_state: str


def window_info(display, window):
    """Geometry, map state and override-redirect flag of a window; None once it is gone."""
    out = run_tool(["xwininfo", "-stats", "-bits", "-id", str(window)], display, check=False)
    values = {}
    for line in out.decode(errors="replace").splitlines():
        name, _, value = line.strip().partition(":")
        values[name.strip()] = value.strip()
    if "Width" not in values:
        return None
    return WindowInfo(window, int(values["Absolute upper-left X"]),
                      int(values["Absolute upper-left Y"]), int(values["Width"]),
                      int(values["Height"]), values.get("Override Redirect State") == "yes",
                      values.get("Map State", ""))


def wait_until(condition, what, timeout=SCREEN_TIMEOUT):
    """Polls condition() until it returns something true, and returns that; fails with `what`
    when it has not within timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s" % (what, timeout))
        time.sleep(POLL_INTERVAL)


def process_memory_kib(pid):
    """VmRSS and VmHWM (the peak) of a process, in KiB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(value.split()[0])
    return values


# ---- the test case -----------------------------------------------------------------------

class E2ETestCase(unittest.TestCase):
    """Starts a private X server for the class; gives each test fresh directories, a
    stand-in opener, servers and program runs that are all stopped when the test ends."""

    display = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.binary = os.environ.get("VASHELO_BINARY")
        if not cls.binary or not os.access(cls.binary, os.X_OK):
            raise RuntimeError("set VASHELO_BINARY to the program's binary (now %r)"
                               % cls.binary)
        cls._class_dir = tempfile.mkdtemp(prefix="vashelo-e2e-x-")
        cls.addClassCleanup(shutil.rmtree, cls._class_dir, True)
        server = XServer(cls._class_dir)
        cls.addClassCleanup(server.stop)
        cls.display = server.start()
        cls.skin = Skin()
        cls.sanitized = is_sanitized(cls.binary)

    def serve(self, routes):
        server = HttpServer(routes)
        self.addCleanup(server.stop)
        return server

    def start_program(self, server_address, files=None, env=None):
        """Starts the program against a server ("host:port") in a fresh current directory
        holding `files` (name -> bytes), with a fresh stand-in opener and `env` added to its
        environment; waits for its window. The run's directory is `program.workdir`, its
        opener `program.opener`."""
        base = Path(tempfile.mkdtemp(prefix="vashelo-e2e-",
                                     dir=os.environ.get("VASHELO_E2E_TMPDIR") or None))
        self.addCleanup(shutil.rmtree, base, True)
        workdir = base / "cwd"
        workdir.mkdir()
        home = base / "home"
        home.mkdir(mode=0o700)
        for name, data in (files or {}).items():
            (workdir / name).write_bytes(data)
        opener = FakeOpener(base)
        # The pointer is put where no control of the window is, so that no hint appears.
        run_tool(["xdotool", "mousemove", "1279", "799"], self.display)
        program = Program(self.binary, self.display, server_address, opener, workdir, home,
                          env)
        self.addCleanup(program.stop)
        program.start()
        program.wait_window()
        return program

    def window_image(self, program):
        g = program.geometry()
        return screenshot(self.display).crop((g.x, g.y, g.x + g.width, g.y + g.height))

    def wait_for_screen(self, program, check, name, timeout=SCREEN_TIMEOUT):
        """Takes pictures of the window until check(picture) reports no problem; returns that
        picture. Saves it under `name` when VASHELO_SCREENSHOTS is set."""
        deadline = time.monotonic() + timeout
        while True:
            program._ensure_running("waiting for the %s picture" % name)
            image = self.window_image(program)
            problems = check(image)
            if not problems:
                self.save_screenshot(image, name)
                return image
            if time.monotonic() > deadline:
                self.save_screenshot(image, "failed-%s-%s" % (self.id().split(".")[-1], name))
                self.fail("the window did not reach the %s picture within %.0f s: %s"
                          % (name, timeout, "; ".join(problems)))
            time.sleep(POLL_INTERVAL * 2)

    def assert_screen_stays(self, program, check, name, duration):
        """Takes pictures of the window for `duration` seconds; every one must pass check()."""
        deadline = time.monotonic() + duration
        while True:
            program._ensure_running("watching the %s picture" % name)
            image = self.window_image(program)
            problems = check(image)
            if problems:
                self.save_screenshot(image, "failed-%s-%s" % (self.id().split(".")[-1], name))
                self.fail("the window left the %s picture: %s" % (name, "; ".join(problems)))
            if time.monotonic() > deadline:
                self.save_screenshot(image, name)
                return image
            time.sleep(POLL_INTERVAL * 2)

    @staticmethod
    def save_screenshot(image, name):
        folder = os.environ.get("VASHELO_SCREENSHOTS")
        if folder:
            Path(folder).mkdir(parents=True, exist_ok=True)
            image.save(Path(folder) / ("%s.png" % name))


# ==== fault injection: scripted connections, a listener that never answers, figures =====
#
# For the reliability suites (test_faults*.py, test_links.py, test_hostile_banners.py). A
# scripted server plays a list of steps on every connection, so that a reply can stop, stall,
# reset or trickle at any byte; every connection is recorded with its times.

FAULT_SERVER_LIFETIME = 240.0
FAULT_MAX_CONNECTIONS = 4000


class Steps:
    """What a scripted connection does, step by step. Every wait ends early when the server
    stops, so a test never waits on a script it has given up on."""

    @staticmethod
    def send(data):
        return ("send", bytes(data))

    @staticmethod
    def pause(seconds):
        return ("pause", float(seconds))

    @staticmethod
    def stream(factory):
        """Sends every piece factory() yields: a large body is never held in memory whole."""
        return ("stream", factory)

    @staticmethod
    def silence(until=None):
        """Says nothing until `until` (a threading.Event) is set, the client closes or the
        server stops."""
        return ("silence", until)

    @staticmethod
    def finish():
        """An orderly close (FIN); the client's own close is waited for, briefly."""
        return ("finish", None)

    @staticmethod
    def reset(after=0.3):
        """A TCP reset, `after` seconds on, so that what was sent has been read by then."""
        return ("reset", float(after))


def http_head(status=200, reason="OK", headers=(), length=None, chunked=False,
              version="HTTP/1.1"):
    """A status line and a header block, ending with its empty line."""
    lines = ["%s %d %s" % (version, status, reason) if reason is not None
             else "%s %d" % (version, status)]
    lines += list(headers)
    if length is not None:
        lines.append("Content-Length: %d" % length)
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def chunked(body, size=4096):
    """A body in chunked coding, pieces of `size` bytes, with its last chunk."""
    out = bytearray()
    for pos in range(0, len(body), size):
        piece = body[pos:pos + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


def reply_steps(body, status=200, reason="OK", headers=(), pace=None, pieces=4):
    """A whole reply with a Content-Length; with `pace` seconds spread over `pieces` pauses
    between the head and the parts of the body."""
    head = http_head(status, reason, headers, length=len(body))
    if not pace:
        return [Steps.send(head + body), Steps.finish()]
    steps = [Steps.send(head)]
    step = max(1, -(-len(body) // pieces))
    for pos in range(0, len(body), step):
        steps += [Steps.pause(pace / pieces), Steps.send(body[pos:pos + step])]
    return steps + [Steps.finish()]


NOT_FOUND_STEPS = [Steps.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                              b"Connection: close\r\n\r\n"), Steps.finish()]


@dataclass
class Connection:
    """One connection a scripted server took: when it came, what was asked, how it ended."""
    index: int
    accepted: float
    request: Request = None
    request_at: float = None
    finished_at: float = None
    replied_at: float = None  # when the last byte of the reply had gone
    client_closed_at: float = None
    sent: int = 0
    outcome: str = ""

    @property
    def path(self):
        return self.request.path if self.request else None


class ScriptedServer(_LoopbackListener):
    """A loopback server that plays a script on every connection it accepts.

    `script` is a list of steps (the same for every connection), a dict from request path to
    a list of steps or to a callable(connection) returning one, or such a callable. With
    read_request=False the steps start at once, before any request is read. Unknown paths get
    a 404. The server stops by itself after `lifetime` seconds or `max_connections`."""

    def __init__(self, script, read_request=True, lifetime=FAULT_SERVER_LIFETIME,
                 max_connections=FAULT_MAX_CONNECTIONS):
        self.script = script
        self.read_request = read_request
        self.max_connections = max_connections
        self.connections = []
        self._deadline = time.monotonic() + lifetime
        super().__init__(64, "scripted-accept")

    def _over(self):
        return self._stopping.is_set() or time.monotonic() > self._deadline

    def snapshot(self):
        with self._lock:
            return list(self.connections)

    def requests_for(self, path):
        return [c for c in self.snapshot() if c.path == path]

    def wait_for(self, predicate, what, timeout=SCREEN_TIMEOUT):
        """Waits until predicate(connections) is true; returns the connections then."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                connections = list(self.connections)
                if predicate(connections):
                    return connections
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s did not happen within %.0f s; connections: %r"
                                         % (what, timeout,
                                            [(c.path, c.outcome) for c in connections]))
                self._changed.wait(min(left, 0.5))

    def wait_for_request(self, path, count=1, timeout=SCREEN_TIMEOUT):
        return self.wait_for(lambda cs: len([c for c in cs if c.path == path]) >= count,
                             "%d request(s) for %s" % (count, path), timeout)[-1]

    def wait_for_accepts(self, count=1, timeout=SCREEN_TIMEOUT):
        return self.wait_for(lambda cs: len(cs) >= count, "%d connection(s)" % count,
                             timeout)

    def _note(self, connection, **changes):
        with self._changed:
            for name, value in changes.items():
                setattr(connection, name, value)
            self._changed.notify_all()

    def _accept_loop(self):
        while not self._over():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._changed:
                if len(self.connections) >= self.max_connections:
                    conn.close()
                    return
                connection = Connection(len(self.connections), time.monotonic())
                self.connections.append(connection)
                self._changed.notify_all()
                self._threads = [t for t in self._threads if t.is_alive()]
                thread = threading.Thread(target=self._serve, args=(conn, connection),
                                          daemon=True, name="scripted-conn")
                self._threads.append(thread)
            thread.start()

    def _steps_for(self, connection):
        script = self.script
        if isinstance(script, dict):
            script = script.get(connection.path, NOT_FOUND_STEPS)
        if callable(script):
            script = script(connection)
        return list(script)

    def _serve(self, conn, connection):
        outcome = "done"
        try:
            conn.settimeout(POLL_INTERVAL)
            if self.read_request:
                request = self._read_request(conn)
                if request is None:
                    self._note(connection, outcome="no request", finished_at=time.monotonic())
                    return
                self._note(connection, request=request, request_at=request.received)
            for kind, value in self._steps_for(connection):
                if self._over():
                    outcome = "server stopped"
                    break
                if kind == "send":
                    self._send(conn, connection, value)
                elif kind == "stream":
                    for piece in value():
                        if self._over():
                            break
                        self._send(conn, connection, piece)
                elif kind == "pause":
                    self._stopping.wait(value)
                elif kind == "silence":
                    if self._wait_silently(conn, connection, value):
                        outcome = "client closed"
                        return
                elif kind == "finish":
                    self._note(connection, replied_at=time.monotonic())
                    conn.shutdown(socket.SHUT_WR)
                    self._wait_silently(conn, connection, None, limit=5.0)
                    return
                elif kind == "reset":
                    self._stopping.wait(value)
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    struct.pack("ii", 1, 0))
                    outcome = "reset"
                    return
        except OSError as error:
            outcome = "error: %s" % error
        finally:
            now = time.monotonic()
            with self._changed:
                if connection.finished_at is None:
                    connection.finished_at = now
                if connection.outcome == "":
                    connection.outcome = outcome
                self._changed.notify_all()
            conn.close()

    def _send(self, conn, connection, data):
        conn.settimeout(HTTP_IO_TIMEOUT)
        try:
            conn.sendall(data)
        finally:
            conn.settimeout(POLL_INTERVAL)
        with self._changed:
            connection.sent += len(data)

    def _wait_silently(self, conn, connection, until, limit=None):
        """True when the client closed the connection meanwhile."""
        end = None if limit is None else time.monotonic() + limit
        while not self._over() and not (until is not None and until.is_set()):
            if end is not None and time.monotonic() > end:
                return False
            try:
                if conn.recv(65536):
                    continue
            except socket.timeout:
                continue
            except OSError:
                pass
            self._note(connection, client_closed_at=time.monotonic())
            return True
        return False


class StuffedListener:
    """A loopback listener whose accept queue is full and that never accepts: the kernel
    drops every further SYN, so a client's connect neither succeeds nor fails until its own
    limit. Stops by itself after `lifetime` seconds."""

    def __init__(self, lifetime=FAULT_SERVER_LIFETIME):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(0)
        self.port = self._listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self._fillers = []
        # A backlog of 0 still queues one connection; the rest wait in SYN-SENT, which
        # keeps the queue full for as long as they live.
        for _ in range(3):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self._fillers.append(s)
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()
        self._closed = False

    def stop(self):
        if self._closed:
            return
        self._closed = True
        self._timer.cancel()
        for s in self._fillers:
            s.close()
        self._listener.close()


def proc_status_kib(pid, names=("VmRSS", "VmHWM")):
    """Fields of /proc/<pid>/status that are sizes, in KiB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in names:
                values[name] = int(value.split()[0])
    return values


# Where the program's labels may paint, in window coordinates, for pictures that only have to
# show whether a label holds text (its alignment is the start-up tests' business).
FAULT_SEARCHING = (Box("erorr1", 122, 295, 110, 14, (255, 255, 255)),
                   Box("erorr2", 410, 349, 110, 14, (0, 0, 0)))
FAULT_ERROR = (Box("erorr1", 152, 295, 45, 14, (255, 255, 255)),
               Box("erorr2", 437, 349, 45, 14, (0, 0, 0)))
# Sized to its text, a label with letters of a fallback font grows taller than its Latin text.
FAULT_LABELS = (Box("Addres", 359, 348, 240, 26),
                Box("AdminLine1", 24, 255, 272, 20), Box("AdminLine2", 24, 275, 272, 20),
                Box("AdminLine3", 24, 295, 272, 20))
FAULT_BANNER = Box("Banner", 97, 137, 473, 65)
# Right-aligned at x = 296: the status line, where hover help appears.
FAULT_STATUS_LINE = Box("staticbar", 0, 378, 297, 18)
# Client points of the icons the suites press.
REFRESH_POINT = (464, 391)
CLOSE_POINT = (578, 44)
GO_TO_SITE_POINT = (430, 391)
E_MAIL_POINT = (396, 394)
BANNER_POINT = (333, 170)
AWAY_POINT = (1279, 799)


def picture_difference(a, b, box=None):
    """The bounding box of the pixels where two window pictures differ (within `box`, window
    coordinates), or None when they are the same there."""
    if box is not None:
        a, b = a.crop(box), b.crop(box)
    return ImageChops.difference(a.convert("RGB"), b.convert("RGB")).getbbox()


def presence_problems(window_image, skin, inked=(), allowed=()):
    """Like ink_problems, but only whether each box of `inked` holds ink and nothing outside
    `inked` and `allowed` differs from the skin; where in its box the text lies is not
    looked at."""
    face = window_image.crop((0, 0, skin.width, skin.height))
    diff = ImageChops.difference(face.convert("RGB"), skin.image)
    diff.paste((0, 0, 0), mask=skin.key_mask)
    problems = ["%s: no text in %r" % (box.name, box.rect()) for box in inked
                if diff.crop(box.rect()).getbbox() is None]
    for box in list(inked) + list(allowed):
        diff.paste((0, 0, 0), box.rect())
    stray = diff.getbbox()
    if stray is not None:
        problems.append("pixels differ from the skin outside the expected boxes, within %r"
                        % (stray,))
    return problems


class ReliabilityLog:
    """Records what a reliability case tried and saw, one JSON object a line, in the file
    VASHELO_RELIABILITY_JSON names (nothing when it is not set). Appends are single writes,
    so suites running side by side do not interleave their lines."""

    @staticmethod
    def record(suite, **fields):
        path = os.environ.get("VASHELO_RELIABILITY_JSON")
        if not path:
            return
        import json
        fields = dict(fields, suite=suite, build="asan" if _binary_sanitized() else "normal",
                      at=time.time())
        line = (json.dumps(fields, default=str, sort_keys=True) + "\n").encode()
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)


def _binary_sanitized():
    binary = os.environ.get("VASHELO_BINARY")
    try:
        return bool(binary) and is_sanitized(binary)
    except OSError:
        return False


class _CaseRecord:
    def __init__(self, suite, name, fields):
        self.suite = suite
        self.fields = dict(fields, case=name)

    def __enter__(self):
        return self.fields

    def __exit__(self, kind, error, _trace):
        self.fields["held"] = kind is None
        if kind is not None:
            self.fields["failure"] = "%s: %s" % (kind.__name__, str(error).splitlines()[0]
                                                 if str(error) else "")
        ReliabilityLog.record(self.suite, **self.fields)
        return False


def record_case(suite, name, **fields):
    """A with-block for one case: the dict it gives collects what was seen; the record is
    written at the end with whether every check of the block held."""
    return _CaseRecord(suite, name, fields)


class FaultTestCase(E2ETestCase):
    """E2ETestCase with scripted servers, more than one program in one folder, clicks and
    keys at window points, and the checks the fault suites share."""

    # The heading the records of a class go under in the report.
    GROUP = "other"

    def serve_script(self, script, **options):
        server = ScriptedServer(script, **options)
        self.addCleanup(server.stop)
        return server

    def stuffed_listener(self):
        listener = StuffedListener()
        self.addCleanup(listener.stop)
        return listener

    def start_planted(self, server_address, plant, env=None):
        """start_program, with plant(current directory) called just before the start: for
        links, folders and FIFOs under the names of the cache files."""
        base = Path(tempfile.mkdtemp(prefix="vashelo-e2e-",
                                     dir=os.environ.get("VASHELO_E2E_TMPDIR") or None))
        self.addCleanup(shutil.rmtree, base, True)
        workdir = base / "cwd"
        workdir.mkdir()
        home = base / "home"
        home.mkdir(mode=0o700)
        opener = FakeOpener(base)
        run_tool(["xdotool", "mousemove"] + [str(v) for v in AWAY_POINT], self.display)
        program = Program(self.binary, self.display, server_address, opener, workdir, home,
                          env)
        self.addCleanup(program.stop)
        plant(workdir)
        program.start()
        program.wait_window()
        return program

    def start_beside(self, first, server_address, env=None):
        """A second program in the current directory of `first`, with an opener and a log of
        its own; waits for its window, found by its process id."""
        base = Path(tempfile.mkdtemp(prefix="vashelo-e2e-2-",
                                     dir=os.environ.get("VASHELO_E2E_TMPDIR") or None))
        self.addCleanup(shutil.rmtree, base, True)
        home = base / "home"
        home.mkdir(mode=0o700)
        opener = FakeOpener(base)
        program = Program(self.binary, self.display, server_address, opener, first.workdir,
                          home, env)
        program.log_path = base / "program.log"
        self.addCleanup(program.stop)
        program.start()
        self.wait_window_of(program)
        return program

    def wait_window_of(self, program, timeout=WINDOW_TIMEOUT):
        """The mapped top-level window of this program, found by its process id: with two
        instances the title alone does not tell them apart."""
        deadline = time.monotonic() + timeout
        while True:
            program._ensure_running("waiting for its window")
            out = run_tool(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                            str(program.proc.pid), "--name", "^%s$" % WINDOW_TITLE],
                           self.display, check=False)
            ids = [int(line) for line in out.split()]
            if len(ids) == 1:
                program.window = ids[0]
                return ids[0]
            if time.monotonic() > deadline:
                raise AssertionError("no window of process %d within %.0f s"
                                     % (program.proc.pid, timeout))
            time.sleep(POLL_INTERVAL * 2)

    def move_window(self, program, x, y):
        run_tool(["xdotool", "windowmove", "--sync", str(program.window), str(x), str(y)],
                 self.display)

    def pointer_to(self, program, point):
        """Moves the pointer to a client point of the program's window (or, without a
        program, to a point of the screen)."""
        x, y = point
        if program is not None:
            g = program.geometry()
            x, y = g.x + x, g.y + y
        run_tool(["xdotool", "mousemove", str(x), str(y)], self.display)

    def click_at(self, program, point):
        """A real press and release at a client point. Returns the monotonic times just
        before the click was asked for and just after it had gone to the X server."""
        self.pointer_to(program, point)
        before = time.monotonic()
        # Without --delay xdotool sleeps 100 ms after the click before it returns.
        run_tool(["xdotool", "click", "--delay", "0", "1"], self.display)
        return before, time.monotonic()

    def key(self, name):
        """Presses and releases a key; the same pair of times as click_at."""
        before = time.monotonic()
        run_tool(["xdotool", "key", "--delay", "0", name], self.display)
        return before, time.monotonic()

    @staticmethod
    def watch_exit(program, timeout=None):
        """Starts waiting for the program's end on a thread of its own, so that an end that
        comes while a click or key is still being sent is seen when it happens. join() gives
        wait_exit's (status, time), or raises what it raised."""
        result = {}
        timeout = FAULT_EXIT_LIMIT if timeout is None else timeout

        def wait():
            try:
                result["value"] = program.wait_exit(timeout)
            except BaseException as error:  # handed to join()
                result["error"] = error

        thread = threading.Thread(target=wait, daemon=True, name="exit-watch")
        thread.start()

        class Watch:
            @staticmethod
            def join():
                thread.join(timeout + 5)
                if "error" in result:
                    raise result["error"]
                return result["value"]
        return Watch

    def close_program(self, program, budget=None):
        """Asks the window to close and waits for the exit; returns (status, seconds from the
        request to the exit)."""
        sent = program.request_close()
        status, ended = program.wait_exit()
        latency = ended - sent
        if budget is not None:
            self.assertLess(latency, budget, "the close took %.1f ms" % (latency * 1e3))
        return status, latency

    def close_timing_env(self):
        """The environment of a run whose end is timed: a sanitizer build's leak scan at
        exit alone takes longer than the budget."""
        return without_exit_leak_scan() if self.sanitized else None

    def screen_problems(self, image, inked, allowed=()):
        return ink_problems(image, self.skin, inked, allowed)

    def wait_searching(self, program, name="searching"):
        return self.wait_for_screen(program, lambda i: self.screen_problems(i, FAULT_SEARCHING),
                                    name)

    def wait_error(self, program, name="error", timeout=SCREEN_TIMEOUT):
        return self.wait_for_screen(program, lambda i: self.screen_problems(i, FAULT_ERROR),
                                    name, timeout)

    def status_line_has_text(self, image):
        face = image.crop(FAULT_STATUS_LINE.rect())
        skin = self.skin.image.crop(FAULT_STATUS_LINE.rect())
        return ImageChops.difference(face, skin).getbbox() is not None

    def probe_responsive(self, program, timeout=10.0):
        """Shows that the window still answers: the pointer goes onto the refresh icon and
        its help must appear in the status line, then away and it must go. Returns the
        seconds the help took to appear."""
        # Another point of the icon each time: Qt drops a move to where the pointer last was.
        self._probes = getattr(self, "_probes", 0) + 1
        self.pointer_to(program, (REFRESH_POINT[0] - 6 + self._probes % 12, REFRESH_POINT[1]))
        moved = time.monotonic()
        deadline = moved + timeout
        while not self.status_line_has_text(self.window_image(program)):
            program._ensure_running("waiting for the hover help")
            if time.monotonic() > deadline:
                self.fail("no hover help within %.0f s: the window does not answer" % timeout)
            time.sleep(POLL_INTERVAL)
        shown = time.monotonic() - moved
        self.pointer_to(None, AWAY_POINT)
        deadline = time.monotonic() + timeout
        while self.status_line_has_text(self.window_image(program)):
            if time.monotonic() > deadline:
                self.fail("the hover help did not go within %.0f s" % timeout)
            time.sleep(POLL_INTERVAL)
        return shown

    # ---- the address file, as a run ends with it -----------------------------------------

    def run_address_case(self, case, suite):
        """Plays one AddressCase: the program against its server, then the state it ends in
        (picture), the labels, what reached the opener, the cache files and the exit."""
        with self.subTest(case.name), record_case(suite, case.name, expected=case.outcome,
                                                  group=self.GROUP) as seen:
            server = None
            if case.server == "refused":
                address = "127.0.0.1:%d" % unused_port()
            elif case.server == "stuffed":
                address = self.stuffed_listener().address
            elif not case.read_request:
                server = self.serve_script(case.script, read_request=False)
                address = server.address
            else:
                server = self.serve_script({ADDRESS_PATH: case.script,
                                            BANNER_PATH: NOT_FOUND_STEPS})
                address = server.address
            timed = case.outcome == "searching"
            program = self.start_program(address, env=self.close_timing_env() if timed
                                         else None)
            try:
                self._check_address_case(case, program, server, seen)
            finally:
                program.stop()
                if server is not None:
                    server.stop()

    def _check_address_case(self, case, program, server, seen):
        workdir = program.workdir
        if case.outcome == "error":
            self.wait_error(program, "error-" + case.slug())
            seen["indicator"] = "Erorr"
            seen["labels"] = "hidden"
            time.sleep(FAULT_OPENER_GRACE)
        elif case.outcome == "searching":
            if server is not None:
                server.wait_for_accepts()
            self.wait_searching(program, "searching-" + case.slug())
            started = time.monotonic()
            seen["hover_ms"] = round(self.probe_responsive(program) * 1e3, 1)
            left = case.hold - (time.monotonic() - started)
            if left > 0:
                time.sleep(left)
            self.assertEqual(self.screen_problems(self.window_image(program),
                                                  FAULT_SEARCHING), [])
            seen["indicator"] = "Are searching..."
            seen["labels"] = "hidden"
            seen["held_s"] = round(time.monotonic() - started, 1)
        else:
            server.wait_for_request(BANNER_PATH)
            expected = self.canonical_picture(case.values)
            self.wait_for_screen(program, lambda image: self._differs(image, expected),
                                 "shown-" + case.slug())
            seen["indicator"] = "hidden"
            seen["labels"] = "as a clean file of the same lines"
        opened = [[opener_argument(case.values[0])]] if (
            case.outcome == "shown" and case.values and is_web_link(case.values[0])) else []
        if opened:
            program.opener.wait_for_calls(len(opened))
            time.sleep(FAULT_OPENER_GRACE)
        calls = program.opener.calls()
        seen["opener"] = [[a.decode("utf-8", "replace") for a in c] for c in calls]
        self.assertEqual(calls, opened, "what reached the opener")

        address_file = workdir / ADDRESS_FILE
        content = address_file.read_bytes() if address_file.exists() else None
        seen["file_bytes"] = None if content is None else len(content)
        if case.file is not None and content is not None and content != case.file:
            self.fail("%s holds %d bytes, not the %d expected (first difference at %d)"
                      % (ADDRESS_FILE, len(content), len(case.file),
                         next((i for i, (a, b) in enumerate(zip(content, case.file))
                               if a != b), min(len(content), len(case.file)))))
        self.assertEqual(content is not None, case.file is not None,
                         "whether %s exists" % ADDRESS_FILE)
        self.assertFalse((workdir / BANNER_FILE).exists(), "a banner file after a 404")
        if server is not None and case.address_requests is not None:
            asked = len(server.requests_for(ADDRESS_PATH))
            seen["address_requests"] = asked
            self.assertEqual(asked, case.address_requests, "requests for the address file")

        status, latency = self.close_program(
            program, FAULT_CLOSE_BUDGET if case.outcome == "searching" else None)
        seen["exit"] = status
        seen["close_ms"] = round(latency * 1e3, 1)
        self.assertEqual(status, 0, program.output())
        self.assertLess(latency, FAULT_EXIT_LIMIT)
        self.assertEqual(sorted(os.listdir(workdir)), [], "files left after the close")

    def _differs(self, image, expected):
        box = picture_difference(image.crop((0, 0, self.skin.width, self.skin.height)),
                                 expected)
        return [] if box is None else ["differs from a clean run of the same lines within %r"
                                       % (box,)]

    def canonical_picture(self, values):
        """The window after a clean run whose address file holds exactly `values`: plain
        lines, no CR, NUL or Ctrl-Z. Taken once per set of values and test class."""
        key = tuple(values)
        cache = type(self).__dict__.get("_canonical")
        if cache is None:
            cache = {}
            type(self)._canonical = cache
        if key in cache:
            return cache[key]
        server = ScriptedServer({ADDRESS_PATH: reply_steps(canonical_address_file(values)),
                                 BANNER_PATH: NOT_FOUND_STEPS})
        program = self.start_program(server.address)
        try:
            server.wait_for_request(BANNER_PATH)
            previous = None
            deadline = time.monotonic() + SCREEN_TIMEOUT
            # Two pictures alike in a row: everything the run changed has been painted.
            while True:
                image = self.window_image(program).crop((0, 0, self.skin.width,
                                                         self.skin.height))
                if previous is not None and picture_difference(image, previous) is None:
                    break
                if time.monotonic() > deadline:
                    self.fail("the window of the clean run does not settle")
                previous = image
                time.sleep(0.2)
            inked = [box for box, value in zip(FAULT_LABELS, values)
                     if sum(chr(b).isalnum() for b in value if b < 0x80) >= 2]
            self.assertEqual(presence_problems(image, self.skin, inked, FAULT_LABELS), [],
                             "the clean run of %r" % (values,))
        finally:
            program.stop()
            server.stop()
        cache[key] = image
        return image


# Late calls of the opener would come within this time after the step that makes them.
FAULT_OPENER_GRACE = 0.5
# A close request or the close button while a download is stalled, and the ending keys.
FAULT_CLOSE_BUDGET = 0.1
# No close may take longer than this, whatever the build.
FAULT_EXIT_LIMIT = 5.0


@dataclass
class AddressCase:
    """One row of a fault table: what the server does with the address download, and what
    the run must end with. `script` is the connection's steps (server "scripted"); a server
    "refused" is a closed port, "stuffed" a listener that never answers. For "shown" the
    labels must look as after a clean file of `values` (default: read from `body`); `file` is
    what 3421.fgp must hold at the end (by default `body` for "shown", else empty), None for
    no file."""
    name: str
    script: object = None
    outcome: str = "shown"
    body: bytes = None
    values: list = None
    file: object = "served"
    server: str = "scripted"
    hold: float = 3.0
    address_requests: int = 1
    # False: the script starts as soon as the connection is taken, before the request.
    read_request: bool = True

    def __post_init__(self):
        if self.body is not None and self.values is None:
            self.values = read_address_file(self.body)
        if self.server != "scripted":
            self.address_requests = 0
        if not self.read_request:
            self.address_requests = None
        if isinstance(self.file, str):
            # By default a good run keeps the whole body, a failed one an empty file.
            self.file = self.body if self.outcome == "shown" else b""

    def slug(self):
        return "".join(c if c.isalnum() else "-" for c in self.name)[:60]


# ---- the address file as the program reads it ------------------------------------------

def read_address_file(data, lines=5, piece=127):
    """The values a run takes from an address file: the text-mode stream (everything from
    the first Ctrl-Z on dropped, every CR removed) read in pieces of at most 127 bytes up to
    and including a LF, each cut at its first NUL; the first five pieces."""
    stream = data.split(b"\x1a", 1)[0].replace(b"\r", b"")
    values = []
    pos = 0
    while len(values) < lines and pos < len(stream):
        end = stream.find(b"\n", pos, pos + piece)
        taken = stream[pos:end + 1] if end >= 0 else stream[pos:pos + piece]
        pos += len(taken)
        values.append(taken.split(b"\0", 1)[0])
    return values


def is_web_link(value):
    """Whether a link from the server goes to the opener: http:// or https:// in any case,
    something after it, and no space or control byte but one final LF."""
    lower = value[:8].lower()
    if lower.startswith(b"http://"):
        tail = value[7:]
    elif lower.startswith(b"https://"):
        tail = value[8:]
    else:
        return False
    if tail.endswith(b"\n"):
        tail = tail[:-1]
    return bool(tail) and all(b > 0x20 and b != 0x7F for b in tail)


def opener_argument(value):
    """What the opener gets for a link: its Windows-1256 text as UTF-8."""
    return value.decode("cp1256").encode("utf-8")


def canonical_address_file(values):
    """A plain address file from which a run takes exactly `values`, for the pictures: a
    value that the file ended or a NUL cut gets its LF back (a caption's last LF is not
    drawn), a full 127-byte piece stays as it is."""
    return b"".join(v if v.endswith(b"\n") or len(v) == 127 else v + b"\n" for v in values)
