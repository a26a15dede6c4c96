"""The private X server and what talks to it: Xvfb, the X command-line tools, an Xlib
connection for what those tools cannot do, and the pointer and keyboard through xdotool."""

import ctypes
import ctypes.util
import os
import select
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from .waits import X_START_TIMEOUT, stop_process

# The screen of every private X server, and a point of it that no window of the program
# covers: where the pointer rests when nothing may show a hint.
SCREEN_SIZE = (1280, 800)
AWAY_POINT = (SCREEN_SIZE[0] - 1, SCREEN_SIZE[1] - 1)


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


# ---- X server ---------------------------------------------------------------------------

class XServer:
    """A private Xvfb with no window manager, on a display number it picks itself."""

    def __init__(self, log_dir, size=SCREEN_SIZE):
        self.log_path = Path(log_dir) / "xvfb.log"
        self.size = size
        self.proc = None
        self.display = None

    def start(self):
        read_fd, write_fd = os.pipe()
        try:
            # -noreset: a reset when the last client leaves refuses the next program that
            # connects meanwhile.
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                     "%dx%dx24" % self.size, "-nolisten", "tcp", "-noreset"],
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


# ---- pointer, keyboard and other windows ------------------------------------------------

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
