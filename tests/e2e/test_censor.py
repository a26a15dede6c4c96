"""A censor on loopback, against the real program built with the tests' key: each row puts one
filter between the program and its servers (a lying resolver, a black-holed port, a middlebox
that resets what shows the site, an old file replayed, every direct way closed) and leaves
one way past it. The newest address opens within the lookup's budget, the program says on
standard error which way it came and names what failed, and each row's time from the start
to the opener's call is recorded for the reliability report."""

import os
import subprocess
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, List, Optional

from harness import (ADDRESS_FILE, BANNER_PATH, KEYED_PUBLISH, Middlebox, SignedCase, Steps,
                     make_tls_identity, opener_argument, program_lines, reach_server,
                     record_case, sign, unused_port)

SUITE = "a censor on loopback"
GOOD = b"http://kelmora.example/new\r\nthe newest address\r\nsecond\r\nthird\r\n" \
       b"http://kelmora.example/ads/\r\n"
OLDER = b"http://kelmora.example/old\r\nan older address\r\nsecond\r\nthird\r\n" \
        b"http://kelmora.example/ads/\r\n"
OPENS_GOOD = [[opener_argument(b"http://kelmora.example/new\n")]]
# A name the system's resolver does not know: only a resolver or a proxy of the settings
# turns it into the server's address.
SITE_NAME = "mirror.kelmora.test"
TXT_NAME = "addr.kelmora.test"
# The lookup's budget, and the hedge delay after which the next server is asked beside a
# silent one.
BUDGET_SECONDS = 60.0
HEDGE_SECONDS = 2.0


@dataclass
class Row:
    """One censor and what it leaves: the program's server list and settings, the lines it
    must write (failures in the order asked, then the way the address came), and a check of
    what the censor and the servers saw, run after the program has closed."""
    entries: str
    env: dict = field(default_factory=dict)
    lines: List[str] = field(default_factory=list)
    opens: bool = True
    after: Optional[Callable[[], None]] = None
    # Within this many seconds of the start the address opens.
    within: float = BUDGET_SECONDS


def resolvers(*servers):
    """VASHELO_DOH for reach_servers.py resolvers, each pinned to its own key."""
    return ";".join("https://127.0.0.1:%d/dns-query#pin=%s" % (s.port, s.pin) for s in servers)


class CensorTest(SignedCase):
    GROUP = "censor"

    def honest(self, signed_at=None, **options):
        return self.signed_server(GOOD, sign(GOOD, signed_at=signed_at), **options)

    def named(self, server):
        """The server's entry by a name only the settings' resolvers or proxy know."""
        return "%s:%d" % (SITE_NAME, server.port)

    def dead(self, count):
        """`count` different entries of ports nobody listens on."""
        ports = set()
        while len(ports) < count:
            ports.add(unused_port())
        return ["127.0.0.1:%d" % port for port in sorted(ports)]

    def middlebox(self, upstreams):
        box = Middlebox(upstreams)
        self.addCleanup(box.stop)
        return box

    # ---- the rows --------------------------------------------------------------------

    def lying_resolvers(self, lie):
        """The honest server by its name, a first resolver that answers `lie` for it and a
        second that tells the truth."""
        server = self.honest()
        liar = reach_server(self, "doh", "--answer", "%s=%s" % (SITE_NAME, lie))
        truth = reach_server(self, "doh", "--answer", SITE_NAME + "=127.0.0.1")
        return server, self.named(server), liar, truth

    def lying_resolver_says_no_such_name(self):
        _, entry, liar, truth = self.lying_resolvers("nxdomain")

        def after():
            self.assertIn("doh %s A" % SITE_NAME, liar.log())
            self.assertIn("doh %s A" % SITE_NAME, truth.log())
        return Row(entry, {"VASHELO_DOH": resolvers(liar, truth)},
                   ["vashelo: address from %s, names by DNS over HTTPS" % entry], after=after)

    def lying_resolver_gives_a_wrong_address(self):
        # A resolver that answers is believed: the named entry goes where the lie points, and
        # the entry by address is what is left.
        server, entry, liar, truth = self.lying_resolvers("127.0.0.2")

        def after():
            self.assertIn("doh %s A" % SITE_NAME, liar.log())
            self.assertEqual(truth.log(), [])
        return Row(entry + ";" + server.address, {"VASHELO_DOH": resolvers(liar, truth)},
                   ["vashelo: %s: connection refused" % entry,
                    "vashelo: address from %s, names by DNS over HTTPS" % server.address],
                   after=after)

    def black_hole_that_accepts(self):
        hole = self.serve([Steps.silence()])
        server = self.honest()

        def after():
            self.assertEqual(len(hole.snapshot()), 1, "the black hole was asked once")
            # Its download was cut short once the file came, long before its idle limit.
            hole.wait_for(lambda cs: cs and cs[0].outcome == "client closed",
                          "the silent download's end", 5)
        return Row(hole.address + ";" + server.address, after=after,
                   within=HEDGE_SECONDS + 4)

    def black_hole_that_never_accepts(self):
        hole = self.serve(accepts=False)
        server = self.honest()
        return Row(hole.address + ";" + server.address, within=HEDGE_SECONDS + 4)

    def middlebox_alone_with_plain_http(self):
        server = self.honest()
        box = self.middlebox([server.address])
        entry = box.address_of(server.address)

        def after():
            self.assertEqual(box.what_happened(), [(server.address, "reset")])
            self.assertEqual(server.snapshot(), [])
        # A reset before the first byte of a reply is told as the client tells any reply
        # that never began.
        return Row(entry, lines=["vashelo: %s: not an HTTP reply" % entry],
                   opens=False, after=after)

    def middlebox_with_https_left(self):
        identity = make_tls_identity(self.fresh_folder())
        plain = self.honest()
        tls = self.honest(tls=identity.context())
        box = self.middlebox([plain.address, tls.address])
        # By address, so that the TLS hello names no host either.
        https = "https://%s#pin=%s" % (box.address_of(tls.address), identity.pin)

        def after():
            # Every connection the TLS entry's, none reset; the plain entry was not needed.
            self.assertEqual(set(box.what_happened()), {(tls.address, "forwarded")})
            self.assertEqual(plain.snapshot(), [])
            self.assertIn(BANNER_PATH, tls.paths())
        return Row(box.address_of(plain.address) + ";" + https,
                   lines=["vashelo: address from " + https], after=after)

    def proxy_is_the_only_way(self):
        server = self.honest()
        proxy = reach_server(self, "socks5", "--map", SITE_NAME + "=127.0.0.1")
        through = "socks5h://127.0.0.1:%d" % proxy.port
        entry = self.named(server)

        def after():
            self.assertIn("socks5 " + entry, proxy.log())
        return Row(entry, {"VASHELO_PROXY": through},
                   ["vashelo: address from %s through proxy %s" % (entry, through)], after=after)

    def txt_record_is_left(self):
        record = self.txt_record()
        resolver = reach_server(self, "doh", "--txt", "%s=%s" % (TXT_NAME, record))
        dead = self.dead(2)

        def after():
            self.assertIn("doh %s TXT" % TXT_NAME, resolver.log())
        return Row(";".join(dead), {"VASHELO_DOH": resolvers(resolver),
                                    "VASHELO_TXT_NAME": TXT_NAME},
                   ["vashelo: %s: connection refused" % d for d in dead]
                   + ["vashelo: address from txt:%s@127.0.0.1:%d" % (TXT_NAME, resolver.port)],
                   after=after)

    def txt_record(self):
        """The TXT record of the good file, as the keyed publishing tool prints it."""
        if not KEYED_PUBLISH or not os.access(KEYED_PUBLISH, os.X_OK):
            self.fail("the publishing tool built with the tests' key is missing")
        folder = self.fresh_folder()
        (folder / "1.fgp").write_bytes(GOOD)
        (folder / "1.fgp.minisig").write_bytes(sign(GOOD))
        printed = subprocess.run([KEYED_PUBLISH, "txt", str(folder / "1.fgp")],
                                 capture_output=True, timeout=60,
                                 env={"PATH": "/usr/bin:/bin", "QT_QPA_PLATFORM": "offscreen"})
        self.assertEqual(printed.returncode, 0, printed.stderr)
        path = folder / "record.txt"
        path.write_bytes(printed.stdout)
        return path

    # ---- the table -------------------------------------------------------------------

    ROWS = [
        ("a resolver says the name does not exist", "the next resolver",
         lying_resolver_says_no_such_name),
        ("a resolver answers a wrong address", "the entry by address",
         lying_resolver_gives_a_wrong_address),
        ("a port accepts and never answers", "the next server", black_hole_that_accepts),
        ("a port never accepts", "the next server", black_hole_that_never_accepts),
        ("a middlebox resets the plain entry", "nothing", middlebox_alone_with_plain_http),
        ("a middlebox resets plain entries", "an https entry by address",
         middlebox_with_https_left),
        ("the name resolves at the proxy alone", "a socks5h proxy", proxy_is_the_only_way),
        ("every server blocked", "the TXT record", txt_record_is_left),
    ]

    def test_each_censor_leaves_a_way_the_newest_address_comes_by(self):
        for censor, left, make in self.ROWS:
            with self.subTest(censor), record_case(
                    SUITE, "%s; left: %s" % (censor, left),
                    expected="the newest address opens" if left != "nothing"
                    else "Erorr, nothing opened") as seen:
                row = make(self)
                self.run_row(row, seen)

    def run_row(self, row, seen):
        started = time.time()
        program = self.start_program(row.entries, env=row.env)
        if row.opens:
            calls = program.opener.wait_for_calls(1, timeout=BUDGET_SECONDS + 10)
            # The opener's log is written by the call itself.
            took = program.opener.log_path.stat().st_mtime - started
            seen.update(seconds=round(took, 2), opened=len(calls))
            self.assertEqual(calls, OPENS_GOOD)
            self.assertLess(took, row.within)
            self.assertEqual((program.workdir / ADDRESS_FILE).read_bytes(), GOOD)
        else:
            self.wait_error(program, timeout=BUDGET_SECONDS + 10)
            seen.update(seconds=round(time.time() - started, 2), opened=0)
            time.sleep(0.5)
            self.assertEqual(program.opener.calls(), [])
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        seen.update(lines=program_lines(program))
        self.assertEqual(program_lines(program), row.lines)
        if row.after:
            row.after()
        return program

    def test_an_old_file_replayed_is_refused_and_the_honest_mirror_opens(self):
        state = self.fresh_folder() / "state"
        env = {"XDG_STATE_HOME": str(state)}
        now = int(time.time())
        first = self.honest(signed_at=now - 60)
        program = self.start_program(first.address, env=env)
        self.assertEqual(program.opener.wait_for_calls(1), OPENS_GOOD)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())

        replayer = self.signed_server(OLDER, sign(OLDER, signed_at=now - 3600))
        # Another honest mirror than the first run's, which would be asked first.
        mirror = self.honest(signed_at=now - 60)
        with record_case(SUITE, "a mirror replays an old signed file; left: the honest mirror",
                         expected="the newest address opens") as seen:
            row = Row(replayer.address + ";" + mirror.address, env, [
                "vashelo: %s: signature: older than a file already seen" % replayer.address],
                after=lambda: self.assertNotIn(BANNER_PATH, replayer.paths()))
            self.run_row(row, seen)
        self.assertEqual((state / "vashelo" / "last-server").read_text(),
                         mirror.address + "\n")


if __name__ == "__main__":
    unittest.main()
