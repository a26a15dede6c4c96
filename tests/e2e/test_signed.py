"""Signed address files and fallback servers on the real program: a build with the tests' own
key (made by minisign in the build folder) takes an address file only with a valid signature,
passes a forged or failing server over for the next, and shows "Erorr" only when the last one
fails; a build without keys asks for nothing but the address file and the banner."""

import subprocess
import time
import unittest
from pathlib import Path

from harness import (ADDRESS_FILE, ADDRESS_PATH, BANNER_PATH, CLOSE_BUDGET, FaultTestCase,
                     NOT_FOUND_STEPS, SIGNATURE_PATH, SignedCase, Steps, file_reply, http_head,
                     opener_argument, other_key, program_lines, record_case, sign, unused_port,
                     wait_until)

SUITE = "signed address files"
GOOD = b"http://kelmora.example/new\r\nsigned message\r\nsecond\r\nthird\r\n" \
       b"http://kelmora.example/ads/\r\n"
FORGED = b"http://evil.example/\r\nforged message\r\nsecond\r\nthird\r\n" \
         b"http://evil.example/ads/\r\n"


class SignedFallbackTest(SignedCase):

    def test_a_forged_file_on_the_first_server_gives_way_to_the_signed_one(self):
        folder = self.fresh_folder()
        forger = self.signed_server(FORGED, sign(FORGED, key=other_key(folder)))
        mirror = self.signed_server(GOOD, sign(GOOD, legacy=True))
        with record_case(SUITE, "forged file first, signed one second",
                         expected="the signed address opens") as seen:
            program = self.start_program(forger.address + ";" + mirror.address)
            calls = program.opener.wait_for_calls(1)
            mirror.wait_for_request(BANNER_PATH)
            seen.update(first=forger.paths(), second=mirror.paths(), opened=len(calls))
            self.assertEqual(calls, [[opener_argument(b"http://kelmora.example/new\n")]])
            # Each server in order: the file and its signature, the banner from the one that
            # gave the file.
            self.assertEqual(forger.paths(), [ADDRESS_PATH, SIGNATURE_PATH])
            self.assertEqual(mirror.paths(), [ADDRESS_PATH, SIGNATURE_PATH, BANNER_PATH])
            self.assertEqual((program.workdir / ADDRESS_FILE).read_bytes(), GOOD)
            status, _ = self.close_program(program)
            self.assertEqual(status, 0, program.output())

    def test_every_server_failing_in_its_own_way_ends_in_the_error(self):
        folder = self.fresh_folder()
        changed = GOOD.replace(b"new", b"neW")
        # (what, a server for it); the unreachable one is a port nobody listens on.
        failures = [
            ("unreachable", None),
            ("no success", self.serve({ADDRESS_PATH: [Steps.send(http_head(status=503,
                                        reason="Busy", length=0)), Steps.finish()]})),
            ("a byte changed", self.signed_server(changed, sign(GOOD))),
            ("no signature", self.signed_server(GOOD, None)),
            ("another key", self.signed_server(GOOD, sign(GOOD, key=other_key(folder)))),
        ]
        addresses = [s.address if s else "127.0.0.1:%d" % unused_port() for _, s in failures]
        with record_case(SUITE, "every server fails", expected="Erorr, nothing opened") as seen:
            program = self.start_program(";".join(addresses))
            self.wait_error(program, "signed-all-fail")
            time.sleep(0.5)
            seen.update(opened=len(program.opener.calls()))
            self.assertEqual(program.opener.calls(), [])
            for what, server in failures[1:]:
                self.assertEqual(server.paths()[:1], [ADDRESS_PATH], what)
                self.assertNotIn(BANNER_PATH, server.paths(), what)
            # A file that did not hold is gone.
            self.assertFalse((program.workdir / ADDRESS_FILE).exists())
            status, _ = self.close_program(program)
            self.assertEqual(status, 0, program.output())

    def test_a_close_during_a_later_attempt_ends_the_program_at_once(self):
        silent = self.serve({ADDRESS_PATH: [Steps.silence()]})
        first = self.signed_server(GOOD, None)
        program = self.start_program(first.address + ";" + silent.address,
                                     env=self.close_timing_env())
        silent.wait_for_request(ADDRESS_PATH)
        status, latency = self.close_program(program, budget=CLOSE_BUDGET)
        self.assertEqual(status, 0, program.output())
        self.assertEqual(program.opener.calls(), [])


OLDER = b"http://kelmora.example/old\r\nan older message\r\nsecond\r\nthird\r\n" \
        b"http://kelmora.example/ads/\r\n"
OPENS_GOOD = [[opener_argument(b"http://kelmora.example/new\n")]]
# Beyond it the hedge has asked the next server, and the run has its answer.
HEDGE_SECONDS = 2.0


class HostileMirrorTest(SignedCase):
    """A hostile or broken mirror first, the honest server second: the honest file opens, and
    the program says on standard error what was wrong with the mirror."""

    def test_each_hostile_mirror_is_passed_over_for_the_honest_server(self):
        folder = self.fresh_folder()
        # (what, a mirror, how often it is listed, the line about it, None for none)
        rows = [
            ("forged", lambda: self.signed_server(FORGED, sign(FORGED, key=other_key(folder))),
             1, "signature: unknown key"),
            ("cut-off reply", lambda: self.serve({ADDRESS_PATH: [
                Steps.send(http_head(length=len(GOOD)) + GOOD[:20]), Steps.finish()]}),
             1, "reply cut short"),
            ("unbound name", lambda: self.signed_server(
                FORGED, sign(FORGED, name="draft-lines.txt")), 1,
             "signature: names another file"),
            ("duplicate entries", lambda: self.serve({}), 3, "HTTP status 404"),
            ("slow first mirror", lambda: self.serve({ADDRESS_PATH: [Steps.silence()]}), 1,
             None),
        ]
        for what, make, listed, line in rows:
            with self.subTest(what), record_case(SUITE, "hostile mirror: " + what,
                                                 expected="the honest file opens") as seen:
                mirror = make()
                honest = self.signed_server(GOOD, sign(GOOD))
                started = time.monotonic()
                program = self.start_program(";".join([mirror.address] * listed
                                                      + [honest.address]))
                calls = program.opener.wait_for_calls(1)
                took = time.monotonic() - started
                honest.wait_for_request(BANNER_PATH)
                seen.update(opened=len(calls), seconds=round(took, 2))
                self.assertEqual(calls, OPENS_GOOD)
                self.assertEqual(len(mirror.requests_for(ADDRESS_PATH)), 1, "asked once")
                self.assertEqual((program.workdir / ADDRESS_FILE).read_bytes(), GOOD)
                if line is None:
                    # Overtaken after the hedge delay, long before its 30 s idle limit, and
                    # its download cut short as the honest file won.
                    self.assertLess(took, HEDGE_SECONDS + 4, "the honest file came late")
                    mirror.wait_for(lambda cs: cs and cs[0].outcome == "client closed",
                                    "the silent download's end", 5)
                status, _ = self.close_program(program)
                self.assertEqual(status, 0, program.output())
                expected = [] if line is None else ["vashelo: %s: %s" % (mirror.address, line)]
                self.assertEqual(program_lines(program), expected)

    def test_a_replayed_older_file_is_refused_in_a_later_run(self):
        state = self.fresh_folder() / "state"
        env = {"XDG_STATE_HOME": str(state)}
        now = int(time.time())
        honest = self.signed_server(GOOD, sign(GOOD, signed_at=now - 60))
        first = self.start_program(honest.address, env=env)
        self.assertEqual(first.opener.wait_for_calls(1), OPENS_GOOD)
        honest.wait_for_request(BANNER_PATH)
        self.close_program(first)
        self.assertEqual((state / "vashelo" / "last-server").read_text(), honest.address + "\n")
        self.assertEqual(state.joinpath("vashelo").stat().st_mode & 0o777, 0o700)

        replay = sign(OLDER, signed_at=now - 3600)
        for what, with_honest in (("the honest server next", True), ("no other server", False)):
            with self.subTest(what), record_case(SUITE, "replay: " + what,
                                                 expected="refused") as seen:
                replayer = self.signed_server(OLDER, replay)
                # Another honest server than the first run's, which would be asked first.
                mirror = self.signed_server(GOOD, sign(GOOD, signed_at=now - 60))
                servers = [replayer.address] + ([mirror.address] if with_honest else [])
                program = self.start_program(";".join(servers), env=env)
                line = "vashelo: %s: signature: older than a file already seen" % replayer.address
                if with_honest:
                    self.assertEqual(program.opener.wait_for_calls(1), OPENS_GOOD)
                    self.assertEqual((program.workdir / ADDRESS_FILE).read_bytes(), GOOD)
                else:
                    # The file of the first run is shown, marked, but not opened.
                    deadline = time.monotonic() + 10
                    while line not in program_lines(program) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    time.sleep(0.5)
                    self.assertEqual(program.opener.calls(), [])
                    self.assertFalse((program.workdir / ADDRESS_FILE).exists())
                seen.update(opened=len(program.opener.calls()))
                self.assertNotIn(BANNER_PATH, replayer.paths())
                status, _ = self.close_program(program)
                self.assertEqual(status, 0, program.output())
                self.assertEqual(program_lines(program), [line])


class StateFolderTest(SignedCase):
    """What the program makes of its state folder as it starts."""

    def test_a_damaged_state_costs_only_what_it_protects(self):
        state = self.fresh_folder() / "state"
        (state / "vashelo").mkdir(parents=True, mode=0o700)
        damaged = state / "vashelo" / "signatures"
        damaged.write_bytes(b"key nonsense\n")
        damaged.chmod(0o600)
        honest = self.signed_server(GOOD, sign(GOOD))
        program = self.start_program(honest.address, env={"XDG_STATE_HOME": str(state)})
        self.assertEqual(program.opener.wait_for_calls(1), OPENS_GOOD)
        honest.wait_for_request(BANNER_PATH)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        lines = program_lines(program)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("vashelo: %s: is damaged" % damaged), lines)
        self.assertTrue(lines[0].endswith("; older address files are not refused this run"),
                        lines)
        # The run wrote the file anew, whole.
        self.assertTrue(damaged.read_text().startswith("key "))
        self.assertNotIn("nonsense", damaged.read_text())


class HedgedCloseTest(SignedCase):

    def test_a_close_with_two_attempts_in_flight_ends_the_program_at_once(self):
        first = self.serve({ADDRESS_PATH: [Steps.silence()]})
        second = self.serve({ADDRESS_PATH: [Steps.silence()]})
        program = self.start_program(first.address + ";" + second.address,
                                     env=self.close_timing_env())
        # The second is asked once the first has been silent for the hedge delay.
        second.wait_for_request(ADDRESS_PATH, timeout=HEDGE_SECONDS + 5)
        self.assertIsNone(first.requests_for(ADDRESS_PATH)[0].client_closed_at)
        status, _ = self.close_program(program, budget=CLOSE_BUDGET)
        self.assertEqual(status, 0, program.output())
        self.assertEqual(program.opener.calls(), [])
        self.assertEqual(program_lines(program), [])
class GivenFileTest(SignedCase):
    """`vashelo FILE`: a signed address file the user was given, its signature beside it."""

    def given(self, data, signature, name="from-a-friend.fgp"):
        """The file and FILE.minisig in a folder of their own; returns the file's path."""
        folder = self.fresh_folder("vashelo-given-")
        path = folder / name
        path.write_bytes(data)
        if signature is not None:
            Path(str(path) + ".minisig").write_bytes(signature)
        return path

    def run_without_server(self, path):
        """The program given `path`, its one server a port nobody listens on; returns once
        the lookup beside the file has failed."""
        server = "127.0.0.1:%d" % unused_port()
        program = self.start_program(server, arguments=[path])
        wait_until(lambda: "vashelo: %s: connection refused" % server in program.output(),
                   "the lookup's line for its server")
        time.sleep(0.5)
        return program

    def test_a_signed_file_opens_its_address_while_no_server_answers(self):
        path = self.given(GOOD, sign(GOOD))
        with record_case(SUITE, "a given signed file, no server",
                         expected="the given address opens") as seen:
            # The lookup goes on beside it and fails; the file's address stays the one opened.
            program = self.run_without_server(path)
            seen.update(opened=program.opener.calls())
            self.assertEqual(program.opener.calls(),
                             [[opener_argument(b"http://kelmora.example/new\n")]])
            self.assertNotIn("from-a-friend.fgp:", program.output())
            # Remembered as the last verified file, in the run's own state folder.
            state = Path(program.env["XDG_STATE_HOME"]) / "vashelo"
            self.assertTrue((state / "last-verified").is_file(), program.output())
            status, _ = self.close_program(program)
            self.assertEqual(status, 0, program.output())

    def test_a_forged_or_unsigned_file_is_refused_and_nothing_opens(self):
        folder = self.fresh_folder()
        cases = [
            ("another key", FORGED, sign(FORGED, key=other_key(folder)),
             "signature: unknown key"),
            ("a byte changed", GOOD.replace(b"new", b"neW"), sign(GOOD),
             "signature: does not verify"),
            ("no signature", GOOD, None, "signature: missing ("),
        ]
        for what, data, signature, why in cases:
            with self.subTest(what), record_case(SUITE, "a given file: " + what,
                                                 expected="refused, nothing opened") as seen:
                path = self.given(data, signature)
                program = self.run_without_server(path)
                lines = [line for line in program.output().splitlines()
                         if line.startswith("vashelo: %s: " % path)]
                seen.update(opened=program.opener.calls(), lines=lines)
                self.assertEqual(program.opener.calls(), [])
                self.assertEqual(len(lines), 1, program.output())
                self.assertTrue(lines[0].startswith("vashelo: %s: %s" % (path, why)), lines)
                status, _ = self.close_program(program)
                self.assertEqual(status, 0, program.output())

    def test_a_newer_file_a_lookup_finds_takes_the_given_ones_place(self):
        older = self.given(FORGED.replace(b"evil", b"olde"), None)
        older_data = older.read_bytes()
        Path(str(older) + ".minisig").write_bytes(sign(older_data))
        # Signed a second later, so that the server's file is the newer one.
        time.sleep(1.1)
        server = self.signed_server(GOOD, sign(GOOD))
        program = self.start_program(server.address, arguments=[older])
        calls = program.opener.wait_for_calls(2)
        self.assertEqual(calls, [[opener_argument(b"http://olde.example/\n")],
                                 [opener_argument(b"http://kelmora.example/new\n")]])
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())

    def test_an_unknown_option_is_one_line_and_status_2(self):
        done = subprocess.run([self.binary, "-x"], env={"PATH": "/usr/bin:/bin"},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode().splitlines(), ["vashelo: unknown option: -x"])
        self.assertEqual(done.stdout, b"")


class UnsignedGivenFileTest(FaultTestCase):
    """A build without keys cannot tell a given file from a forged one: it opens none."""

    def test_a_given_file_is_refused_and_the_lookup_goes_on(self):
        folder = self.fresh_folder()
        path = folder / "given.fgp"
        path.write_bytes(GOOD)
        Path(str(path) + ".minisig").write_bytes(b"untrusted comment: x\n")
        server = self.serve({ADDRESS_PATH: file_reply(FORGED), BANNER_PATH: NOT_FOUND_STEPS})
        program = self.start_program(server.address, arguments=[path])
        calls = program.opener.wait_for_calls(1)
        server.wait_for_request(BANNER_PATH)
        self.assertEqual(calls, [[opener_argument(b"http://evil.example/\n")]])
        self.assertIn("vashelo: %s: this build checks no signatures: a file from elsewhere "
                      "cannot be trusted" % path, program.output())
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())


class UnsignedBuildTest(FaultTestCase):
    """Without keys nothing new goes on the wire, whatever the server offers."""

    def test_a_build_without_keys_asks_for_the_file_and_the_banner_alone(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD), SIGNATURE_PATH: file_reply(b"x"),
                             BANNER_PATH: NOT_FOUND_STEPS})
        program = self.start_program(server.address)
        program.opener.wait_for_calls(1)
        server.wait_for_request(BANNER_PATH)
        time.sleep(0.5)
        self.assertEqual(server.paths(), [ADDRESS_PATH, BANNER_PATH])
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        # Nothing to remember without keys: no state folder is made.
        self.assertFalse(Path(program.env["XDG_STATE_HOME"]).exists())


if __name__ == "__main__":
    unittest.main()
