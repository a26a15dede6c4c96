#!/usr/bin/python3
"""Measures the program against two floors, side by side: a bare Qt window
(bench/baseline.cpp) and the job done with the least (bench/least_job.cpp).

Every launch gets its own Xvfb (no window manager) and its own working folder; the address
file and the banner come from a static loopback server. Both are the end-to-end harness's
(tests/e2e/harness). The program and the floors
print CLOCK_MONOTONIC times at their paints (VASHELO_TRACE_PAINT=1) and a fake xdg-open
notes when it is called, on the clock this script reads with time.monotonic_ns(). Each
measure (what, how it is collected from a launch, its limit) is one entry of MEASURES.

bench/run.sh builds and calls this; see docs/performance.md for what each row means.
"""

import argparse
import contextlib
import dataclasses
import json
import os
import platform
import random
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The private X server, its Xlib connection and the static web server are the end-to-end
# harness's.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness.static_server import StaticServer  # noqa: E402
from harness.xserver import XConnection, XServer  # noqa: E402

ADDRESS_PATH = "/vashelo/kelmora/1.fgp"
BANNER_PATH = "/vashelo/kelmora/banner.jpg"
PROGRAM_TITLE = "Vashelo kelmora"
BASELINE_TITLE = "Vashelo baseline"
LEAST_JOB_TITLE = "Vashelo least job"
# The window's place as both set it, and the skin point a drag starts from (client).
WINDOW_POS = (327, 59)
DRAG_START = (200, 100)
# Big enough for a drag of 1000 one-pixel diagonal steps to stay on the screen.
SCREEN_SIZE = (2600, 1600)
CLK_TCK = os.sysconf("SC_CLK_TCK")
EVENT_TIMEOUT = 20.0


# ---- X: the display's windows ---------------------------------------------------------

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


def mapped_files(pid):
    """Resident KiB of each file mapped into the process (/proc/PID/smaps), by path."""
    files = {}
    path = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                parts = line.split(None, 5)
                path = parts[5].strip() if len(parts) == 6 and parts[5].startswith("/") else None
            elif first == "Rss:" and path is not None:
                files[path] = files.get(path, 0) + int(line.split()[1])
    return files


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


@contextlib.contextmanager
def cpu_hogs():
    """One busy process per CPU this process may run on (and so the program), each held to
    its CPU, at the bench's niceness, which the program has too; stopped by their ids."""
    hogs = []
    try:
        for cpu in sorted(os.sched_getaffinity(0)):
            hog = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                   stdin=subprocess.DEVNULL)
            hogs.append(hog)
            os.sched_setaffinity(hog.pid, {cpu})
        # Time for each to be scheduled and spinning before anything is measured.
        time.sleep(0.2)
        yield len(hogs)
    finally:
        for hog in hogs:
            hog.kill()
        for hog in hogs:
            hog.wait()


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
    ticks0, ns0, x_ticks0 = cpu_ticks(pid), cpu_ns(pid), cpu_ticks(launch.xvfb.proc.pid)
    result = xdotool(launch.display, "mousedown", "1", *steps, "mouseup", "1", timeout=300)
    if result.returncode != 0:
        raise RuntimeError("xdotool drag failed: " + result.stderr)
    settle_cpu(pid)
    ticks1, ns1, x_ticks1 = cpu_ticks(pid), cpu_ns(pid), cpu_ticks(launch.xvfb.proc.pid)
    x1, y1 = window_position(launch.display, window)
    followed = (x1 - x0, y1 - y0) == (moves, moves)
    return {"drag_ticks": ticks1 - ticks0, "drag_ms": (ns1 - ns0) / 1e6,
            "drag_xvfb_ticks": x_ticks1 - x_ticks0, "drag_followed": followed,
            "drag_moved": [x1 - x0, y1 - y0]}


# ---- the subjects -------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Subject:
    kind: str      # the key of its rows
    column: str    # its name in the table
    title: str     # its window's title
    opens: bool    # it calls the opener with line 1 of the address file


PROGRAM = Subject("program", "program", PROGRAM_TITLE, True)
BASELINE = Subject("baseline", "bare window", BASELINE_TITLE, False)
LEAST_JOB = Subject("least_job", "least job", LEAST_JOB_TITLE, True)
SUBJECTS = (PROGRAM, BASELINE, LEAST_JOB)
FLOORS = (BASELINE, LEAST_JOB)
BY_KIND = {s.kind: s for s in SUBJECTS}


class Bench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="vashelo-bench-")
        self.www = os.path.join(self.tmp, "www")
        shutil.copytree(os.path.join(ROOT, "server", "vashelo"), os.path.join(self.www, "vashelo"))
        with open(os.path.join(self.www, ADDRESS_PATH.lstrip("/")), "rb") as f:
            self.address = f.read().split(b"\n", 1)[0].rstrip(b"\r").decode("latin-1")
        self.launches = 0
        self.exe = {"program": args.program, "baseline": args.baseline,
                    "least_job": args.least_job}

    def workdir(self):
        self.launches += 1
        path = os.path.join(self.tmp, "run%03d" % self.launches)
        os.makedirs(path)
        return path

    def cleanup(self):
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, subject, server, xvfb):
        port = server.port if server is not None else None
        launch = Launch(self.exe[subject.kind], subject.title, self.args.opener_dir, port,
                        self.workdir(), xvfb.display)
        launch.xvfb = xvfb
        return launch

    def close(self, launch, connection, limit=10.0):
        window = find_window(launch.display, launch.title)
        sent = time.monotonic_ns()
        connection.send_delete_window(window)
        status = launch.wait_exit(limit)
        if status is None:
            raise launch.failure("did not end within %g s of the close request" % limit)
        return (launch.ended_ns - sent) / 1e6, status

    def idles(self, subject):
        return subject is not LEAST_JOB or self.args.least_idle

    @contextlib.contextmanager
    def launched(self, subject, server):
        """A launch of `subject` on an X server of its own, with an Xlib connection to send
        the close request; the launch, the connection and the X server end afterwards."""
        xvfb = XServer(self.tmp, size=SCREEN_SIZE)
        xvfb.start()
        try:
            with XConnection(xvfb.display) as connection:
                server.drain()
                launch = self.start(subject, server, xvfb)
                try:
                    yield launch, connection
                finally:
                    launch.kill()
        finally:
            xvfb.stop()

    # One launch against the normal server. It records what it saw, as CLOCK_MONOTONIC times
    # and /proc readings; MEASURES turn these into the rows.
    def normal_run(self, subject, server):
        with self.launched(subject, server) as (launch, connection):
            seen = {"kind": subject.kind, "run": "normal", "t0": launch.t0}
            seen["first-paint"] = launch.wait_event("first-paint")
            if seen["first-paint"] is None:
                raise launch.failure("no first paint")
            if subject.opens:
                call = launch.wait_opener()
                if call is None:
                    raise launch.failure("the opener was not called")
                if call[1].rstrip("\n") != self.address:
                    raise launch.failure("the opener got %r, not %r" % (call[1], self.address))
                seen["opener"] = call[0]
            if subject is PROGRAM:
                seen["banner"] = launch.wait_event("picture:Banner")
                if seen["banner"] is None:
                    raise launch.failure("the banner was not painted")
            if subject is LEAST_JOB:
                seen["fetched"] = launch.wait_event("fetched")
                seen["lines-shown"] = launch.wait_event("lines-shown")
                seen["text"] = launch.wait_event("text-painted")
                if seen["text"] is None or seen["text"] > seen["opener"]:
                    raise launch.failure("the opener was called before the text was painted")
            time.sleep(self.args.settle)
            pid = launch.proc.pid
            seen["status"] = proc_status(pid)
            seen["files"] = mapped_files(pid)
            seen["ticks"] = cpu_ticks(pid)
            if self.idles(subject):
                ticks0, wake0, ns0 = cpu_ticks(pid), wakeups(pid), cpu_ns(pid)
                time.sleep(self.args.idle_seconds)
                seen["idle"] = {"ticks": cpu_ticks(pid) - ticks0,
                                "wakeups": wakeups(pid) - wake0,
                                "ms": (cpu_ns(pid) - ns0) / 1e6}
            if self.args.drag:
                moved = drag(launch, self.args.drag_moves, self.args.drag_pause)
                if not moved["drag_followed"]:
                    raise launch.failure("the window did not follow the drag: moved %s"
                                         % moved["drag_moved"])
                seen["drag"] = dict(moved, moves=self.args.drag_moves)
            seen["close_ms"], status = self.close(launch, connection)
            if status != 0:
                raise launch.failure("ended with status %d after a close request" % status)
            return seen

    # The close request while the address file's download is stalled; `loaded`: while every
    # CPU the program may run on is kept busy.
    def stalled_close_run(self, server, loaded=False):
        with self.launched(PROGRAM, server) as (launch, connection):
            if launch.wait_event("first-paint") is None:
                raise launch.failure("no first paint")
            if server.wait_for("stalled", ADDRESS_PATH) is None:
                raise launch.failure("did not ask for the address file")
            time.sleep(0.1)
            seen = {"kind": "program", "run": "loaded" if loaded else "stalled"}
            with cpu_hogs() if loaded else contextlib.nullcontext(0) as hogs:
                seen["close_ms"], status = self.close(launch, connection)
                seen["hogs"], seen["load"] = hogs, os.getloadavg()[0]
            if status != 0:
                raise launch.failure("ended with status %d after a close request" % status)
            if os.path.exists(os.path.join(launch.workdir, "3421.fgp")):
                raise launch.failure("left 3421.fgp behind")
            return seen

    # The growth sweep: one launch with a given address file and banner in www.
    def growth_run(self, server, www):
        with self.launched(PROGRAM, server) as (launch, connection):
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
            self.close(launch, connection)
            return row


# ---- the measures ------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Limit:
    """A target: `value` (the subject's median, or its ratio to `floor`'s) at most `limit`.
    `limit` is a number or the name of the option that gives it."""
    name: str
    limit: object
    floor: Subject = None       # None: an absolute value
    zero_ticks: bool = False    # idle ticks: met only when no run used any
    checked: bool = False       # --check fails the run when it misses beyond the noise
    median: bool = False        # an absolute value met by the median (else by every run)

    def value_of(self, args):
        return getattr(args, self.limit) if isinstance(self.limit, str) else self.limit


@dataclasses.dataclass(frozen=True)
class Context:
    """What a measure may need beyond its own launch: the files any run of the least job
    mapped, and libcurl with the libraries it needs."""
    least_files: frozenset = frozenset()
    curl_files: frozenset = frozenset()


@dataclasses.dataclass(frozen=True)
class Measure:
    key: str                    # its field in the rows and the JSON
    label: str                  # its row in the table
    collect: object             # (what a launch saw, Context) -> value, or None
    unit: str = ""
    digits: int = 1
    kinds: tuple = ("program", "baseline", "least_job")
    run: str = "normal"         # the launches it comes from: "normal", "stalled", "loaded"
    # For each floor, the key of the floor's measure the program is divided by (and, for
    # the least job, subtracted from); a floor not named gets no ratio.
    against: dict = None
    limit: Limit = None

    def floor_key(self, floor):
        against = self.against if self.against is not None else {f.kind: self.key for f in FLOORS}
        return against.get(floor.kind)


def since_start(event):
    return lambda seen, ctx: (seen[event] - seen["t0"]) / 1e6 if seen.get(event) else None


def status_mib(field):
    return lambda seen, ctx: seen["status"][field] / 1024 if "status" in seen else None


def idle(field):
    return lambda seen, ctx: seen["idle"][field] if "idle" in seen else None


def per_1000_moves(field):
    return lambda seen, ctx: (seen["drag"][field] * 1000 / seen["drag"]["moves"]
                              if "drag" in seen else None)


def is_library(path):
    return ".so" in os.path.basename(path)


def files_mib(pick):
    def collect(seen, ctx):
        if "files" not in seen or not ctx.least_files:
            return None
        return sum(kib for path, kib in seen["files"].items() if pick(path, ctx)) / 1024
    return collect


MEASURES = (
    Measure("first_paint_ms", "(1) start → first paint", since_start("first-paint"), " ms"),
    Measure("opener_ms", "(2) start → opener called with the address", since_start("opener"),
            " ms", kinds=("program", "least_job"),
            against={"baseline": "first_paint_ms", "least_job": "opener_ms"},
            limit=Limit("(2) start → opener / bare window's start → first paint", "opener_limit",
                        BASELINE, checked=True)),
    Measure("fetched_ms", "    start → the address file read from the socket",
            since_start("fetched"), " ms", kinds=("least_job",)),
    Measure("lines_shown_ms", "    start → its lines on the UI thread",
            since_start("lines-shown"), " ms", kinds=("least_job",)),
    Measure("text_ms", "    start → its text painted", since_start("text"),
            " ms", kinds=("least_job",)),
    Measure("banner_ms", "(2) start → banner painted", since_start("banner"), " ms",
            kinds=("program",), against={"baseline": "first_paint_ms"}),
    Measure("startup_cpu_ms", "CPU used before the idle phase (all threads)",
            lambda seen, ctx: seen["ticks"] * 1000 / CLK_TCK if "ticks" in seen else None,
            " ms", 0),
    Measure("VmRSS", "(3) VmRSS after the banner (floors: after their last step)",
            status_mib("VmRSS"), " MiB",
            limit=Limit("(3) VmRSS after the banner / bare window's", "rss_limit", BASELINE,
                        checked=True)),
    Measure("RssAnon", "    of which anonymous", status_mib("RssAnon"), " MiB"),
    Measure("RssFile", "    of which file-backed", status_mib("RssFile"), " MiB"),
    Measure("RssShmem", "    of which shared memory", status_mib("RssShmem"), " MiB"),
    Measure("only_program_files", "    of which files the least job does not map",
            files_mib(lambda path, ctx: path not in ctx.least_files), " MiB",
            kinds=("program",), against={}),
    Measure("curl_files", "        of which libcurl and the libraries only it brings",
            files_mib(lambda path, ctx: path not in ctx.least_files and path in ctx.curl_files),
            " MiB", kinds=("program",), against={}),
    Measure("idle_ticks", "(4) CPU ticks in {idle} idle", idle("ticks"), "", 0, against={},
            limit=Limit("(4) CPU ticks in {idle} idle", 0, BASELINE, zero_ticks=True,
                        checked=True)),
    Measure("idle_wakeups", "    context switches in that time", idle("wakeups"), "", 0,
            against={}),
    Measure("close_stalled_ms", "(5) close request → ended, download stalled",
            lambda seen, ctx: seen["close_ms"], " ms", kinds=("program",), run="stalled",
            against={}, limit=Limit("(5) close → ended, download stalled (ms)", 100)),
    Measure("close_loaded_ms", "(5) close request → ended, download stalled, under load "
            "({cpus} CPUs, one busy process on each)",
            lambda seen, ctx: seen["close_ms"], " ms", kinds=("program",), run="loaded",
            against={}, limit=Limit("(5) close → ended, download stalled, under load (ms)",
                                    100, median=True, checked=True)),
    Measure("close_idle_ms", "    close request → ended, idle",
            lambda seen, ctx: seen["close_ms"], " ms"),
    Measure("drag_ms", "(6) CPU per 1000 drag moves", per_1000_moves("drag_ms"), " ms",
            limit=Limit("(6) CPU per drag / bare window's", 1.2, BASELINE)),
    Measure("drag_ticks", "    the same in ticks", per_1000_moves("drag_ticks"), "", 0),
    Measure("drag_xvfb_ticks", "    the X server's ticks in that drag",
            per_1000_moves("drag_xvfb_ticks"), "", 0),
)
BY_KEY = {m.key: m for m in MEASURES}


def curl_libraries(observations):
    """libcurl as the program mapped it, and every library it needs (ldd's list)."""
    for seen in observations:
        for path in seen.get("files", {}):
            if os.path.basename(path).startswith("libcurl"):
                found = {path, os.path.realpath(path)}
                out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
                for line in out.splitlines():
                    match = re.search(r"=> (/\S+)", line)
                    if match:
                        found |= {match.group(1), os.path.realpath(match.group(1))}
                return frozenset(found)
    return frozenset()


def context_of(observations):
    least = [set(s["files"]) for s in observations if s["kind"] == "least_job" and "files" in s]
    return Context(frozenset().union(*least) if least else frozenset(),
                   curl_libraries([s for s in observations if s["kind"] == "program"]))


def rows_of(observations, ctx):
    """One row per launch: its kind and run, and every measure that applies to it."""
    rows = []
    for seen in observations:
        row = {"kind": seen["kind"], "run": seen["run"]}
        for m in MEASURES:
            if seen["kind"] in m.kinds and seen["run"] == m.run:
                value = m.collect(seen, ctx)
                if value is not None:
                    row[m.key] = value
        rows.append(row)
    return rows


def column(rows, kind, key):
    m = BY_KEY[key]
    return stats([r.get(key) for r in rows if r["kind"] == kind and r["run"] == m.run])


# ---- statistics and the tables ------------------------------------------------------------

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
    load = "%.2f %.2f %.2f" % os.getloadavg()
    return {"nproc": os.cpu_count(), "cpu": model, "memory": mem,
            "kernel": platform.release(), "load": load}


def evaluate(rows, args):
    """The targets, from the measures that have one: medians of the same run (or their
    ratios), and whether each missed by more than the noise measured (the half-spreads of
    both sides)."""
    results = []
    for m in MEASURES:
        if m.limit is None:
            continue
        p = column(rows, "program", m.key)
        if p is None:
            continue
        target = m.limit
        limit = target.value_of(args)
        floor = None
        if target.floor is not None:
            floor = column(rows, target.floor.kind, m.floor_key(target.floor) or m.key)
            if floor is None:
                continue
        if target.zero_ticks:
            # Ticks the floor used in the same idle time are this machine's noise.
            value, met, beyond = p["median"], p["max"] == 0, p["median"] > floor["max"]
        elif floor is None:
            value, met = p["median"], (p["median"] if target.median else p["max"]) <= limit
            beyond = p["median"] - noise(p) > limit
        else:
            value = p["median"] / floor["median"]
            met = value <= limit
            # The most favourable reading the noise allows: is even that over the limit?
            beyond = (p["median"] - noise(p)) / (floor["median"] + noise(floor)) > limit
        results.append({"name": target.name.format(idle="%g s" % args.idle_seconds), "key": m.key,
                        "value": value, "limit": limit, "met": met, "beyond_noise": beyond,
                        "checked": target.checked})
    return results


def table(rows, floors, args):
    """The measures as a Markdown table: each subject's median (min–max), then the program
    over each floor, and the program minus the least job (what the program adds)."""
    head = ["measure", PROGRAM.column] + [f.column for f in floors]
    head += ["program / " + f.column for f in floors]
    if LEAST_JOB in floors:
        head.append("program − least job")
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for m in MEASURES:
        p = column(rows, "program", m.key)
        cells = [fmt(column(rows, s.kind, m.key) if s.kind in m.kinds else None, m.unit, m.digits)
                 for s in (PROGRAM,) + tuple(floors)]
        if p is None and all(c == "–" for c in cells):
            continue
        ratios, added = [], None
        for f in floors:
            key = m.floor_key(f)
            b = column(rows, f.kind, key) if key else None
            if p is None or b is None or not b["median"]:
                ratios.append("–")
                continue
            text = "%.2f" % (p["median"] / b["median"])
            if key != m.key:
                text += " (to its %s)" % BY_KEY[key].label.split("→", 1)[-1].strip()
            ratios.append(text)
            if f is LEAST_JOB:
                added = "%+.*f%s" % (m.digits, p["median"] - b["median"], m.unit)
        line = [m.label.format(idle="%g s" % args.idle_seconds,
                               cpus=len(os.sched_getaffinity(0)))] + cells + ratios
        if LEAST_JOB in floors:
            line.append(added or "–")
        out.append("| " + " | ".join(line) + " |")
    out.append("")
    counts = ", ".join("%s %d" % (s.column, sum(1 for r in rows if r["kind"] == s.kind
                                               and r["run"] == "normal"))
                       for s in (PROGRAM,) + tuple(floors))
    out.append("Medians, with min–max, taking turns; runs: %s." % counts)
    return "\n".join(out)


def only_program_files(observations, ctx, top=14):
    """The files only the program maps, by their median resident KiB."""
    if not ctx.least_files:
        return ""
    per_file = {}
    runs = [s for s in observations if s["kind"] == "program" and "files" in s]
    for seen in runs:
        for path, kib in seen["files"].items():
            if path not in ctx.least_files:
                per_file.setdefault(path, []).append(kib)
    ranked = sorted(per_file.items(), key=lambda item: -statistics.median(
        item[1] + [0] * (len(runs) - len(item[1]))))
    parts = []
    for path, kibs in ranked[:top]:
        kib = statistics.median(kibs + [0] * (len(runs) - len(kibs)))
        mark = " (libcurl's)" if path in ctx.curl_files else ""
        parts.append("%s %.2f%s" % (os.path.basename(path), kib / 1024, mark))
    return ("Mapped by the program, not by the least job (median MiB resident, %d of %d files): "
            % (min(top, len(ranked)), len(ranked)) + ", ".join(parts) + ".")


def growth_table(growth):
    out = ["| (7) input | download (server) | last byte → opener | start → opener | "
           "start → banner | CPU ms | VmRSS MiB | VmHWM MiB |",
           "|---|---|---|---|---|---|---|---|"]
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
    server = StaticServer(www)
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

def progress(i, args, seen_now, floors):
    rows = rows_of(seen_now, Context())
    value = lambda kind, key: next((r[key] for r in rows if r["kind"] == kind and key in r), None)
    text = "run %d/%d: opener %.1f ms, bare window's paint %.1f ms" % (
        i + 1, args.runs, value("program", "opener_ms"), value("baseline", "first_paint_ms"))
    if LEAST_JOB in floors:
        text += ", least job's opener %.1f ms" % value("least_job", "opener_ms")
    text += ", RSS " + "/".join("%.1f" % value(s.kind, "VmRSS") for s in (PROGRAM,) + floors)
    text += " MiB, idle ticks " + "/".join(
        "–" if value(s.kind, "idle_ticks") is None else "%d" % value(s.kind, "idle_ticks")
        for s in (PROGRAM,) + floors)
    text += ", stalled close %.1f ms" % value("program", "close_stalled_ms")
    loaded = next((s for s in seen_now if s["run"] == "loaded"), None)
    if loaded:
        text += ", under load %.1f ms (%d busy processes, load average %.2f)" % (
            loaded["close_ms"], loaded["hogs"], loaded["load"])
    print(text, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--baseline", help="the bare window (vashelo_baseline)")
    parser.add_argument("--least-job", help="the least job (vashelo_least_job); without it, "
                        "the program is measured against the bare window alone")
    parser.add_argument("--opener-dir", help="folder with the fake xdg-open")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--no-least-idle", dest="least_idle", action="store_false",
                        help="no idle phase for the least job (no target reads it)")
    parser.add_argument("--settle", type=float, default=0.5,
                        help="wait after the last step (the program's banner, the floors' "
                        "first paint or opener) before reading memory")
    parser.add_argument("--no-drag", dest="drag", action="store_false")
    parser.add_argument("--drag-moves", type=int, default=1000)
    parser.add_argument("--drag-pause", type=float, default=0.002,
                        help="seconds between moves, so that Qt does not merge them")
    parser.add_argument("--no-growth", dest="growth", action="store_false")
    parser.add_argument("--growth-runs", type=int, default=3)
    parser.add_argument("--loaded-runs", type=int, default=3,
                        help="how many of the runs also close a stalled download with every "
                        "CPU kept busy")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a checked target ((2), (3), (4), (5) under load) misses "
                        "beyond the noise")
    parser.add_argument("--opener-limit", type=float, default=1.10,
                        help="the limit of (2), start → opener over the bare window's first paint")
    parser.add_argument("--rss-limit", type=float, default=1.15,
                        help="the limit of (3), resident memory over the bare window's")
    parser.add_argument("--json", help="write every sample here")
    parser.add_argument("--keep", action="store_true", help="keep the working folders")
    args = parser.parse_args()
    for name in ("program", "baseline", "opener_dir"):
        if not getattr(args, name):
            parser.error("--%s is needed" % name.replace("_", "-"))
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            parser.error(tool + " is missing (tools/deps.sh test installs it)")
    for name in ("program", "baseline", "least_job", "opener_dir"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    floors = (BASELINE, LEAST_JOB) if args.least_job else (BASELINE,)
    subjects = (PROGRAM,) + floors

    bench = Bench(args)
    observations, grown = [], []
    started = time.monotonic()
    try:
        server = StaticServer(bench.www)
        stall_server = StaticServer(bench.www, stall=[ADDRESS_PATH])
        try:
            for i in range(args.runs):
                # Each subject takes each place in the order in turn.
                order = subjects[i % len(subjects):] + subjects[:i % len(subjects)]
                now = [bench.normal_run(s, server) for s in order]
                now.append(bench.stalled_close_run(stall_server))
                if i < args.loaded_runs:
                    now.append(bench.stalled_close_run(stall_server, loaded=True))
                observations += now
                progress(i, args, now, floors)
        finally:
            server.stop()
            stall_server.stop()
        if args.growth:
            grown = growth(bench, args)
    finally:
        bench.cleanup()

    ctx = context_of(observations)
    rows = rows_of(observations, ctx)
    results = evaluate(rows, args)
    info = machine()
    print("Machine: %d CPUs, %s, %s memory, Linux %s; load average %s at the end; %.0f s in all."
          % (info["nproc"], info["cpu"], info["memory"], info["kernel"], info["load"],
             time.monotonic() - started))
    print()
    print(table(rows, floors, args))
    files = only_program_files(observations, ctx)
    if files:
        print()
        print(files)
    if grown:
        print()
        print(growth_table(grown))
    print()
    print("| target | measured | limit | met |")
    print("|---|---|---|---|")
    for r in results:
        verdict = "yes" if r["met"] else ("**no**" if r["beyond_noise"] else "no, within noise")
        print("| %s | %.2f | %g | %s |" % (r["name"], r["value"], r["limit"], verdict))
    if args.json:
        measures = [{"key": m.key, "label": m.label, "unit": m.unit.strip(), "kinds": m.kinds,
                     "run": m.run, "against": {f.kind: m.floor_key(f) for f in floors},
                     "limit": dataclasses.asdict(m.limit) if m.limit else None}
                    for m in MEASURES]
        for m in measures:
            if m["limit"] and m["limit"]["floor"]:
                m["limit"]["floor"] = m["limit"]["floor"]["kind"]
        with open(args.json, "w") as f:
            json.dump({"machine": info, "args": vars(args), "measures": measures, "rows": rows,
                       "growth": grown, "targets": results}, f, indent=1)
    if args.check:
        failed = [r for r in results if r["checked"] and not r["met"] and r["beyond_noise"]]
        for r in failed:
            print("MISSED beyond the noise: %s: %.2f > %g" % (r["name"], r["value"], r["limit"]))
        return 1 if failed else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
