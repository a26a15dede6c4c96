"""How the program ends on the signals a desktop session sends, with a standard error nobody
reads, and without a display.

SIGTERM (a logout), SIGINT (Ctrl-C in a terminal) and SIGHUP (a closed terminal) end it as a
close request does: status 0, both cache files removed, within 100 ms, also in the middle of
a download. A signal the starting process ignored (SIGHUP under nohup) stays ignored; one sent
as soon as the program runs ends it the same way. A standard error whose reader has gone makes
its writes fail, and it runs on. With no display it says so in one line, naming the variable
it used, and ends with status 1; a display lost while it runs ends it with status 1 too, and
the cache files go as at a close.

With its UI thread stuck (the X server stopped) an ending signal still ends it within the
close's grace (2 s) with status 0 and the cache files removed, and a second signal ends it at
once. A file limit too small for it is one line and status 1; a soft limit below the hard one
is raised."""

import os
import resource
import signal
import subprocess
import threading
import time
import unittest
from pathlib import Path

from harness import (ADDRESS_FILE, ADDRESS_PATH, BANNER_FILE, BANNER_PATH, CLOSE_BUDGET, EXIT_LIMIT,
                     PLAIN_FILE, FaultTestCase, Steps, XServer, chosen, http_head, record_case,
                     reply_steps, stop_process, unused_port)

BANNER_HEAD = b"\xff\xd8\xff\xe0" + b"\0" * 60

SIGNALS = [("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("SIGHUP", signal.SIGHUP)]
# (state, routes, the request that must have come, the files there when the signal comes)
STATES = [
    ("idle after the lookup",
     lambda hold: {ADDRESS_PATH: reply_steps(PLAIN_FILE), BANNER_PATH: reply_steps(BANNER_HEAD)},
     BANNER_PATH, [ADDRESS_FILE, BANNER_FILE]),
    ("address download half done",
     lambda hold: {ADDRESS_PATH: [Steps.send(http_head(length=len(PLAIN_FILE)) + PLAIN_FILE[:33]),
                                  Steps.silence(hold)]},
     ADDRESS_PATH, [ADDRESS_FILE]),
    ("banner download half done",
     lambda hold: {ADDRESS_PATH: reply_steps(PLAIN_FILE),
                   BANNER_PATH: [Steps.send(http_head(length=2 * len(BANNER_HEAD))
                                            + BANNER_HEAD), Steps.silence(hold)]},
     BANNER_PATH, [ADDRESS_FILE, BANNER_FILE]),
]


class SignalTest(FaultTestCase):
    GROUP = "signals"

    def test_each_signal_ends_it_as_a_close_request(self):
        for (how, number), (state, routes, path, present) in chosen(
                [(s, t) for s in SIGNALS for t in STATES],
                name=lambda row: "%s, %s" % (row[0][0], row[1][0])):
            name = "%s, %s" % (how, state)
            with self.subTest(name), record_case("signals", name, expected_status=0) as seen:
                hold = threading.Event()
                server = self.serve(routes(hold))
                program = self.start_program(server.address, env=self.close_timing_env())
                try:
                    server.wait_for_request(path)
                    # Settled: what the state holds is on disk.
                    deadline = time.monotonic() + 10
                    while sorted(os.listdir(program.workdir)) != sorted(present):
                        self.assertLess(time.monotonic(), deadline, os.listdir(program.workdir))
                        time.sleep(0.05)
                    time.sleep(0.3)
                    watch = self.watch_exit(program)
                    sent = time.monotonic()
                    program.proc.send_signal(number)
                    status, ended = watch.join()
                    left = sorted(os.listdir(program.workdir))
                    seen.update(status=status, latency_ms=round((ended - sent) * 1e3, 1),
                                files_left=left)
                    self.assertEqual(status, 0, program.output())
                    self.assertLess(ended - sent, CLOSE_BUDGET,
                                    "ended %.1f ms after the signal" % ((ended - sent) * 1e3))
                    self.assertEqual(left, [], "cache files left after the signal")
                finally:
                    hold.set()
                    program.stop()
                    server.stop()


def ignore_hangup():
    """In the child before exec, as nohup does."""
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def signal_state(pid, number):
    """(blocked, caught, ignored) for one signal of a process, from /proc."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    bit = 1 << (number - 1)
    return tuple(bool(int(fields[name], 16) & bit) for name in ("SigBlk", "SigCgt", "SigIgn"))


def wait_present(workdir, present, timeout=10):
    deadline = time.monotonic() + timeout
    while sorted(os.listdir(workdir)) != sorted(present):
        if time.monotonic() > deadline:
            raise AssertionError("files %r, not %r" % (os.listdir(workdir), present))
        time.sleep(0.05)


def stalled_address(hold):
    return {ADDRESS_PATH: [Steps.send(http_head(length=len(PLAIN_FILE)) + PLAIN_FILE[:33]),
                           Steps.silence(hold)]}


class HeldDownloadEndingTest(FaultTestCase):
    """Endings while the address download is held half done."""
    GROUP = "signals"

    def end_held_download(self, name, expected_status, end, preexec=None, before=None):
        """Starts the program against a held address download; once its file is there,
        calls before(program) and then end(program), and checks the status, that no cache
        file is left and the time to the end. Returns the program's output."""
        with record_case("signals", name, expected_status=expected_status) as seen:
            hold = threading.Event()
            server = self.serve(stalled_address(hold))
            program = self.start_program(server.address, env=self.close_timing_env(),
                                         preexec=preexec)
            try:
                server.wait_for_request(ADDRESS_PATH)
                wait_present(program.workdir, [ADDRESS_FILE])
                if before is not None:
                    before(program)
                watch = self.watch_exit(program)
                sent = time.monotonic()
                end(program)
                status, ended = watch.join()
                left = sorted(os.listdir(program.workdir))
                seen.update(status=status, latency_ms=round((ended - sent) * 1e3, 1),
                            files_left=left)
                self.assertEqual(status, expected_status, program.output())
                self.assertEqual(left, [], "cache files left")
                self.assertLess(ended - sent, EXIT_LIMIT)
                return program.output(), ended - sent
            finally:
                hold.set()
                program.stop()
                server.stop()

    def test_a_hangup_ignored_at_start_stays_ignored(self):
        def hang_up(program):
            self.assertEqual(signal_state(program.proc.pid, signal.SIGHUP),
                             (False, False, True), "SIGHUP is no longer ignored")
            program.proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            self.assertTrue(program.running(),
                            "SIGHUP ended it: status %r" % program.proc.poll())
            self.assertEqual(os.listdir(program.workdir), [ADDRESS_FILE])

        _, took = self.end_held_download(
            "SIGHUP ignored at start (nohup), then SIGTERM", 0,
            lambda program: program.proc.send_signal(signal.SIGTERM),
            preexec=ignore_hangup, before=hang_up)
        self.assertLess(took, CLOSE_BUDGET)

    def test_the_x_server_gone_mid_download(self):
        # A server of its own: the class's goes on for the other tests.
        xserver = XServer(self.fresh_folder("vashelo-e2e-lost-x-"))
        self.addCleanup(xserver.stop)
        self.display = xserver.start()
        output, _ = self.end_held_download("X server killed, address download held", 1,
                                           lambda program: xserver.proc.kill())
        self.assertIn("X11 connection broke", output)


class StartingSignalsTest(FaultTestCase):
    GROUP = "signals"

    def test_a_signal_as_soon_as_it_runs_ends_it_as_a_close(self):
        # As soon as the program's own code runs, the first thing it does is block the three:
        # the signal goes the moment /proc shows that (or a handler). Earlier the dynamic
        # loader is still mapping the libraries and the signal's default action is the
        # parent's to choose.
        hold = threading.Event()
        server = self.serve(stalled_address(hold))
        repeats = 20
        for number, how in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"),
                            (signal.SIGHUP, "SIGHUP")):
            statuses, first_code_ms, latencies = [], [], []
            with self.subTest(how), record_case("signals", "%s at the program's first code"
                                                % how, expected_status=0) as seen:
                for _ in range(repeats if number == signal.SIGTERM else repeats // 4):
                    program = self.start_program(server.address, env=self.close_timing_env(),
                                                 wait=False)
                    try:
                        started = time.monotonic()
                        while not any(signal_state(program.proc.pid, number)[:2]):
                            self.assertLess(time.monotonic() - started, 10)
                        first_code_ms.append((time.monotonic() - started) * 1e3)
                        sent = time.monotonic()
                        program.proc.send_signal(number)
                        status, ended = program.wait_exit()
                        latencies.append((ended - sent) * 1e3)
                        statuses.append(status)
                        self.assertEqual(status, 0, "ended by %r; output:\n%s"
                                         % (status, program.output()))
                        self.assertEqual(sorted(os.listdir(program.workdir)), [])
                    finally:
                        program.stop()
                # The slowest of the runs; every one ended with 0 and left nothing.
                seen.update(status=0, files_left=[], runs=len(statuses),
                            latency_ms=round(max(latencies), 1),
                            first_code_ms=[round(min(first_code_ms), 1),
                                           round(max(first_code_ms), 1)])
        hold.set()
        server.stop()


class ClosedErrorStreamTest(FaultTestCase):
    GROUP = "signals"

    def test_a_closed_standard_error_with_a_cut_banner(self):
        # The banner is cut short: the server closes after half of what it announced. The
        # paint trace writes to standard error at the first paints, so writes do fail.
        server = self.serve({ADDRESS_PATH: reply_steps(PLAIN_FILE),
                             BANNER_PATH: [Steps.send(http_head(length=2 * len(BANNER_HEAD))
                                                      + BANNER_HEAD), Steps.finish()]})
        read_end, write_end = os.pipe()
        os.close(read_end)
        with record_case("signals", "closed standard error, cut banner",
                         expected="runs on, closes with 0") as seen:
            try:
                program = self.start_program(server.address, env={"VASHELO_TRACE_PAINT": "1"},
                                             plant=lambda _w: None, stderr=write_end)
            finally:
                os.close(write_end)
            try:
                server.wait_for_request(BANNER_PATH)
                program.opener.wait_for_calls(1)
                self.probe_responsive(program)
                time.sleep(0.5)
                self.assertTrue(program.running(), "it ended: status %r" % program.proc.poll())
                status, latency = self.close_program(program)
                seen.update(exit=status, close_ms=round(latency * 1e3, 1))
                self.assertEqual(status, 0)
                self.assertLess(latency, EXIT_LIMIT)
                self.assertEqual(sorted(os.listdir(program.workdir)), [])
            finally:
                program.stop()
                server.stop()


# How long the normal close of an ending signal may take before the program ends by itself.
CLOSE_GRACE = 2.0
# (signals sent one after the other, the time from the last to the end). The signals are
# 0.2 s apart: two that come before the first is taken are one.
STUCK_ROWS = [
    ("one SIGTERM", 1, CLOSE_GRACE + 1.0),
    ("two SIGTERMs", 2, 1.0),
]


class StuckWindowTest(FaultTestCase):
    GROUP = "signals"

    def stop_x_server(self):
        """Stops the harness's Xvfb: every call of the UI thread that waits for its reply
        waits for good. Resumed when the test ends, and by resume()."""
        pid = self.xserver.proc.pid
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        return lambda: os.kill(pid, signal.SIGCONT)

    def test_an_ending_signal_ends_it_with_the_x_server_stopped(self):
        for name, count, limit in chosen(STUCK_ROWS, name=lambda row: row[0]):
            with self.subTest(name), record_case("signals", "X server stopped, " + name,
                                                 expected_status=0) as seen:
                server = self.serve({ADDRESS_PATH: reply_steps(PLAIN_FILE),
                                     BANNER_PATH: reply_steps(BANNER_HEAD)})
                program = self.start_program(server.address, env=self.close_timing_env())
                try:
                    server.wait_for_request(BANNER_PATH)
                    deadline = time.monotonic() + 10
                    while sorted(os.listdir(program.workdir)) != [ADDRESS_FILE, BANNER_FILE]:
                        self.assertLess(time.monotonic(), deadline, os.listdir(program.workdir))
                        time.sleep(0.05)
                    resume = self.stop_x_server()
                    try:
                        watch = self.watch_exit(program, timeout=CLOSE_GRACE + 5)
                        for number in range(count):
                            if number:
                                time.sleep(0.2)
                            sent = time.monotonic()
                            program.proc.send_signal(signal.SIGTERM)
                        status, ended = watch.join()
                    finally:
                        resume()
                    left = sorted(os.listdir(program.workdir))
                    seen.update(status=status, latency_ms=round((ended - sent) * 1e3, 1),
                                files_left=left)
                    self.assertEqual(status, 0, program.output())
                    self.assertLess(ended - sent, limit,
                                    "ended %.1f s after the signal" % (ended - sent))
                    self.assertEqual(left, [], "cache files left after the signal")
                finally:
                    program.stop()
                    server.stop()


# (name, the limit of open files as (soft, hard))
TINY_LIMITS = [
    ("soft and hard 8", (8, 8)),
    ("soft and hard 24", (24, 24)),
]


class FileLimitTest(FaultTestCase):
    GROUP = "signals"

    def test_a_file_limit_too_small_is_one_line_and_status_1(self):
        for name, limits in chosen(TINY_LIMITS, name=lambda row: row[0]):
            with self.subTest(name), record_case("signals", "file limit " + name,
                                                 expected_status=1) as seen:
                base = self.fresh_folder()
                workdir = base / "cwd"
                workdir.mkdir()
                env = dict(os.environ, DISPLAY=self.display, HOME=str(base / "home"),
                           VASHELO_SERVERS="127.0.0.1:%d" % unused_port())
                started = time.monotonic()
                proc = subprocess.Popen(
                    [self.binary], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limits))
                try:
                    _, err = proc.communicate(timeout=10)
                finally:
                    stop_process(proc)
                took = time.monotonic() - started
                lines = err.decode(errors="replace").splitlines()
                seen.update(status=proc.returncode, latency_ms=round(took * 1e3, 1),
                            stderr=lines, files_left=sorted(os.listdir(workdir)))
                self.assertEqual(proc.returncode, 1, lines)
                self.assertEqual(lines, ["vashelo: open file limit: %d files, the program needs"
                                         " at least 32" % limits[1]])
                self.assertLess(took, 3.0)
                self.assertEqual(sorted(os.listdir(workdir)), [])

    def test_a_soft_limit_below_the_hard_one_is_raised(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowered = 64 if hard == resource.RLIM_INFINITY or hard > 64 else hard
        server = self.serve({ADDRESS_PATH: reply_steps(PLAIN_FILE),
                             BANNER_PATH: reply_steps(BANNER_HEAD)})
        # The program inherits this process's limits.
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))
        try:
            program = self.start_program(server.address)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        try:
            server.wait_for_request(BANNER_PATH)
            line = next(line for line in Path("/proc/%d/limits" % program.proc.pid)
                        .read_text().splitlines() if line.startswith("Max open files"))
            fields = line.split()
            expected = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
            with record_case("signals", "file limit soft %d below hard %s, raised"
                             % (lowered, expected), expected_status=0) as seen:
                seen.update(limits=fields[3:5])
                self.assertEqual(fields[3:5], [expected, expected], line)
                status, latency = self.close_program(program)
                seen.update(status=status, close_ms=round(latency * 1e3, 1),
                            files_left=sorted(os.listdir(program.workdir)))
                self.assertEqual(status, 0)
        finally:
            program.stop()
            server.stop()


def unused_display():
    """A display number no X server listens on here."""
    number = 90
    while (os.path.exists("/tmp/.X11-unix/X%d" % number)
           or os.path.exists("/tmp/.X%d-lock" % number)):
        number += 1
    return ":%d" % number


# (name, environment, the variable the line must name)
NO_DISPLAY = [
    ("DISPLAY not set", {}, "DISPLAY is not set"),
    ("DISPLAY names no server", {"DISPLAY": unused_display()}, "DISPLAY=\"%s\""
     % unused_display()),
    ("Wayland asked, no compositor", {"QT_QPA_PLATFORM": "wayland",
                                      "WAYLAND_DISPLAY": "wayland-none"},
     "WAYLAND_DISPLAY=\"wayland-none\""),
]


class NoDisplayTest(unittest.TestCase):

    def test_no_display_says_so_in_one_line(self):
        binary = os.environ.get("VASHELO_BINARY")
        self.assertTrue(binary and os.access(binary, os.X_OK), "set VASHELO_BINARY")
        for name, env, variable in chosen(NO_DISPLAY):
            with self.subTest(name), record_case("no display", name, expected_status=1) as seen:
                workdir = Path(self.fresh_dir())
                full = {"PATH": "/usr/bin:/bin", "HOME": str(workdir),
                        "XDG_RUNTIME_DIR": str(workdir)}
                for kept in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
                    if kept in os.environ:
                        full[kept] = os.environ[kept]
                full.update(env)
                started = time.monotonic()
                proc = subprocess.Popen([binary], cwd=workdir, env=full,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    out, err = proc.communicate(timeout=5)
                finally:
                    stop_process(proc)
                took = time.monotonic() - started
                lines = err.decode(errors="replace").splitlines()
                seen.update(status=proc.returncode, took_ms=round(took * 1e3, 1), stderr=lines)
                self.assertEqual(proc.returncode, 1, lines)
                self.assertLess(took, 1.0)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("no display could be opened", lines[0])
                self.assertIn(variable, lines[0])
                self.assertEqual(out, b"")
                self.assertEqual(os.listdir(workdir), [], "files made without a display")

    def fresh_dir(self):
        import shutil
        import tempfile
        folder = tempfile.mkdtemp(prefix="vashelo-nodisplay-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder


if __name__ == "__main__":
    unittest.main()
