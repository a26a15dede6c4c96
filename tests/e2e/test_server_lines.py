"""The lines the program writes to standard error about its servers: one per server that
failed, naming the entry as written; none for a good run; and a malformed VASHELO_SERVER ends
the program with one line and status 1 before it shows any window."""

import os
import subprocess
import time
import unittest

from harness import (ADDRESS_PATH, BANNER_PATH, FaultTestCase, NOT_FOUND_STEPS, file_reply,
                     program_lines, run_tool, unused_port)

GOOD_FILE = b"http://kelmora.example/\r\nline two\r\nline three\r\nline four\r\n\r\n"



class ServerLinesTest(FaultTestCase):
    GROUP = "server lines"

    def test_each_dead_port_gets_one_line_naming_it(self):
        dead = ["127.0.0.1:%d" % unused_port() for _ in range(2)]
        program = self.start_program(";".join(dead))
        self.wait_error(program)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        self.assertEqual(program_lines(program),
                         ["vashelo: %s: connection refused" % entry for entry in dead])

    def test_a_failed_server_before_a_good_one_gets_its_line_and_the_good_one_none(self):
        missing = self.serve({ADDRESS_PATH: NOT_FOUND_STEPS})
        good = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: NOT_FOUND_STEPS})
        entry = "http://" + missing.address
        program = self.start_program(entry + ";" + good.address)
        program.opener.wait_for_calls(1)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        self.assertEqual(program_lines(program), ["vashelo: %s: HTTP status 404" % entry])

    def test_a_good_run_writes_no_line(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: NOT_FOUND_STEPS})
        program = self.start_program(server.address)
        program.opener.wait_for_calls(1)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        self.assertEqual(program_lines(program), [])

    def test_a_malformed_list_ends_the_program_with_one_line_and_no_window(self):
        for setting, line in [
            ("127.0.0.1:0", "vashelo: VASHELO_SERVER: 127.0.0.1:0: port is zero"),
            ("good.example;bad.example/path",
             "vashelo: VASHELO_SERVER: bad.example/path: a path is not allowed"),
            ("ftp://files.example", "vashelo: VASHELO_SERVER: ftp://files.example: unknown scheme"),
        ]:
            with self.subTest(setting):
                folder = self.fresh_folder()
                env = {"DISPLAY": self.display, "PATH": "/usr/bin:/bin",
                       "HOME": str(folder / "home"), "XDG_RUNTIME_DIR": str(folder / "home"),
                       "VASHELO_SERVER": setting}
                for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
                    if name in os.environ:
                        env[name] = os.environ[name]
                ran = subprocess.run([self.binary], cwd=folder, env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(ran.returncode, 1, ran.stderr)
                self.assertEqual(ran.stderr.decode(errors="replace").splitlines(), [line])
                self.assertEqual(ran.stdout, b"")
                # Nothing of a run: no cache file, and no window of the program's on the screen.
                self.assertEqual(sorted(p.name for p in folder.iterdir()), ["home"])
                windows = run_tool(["xdotool", "search", "--name", "^Vashelo kelmora$"],
                                   self.display, check=False)
                self.assertEqual(windows.split(), [])


if __name__ == "__main__":
    unittest.main()
