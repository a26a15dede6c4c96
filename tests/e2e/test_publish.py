"""vashelo-publish against the program itself: what `check --json` says the window shows and
opens is what the program shows and opens when the same file is served to it, and `preview`
draws what the program's window shows, pixel for pixel."""

import json
import os
import subprocess
import time
import unittest
from pathlib import Path

from PIL import Image

from harness import (ADDRESS_PATH, AWAY_POINT, BANNER_PATH, BANNER_POINT, ICON_POINTS,
                     NOT_FOUND_STEPS, FaultTestCase, chosen, file_reply, picture_difference,
                     reply_steps)

SOURCE = Path(__file__).resolve().parents[2]
BANNER = SOURCE / "server" / "vashelo" / "kelmora" / "banner.jpg"
MAIL = b"mailto:admin@kelmora.example"
# The Persian text an administrator types, yeh and Persian digits included.
PERSIAN = ("https://kelmora.example/new\n"
           "سلام! آدرس تازه سایت کلمورا\n"
           "لطفا این آدرس را نگه دارید\n"
           "از همراهی شما سپاسگزاریم ۱۴۰۵\n"
           "https://kelmora.example/ads/\n")


def cp(text):
    return text.encode("cp1256")


LINE = b"http://kelmora.example/"
# Files as they may reach users; only the first was made by the tool.
FILES = [
    ("made by the tool", None),
    ("message line spilled by one byte",
     b"\r\n".join([LINE, b"m" * 127, b"second", b"third", LINE + b"ads/", b""])),
    ("long Persian line spills twice",
     b"\r\n".join([LINE, cp("پیام بلند ".replace("ی", "ي")) * 30, b"b", b"c", LINE, b""])),
    ("CR-only line ends", b"\r".join([LINE, b"one", b"two", b"three", LINE, b""])),
    ("NUL in a message", b"\r\n".join([LINE, b"before\0after", b"two", b"three", LINE, b""])),
    ("Ctrl-Z in line 3", b"\r\n".join([LINE, b"one", b"tw\x1ao", b"three", LINE, b""])),
    ("a sixth line", b"\r\n".join([LINE, b"one", b"two", b"three", LINE, b"six", b""])),
    ("two lines only", b"\r\n".join([LINE, b"one"])),
    ("address in capitals, banner link not opened",
     b"\r\n".join([b"HTTPS://KELMORA.EXAMPLE/", b"one", b"two", b"three", b"ftp://x/", b""])),
    ("address not opened", b"\n".join([b"kelmora.example", b"one", b"two", b"three", LINE])),
]


class PublishCase(FaultTestCase):
    """Runs of the tool beside runs of the program."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tool = os.environ.get("VASHELO_PUBLISH") or str(
            Path(cls.binary).resolve().parents[1] / "publish" / "vashelo-publish")
        if not os.access(cls.tool, os.X_OK):
            raise RuntimeError("set VASHELO_PUBLISH to vashelo-publish (now %r)" % cls.tool)

    def tool_run(self, *args, stdin=None, status=None):
        # The tool needs no display: none is given.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        done = subprocess.run([self.tool, *args], input=stdin, capture_output=True,
                              timeout=60, env=env)
        if status is not None:
            self.assertEqual(done.returncode, status, done.stderr.decode(errors="replace"))
        return done

    def address_file(self, data, folder):
        """The file of a row: the row's bytes, or the tool's own file made from PERSIAN."""
        path = folder / "1.fgp"
        if data is None:
            self.tool_run("make", "--out", str(path), stdin=PERSIAN.encode(), status=0)
        else:
            path.write_bytes(data)
        return path


class CheckAgainstProgramTest(PublishCase):

    def test_check_says_what_the_program_shows_and_opens(self):
        for name, data in chosen(FILES):
            with self.subTest(name):
                folder = self.fresh_folder()
                path = self.address_file(data, folder)
                report = json.loads(self.tool_run("check", "--json", str(path)).stdout)
                self.assertEqual(len(report["messages"]), 3)
                self.check_against_program(path.read_bytes(), report)

    def check_against_program(self, data, report):
        server = self.serve({ADDRESS_PATH: reply_steps(data), BANNER_PATH: NOT_FOUND_STEPS})
        program = self.start_program(server.address)
        try:
            server.wait_for_request(BANNER_PATH)
            # The labels: the program's window as after a clean file of the captions check
            # reports, every label the file leaves alone left alone there too.
            shown = [report["address"]] + report["messages"]
            values = [cp(text) for text in shown if text is not None]
            self.assertEqual([text is None for text in shown],
                             [False] * len(values) + [True] * (4 - len(values)),
                             "only the lines after the file's end are null")
            expected = self.canonical_picture(values)
            self.wait_for_screen(program, lambda image: self._differs(image, expected),
                                 "check-" + "-".join(str(v) for v in values)[:40])
            # What opens: the address at the end of the run, the banner link on a click.
            time.sleep(0.3)
            at_start = program.opener.calls()
            self.click_at(program, BANNER_POINT)
            # A link of our own last: once it has come, so has any call before it.
            self.click_at(program, ICON_POINTS["e-mail"])
            self.pointer_to(None, AWAY_POINT)
            opens = bool(report["banner_link_opens"])
            program.opener.wait_for_calls(len(at_start) + 1 + opens)
            time.sleep(0.3)
            after = program.opener.calls()[len(at_start):]

            def link(call):
                # As the check shows it: without the line end, which no opener gets.
                return call[0].decode("utf-8")

            self.assertEqual([link(c) for c in at_start],
                             [report["address"]] if report["address_opens"] else [],
                             "what opened at the end of the run")
            self.assertEqual([link(c) for c in after],
                             ([report["banner_link"]] if opens else []) + [MAIL.decode()],
                             "what a click on the banner opened")
        finally:
            program.stop()
            server.stop()


class PreviewAgainstWindowTest(PublishCase):

    def test_preview_is_the_window_pixel_for_pixel(self):
        rows = [("made by the tool", None), FILES[1], FILES[3]]
        banner = BANNER.read_bytes()
        for name, data in chosen(rows):
            with self.subTest(name):
                folder = self.fresh_folder()
                path = self.address_file(data, folder)
                png = folder / "preview.png"
                self.tool_run("preview", "--banner", str(BANNER), "--out", str(png), str(path),
                              status=0)
                preview = Image.open(png)
                self.assertEqual(preview.size, (599, 417))
                self.assertEqual(preview.mode, "RGBA")
                server = self.serve({ADDRESS_PATH: reply_steps(path.read_bytes()),
                                     BANNER_PATH: file_reply(banner)})
                program = self.start_program(server.address)
                try:
                    server.wait_for_request(BANNER_PATH)
                    self.wait_for_screen(program, lambda image: self.unlike(image, preview),
                                         "preview-" + name.replace(" ", "-"))
                    self.assertEqual(self.shape(program), self.opaque(preview),
                                     "the preview's opaque pixels are the window's shape")
                finally:
                    program.stop()
                    server.stop()

    @staticmethod
    def unlike(image, preview):
        """Where the screen's window differs from the preview's opaque pixels."""
        shown = image.convert("RGB")
        if shown.size != preview.size:
            return ["the window is %r, the preview %r" % (shown.size, preview.size)]
        alpha = preview.getchannel("A")
        mixed = shown.copy()
        # Where the preview is transparent the screen shows what lies below: not compared.
        mixed.paste(preview.convert("RGB"), mask=alpha.point(lambda a: 255 - a))
        box = picture_difference(mixed, preview.convert("RGB"))
        return [] if box is None else ["differs from the preview within %r" % (box,)]

    @staticmethod
    def opaque(preview):
        alpha = preview.getchannel("A").load()
        return {(x, y) for y in range(preview.height) for x in range(preview.width)
                if alpha[x, y] == 255}

    @staticmethod
    def shape(program):
        return {(x, y) for rx, ry, w, h in program.shape_rectangles()
                for y in range(ry, ry + h) for x in range(rx, rx + w)}


if __name__ == "__main__":
    unittest.main()
