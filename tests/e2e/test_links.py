"""Links from the server and the opener: the address (line 1, opened at the end of the run and
by the go-to-site icon) and the banner link (line 5, opened by a click on the banner) reach
xdg-open only when they are http or https links in any case, with no space, control byte or
byte that draws as nothing, and no user information before the host, and reach it without the
line feed that ends their line.
Prints the table it tried."""

import sys
import time
import unittest

from harness import (ADDRESS_PATH, AWAY_POINT, BANNER_PATH, BANNER_POINT, ICON_POINTS,
                     NOT_FOUND_STEPS, FaultTestCase, chosen, is_web_link, opener_argument,
                     read_address_file, record_case, reply_steps)

SUITE = "links"
MAIL = b"mailto:admin@kelmora.example"

# (what, link as served, whether it reaches the opener). Each link is served as line 1 and
# as line 5 of the address file; what reaches the opener is the line as read, without its LF.
LINKS = [
    ("plain http", b"http://kelmora.example/", True),
    ("plain https", b"https://kelmora.example/new", True),
    ("HTTP in capitals", b"HTTP://KELMORA.EXAMPLE/", True),
    ("hTTps in mixed case", b"hTTps://kelmora.example/a?b=1&c=%20#d", True),
    ("HtTp in mixed case", b"HtTp://kelmora.example/", True),
    ("https with Persian letters", b"https://kelmora.example/\xe3\xe6\xd3\xed\xde\xed", True),
    ("local path", b"/etc/passwd", False),
    ("relative path", b"./3421.fgp", False),
    ("home path", b"~/.bashrc", False),
    ("file: URL", b"file:///etc/passwd", False),
    ("FILE: in capitals", b"FILE:///etc/passwd", False),
    ("javascript:", b"javascript:alert(1)", False),
    ("data:", b"data:text/html,<script>alert(1)</script>", False),
    ("ftp:", b"ftp://kelmora.example/", False),
    ("mailto:", b"mailto:someone@kelmora.example", False),
    ("smb:", b"smb://kelmora.example/share", False),
    ("ssh:", b"ssh://kelmora.example/", False),
    ("httpx:", b"httpx://kelmora.example/", False),
    ("http: with one slash", b"http:/kelmora.example/", False),
    ("http: without slashes", b"http:kelmora.example", False),
    ("scheme only", b"http://", False),
    ("option", b"--help", False),
    ("option before a link", b"-http://kelmora.example/", False),
    ("option with a link", b"--new-window=http://kelmora.example/", False),
    ("space before", b" http://kelmora.example/", False),
    ("space inside", b"http://kelmora.example/ --new-window", False),
    ("space after the scheme", b"http:// kelmora.example/", False),
    ("tab inside", b"http://kelmora.example/\tx", False),
    ("escape sequence", b"http://kelmora.example/\x1b[31m", False),
    ("control byte 0x01", b"http://kelmora.example/\x01", False),
    ("vertical tab", b"http://kelmora.example/\x0bx", False),
    ("DEL", b"http://kelmora.example/\x7f", False),
    ("empty line", b"", False),
    # Links that hide where they go: the label shows the part before the "@" (the rest runs
    # off the window), or bytes that draw as nothing.
    ("spoofed host behind no-break spaces",
     b"http://kelmora.example" + b"\xa0" * 30 + b"@evil.example/", False),
    ("user information", b"http://kelmora.example@evil.example/", False),
    ("user and password", b"https://user:pass@evil.example/", False),
    ("soft hyphen", b"http://kelmo\xadra.example/", False),
    ("left-to-right mark", b"http://kelmora.example/\xfd", False),
    ("right-to-left mark", b"http://\xfekelmora.example/", False),
    ("zero width non-joiner", b"https://kel\x9dmora.example/", False),
    ("zero width joiner", b"https://kel\x9emora.example/", False),
    ("@ in the path", b"http://kelmora.example/@admin", True),
    ("@ in the query", b"http://kelmora.example/?to=a@b.example", True),
    # The reader drops every CR before anything looks at the line: what is opened is the
    # line as the address label shows it, with no CR left in it.
    ("CR inside", b"http://kelmora.example/a\rb", True),
    # A NUL ends the value: the rest never reaches the opener.
    ("NUL before an option", b"http://kelmora.example/\0 --help", True),
]


def address_file(link):
    return b"\r\n".join([link, b"first message", b"second message", b"third message", link,
                         b""])


def printable(text):
    return "".join("\\x%02x" % ord(c) if ord(c) < 0x20 or ord(c) == 0x7F else c
                   for c in text)


def shown(link):
    """A link as served (Windows-1256), for the table."""
    return printable(link.decode("cp1256"))


def given(argument):
    """An argument the opener got (UTF-8), for the table."""
    return printable(argument.decode("utf-8", "replace"))


class LinkTest(FaultTestCase):

    def test_table_matches_the_reading_rules(self):
        # Checked without the program: the rows below then test the program, not the table.
        for what, link, opens in chosen(LINKS):
            with self.subTest(what):
                values = read_address_file(address_file(link))
                self.assertEqual(len(values), 5)
                self.assertEqual(is_web_link(values[0]), opens)
                self.assertEqual(values[0], values[4])
                self.assertNotIn(b"\r", values[0])

    def test_links_from_the_server(self):
        rows = []
        for what, link, opens in chosen(LINKS):
            line = read_address_file(address_file(link))[0]
            with self.subTest(what), record_case(SUITE, what, link=shown(link),
                                                 expected="opened" if opens
                                                 else "not opened") as seen:
                server = self.serve({ADDRESS_PATH: reply_steps(address_file(link)),
                                            BANNER_PATH: NOT_FOUND_STEPS})
                program = self.start_program(server.address)
                try:
                    server.wait_for_request(BANNER_PATH)
                    time.sleep(0.3)
                    at_start = program.opener.calls()
                    self.click_at(program, BANNER_POINT)
                    self.click_at(program, ICON_POINTS["go-to-site"])
                    # A link of our own last: once it has come, so has any call before it.
                    self.click_at(program, ICON_POINTS["e-mail"])
                    self.pointer_to(None, AWAY_POINT)
                    program.opener.wait_for_calls(len(at_start) + 1 + 2 * opens)
                    time.sleep(0.4)
                    calls = program.opener.calls()
                    want = [opener_argument(line)] if opens else []
                    seen.update(at_start=[given(a) for c in at_start for a in c],
                                after_clicks=[given(a) for c in calls[len(at_start):]
                                              for a in c])
                    # The line end the label keeps goes to no opener, from the run or a click.
                    self.assertEqual([a for c in calls for a in c if a.endswith((b"\r", b"\n"))],
                                     [], "arguments with a line end")
                    self.assertEqual(at_start, [want] if opens else [], "at the end of the run")
                    self.assertEqual(sorted(calls[len(at_start):]),
                                     sorted([want] * 2 * opens + [[MAIL]]),
                                     "after clicks on the banner and on the go-to-site icon")
                    status, _ = self.close_program(program)
                    self.assertEqual(status, 0, program.output())
                    rows.append((what, shown(link), "opened as %s" % given(want[0]) if opens
                                 else "not opened"))
                finally:
                    program.stop()
                    server.stop()
        width = max(len(r[0]) for r in rows) if rows else 0
        sys.stderr.write("\n".join("%-*s  %-45s  %s" % (width, *r) for r in rows) + "\n")


if __name__ == "__main__":
    unittest.main()
