"""The bases of the end-to-end test classes: E2ETestCase (a private X server per class;
fresh folders, servers and program runs per test, all stopped when the test ends) and
FaultTestCase (the reliability suites' shared runs and checks, with their records); the rows of
the fault tables; and the two switches every test honours: VASHELO_CASE, which runs one row of
a table, and VASHELO_REQUIRE_ALL (or CI), under which a missing tool fails instead of skipping.
"""

import os
import shutil
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

from PIL import ImageChops

from .address_file import (canonical_address_file, is_web_link, opener_argument,
                           read_address_file)
from .layout import ERROR, ICON_POINTS, LABEL_ROOM, REASON_ROOM, SEARCHING, STATUS_LINE
from .program import (ADDRESS_FILE, ADDRESS_PATH, BANNER_FILE, BANNER_PATH, FakeOpener,
                      Program, is_sanitized, without_exit_leak_scan)
from .records import record_case
from .screen import Skin, ink_problems, picture_difference, presence_problems, screenshot
from .servers import NOT_FOUND_STEPS, Server, reply_steps, unused_port
from .users import give
from .waits import POLL_INTERVAL, SCREEN_TIMEOUT
from .xserver import AWAY_POINT, SCREEN_SIZE, XServer, run_tool

# Late calls of the opener would come within this time after the step that makes them.
_OPENER_GRACE = 0.5
# A close request or the close button while a download is stalled, and the ending keys.
CLOSE_BUDGET = 0.1
# No close may take longer than this, whatever the build.
EXIT_LIMIT = 5.0


# ---- one row of a table, and what a missing tool does ------------------------------------

def chosen(rows, name=lambda row: row[0], through=False):
    """The rows of a table to run: all of them, or with VASHELO_CASE set only the rows of that
    name (name(row) gives a row's). A table whose rows build on the rows before them (one
    window, one row after another) passes through=True and runs every row up to the last one
    of that name. Skips the test when no row has the name: it was asked for another table's
    row."""
    rows = list(rows)
    wanted = os.environ.get("VASHELO_CASE")
    if not wanted:
        return rows
    hits = [i for i, row in enumerate(rows) if name(row) == wanted]
    if not hits:
        # A skip by design, not a missing tool: VASHELO_REQUIRE_ALL leaves it a skip.
        raise unittest.SkipTest("VASHELO_CASE=%r names no row of this table" % wanted)
    return rows[:hits[-1] + 1] if through else [rows[i] for i in hits]


def everything_required():
    """Whether a missing tool must fail the run rather than skip: on CI, and in tests/run.sh."""
    return bool(os.environ.get("VASHELO_REQUIRE_ALL") or os.environ.get("CI"))


def missing(what):
    """Says that `what`, which a check needs, is not on this machine: an error when
    everything is required, else the caller leaves the check out."""
    if everything_required():
        raise AssertionError("%s is missing; tools/deps.sh test installs it" % what)


def requires(present, what):
    """A class decorator: the class runs when `present`; else it is skipped, or, when
    everything is required, each of its tests fails saying what is missing."""
    def decorate(cls):
        if present:
            return cls
        if not everything_required():
            return unittest.skip("%s is missing" % what)(cls)

        def fail(_cls):
            missing(what)
        cls.setUpClass = classmethod(fail)
        return cls
    return decorate

class E2ETestCase(unittest.TestCase):
    """Starts a private X server for the class; gives each test fresh directories, a
    stand-in opener, servers and program runs that are all stopped when the test ends."""

    display = None
    # The private X server's screen; the pointer rests at its bottom-right corner.
    SCREEN = SCREEN_SIZE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.binary = os.environ.get("VASHELO_BINARY")
        if not cls.binary or not os.access(cls.binary, os.X_OK):
            raise RuntimeError("set VASHELO_BINARY to the program's binary (now %r)"
                               % cls.binary)
        cls._class_dir = tempfile.mkdtemp(prefix="vashelo-e2e-x-")
        cls.addClassCleanup(shutil.rmtree, cls._class_dir, True)
        server = XServer(cls._class_dir, cls.SCREEN)
        cls.addClassCleanup(server.stop)
        cls.display = server.start()
        # For the tests that stop the X server to leave the program's UI thread stuck.
        cls.xserver = server
        cls.skin = Skin()
        cls.sanitized = is_sanitized(cls.binary)

    def serve(self, script=None, **options):
        """A loopback server playing `script` (see servers.Server), stopped when the test
        ends."""
        server = Server(script, **options)
        self.addCleanup(server.stop)
        return server

    def fresh_folder(self, prefix="vashelo-e2e-"):
        """A folder for one run, removed when the test ends, with an empty home in it."""
        base = Path(tempfile.mkdtemp(prefix=prefix,
                                     dir=os.environ.get("VASHELO_E2E_TMPDIR") or None))
        self.addCleanup(shutil.rmtree, base, True)
        (base / "home").mkdir(mode=0o700)
        return base

    def start_program(self, server_address, files=None, env=None, plant=None, user=None,
                      stderr=None, arguments=(), preexec=None, wait=True):
        """Starts the program against a server ("host:port") in a fresh current directory
        holding `files` (name -> bytes), with a fresh stand-in opener and `env` added to its
        environment; plant(current directory), when given, is called just before the start
        (for links, folders and FIFOs under the names of the cache files). Waits for its
        window. The run's directory is `program.workdir`, its opener `program.opener`. With
        `user` (a uid) the program runs as that user, who owns its home, its opener's folder
        and, until plant() changes it, its current directory. `stderr` (a descriptor) takes
        its standard error instead of the log; `arguments` follow the program's name;
        `preexec` runs in the child before the start. With wait=False it returns as soon as
        the program is started, without waiting for its window."""
        base = self.fresh_folder()
        workdir = base / "cwd"
        workdir.mkdir()
        for name, data in (files or {}).items():
            (workdir / name).write_bytes(data)
        opener = FakeOpener(base)
        # The pointer is put where no control of the window is, so that no hint appears.
        run_tool(["xdotool", "mousemove", str(self.SCREEN[0] - 1), str(self.SCREEN[1] - 1)],
                 self.display)
        program = Program(self.binary, self.display, server_address, opener, workdir,
                          base / "home", env)
        if user is not None:
            program.user = user
            for path in (base, base / "home", workdir, opener.bin_dir):
                give(path, user)
        if stderr is not None:
            program.stderr = stderr
        program.arguments = [str(argument) for argument in arguments]
        program.preexec = preexec
        self.addCleanup(program.stop)
        if plant is not None:
            plant(workdir)
        program.start()
        if wait:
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



class FaultTestCase(E2ETestCase):
    """E2ETestCase with scripted servers, more than one program in one folder, clicks and
    keys at window points, and the checks the fault suites share."""

    # The heading the records of a class go under in the report.
    GROUP = "other"

    def start_beside(self, first, server_address, env=None):
        """A second program in the current directory of `first`, with an opener and a log of
        its own; waits for its window, found by its process id."""
        base = self.fresh_folder("vashelo-e2e-2-")
        opener = FakeOpener(base)
        program = Program(self.binary, self.display, server_address, opener, first.workdir,
                          base / "home", env)
        program.log_path = base / "program.log"
        self.addCleanup(program.stop)
        program.start()
        program.wait_own_window()
        return program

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
        timeout = EXIT_LIMIT if timeout is None else timeout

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
        return self.wait_for_screen(program, lambda i: self.screen_problems(i, SEARCHING),
                                    name)

    def wait_error(self, program, name="error", timeout=SCREEN_TIMEOUT):
        return self.wait_for_screen(
            program, lambda i: self.screen_problems(i, ERROR, REASON_ROOM), name, timeout)

    def status_line_has_text(self, image):
        face = image.crop(STATUS_LINE.rect())
        skin = self.skin.image.crop(STATUS_LINE.rect())
        return ImageChops.difference(face, skin).getbbox() is not None

    def probe_responsive(self, program, timeout=10.0):
        """Shows that the window still answers: the pointer goes onto the refresh icon and
        its help must appear in the status line, then away and it must go. Returns the
        seconds the help took to appear."""
        # Another point of the icon each time: Qt drops a move to where the pointer last was.
        self._probes = getattr(self, "_probes", 0) + 1
        x, y = ICON_POINTS["refresh"]
        self.pointer_to(program, (x - 6 + self._probes % 12, y))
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
                address = self.serve(accepts=False).address
            elif not case.read_request:
                server = self.serve(case.script, read_request=False)
                address = server.address
            else:
                server = self.serve({ADDRESS_PATH: case.script, BANNER_PATH: NOT_FOUND_STEPS})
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
            time.sleep(_OPENER_GRACE)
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
                                                  SEARCHING), [])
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
            time.sleep(_OPENER_GRACE)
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
            program, CLOSE_BUDGET if case.outcome == "searching" else None)
        seen["exit"] = status
        seen["close_ms"] = round(latency * 1e3, 1)
        self.assertEqual(status, 0, program.output())
        self.assertLess(latency, EXIT_LIMIT)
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
        server = Server({ADDRESS_PATH: reply_steps(canonical_address_file(values)),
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
            inked = [box for box, value in zip(LABEL_ROOM, values)
                     if sum(chr(b).isalnum() for b in value if b < 0x80) >= 2]
            self.assertEqual(presence_problems(image, self.skin, inked, LABEL_ROOM), [],
                             "the clean run of %r" % (values,))
        finally:
            program.stop()
            server.stop()
        cache[key] = image
        return image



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
