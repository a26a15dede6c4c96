"""vashelo-publish txt (the TXT record of a signed address file) and check --live (what every
channel of the settings serves), with the tool built with the tests' key. The live check asks
loopback servers: plain HTTP mirrors, and DNS-over-HTTPS resolvers whose answers are built
here with struct.

    VASHELO_PUBLISH=... VASHELO_KEYED_PUBLISH=... VASHELO_TEST_KEY_DIR=... \
        python3 -m unittest -v txt_test
"""

import base64
import http.server
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

TOOL = os.environ.get("VASHELO_PUBLISH", "")
KEYED_TOOL = os.environ.get("VASHELO_KEYED_PUBLISH", "")
KEY_DIR = os.environ.get("VASHELO_TEST_KEY_DIR", "")
NAME = "addr.kelmora.example"
FILE = b"http://kelmora.example/new\r\none\r\ntwo\r\nthree\r\nhttp://kelmora.example/ads/\r\n"
DAY = 24 * 60 * 60


def decode_record(strings):
    """The file and signature of a record, by the format the manual page gives."""
    assert strings[0] == "vashelo1", strings[0]
    text = ""
    for number, piece in enumerate(strings[1:], 1):
        assert piece[:2] == "%02d" % number, piece[:2]
        text += piece[2:]
    container = base64.b64decode(text, validate=True)
    file_bytes, signature_bytes = struct.unpack(">HH", container[:4])
    assert len(container) == 4 + file_bytes + signature_bytes
    return container[4:4 + file_bytes], container[4 + file_bytes:]


def sign(folder, name="1.fgp", stamp=None):
    """Signs folder/name with the tests' key as 1.fgp (at `stamp`, minisign's time otherwise)."""
    comment = ["-t", "timestamp:%d\tfile:1.fgp" % stamp] if stamp is not None else []
    subprocess.run(["minisign", "-S", "-s", str(Path(KEY_DIR).resolve() / "address.key"),
                    "-m", name, *comment], check=True, capture_output=True, timeout=20,
                   cwd=folder)


def dns_answer(query, records=(), rcode=0):
    """The answer to a DNS query: its question, and TXT records of strings for it."""
    question_end = 12
    while query[question_end] != 0:
        question_end += 1 + query[question_end]
    question = query[12:question_end + 5]
    answers = b""
    for strings in records:
        rdata = b"".join(bytes([len(s)]) + s.encode() for s in strings)
        answers += struct.pack(">HHHIH", 0xC00C, 16, 1, 300, len(rdata)) + rdata
    header = struct.pack(">HHHHHH", 0, 0x8180 | rcode, 1, len(records), 0, 0)
    return header + question + answers


class Served:
    """A loopback HTTP server on a free port for one test: files by path, or DNS answers to
    GET ?dns= queries; it stops with the test."""

    def __init__(self, test, files=None, records=None, rcode=0):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if records is not None or rcode:
                    query = self.path.split("dns=", 1)[1]
                    body = dns_answer(base64.urlsafe_b64decode(query + "=" * (-len(query) % 4)),
                                      records or (), rcode)
                    kind = "application/dns-message"
                else:
                    body = (files or {}).get(self.path)
                    kind = "application/octet-stream"
                    if body is None:
                        self.send_error(404)
                        return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TxtCase(unittest.TestCase):

    def setUp(self):
        if not (KEYED_TOOL and KEY_DIR and os.access(KEYED_TOOL, os.X_OK)):
            if os.environ.get("VASHELO_REQUIRE_ALL") or os.environ.get("CI"):
                self.fail("the tool built with the tests' key is missing (needs minisign)")
            self.skipTest("no keyed build of the tool")
        self.folder = Path(tempfile.mkdtemp(prefix="vashelo-publish-txt-"))
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_tool(self, *args, tool=None, env=None):
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VASHELO_SERVER",
                                    "VASHELO_DOH", "VASHELO_TXT_NAME")}
        environment.update(env or {})
        return subprocess.run([tool or KEYED_TOOL, *args], capture_output=True, timeout=120,
                              cwd=self.folder, env=environment)

    def signed_folder(self, name, data=FILE, stamp=None):
        folder = self.folder / name
        folder.mkdir()
        (folder / "1.fgp").write_bytes(data)
        sign(folder, stamp=stamp)
        return folder


class TxtCommandTest(TxtCase):

    def test_prints_the_record_that_carries_file_and_signature(self):
        for name, data in [("an address file", FILE), ("the largest file", b"x" * 4096)]:
            with self.subTest(name):
                folder = self.signed_folder(name.replace(" ", "-"), data)
                done = self.run_tool("txt", str(folder / "1.fgp"))
                self.assertEqual(done.returncode, 0, done.stderr)
                strings = done.stdout.decode("ascii").split("\n")
                self.assertEqual(strings.pop(), "")
                for text in strings:
                    self.assertLessEqual(len(text), 255)
                    self.assertRegex(text, r"^[\x20-\x7e]+$")
                self.assertEqual(decode_record(strings),
                                 (data, (folder / "1.fgp.minisig").read_bytes()))

    def test_refuses_what_users_would_not_take(self):
        def unsigned(folder):
            (folder / "1.fgp.minisig").unlink()

        def changed(folder):
            (folder / "1.fgp").write_bytes(FILE.replace(b"new", b"neW"))

        def other_key(folder):
            subprocess.run(["minisign", "-G", "-W", "-p", "o.pub", "-s", "o.key"], check=True,
                           capture_output=True, timeout=20, cwd=folder)
            subprocess.run(["minisign", "-S", "-s", "o.key", "-m", "1.fgp"], check=True,
                           capture_output=True, timeout=20, cwd=folder)

        def too_large(folder):
            (folder / "1.fgp").write_bytes(b"x" * 4097)
            sign(folder)

        # (name, what spoils the signed folder, the tool, words on standard error)
        rows = [
            ("no signature beside it", unsigned, KEYED_TOOL, "1.fgp.minisig:1: error: missing"),
            ("a byte changed after signing", changed, KEYED_TOOL, "does not match"),
            ("signed by a key the build does not know", other_key, KEYED_TOOL,
             "does not trust"),
            ("larger than a record carries", too_large, KEYED_TOOL, "4096 bytes"),
            ("a build without keys", lambda folder: None, TOOL, "no signing keys"),
        ]
        for name, spoil, tool, words in rows:
            with self.subTest(name):
                folder = self.signed_folder(name.replace(" ", "-"))
                spoil(folder)
                done = self.run_tool("txt", str(folder / "1.fgp"), tool=tool)
                self.assertEqual((done.returncode, done.stdout), (1, b""), done.stderr)
                self.assertIn(words, done.stderr.decode())
        self.assertEqual(self.run_tool("txt", str(self.folder / "missing.fgp")).returncode, 2)


ROW = re.compile(r"^(\S+)\s+(newest|older|fails)(.*)$")


class LiveCheckTest(TxtCase):

    def live(self, servers, resolvers, name=NAME, tool=None):
        done = self.run_tool("check", "--live", tool=tool, env={
            "VASHELO_SERVER": ";".join(servers), "VASHELO_DOH": ";".join(resolvers),
            "VASHELO_TXT_NAME": name})
        rows = {}
        for line in done.stdout.decode().splitlines()[1:]:
            match = ROW.match(line)
            self.assertTrue(match, line)
            rows[match.group(1)] = (match.group(2), match.group(3).strip())
        return done, rows

    def mirror(self, folder):
        return Served(self, files={
            "/vashelo/kelmora/1.fgp": (folder / "1.fgp").read_bytes(),
            "/vashelo/kelmora/1.fgp.minisig": (folder / "1.fgp.minisig").read_bytes()})

    def resolver(self, folder=None, rcode=0):
        records = None
        if folder is not None:
            printed = self.run_tool("txt", str(folder / "1.fgp"))
            self.assertEqual(printed.returncode, 0, printed.stderr)
            records = [["v=spf1 -all"], printed.stdout.decode().split()]
        return Served(self, records=records, rcode=rcode)

    def test_tells_newest_older_and_failing_channels_apart(self):
        now = int(time.time())
        newest = self.signed_folder("newest", stamp=now - 60)
        older = self.signed_folder("older", FILE.replace(b"new", b"old"), stamp=now - 2 * DAY)
        fresh, stale = self.mirror(newest), self.mirror(older)
        unsigned = Served(self, files={"/vashelo/kelmora/1.fgp": FILE})
        doh_fresh, doh_stale = self.resolver(newest), self.resolver(older)
        doh_missing = self.resolver(rcode=3)
        refused = closed_port()
        servers = ["127.0.0.1:%d" % s.port for s in (fresh, stale, unsigned)] + [
            "127.0.0.1:%d" % refused]
        resolvers = ["http://127.0.0.1:%d/dns-query" % r.port
                     for r in (doh_fresh, doh_stale, doh_missing)]
        done, rows = self.live(servers, resolvers)
        txt = ["txt:%s@127.0.0.1:%d" % (NAME, r.port) for r in (doh_fresh, doh_stale, doh_missing)]
        self.assertEqual(list(rows), servers + txt, done.stdout)
        self.assertEqual({channel: state for channel, (state, _) in rows.items()}, {
            servers[0]: "newest", servers[1]: "older", servers[2]: "fails", servers[3]: "fails",
            txt[0]: "newest", txt[1]: "older", txt[2]: "fails"})
        self.assertIn("(timestamp %d)" % (now - 60), rows[servers[0]][1])
        self.assertIn("(timestamp %d)" % (now - 2 * DAY), rows[txt[1]][1])
        self.assertEqual(rows[servers[2]][1], ": signature: missing (HTTP status 404)")
        self.assertEqual(rows[servers[3]][1], ": connection refused")
        self.assertEqual(rows[txt[2]][1], ": DNS: name does not exist")
        self.assertEqual(done.returncode, 1, done.stderr)

        # Every channel on the newest file: all is well.
        done, rows = self.live(servers[:1], resolvers[:1])
        self.assertEqual([state for state, _ in rows.values()], ["newest", "newest"])
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_nothing_to_ask(self):
        folder = self.signed_folder("one")
        mirror = self.mirror(folder)
        # (name, servers, resolvers, TXT name, tool, words on standard error)
        rows = [
            ("a malformed server list", ["127.0.0.1:0"], [], NAME, KEYED_TOOL, "VASHELO_SERVER"),
            ("a malformed resolver list", ["127.0.0.1:%d" % mirror.port], ["dns.example"], NAME,
             KEYED_TOOL, "VASHELO_DOH"),
            ("a build without keys", ["127.0.0.1:%d" % mirror.port], [], NAME, TOOL,
             "signing keys"),
        ]
        for name, servers, resolvers, txt_name, tool, words in rows:
            with self.subTest(name):
                done, _ = self.live(servers, resolvers, txt_name, tool)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertIn(words, done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
