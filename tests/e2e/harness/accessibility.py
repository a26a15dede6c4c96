"""A desktop's accessibility bus, private to one test class, and a screen reader's view of the
program through it: a session bus (dbus-daemon --session) with at-spi2-core's bus launcher
and registry daemon, and an AT-SPI client (atspi_client.py, on pyatspi) in a process of its
own. Only the accessibility tests run the program on a real bus; every other run gets a
session bus address that fails at once (program.py)."""

import importlib.util
import json
import os
import select
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

from .waits import SCREEN_TIMEOUT, X_START_TIMEOUT, stop_process

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
REGISTRY_DAEMON = "/usr/libexec/at-spi2-registryd"
_CLIENT = Path(__file__).with_name("atspi_client.py")


def accessibility_missing():
    """What the accessibility bus or its client needs and this machine lacks, or None."""
    for tool in ("dbus-daemon", "gdbus"):
        if shutil.which(tool, path="/usr/bin:/bin") is None:
            return tool
    for daemon in (BUS_LAUNCHER, REGISTRY_DAEMON):
        if not os.access(daemon, os.X_OK):
            return daemon
    if importlib.util.find_spec("pyatspi") is None:
        return "python3-pyatspi"
    return None


def _children(pid):
    """The pids of a process's children, from /proc."""
    found = []
    for task in Path("/proc/%d/task" % pid).glob("*/children"):
        try:
            found += [int(p) for p in task.read_text().split()]
        except OSError:
            pass
    return found


def _alive(pid):
    """Whether a process is there and not yet a zombie."""
    try:
        return Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class AccessibilityBus:
    """The session bus, the accessibility bus its launcher starts, and the registry on it; all
    in `folder`, stopped by their pids in reverse order."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.home = self.folder / "bus-home"
        self.log_path = self.folder / "bus.log"
        self.address = None  # the session bus
        self.a11y_address = None
        self._procs = []
        self._launched = []  # what the launcher started: its accessibility bus

    def _env(self):
        # The launcher puts its bus under XDG_RUNTIME_DIR: this one's, not the user's.
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.home),
               "XDG_RUNTIME_DIR": str(self.home)}
        if self.address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env

    def program_env(self):
        """What a run of the program needs to show itself to assistive technology."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address,
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}

    def client_env(self):
        return self._env()

    def _start(self, args, **options):
        with open(self.log_path, "ab") as log:
            proc = subprocess.Popen(args, env=self._env(), stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT, **options)
        self._procs.append(proc)
        return proc

    def _gdbus(self, *args, address=None):
        proc = subprocess.run(["gdbus", *args[:1], "--address", address or self.address,
                               *args[1:]], env=self._env(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=X_START_TIMEOUT + 5)
        if proc.returncode != 0:
            raise RuntimeError("gdbus %s failed: %s\n%s" % (
                " ".join(args), proc.stderr.decode(errors="replace"), self.output()))
        return proc.stdout.decode()

    def _wait_name(self, name, address=None):
        """Returns once `name` has an owner on the bus; gdbus waits for the bus to say so."""
        self._gdbus("wait", "--timeout", str(int(X_START_TIMEOUT)), name, address=address)

    def start(self):
        try:
            self.home.mkdir(mode=0o700, exist_ok=True)
            read_fd, write_fd = os.pipe()
            try:
                self._start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=%s" % (self.folder / "session-bus"),
                             "--print-address=%d" % write_fd], pass_fds=(write_fd,))
                os.close(write_fd)
                write_fd = -1
                self.address = self._read_address(read_fd)
            finally:
                if write_fd >= 0:
                    os.close(write_fd)
                os.close(read_fd)
            launcher = self._start([BUS_LAUNCHER, "--launch-immediately"])
            self._wait_name("org.a11y.Bus")
            self._launched = _children(launcher.pid)
            reply = self._gdbus("call", "--dest", "org.a11y.Bus", "--object-path",
                                "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress")
            # gdbus prints the reply as a tuple: ('unix:path=...,guid=...',)
            self.a11y_address = reply.strip()[2:-3]
            # Started here rather than by the bus's activation, so that it is ours to stop.
            env = dict(self._env(), AT_SPI_BUS_ADDRESS=self.a11y_address)
            with open(self.log_path, "ab") as log:
                self._procs.append(subprocess.Popen(
                    [REGISTRY_DAEMON], env=env, stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT))
            self._wait_name("org.a11y.atspi.Registry", self.a11y_address)
        except BaseException:
            self.stop()
            raise
        return self

    def _read_address(self, fd):
        line = b""
        deadline = time.monotonic() + X_START_TIMEOUT
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self._procs[0].poll() is not None:
                raise RuntimeError("dbus-daemon did not say its address: " + self.output())
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 256)
                if not chunk:
                    raise RuntimeError("dbus-daemon closed its address pipe: " + self.output())
                line += chunk
        return line.decode().strip()

    def stop(self):
        for proc in reversed(self._procs):
            stop_process(proc)
        self._procs = []
        # The launcher ends its accessibility bus as it ends; one that outlived it goes too.
        deadline = time.monotonic() + 5.0
        for pid in self._launched:
            while _alive(pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            if _alive(pid):
                os.kill(pid, 9)
        self._launched = []

    def output(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""


class AtspiClient:
    """A screen reader's view of the desktop: atspi_client.py on the bus, asked one request
    at a time; the events it listens for are kept in `events` as they come."""

    def __init__(self, bus, log_dir):
        self.log_path = Path(log_dir) / "atspi-client.log"
        self.events = []
        self._replies = {}
        self._next_id = 0
        self._changed = threading.Condition()
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([sys.executable, str(_CLIENT)], env=bus.client_env(),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=log)
        self._reader = threading.Thread(target=self._read, daemon=True, name="atspi-client")
        self._reader.start()
        self._wait(lambda: self._replies.get("ready"), "the AT-SPI client to start",
                   X_START_TIMEOUT)

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self._changed:
                if message.get("ready"):
                    self._replies["ready"] = message
                elif "id" in message:
                    self._replies[message["id"]] = message
                else:
                    self.events.append(message)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def _wait(self, found, what, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = found()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("no sign of %s within %.0f s; the client said:\n%s"
                                         % (what, timeout, self.output()))
                self._changed.wait(left)

    def request(self, do, timeout=SCREEN_TIMEOUT, **fields):
        self._next_id += 1
        number = self._next_id
        line = json.dumps(dict(fields, id=number, do=do), ensure_ascii=False) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        reply = self._wait(lambda: self._replies.pop(number, None), "an answer to " + do,
                           timeout)
        if "error" in reply:
            raise AssertionError("the AT-SPI client could not %s: %s" % (do, reply["error"]))
        return reply

    def tree(self, pid):
        """The application of that process with everything below it (atspi_client.describe),
        or None while it is not on the bus."""
        return self.request("tree", pid=pid)["tree"]

    def press(self, pid, name, action="Press"):
        return self.request("press", pid=pid, name=name, action=action)["done"]

    def listen(self, *events):
        self.request("listen", events=list(events))

    def wait_event(self, matches, what, timeout=SCREEN_TIMEOUT):
        """The first event so far or to come for which matches(event) is true."""
        return self._wait(lambda: next((e for e in self.events if matches(e)), None),
                          what, timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        stop_process(self.proc)
        self._reader.join(5)
        self.proc.stdout.close()

    def output(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""
