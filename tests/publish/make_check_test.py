"""vashelo-publish make and check on a table of inputs: every error and warning, the letters
Windows-1256 writes in another form, the 126-byte limit, and the round trip (check gives back
the text that make was given, mapped letters aside). Runs the built tool; no display.

    VASHELO_PUBLISH=build/publish/vashelo-publish python3 -m unittest make_check_test
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unicodedata
import unittest
from pathlib import Path

TOOL = os.environ.get("VASHELO_PUBLISH", "")
SITE = "https://kelmora.example/new"
ADS = "https://kelmora.example/ads/"
YEH, ARABIC_YEH = "\u06cc", "\u064a"
# What make writes in another form, as check gives it back.
MAPPED = {YEH: ARABIC_YEH, "\u06c0": "\u0647",
          **{chr(0x06F0 + d): str(d) for d in range(10)},
          **{chr(0x0660 + d): str(d) for d in range(10)}}


def lines(address=SITE, one="سلام", two="پیام دوم", three="پیام سوم", banner=ADS):
    return [address, one, two, three, banner]


def text(parts, end="\n"):
    return "".join(part + end for part in parts)


# (name, UTF-8 input, problems as (line, severity, word in the message)). A row without an
# error must be written and come back from check with the same warnings.
MAKE_ROWS = [
    ("Persian with yeh, keheh and Persian digits",
     text(lines(one="کلمورا بی‌نظیر", two="سال ۱۴۰۵", three="خانۀ ما")), []),
    ("Arabic-Indic digits", text(lines(two="\u0661\u0662\u0663")), []),
    ("CR LF line ends", text(lines(), "\r\n"), []),
    ("byte order mark first", "\ufeff" + text(lines()), []),
    ("last line without a line end", text(lines())[:-1], []),
    # Read whole, even if far too wide for its label.
    ("message of exactly 126 bytes", text(lines(one="م" * 126)), [(2, "warning", "272")]),
    ("message of 127 bytes", text(lines(one="م" * 127)),
     [(2, "error", "127 bytes"), (2, "warning", "272")]),
    ("banner link of 127 bytes", text(lines(banner="http://k.example/" + "a" * 110)),
     [(5, "error", "127 bytes")]),
    ("address in capitals", text(lines(address="HTTPS://KELMORA.EXAMPLE/")), []),
    ("character without a form", text(lines(two="niño")), [(3, "error", "U+00F1")]),
    ("not UTF-8", text(lines()).replace("پیام دوم", "\udcff", 1).encode("utf-8", "surrogateescape"),
     [(3, "error", "not UTF-8")]),
    ("four lines", text(lines()[:4]), [(5, "error", "4 lines")]),
    ("six lines", text(lines() + ["extra"]), [(6, "error", "6 lines")]),
    ("no text at all", "", [(1, "error", "0 lines")]),
    ("CR inside a line", text(lines(one="a\rb")), [(2, "error", "CR at column 2")]),
    ("NUL inside a line", text(lines(two="a\0b")), [(3, "error", "NUL at column 2")]),
    ("Ctrl-Z inside a line", text(lines(three="ab\x1a")), [(4, "error", "Ctrl-Z at column 3")]),
    ("address that is no web link", text(lines(address="kelmora.example")),
     [(1, "error", "not a link")]),
    ("address with a user name", text(lines(address="http://k@evil.example/")),
     [(1, "error", "not a link")]),
    # A space around the address is told by itself, not as some other link.
    ("space before the address", text(lines(address=" " + SITE)),
     [(1, "error", "address: a space at column 1 before the link: the link is not opened")]),
    ("spaces after the address", text(lines(address=SITE + "  ")),
     [(1, "error", "address: a space at column %d after the link" % (len(SITE) + 1))]),
    ("space before an address that is no link", text(lines(address=" kelmora.example")),
     [(1, "error", "space at column 1 before"), (1, "error", "not a link")]),
    ("banner link the program does not open", text(lines(banner="ftp://kelmora.example/")),
     [(5, "warning", "not one the program opens")]),
    ("empty banner link", text(lines(banner="")), [(5, "warning", "empty")]),
    ("message wider than its label", text(lines(two="W" * 40)),
     [(3, "warning", "its label 272")]),
    ("Persian message wider than its label", text(lines(one="پیام بسیار بلند " * 5)),
     [(2, "warning", "its label 272")]),
    ("address wider than its room", text(lines(address="https://kelmora.example/" + "w" * 20)),
     [(1, "warning", "search icon")]),
    ("ampersand in a message", text(lines(three="R&B")), [(4, "warning", "'&'")]),
    ("zero width joiner in the address", text(lines(address="https://kel\u200dmora.example/")),
     [(1, "error", "address: U+200D ZERO WIDTH JOINER at column 12: the link is not opened")]),
    ("zero width non-joiner in the banner link",
     text(lines(banner="https://kelmora.example/\u200cads/")),
     [(5, "warning", "banner link: U+200C ZERO WIDTH NON-JOINER at column 25: a click on the "
                     "banner opens nothing")]),
    ("doubled ampersand", text(lines(three="R&&B")), []),
]

# Files the tool did not make: (name, bytes, problems, what check says the window holds).
CHECK_ROWS = [
    ("served file", (Path(__file__).resolve().parents[2] / "server" / "vashelo" / "kelmora"
                     / "1.fgp").read_bytes(), [], {"address_opens": True}),
    ("spilled message line",
     b"http://k.example/\r\n" + b"m" * 130 + b"\r\nb\r\nc\r\nhttp://k.example/ads\r\n",
     [(2, "error", "130 bytes"), (2, "warning", "272")],
     {"messages": ["m" * 127, "mmm", "b"], "banner_link": "c", "banner_link_opens": False}),
    ("CR-only line ends", b"http://k.example/\ra\rb\rc\rhttp://k.example/\r",
     [(1, "error", "CR at column 18"), (1, "warning", "search icon"), (2, "error", "1 line")],
     {"address": "http://k.example/abchttp://k.example/", "address_opens": True,
      "messages": [None] * 3}),
    ("NUL in a message", b"http://k.example/\nab\0cd\nb\nc\nhttp://k.example/\n",
     [(2, "error", "NUL at column 3")], {"messages": ["ab", "b", "c"]}),
    ("Ctrl-Z in a message", b"http://k.example/\na\nb\x1ax\nc\nhttp://k.example/\n",
     [(3, "error", "Ctrl-Z at column 2")],
     {"messages": ["a", "b", None], "banner_link": None, "banner_link_opens": False}),
    ("a sixth line", b"http://k.example/\na\nb\nc\nhttp://k.example/\nsix\n",
     [(6, "error", "6 lines")], {"banner_link": "http://k.example/"}),
    ("two lines only", b"http://k.example/\r\na\r\n",
     [(3, "error", "2 lines")], {"messages": ["a", None, None], "banner_link": None}),
    ("empty file", b"", [(1, "error", "0 lines")],
     {"address": None, "address_opens": False, "messages": [None] * 3}),
    ("address in capitals", b"HTTP://K.EXAMPLE/\na\nb\nc\nhttp://k.example/\n", [],
     {"address": "HTTP://K.EXAMPLE/", "address_opens": True}),
    # Columns count the line as written, the CR the program drops included.
    ("joiner after a CR", b"http://k\ra\x9eb.example/\na\nb\nc\nhttp://k.example/\n",
     [(1, "error", "CR at column 9"), (1, "error", "U+200D ZERO WIDTH JOINER at column 11")],
     {"address_opens": False}),
    ("no-break spaces before a user name",
     b"http://k\xa0\xa0@e.example/\na\nb\nc\nhttp://k.example/\n",
     [(1, "error", "U+00A0 NO-BREAK SPACE at column 9"),
      (1, "error", "U+00A0 NO-BREAK SPACE at column 10"), (1, "error", "not a link")],
     {"address_opens": False}),
]

# Five good lines saved in another encoding than Windows-1256, as an editor saves them:
# (name, bytes, the line of the one error, the encoding it names).
GOOD_TEXT = text(lines(), "\r\n")
ENCODING_ROWS = [
    ("UTF-8", GOOD_TEXT.encode("utf-8"), 2, "UTF-8"),
    ("UTF-8 with a byte order mark", GOOD_TEXT.encode("utf-8-sig"), 1, "UTF-8"),
    ("UTF-8, Persian in the banner link only",
     text(lines(one="a", two="b", three="c", banner=ADS + "پیام")).encode(), 5, "UTF-8"),
    ("UTF-16 LE with a byte order mark", GOOD_TEXT.encode("utf-16"), 1, "UTF-16"),
    ("UTF-16 BE with a byte order mark", b"\xfe\xff" + GOOD_TEXT.encode("utf-16-be"), 1,
     "UTF-16"),
    ("UTF-16 LE without a mark", GOOD_TEXT.encode("utf-16-le"), 1, "UTF-16"),
    ("UTF-16 BE without a mark", GOOD_TEXT.encode("utf-16-be"), 1, "UTF-16"),
]

# Characters that hide what a link is, as Windows-1256 bytes, for
# test_check_names_each_hidden_character; Unicode names no control, so a tab goes by its alias.
HIDDEN = [("zero width non-joiner", b"\x9d"), ("zero width joiner", b"\x9e"),
          ("left-to-right mark", b"\xfd"), ("right-to-left mark", b"\xfe"),
          ("soft hyphen", b"\xad"), ("no-break space", b"\xa0"), ("tab", b"\t")]
ALIASES = {"\t": "CHARACTER TABULATION"}

PROBLEM = re.compile(r"^.*?:(\d+): (error|warning): (.*)$")


def printed_problems(stderr):
    return [(int(m.group(1)), m.group(2), m.group(3)) for m in
            (PROBLEM.match(line) for line in stderr.decode().splitlines()) if m]


@unittest.skipUnless(TOOL, "set VASHELO_PUBLISH to the built vashelo-publish")
class MakeAndCheckTest(unittest.TestCase):

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="vashelo-publish-"))
        self.addCleanup(lambda: [p.unlink() for p in self.folder.iterdir()]
                        and self.folder.rmdir())

    def run_tool(self, *args, stdin=None):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=60,
                              cwd=self.folder, env=env)

    def assert_problems(self, got, want, what):
        self.assertEqual([(line, severity) for line, severity, _ in got],
                         [(line, severity) for line, severity, _ in want], "%s: %r" % (what, got))
        for (_, _, message), (_, _, word) in zip(got, want):
            self.assertIn(word, message, what)

    def check_json(self, path):
        done = self.run_tool("check", "--json", str(path))
        report = json.loads(done.stdout)
        problems = [(p["line"], p["severity"], p["message"]) for p in report["problems"]]
        self.assertEqual(done.returncode, 1 if problems else 0, done.stderr)
        self.assertEqual(report["signature"], "not checked")
        return report, problems

    def test_make_then_check(self):
        for name, given, want in MAKE_ROWS:
            with self.subTest(name):
                out = self.folder / "1.fgp"
                # An older file is replaced only by a complete new one.
                out.write_bytes(b"old")
                data = given.encode() if isinstance(given, str) else given
                done = self.run_tool("make", "--out", str(out), stdin=data)
                problems = printed_problems(done.stderr)
                self.assert_problems(problems, want, "make")
                failed = any(severity == "error" for _, severity, _ in want)
                self.assertEqual(done.returncode, 1 if failed else 0, done.stderr)
                if failed:
                    self.assertEqual(out.read_bytes(), b"old", "written despite an error")
                    continue
                written = given.removeprefix("\ufeff").replace("\r\n", "\n")
                expected_lines = written.removesuffix("\n").split("\n")
                self.assertEqual(out.read_bytes(), "".join(
                    line.translate(str.maketrans(MAPPED)) + "\r\n"
                    for line in expected_lines).encode("cp1256"))
                report, checked = self.check_json(out)
                self.assert_problems(checked, want, "check of the made file")
                back = [report["address"], *report["messages"], report["banner_link"]]
                self.assertEqual(back, [line.translate(str.maketrans(MAPPED))
                                        for line in expected_lines], "the round trip")
                self.assertTrue(report["address_opens"])

    def test_make_reads_a_named_file_and_writes_1_fgp_by_default(self):
        (self.folder / "lines.txt").write_text(text(lines()), encoding="utf-8")
        done = self.run_tool("make", "lines.txt")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((self.folder / "1.fgp").read_bytes(),
                         text(lines(), "\r\n").replace(YEH, ARABIC_YEH).encode("cp1256"))

    def test_check_of_files_the_tool_did_not_make(self):
        for name, data, want, shown in CHECK_ROWS:
            with self.subTest(name):
                path = self.folder / "3421.fgp"
                path.write_bytes(data)
                report, problems = self.check_json(path)
                self.assert_problems(problems, want, "check")
                for key, value in shown.items():
                    self.assertEqual(report[key], value, key)
                # Without --json: the same problems, one a line, named by file and line.
                plain = self.run_tool("check", str(path))
                self.assertEqual(plain.returncode, 1 if want else 0)
                self.assert_problems(printed_problems(plain.stderr), want, "check, as text")

    def test_check_names_each_hidden_character(self):
        for what, byte in HIDDEN:
            with self.subTest(what):
                character = byte.decode("cp1256")
                name = unicodedata.name(character, None) or ALIASES[character]
                self.assertEqual(unicodedata.lookup(name), character)
                named = "U+%04X %s" % (ord(character), name)
                # Column 9 of the address, column 29 of the banner link.
                address = b"http://k" + byte + b".example/"
                banner = b"https://kelmora.example/ads/" + byte
                path = self.folder / "1.fgp"
                path.write_bytes(b"\r\n".join([address, b"a", b"b", b"c", banner, b""]))
                report, problems = self.check_json(path)
                self.assertEqual(problems, [
                    (1, "error", "address: %s at column 9: the link is not opened" % named),
                    (5, "warning", "banner link: %s at column 29: a click on the banner opens "
                                   "nothing" % named)])
                self.assertEqual((report["address_opens"], report["banner_link_opens"]),
                                 (False, False))
                plain = self.run_tool("check", str(path))
                self.assertEqual(plain.returncode, 1)
                self.assertIn("1.fgp:1: error: address: %s at column 9: the link is not "
                              "opened" % named, plain.stderr.decode())

    def test_check_names_the_encoding_a_file_was_saved_in(self):
        for name, data, line, encoding in ENCODING_ROWS:
            with self.subTest(name):
                path = self.folder / "1.fgp"
                path.write_bytes(data)
                want = ("this file is %s, not Windows-1256: " % encoding
                        + ("write the lines in UTF-8" if encoding == "UTF-8"
                           else "save the lines as UTF-8")
                        + " and make the file with 'vashelo-publish make'")
                _, problems = self.check_json(path)
                self.assertEqual(problems, [(line, "error", want)])
                plain = self.run_tool("check", str(path))
                self.assertEqual(plain.returncode, 1)
                self.assertEqual(printed_problems(plain.stderr), [(line, "error", want)])
        # The same lines made by the tool are clean.
        made = self.run_tool("make", "--out", "1.fgp", stdin=GOOD_TEXT.encode())
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(self.check_json(self.folder / "1.fgp")[1], [])

    def test_make_names_utf16_input_once(self):
        for name, data, _, encoding in ENCODING_ROWS:
            if encoding != "UTF-16":
                continue
            with self.subTest(name):
                done = self.run_tool("make", "--out", "1.fgp", stdin=data)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(printed_problems(done.stderr), [
                    (1, "error", "this text is UTF-16, not UTF-8: save it as UTF-8 and run "
                                 "'vashelo-publish make' again")])
                self.assertFalse((self.folder / "1.fgp").exists())

    def test_a_file_that_cannot_be_read(self):
        for args in (["check", "missing.fgp"], ["check", "--json", "."],
                     ["preview", "--out", "p.png", "missing.fgp"], ["make", "missing.txt"]):
            with self.subTest(" ".join(args)):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 2)
                # The reason comes with it.
                self.assertRegex(done.stderr.decode(),
                                 r": cannot be read: (No such file or directory|Is a directory)")
        done = self.run_tool("make", "--out", "no/1.fgp", stdin=text(lines()).encode())
        self.assertEqual(done.returncode, 2)
        self.assertIn("no/1.fgp: cannot be written: No such file or directory",
                      done.stderr.decode())
        self.assertFalse((self.folder / "p.png").exists())


    def test_preview_and_check_load_no_libcurl(self):
        # The tool's window only shows a file: it makes no HTTP client, so nothing loads
        # libcurl (the program's window starts loading it as it is made). The loader names
        # each library it loads with dlopen.
        path = self.folder / "1.fgp"
        path.write_bytes(b"http://k.example/\na\nb\nc\nhttp://k.example/ads\n")
        for args in (["preview", "--out", str(self.folder / "p.png"), str(path)],
                     ["check", str(path)]):
            with self.subTest(args[0]):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                env["LD_DEBUG"] = "files"
                done = subprocess.run([TOOL, *args], capture_output=True, timeout=60,
                                      cwd=self.folder, env=env)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                loaded = [line for line in done.stderr.decode(errors="replace").splitlines()
                          if "dynamically loaded by" in line]
                self.assertTrue(loaded, "the loader told nothing: LD_DEBUG not honoured")
                self.assertEqual([line for line in loaded if "libcurl" in line], [])


KEYED_TOOL = os.environ.get("VASHELO_KEYED_PUBLISH", "")
KEY_DIR = os.environ.get("VASHELO_TEST_KEY_DIR", "")
MAX_AGE_DAYS = int(os.environ.get("VASHELO_KEYED_MAX_AGE_DAYS", "0"))
DAY = 24 * 60 * 60


def minisign(*args, folder):
    subprocess.run(["minisign", *args], check=True, capture_output=True, timeout=20, cwd=folder)


def signed_as(name, comment=None):
    """A step that signs the file with the tests' key as minisign does when it is named `name`
    (or with its own trusted comment), and puts the signature beside 1.fgp."""
    def step(folder):
        (folder / name).write_bytes((folder / "1.fgp").read_bytes())
        minisign("-S", "-s", str(Path(KEY_DIR).resolve() / "address.key"), "-m", name,
                 "-x", "1.fgp.minisig", *(["-t", comment] if comment else []), folder=folder)
    return step


def other_key(folder):
    minisign("-G", "-W", "-p", "other.pub", "-s", "other.key", folder=folder)
    minisign("-S", "-s", "other.key", "-m", "1.fgp", folder=folder)
    return (folder / "other.pub").read_text().split()[5]


def edited_line(index, edit):
    """A step that changes one line of the signature minisign made for 1.fgp."""
    def step(folder):
        signed_as("1.fgp")(folder)
        path = folder / "1.fgp.minisig"
        lines = path.read_bytes().split(b"\n")
        lines[index] = edit(lines[index])
        path.write_bytes(b"\n".join(lines))
    return step


class SignatureCheckTest(unittest.TestCase):
    """check in a build with keys says what the program makes of FILE.minisig, and why."""

    def setUp(self):
        if not (KEYED_TOOL and KEY_DIR and os.access(KEYED_TOOL, os.X_OK) and MAX_AGE_DAYS):
            if os.environ.get("VASHELO_REQUIRE_ALL") or os.environ.get("CI"):
                self.fail("the tool built with the tests' key is missing (needs minisign)")
            self.skipTest("no keyed build of the tool")
        self.folder = Path(tempfile.mkdtemp(prefix="vashelo-publish-sig-"))
        self.addCleanup(shutil.rmtree, self.folder, True)

    def check(self, tool, path, json_form=True):
        done = subprocess.run([tool, "check", *(["--json"] if json_form else []), str(path)],
                              capture_output=True, timeout=60,
                              env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
        return done

    def test_says_what_is_wrong_with_the_signature(self):
        good = text(lines(), "\r\n").replace(YEH, ARABIC_YEH).encode("cp1256")
        now = int(time.time())
        # (name, what makes the signature, status, line of 1.fgp.minisig, words in the message)
        rows = [
            ("valid", signed_as("1.fgp"), "valid", None, None),
            ("valid, legacy", lambda f: minisign(
                "-S", "-l", "-s", str(Path(KEY_DIR).resolve() / "address.key"), "-m", "1.fgp", folder=f),
             "valid", None, None),
            ("signed in another folder", lambda f: (f / "site").mkdir() or signed_as(
                "site/1.fgp")(f), "valid", None, None),
            ("no signature beside it", lambda f: None, "missing", 1, "minisign -S"),
            ("a byte changed after signing",
             lambda f: signed_as("1.fgp")(f) or (f / "1.fgp").write_bytes(
                 good.replace(b"new", b"neW")),
             "does not verify", 2, "changed after signing"),
            ("trusted comment changed", edited_line(2, lambda l: l + b"x"), "does not verify",
             3, "trusted comment"),
            ("signed by a key the build does not know", other_key, "unknown key", 2,
             "does not trust"),
            ("signed as a draft", signed_as("draft-lines.txt"), "names another file", 3,
             '"draft-lines.txt"'),
            ("signed in another folder as a draft",
             lambda f: (f / "site").mkdir() or signed_as("site/lines.fgp")(f),
             "names another file", 3, '"lines.fgp"'),
            ("too old", signed_as("1.fgp", "timestamp:%d\tfile:1.fgp" % (
                now - (MAX_AGE_DAYS + 10) * DAY)), "too old", 3, "%d days" % MAX_AGE_DAYS),
            ("from the future", signed_as("1.fgp", "timestamp:%d\tfile:1.fgp" % (now + 3 * DAY)),
             "from the future", 3, "clock"),
            ("no timestamp", signed_as("1.fgp", "address file of the week"), "no timestamp", 3,
             "-t"),
            ("not a signature", lambda f: (f / "1.fgp.minisig").write_bytes(b"hello\n"),
             "malformed", 1, "four lines"),
            ("too large", lambda f: (f / "1.fgp.minisig").write_bytes(b"x" * 5000),
             "too large", 1, "4096"),
        ]
        for name, make, status, line, words in rows:
            with self.subTest(name):
                folder = self.folder / name.replace(" ", "-")
                folder.mkdir()
                path = folder / "1.fgp"
                path.write_bytes(good)
                make(folder)
                done = self.check(KEYED_TOOL, path)
                report = json.loads(done.stdout)
                self.assertEqual((done.returncode, report["signature"]),
                                 (0 if line is None else 1, status), done.stderr)
                problem = report["signature_problem"]
                plain = self.check(KEYED_TOOL, path, json_form=False)
                self.assertIn("signature:   %s\n" % status, plain.stdout.decode())
                if line is None:
                    self.assertIsNone(problem)
                    self.assertEqual(plain.returncode, 0, plain.stderr)
                    # A build without keys cannot tell, and says so.
                    self.assertEqual(json.loads(self.check(TOOL, path).stdout)["signature"],
                                     "not checked")
                    continue
                self.assertEqual((problem["file"], problem["line"], problem["severity"]),
                                 (str(path) + ".minisig", line, "error"))
                self.assertIn(words, problem["message"])
                self.assertEqual(plain.returncode, 1)
                self.assertIn("%s.minisig:%d: error: %s\n" % (path, line, problem["message"]),
                              plain.stderr.decode())

    def test_names_the_key_it_does_not_know(self):
        path = self.folder / "1.fgp"
        path.write_bytes(b"x\r\n")
        other = other_key(self.folder)
        message = json.loads(self.check(KEYED_TOOL, path).stdout)["signature_problem"]["message"]
        trusted = (Path(KEY_DIR) / "address.pub").read_text().split()[5]
        # As minisign.pub shows them.
        self.assertIn("signed by key %s, which this build does not trust (it trusts %s)"
                      % (other.rjust(16, "0"), trusted.rjust(16, "0")), message)


if __name__ == "__main__":
    unittest.main()
