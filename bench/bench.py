#!/usr/bin/python3
"""Measures the program against a bare Qt window (bench/baseline.cpp), side by side.

Every launch gets its own Xvfb (no window manager) and its own working folder; the address
file and the banner come from a loopback server of this script. The program and the floor
print CLOCK_MONOTONIC times at their paints (VASHELO_TRACE_PAINT=1) and a fake xdg-open
notes when it is called, on the clock this script reads with time.monotonic_ns().

bench/run.sh builds and calls this; see docs/performance.md for what each row means.
"""

import argparse
import ctypes
import ctypes.util
import http.server
import json
import os
import platform
import queue
import random
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ADDRESS_PATH = "/vashelo/kelmora/1.fgp"
BANNER_PATH = "/vashelo/kelmora/banner.jpg"
PROGRAM_TITLE = "Vashelo kelmora"
BASELINE_TITLE = "Vashelo baseline"
# The window's place as both set it, and the skin point a drag starts from (client).
WINDOW_POS = (327, 59)
DRAG_START = (200, 100)
# Big enough for a drag of 1000 one-pixel diagonal steps to stay on the screen.
SCREEN = "2600x1600x24"
CLK_TCK = os.sysconf("SC_CLK_TCK")
EVENT_TIMEOUT = 20.0


# ---- the loopback server ---------------------------------------------------------------

def serve(args):
    """A static HTTP/1.1 server on 127.0.0.1, free port. It prints "port N", then a line for
    each event (with a CLOCK_MONOTONIC time), and stops when its standard input closes or
    its lifetime is over, whichever comes first."""
    stall = set(args.stall or [])
    root = args.root
    done = threading.Event()

    def say(*words):
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            # As web servers do on kept-alive connections: without it the last segment of a
            # reply waits for the client's delayed ACK (40 ms) on the second request.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def log_message(self, *a):
            pass

        def do_GET(self):
            begun = time.monotonic_ns()
            path = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                body = b"not found"
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                say("missing", self.path, begun)
                return
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            with open(path, "rb") as f:
                if self.path in stall:
                    # Part of the body, then nothing until the client hangs up or the
                    # server stops.
                    self.end_headers()
                    self.wfile.write(f.read(min(size // 2, 16)))
                    self.wfile.flush()
                    say("stalled", self.path, time.monotonic_ns())
                    while not done.is_set():
                        ready, _, _ = select.select([self.connection], [], [], 0.5)
                        if ready and not self.connection.recv(4096):
                            break
                    self.close_connection = True
                    return
                self.end_headers()
                self.connection.sendfile(f)
            say("served", self.path, size, begun, time.monotonic_ns())

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    say("port", server.server_address[1])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
        if ready and not os.read(sys.stdin.fileno(), 4096):
            break
    done.set()
    server.shutdown()
    server.server_close()


class Server:
    """The server above in a process of its own, so that sending a 100 MiB file does not
    compete with this script's timing threads."""

    def __init__(self, root, stall=(), lifetime=3600):
        cmd = [sys.executable, os.path.abspath(__file__), "--serve", root,
               "--lifetime", str(lifetime)]
        for path in stall:
            cmd += ["--stall", path]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.stop()
            raise RuntimeError("the bench server did not start")
        self.port = int(line[1])
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(line.split())

    def drain(self):
        while True:
            try:
                self.events.get_nowait()
            except queue.Empty:
                return

    def wait_for(self, kind, path, timeout=EVENT_TIMEOUT):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if event[0] == kind and event[1] == path:
                return event

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---- X: a display of our own, and the window's close request ---------------------------

class Xvfb:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        end = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([read_fd], [], [], 0.5)
            if ready:
                chunk = os.read(read_fd, 64)
                if not chunk:
                    break
                number += chunk
        os.close(read_fd)
        if not number.strip().isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def cpu_ticks(self):
        return cpu_ticks(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XDisplay:
    """A connection to libX11 through ctypes: sends WM_DELETE_WINDOW as a window manager's
    close button does."""
    _lib = None

    def __init__(self, name):
        if XDisplay._lib is None:
            lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
            lib.XOpenDisplay.restype = ctypes.c_void_p
            lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
            lib.XInternAtom.restype = ctypes.c_ulong
            lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
            lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_long, ctypes.POINTER(XEvent)]
            lib.XFlush.argtypes = [ctypes.c_void_p]
            lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
            XDisplay._lib = lib
        self.lib = XDisplay._lib
        self.dpy = self.lib.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + name)
        self.protocols = self.lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.delete = self.lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)

    def send_close(self, window):
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.window = window
        event.xclient.message_type = self.protocols
        event.xclient.format = 32
        event.xclient.l[0] = self.delete
        event.xclient.l[1] = 0  # CurrentTime
        if not self.lib.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        self.lib.XFlush(self.dpy)

    def close(self):
        if self.dpy:
            self.lib.XCloseDisplay(self.dpy)
            self.dpy = None


def xdotool(display, *args, timeout=60):
    env = {"DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def find_window(display, title, timeout=EVENT_TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        out = xdotool(display, "search", "--onlyvisible", "--name", "^%s$" % re.escape(title))
        ids = out.stdout.split()
        if ids:
            return int(ids[0])
        time.sleep(0.02)
    raise RuntimeError("no visible window named " + title)


def window_position(display, window):
    out = xdotool(display, "getwindowgeometry", "--shell", str(window)).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"])


# ---- /proc -----------------------------------------------------------------------------

def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ns(pid):
    """CPU time of the live threads, in ns (schedstat: finer than ticks)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def wakeups(pid):
    """Context switches of the live threads: any wakeup while idle shows here."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def proc_status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
                values[key] = int(rest.split()[0])  # KiB
            elif key == "Threads":
                values[key] = int(rest)
    return values


# ---- one launch ------------------------------------------------------------------------

class Launch:
    """One run of the program or the floor on its own display, in its own folder."""

    def __init__(self, exe, title, opener_dir, port, workdir, display):
        self.title = title
        self.display = display
        self.workdir = workdir
        self.opener_log = os.path.join(workdir, "opener.log")
        runtime = os.path.join(workdir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {
            "PATH": opener_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": workdir,
            "XDG_RUNTIME_DIR": runtime,
            # No session bus, said so, for both programs: without an address, Qt's
            # accessibility bridge makes libdbus fork dbus-launch at start (several ms).
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/no-session-bus" % runtime,
            "DISPLAY": display,
            "QT_QPA_PLATFORM": "xcb",
            "LANG": "C.UTF-8",
            "VASHELO_TRACE_PAINT": "1",
            "VASHELO_BENCH_OPENER_LOG": self.opener_log,
        }
        if port is not None:
            env["VASHELO_SERVER"] = "127.0.0.1:%d" % port
        self.events = {}
        self.stderr = []
        self.cond = threading.Condition()
        self.t0 = time.monotonic_ns()
        self.proc = subprocess.Popen([exe], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.ended_ns = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            parts = line.split()
            with self.cond:
                if len(parts) == 3 and parts[0] == "vashelo-trace" and parts[2].isdigit():
                    self.events.setdefault(parts[1], int(parts[2]))
                    self.cond.notify_all()
                else:
                    self.stderr.append(line)

    def wait_event(self, name, timeout=EVENT_TIMEOUT):
        with self.cond:
            self.cond.wait_for(lambda: name in self.events or self.proc.poll() is not None,
                               timeout)
            return self.events.get(name)

    def opener_calls(self):
        try:
            with open(self.opener_log) as f:
                rows = [line.rstrip("\n").split(" ", 1) for line in f]
        except FileNotFoundError:
            return []
        return [(int(ns), link.replace("\\n", "\n").replace("\\\\", "\\")) for ns, link in rows]

    def wait_opener(self, timeout=EVENT_TIMEOUT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            calls = self.opener_calls()
            if calls:
                return calls[0]
            if self.proc.poll() is not None:
                break
            time.sleep(0.002)
        return None

    def wait_exit(self, timeout):
        # A pidfd turns readable the moment the process ends; Popen.wait(timeout) polls
        # with growing sleeps and would round the time up to its next poll.
        fd = os.pidfd_open(self.proc.pid)
        try:
            ready, _, _ = select.select([fd], [], [], timeout)
            self.ended_ns = time.monotonic_ns()
        finally:
            os.close(fd)
        if not ready:
            return None
        return self.proc.wait()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)

    def failure(self, what):
        tail = "\n".join(self.stderr[-10:])
        return RuntimeError("%s: %s%s" % (self.title, what, ("\n" + tail) if tail else ""))


def settle_cpu(pid, quiet=0.1, limit=5.0):
    """Waits until the process has used no CPU for `quiet` seconds (it has caught up)."""
    end = time.monotonic() + limit
    last = cpu_ns(pid)
    while time.monotonic() < end:
        time.sleep(quiet)
        now = cpu_ns(pid)
        if now == last:
            return
        last = now


def drag(launch, moves, pause):
    """Presses on the bare skin, moves `moves` one-pixel diagonal steps, releases. Returns
    the CPU the process (and the X server) used, and whether the window followed."""
    window = find_window(launch.display, launch.title)
    x0, y0 = window_position(launch.display, window)
    start = (x0 + DRAG_START[0], y0 + DRAG_START[1])
    xdotool(launch.display, "mousemove", str(start[0]), str(start[1]))
    settle_cpu(launch.proc.pid)
    steps = []
    for _ in range(moves):
        steps += ["mousemove_relative", "--", "1", "1"]
        if pause > 0:
            steps += ["sleep", "%g" % pause]
    pid = launch.proc.pid
    ticks0, ns0, x_ticks0 = cpu_ticks(pid), cpu_ns(pid), launch.xvfb.cpu_ticks()
    result = xdotool(launch.display, "mousedown", "1", *steps, "mouseup", "1", timeout=300)
    if result.returncode != 0:
        raise RuntimeError("xdotool drag failed: " + result.stderr)
    settle_cpu(pid)
    ticks1, ns1, x_ticks1 = cpu_ticks(pid), cpu_ns(pid), launch.xvfb.cpu_ticks()
    x1, y1 = window_position(launch.display, window)
    followed = (x1 - x0, y1 - y0) == (moves, moves)
    return {"drag_ticks": ticks1 - ticks0, "drag_ms": (ns1 - ns0) / 1e6,
            "drag_xvfb_ticks": x_ticks1 - x_ticks0, "drag_followed": followed,
            "drag_moved": [x1 - x0, y1 - y0]}


class Bench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="vashelo-bench-")
        self.www = os.path.join(self.tmp, "www")
        shutil.copytree(os.path.join(ROOT, "server", "vashelo"), os.path.join(self.www, "vashelo"))
        with open(os.path.join(self.www, ADDRESS_PATH.lstrip("/")), "rb") as f:
            self.address = f.read().split(b"\n", 1)[0].rstrip(b"\r").decode("latin-1")
        self.launches = 0

    def workdir(self):
        self.launches += 1
        path = os.path.join(self.tmp, "run%03d" % self.launches)
        os.makedirs(path)
        return path

    def cleanup(self):
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, kind, server, xvfb):
        exe = self.args.program if kind == "program" else self.args.baseline
        title = PROGRAM_TITLE if kind == "program" else BASELINE_TITLE
        port = server.port if server is not None else None
        launch = Launch(exe, title, self.args.opener_dir, port, self.workdir(), xvfb.display)
        launch.xvfb = xvfb
        return launch

    def close(self, launch, xdisplay, limit=10.0):
        window = find_window(launch.display, launch.title)
        sent = time.monotonic_ns()
        xdisplay.send_close(window)
        status = launch.wait_exit(limit)
        if status is None:
            raise launch.failure("did not end within %g s of the close request" % limit)
        return (launch.ended_ns - sent) / 1e6, status

    # One launch against the normal server: (1), (2), (3), (4), (6) and a close when idle.
    def normal_run(self, kind, server):
        xvfb = Xvfb()
        xdisplay = XDisplay(xvfb.display)
        launch = None
        try:
            server.drain()
            launch = self.start(kind, server, xvfb)
            row = {"kind": kind}
            first = launch.wait_event("first-paint")
            if first is None:
                raise launch.failure("no first paint")
            row["first_paint_ms"] = (first - launch.t0) / 1e6
            if kind == "program":
                call = launch.wait_opener()
                if call is None:
                    raise launch.failure("the opener was not called")
                if call[1].rstrip("\n") != self.address:
                    raise launch.failure("the opener got %r, not %r" % (call[1], self.address))
                row["opener_ms"] = (call[0] - launch.t0) / 1e6
                banner = launch.wait_event("picture:Banner")
                if banner is None:
                    raise launch.failure("the banner was not painted")
                row["banner_ms"] = (banner - launch.t0) / 1e6
            time.sleep(self.args.settle)
            row.update(proc_status(launch.proc.pid))
            pid = launch.proc.pid
            ticks0, wake0, ns0 = cpu_ticks(pid), wakeups(pid), cpu_ns(pid)
            time.sleep(self.args.idle_seconds)
            row["idle_ticks"] = cpu_ticks(pid) - ticks0
            row["idle_wakeups"] = wakeups(pid) - wake0
            row["idle_ms"] = (cpu_ns(pid) - ns0) / 1e6
            row["startup_cpu_ms"] = ticks0 * 1000 / CLK_TCK
            if self.args.drag:
                row.update(drag(launch, self.args.drag_moves, self.args.drag_pause))
                if not row["drag_followed"]:
                    raise launch.failure("the window did not follow the drag: moved %s"
                                         % row["drag_moved"])
            row["close_idle_ms"], row["exit_status"] = self.close(launch, xdisplay)
            if row["exit_status"] != 0:
                raise launch.failure("ended with status %d after a close request"
                                     % row["exit_status"])
            return row
        finally:
            if launch is not None:
                launch.kill()
            xdisplay.close()
            xvfb.stop()

    # (5): the close request while the address file's download is stalled.
    def stalled_close_run(self, server):
        xvfb = Xvfb()
        xdisplay = XDisplay(xvfb.display)
        launch = None
        try:
            server.drain()
            launch = self.start("program", server, xvfb)
            if launch.wait_event("first-paint") is None:
                raise launch.failure("no first paint")
            if server.wait_for("stalled", ADDRESS_PATH) is None:
                raise launch.failure("did not ask for the address file")
            time.sleep(0.1)
            ms, status = self.close(launch, xdisplay)
            if status != 0:
                raise launch.failure("ended with status %d after a close request" % status)
            if os.path.exists(os.path.join(launch.workdir, "3421.fgp")):
                raise launch.failure("left 3421.fgp behind")
            return {"kind": "program", "close_stalled_ms": ms}
        finally:
            if launch is not None:
                launch.kill()
            xdisplay.close()
            xvfb.stop()

    # (7): one launch with a given address file and banner in www.
    def growth_run(self, server, www):
        xvfb = Xvfb()
        xdisplay = XDisplay(xvfb.display)
        launch = None
        try:
            server.drain()
            launch = self.start("program", server, xvfb)
            row = {}
            served = server.wait_for("served", ADDRESS_PATH, timeout=120)
            if served is None:
                raise launch.failure("did not ask for the address file")
            row["download_ms"] = (int(served[4]) - int(served[3])) / 1e6
            call = launch.wait_opener(timeout=60)
            if call is None:
                raise launch.failure("the opener was not called")
            row["opener_ms"] = (call[0] - launch.t0) / 1e6
            # What the program spent between the last byte sent and the opener's call.
            row["after_download_ms"] = (call[0] - int(served[4])) / 1e6
            served = server.wait_for("served", BANNER_PATH, timeout=60)
            if served is None:
                raise launch.failure("did not ask for the banner")
            # The banner is painted soon after it arrives, or refused.
            banner = launch.wait_event("picture:Banner", timeout=5)
            row["banner_ms"] = (banner - launch.t0) / 1e6 if banner else None
            settle_cpu(launch.proc.pid)
            row["cpu_ms"] = cpu_ticks(launch.proc.pid) * 1000 / CLK_TCK
            row.update(proc_status(launch.proc.pid))
            self.close(launch, xdisplay)
            return row
        finally:
            if launch is not None:
                launch.kill()
            xdisplay.close()
            xvfb.stop()


# ---- statistics and the table ------------------------------------------------------------

def stats(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    n = len(values)
    if n >= 4:
        q = statistics.quantiles(values, n=4, method="inclusive")
        q1, q3 = q[0], q[2]
    else:
        q1, q3 = values[0], values[-1]
    return {"n": n, "median": statistics.median(values), "min": values[0], "max": values[-1],
            "q1": q1, "q3": q3}


def noise(s):
    """Half the spread that was measured: the IQR from 4 runs on, the range below that."""
    return (s["q3"] - s["q1"]) / 2


def fmt(s, unit="", digits=1):
    if s is None:
        return "–"
    f = "%%.%df" % digits
    return (f % s["median"]) + unit + " (" + (f % s["min"]) + "–" + (f % s["max"]) + ")"


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            mem = "%.1f GiB" % (kib / 1024 / 1024)
    except (OSError, ValueError):
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "memory": mem,
            "kernel": platform.release()}


def evaluate(rows, idle_seconds, opener_limit=1.10, rss_limit=1.15):
    """The targets, as ratios of medians of the same run, and whether each missed by more
    than the noise measured (the half-spreads of both sides)."""
    prog = [r for r in rows if r.get("kind") == "program" and "first_paint_ms" in r]
    base = [r for r in rows if r.get("kind") == "baseline"]
    stalled = [r for r in rows if "close_stalled_ms" in r]
    col = lambda rs, key: stats([r.get(key) for r in rs])
    results = []

    def ratio_target(name, p, b, limit):
        ratio = p["median"] / b["median"]
        # The most favourable reading the noise allows: is even that over the limit?
        best = (p["median"] - noise(p)) / (b["median"] + noise(b))
        results.append({"name": name, "value": ratio, "limit": limit, "met": ratio <= limit,
                        "beyond_noise": best > limit})

    p_open, b_paint = col(prog, "opener_ms"), col(base, "first_paint_ms")
    ratio_target("(2) start → opener / floor's start → first paint", p_open, b_paint,
                 opener_limit)
    ratio_target("(3) VmRSS after the banner / floor's", col(prog, "VmRSS"), col(base, "VmRSS"),
                 rss_limit)
    p_idle, b_idle = col(prog, "idle_ticks"), col(base, "idle_ticks")
    results.append({"name": "(4) CPU ticks in %g s idle" % idle_seconds, "value": p_idle["median"],
                    "limit": 0,
                    "met": p_idle["max"] == 0,
                    # Ticks the floor used in the same idle time are this machine's noise.
                    "beyond_noise": p_idle["median"] > b_idle["max"]})
    if stalled:
        s = col(stalled, "close_stalled_ms")
        results.append({"name": "(5) close → ended, download stalled (ms)", "value": s["median"],
                        "limit": 100, "met": s["max"] <= 100,
                        "beyond_noise": s["median"] - noise(s) > 100})
    p_drag, b_drag = col(prog, "drag_ms"), col(base, "drag_ms")
    if p_drag and b_drag:
        ratio_target("(6) CPU per drag / floor's", p_drag, b_drag, 1.2)
    return results


def table(rows, growth, args):
    prog = [r for r in rows if r.get("kind") == "program" and "first_paint_ms" in r]
    base = [r for r in rows if r.get("kind") == "baseline"]
    stalled = [r for r in rows if "close_stalled_ms" in r]
    col = lambda rs, key: stats([r.get(key) for r in rs])
    kib = lambda rs, key: stats([r[key] / 1024 for r in rs if key in r])
    per1000 = 1000 / args.drag_moves
    drag_ms = lambda rs: stats([r["drag_ms"] * per1000 for r in rs if "drag_ms" in r])
    drag_ticks = lambda rs, key: stats([r[key] * per1000 for r in rs if key in r])
    out = []
    out.append("| measure | program | floor (baseline) | program / floor |")
    out.append("|---|---|---|---|")

    def row(name, p, b, unit, digits=1, ratio=True):
        r = "%.2f" % (p["median"] / b["median"]) if ratio and p and b and b["median"] else "–"
        out.append("| %s | %s | %s | %s |" % (name, fmt(p, unit, digits), fmt(b, unit, digits), r))

    b_paint = col(base, "first_paint_ms")
    row("(1) start → first paint", col(prog, "first_paint_ms"), b_paint, " ms")
    p_open = col(prog, "opener_ms")
    out.append("| (2) start → opener called with the address | %s | %s (its first paint) | %.2f |"
               % (fmt(p_open, " ms"), fmt(b_paint, " ms"), p_open["median"] / b_paint["median"]))
    p_banner = col(prog, "banner_ms")
    out.append("| (2) start → banner painted | %s | – | %.2f |"
               % (fmt(p_banner, " ms"), p_banner["median"] / b_paint["median"]))
    row("CPU used before the idle phase (all threads)", col(prog, "startup_cpu_ms"), col(base, "startup_cpu_ms"),
        " ms", 0)
    row("(3) VmRSS after the banner (floor: after its paint)", kib(prog, "VmRSS"),
        kib(base, "VmRSS"), " MiB")
    row("    of which anonymous", kib(prog, "RssAnon"), kib(base, "RssAnon"), " MiB")
    row("    of which file-backed", kib(prog, "RssFile"), kib(base, "RssFile"), " MiB")
    row("    of which shared memory", kib(prog, "RssShmem"), kib(base, "RssShmem"), " MiB")
    row("(4) CPU ticks in %g s idle" % args.idle_seconds, col(prog, "idle_ticks"),
        col(base, "idle_ticks"), "", 0, ratio=False)
    row("    context switches in that time", col(prog, "idle_wakeups"), col(base, "idle_wakeups"),
        "", 0, ratio=False)
    if stalled:
        out.append("| (5) close request → ended, download stalled | %s | – | – |"
                   % fmt(col(stalled, "close_stalled_ms"), " ms"))
    row("    close request → ended, idle", col(prog, "close_idle_ms"), col(base, "close_idle_ms"),
        " ms")
    if any("drag_ms" in r for r in prog):
        row("(6) CPU per 1000 drag moves", drag_ms(prog), drag_ms(base), " ms")
        row("    the same in ticks", drag_ticks(prog, "drag_ticks"),
            drag_ticks(base, "drag_ticks"), "", 0)
        row("    the X server's ticks in that drag", drag_ticks(prog, "drag_xvfb_ticks"),
            drag_ticks(base, "drag_xvfb_ticks"), "", 0)
    out.append("")
    out.append("Medians, with min–max, of %d runs each, alternating." % len(base))
    if growth:
        out.append("")
        out.append("| (7) input | download (server) | last byte → opener | start → opener | "
                   "start → banner | CPU ms | VmRSS MiB | VmHWM MiB |")
        out.append("|---|---|---|---|---|---|---|---|")
        for g in growth:
            rs = g["runs"]
            dl = stats([r.get("download_ms") for r in rs])
            banner = stats([r["banner_ms"] for r in rs if r["banner_ms"] is not None])
            refused = sum(r["banner_ms"] is None for r in rs)
            btext = fmt(banner, " ms") if banner else "refused"
            if banner and refused:
                btext += ", %d refused" % refused
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                g["name"], fmt(dl, " ms"), fmt(stats([r.get("after_download_ms") for r in rs]), " ms"),
                fmt(stats([r["opener_ms"] for r in rs]), " ms"),
                btext, fmt(stats([r["cpu_ms"] for r in rs]), "", 0),
                fmt(stats([r["VmRSS"] / 1024 for r in rs]), ""),
                fmt(stats([r["VmHWM"] / 1024 for r in rs]), "")))
    return "\n".join(out)


# ---- the growth sweep's inputs ------------------------------------------------------------

def write_address_file(path, template, size):
    """The server's own file, then filler lines up to `size` bytes."""
    with open(path, "wb") as f:
        f.write(template[:size])
        left = size - min(size, len(template))
        line = b"x" * 126 + b"\r\n"
        block = line * 8192
        while left > 0:
            f.write(block[:left])
            left -= min(left, len(block))


def write_jpeg(path, width, height):
    from PIL import Image  # python3-pil, among the tests' packages
    rng = random.Random(width * 7919 + height)
    small = Image.new("RGB", (32, 32))
    small.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                   for _ in range(32 * 32)])
    small.resize((width, height), Image.BILINEAR).save(path, "JPEG", quality=85)


def growth(bench, args):
    results = []
    www = os.path.join(bench.tmp, "www-growth")
    shutil.copytree(bench.www, www)
    address = os.path.join(www, ADDRESS_PATH.lstrip("/"))
    banner = os.path.join(www, BANNER_PATH.lstrip("/"))
    with open(address, "rb") as f:
        template = f.read()
    with open(banner, "rb") as f:
        native_banner = f.read()
    server = Server(www)
    try:
        def measure(name):
            runs = []
            for _ in range(args.growth_runs):
                row = bench.growth_run(server, www)
                runs.append(row)
            print("  %s: opener %.0f ms, banner %s" % (
                name, statistics.median(r["opener_ms"] for r in runs),
                ", ".join("%.0f" % r["banner_ms"] if r["banner_ms"] else "refused" for r in runs)),
                file=sys.stderr)
            results.append({"name": name, "runs": runs})
            return runs

        for size in (1 << 10, 1 << 20, 10 << 20, 100 << 20):
            write_address_file(address, template, size)
            measure("address file %s" % human(size))
        with open(address, "wb") as f:
            f.write(template)
        for width, height in ((473, 65), (1000, 1000), (2000, 2000), (4000, 4000), (4096, 4097)):
            write_jpeg(banner, width, height)
            measure("banner %d×%d JPEG (%s)" % (width, height, human(os.path.getsize(banner))))
        with open(banner, "wb") as f:
            f.write(native_banner)
    finally:
        server.stop()
    return results


def human(size):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return "%g %s" % (round(size / scale, 1), unit)
    return "%d B" % size


# ---- main ----------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", metavar="ROOT", help=argparse.SUPPRESS)
    parser.add_argument("--stall", action="append", help=argparse.SUPPRESS)
    parser.add_argument("--lifetime", type=float, default=3600, help=argparse.SUPPRESS)
    parser.add_argument("--program")
    parser.add_argument("--baseline")
    parser.add_argument("--opener-dir", help="folder with the fake xdg-open")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--settle", type=float, default=0.5,
                        help="wait after the banner (floor: first paint) before reading memory")
    parser.add_argument("--no-drag", dest="drag", action="store_false")
    parser.add_argument("--drag-moves", type=int, default=1000)
    parser.add_argument("--drag-pause", type=float, default=0.002,
                        help="seconds between moves, so that Qt does not merge them")
    parser.add_argument("--no-growth", dest="growth", action="store_false")
    parser.add_argument("--growth-runs", type=int, default=3)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when (2), (3) or (4) miss their target beyond the noise")
    parser.add_argument("--opener-limit", type=float, default=1.10,
                        help="the limit of (2), start → opener over the floor's first paint")
    parser.add_argument("--rss-limit", type=float, default=1.15,
                        help="the limit of (3), resident memory over the floor's")
    parser.add_argument("--json", help="write every sample here")
    parser.add_argument("--keep", action="store_true", help="keep the working folders")
    args = parser.parse_args()
    if args.serve:
        args.root = os.path.abspath(args.serve)
        serve(args)
        return 0
    for name in ("program", "baseline", "opener_dir"):
        if not getattr(args, name):
            parser.error("--%s is needed" % name.replace("_", "-"))
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            parser.error(tool + " is missing (tools/deps.sh test installs it)")
    args.program = os.path.abspath(args.program)
    args.baseline = os.path.abspath(args.baseline)
    args.opener_dir = os.path.abspath(args.opener_dir)

    bench = Bench(args)
    rows, grown = [], []
    started = time.monotonic()
    try:
        server = Server(bench.www)
        stall_server = Server(bench.www, stall=[ADDRESS_PATH])
        try:
            for i in range(args.runs):
                order = ("program", "baseline") if i % 2 == 0 else ("baseline", "program")
                for kind in order:
                    rows.append(bench.normal_run(kind, server))
                rows.append(bench.stalled_close_run(stall_server))
                p = [r for r in rows[-3:] if r.get("kind") == "program" and "opener_ms" in r][0]
                b = [r for r in rows[-3:] if r.get("kind") == "baseline"][0]
                print("run %d/%d: opener %.1f ms, floor's paint %.1f ms, RSS %.1f/%.1f MiB, "
                      "idle ticks %d/%d, stalled close %.1f ms" % (
                          i + 1, args.runs, p["opener_ms"], b["first_paint_ms"],
                          p["VmRSS"] / 1024, b["VmRSS"] / 1024, p["idle_ticks"],
                          b["idle_ticks"], rows[-1]["close_stalled_ms"]), file=sys.stderr)
        finally:
            server.stop()
            stall_server.stop()
        if args.growth:
            grown = growth(bench, args)
    finally:
        bench.cleanup()

    results = evaluate(rows, args.idle_seconds, args.opener_limit, args.rss_limit)
    info = machine()
    print("Machine: %d CPUs, %s, %s memory, Linux %s; %.0f s in all." % (
        info["nproc"], info["cpu"], info["memory"], info["kernel"], time.monotonic() - started))
    print()
    print(table(rows, grown, args))
    print()
    print("| target | measured | limit | met |")
    print("|---|---|---|---|")
    for r in results:
        verdict = "yes" if r["met"] else ("**no**" if r["beyond_noise"] else "no, within noise")
        print("| %s | %.2f | %g | %s |" % (r["name"], r["value"], r["limit"], verdict))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": info, "args": vars(args), "rows": rows, "growth": grown,
                       "targets": results}, f, indent=1)
    if args.check:
        checked = [r for r in results if r["name"][:3] in ("(2)", "(3)", "(4)")]
        failed = [r for r in checked if not r["met"] and r["beyond_noise"]]
        for r in failed:
            print("MISSED beyond the noise: %s: %.2f > %g" % (r["name"], r["value"], r["limit"]))
        return 1 if failed else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
