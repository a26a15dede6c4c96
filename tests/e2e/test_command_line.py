"""The command line of both programs as a Linux user tries it: --help and --version answer on
standard output with status 0, an unknown option is one line on standard error and status 2.
The program answers --help and --version before it makes a window or asks a server: it runs
with a display and a recording server, and neither sees it."""

import os
import re
import subprocess
import unittest
from pathlib import Path

from harness import E2ETestCase

VERSION = re.search(r"project\(vashelo VERSION (\S+)",
                    (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()).group(1)

# (program, arguments, status, standard output as a pattern, standard error as a pattern);
# an empty pattern means the stream must be empty.
ROWS = [
    ("vashelo", ["--help"], 0, r"^usage: vashelo \[FILE\]\n.*vashelo\(1\)", ""),
    ("vashelo", ["--version"], 0, r"^vashelo %s\n$" % re.escape(VERSION), ""),
    ("vashelo", ["-x"], 2, "", r"^vashelo: unknown option: -x\n$"),
    ("vashelo", ["--unknown"], 2, "", r"^vashelo: unknown option: --unknown\n$"),
    ("vashelo", ["a.fgp", "b.fgp"], 2, "", r"^vashelo: one address file at most\n$"),
    ("vashelo-publish", ["--help"], 0, r"^usage: vashelo-publish make .*vashelo-publish\(1\)",
     ""),
    ("vashelo-publish", ["--version"], 0, r"^vashelo-publish %s\n$" % re.escape(VERSION), ""),
    ("vashelo-publish", ["-x"], 2, "", r"^vashelo-publish: unknown option -x [^\n]*\n$"),
    ("vashelo-publish", ["--unknown"], 2, "",
     r"^vashelo-publish: unknown option --unknown [^\n]*\n$"),
]


class CommandLineTest(E2ETestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tool = os.environ.get("VASHELO_PUBLISH") or str(
            Path(cls.binary).resolve().parents[1] / "publish" / "vashelo-publish")

    def test_answers_and_refusals(self):
        # Every row is run with a display and a server to ask: a row that made the window
        # would not end by itself, and a row that asked would leave a connection.
        server = self.serve()
        home = self.fresh_folder() / "home"
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.display, "HOME": str(home),
               "XDG_RUNTIME_DIR": str(home), "VASHELO_SERVER": server.address,
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/no-session-bus" % home}
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        for program, arguments, status, out, err in ROWS:
            with self.subTest(" ".join([program, *arguments])):
                binary = self.binary if program == "vashelo" else self.tool
                done = subprocess.run([binary, *arguments], env=env, cwd=home,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)
                for stream, pattern in ((done.stdout, out), (done.stderr, err)):
                    if pattern:
                        self.assertRegex(stream.decode(), re.compile(pattern, re.S))
                    else:
                        self.assertEqual(stream, b"")
        self.assertEqual(server.snapshot(), [], "a command-line answer asked the server")
        # The same server does see a run that starts: the check above can fail.
        program = self.start_program(server.address)
        server.wait_for_accepts(1)
        program.stop()


if __name__ == "__main__":
    unittest.main()
