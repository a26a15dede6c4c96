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


class HttpServer:
    """A loopback HTTP server on a free port. routes maps a path to a reply: bytes (a 200
    reply with that body), Raw, Hold, or a callable that gets the Request and returns one
    of those. Unknown paths get 404. Every request is recorded in `requests`."""

    def __init__(self, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._threads = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(POLL_INTERVAL)
        self.port = self._listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True,
                                          name="http-accept")
        self._acceptor.start()

    def stop(self):
        self._stopping.set()
        self._acceptor.join(timeout=5)
        self._listener.close()
        with self._lock:
            threads = list(self._threads)
        deadline = time.monotonic() + 5
        for thread in threads:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))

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

    def _read_request(self, conn):
        data = b""
        deadline = time.monotonic() + HTTP_IO_TIMEOUT
        while b"\r\n\r\n" not in data:
            if self._stopping.is_set() or time.monotonic() > deadline or len(data) > 65536:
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
        return [args[1:] for args in sorted(calls, key=lambda args: int(args[0]))]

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

def move_pointer(display, x, y):
    """Puts the pointer at a point of the screen."""
    run_tool(["xdotool", "mousemove", "--sync", str(x), str(y)], display)


def click(display, x, y, button=1):
    """Moves the pointer to a point of the screen and clicks there: a real press and release."""
    run_tool(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)], display)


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

    @staticmethod
    def save_screenshot(image, name):
        folder = os.environ.get("VASHELO_SCREENSHOTS")
        if folder:
            Path(folder).mkdir(parents=True, exist_ok=True)
            image.save(Path(folder) / ("%s.png" % name))
