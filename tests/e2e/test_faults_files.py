"""Names planted in the current directory before the start, and a second instance in the same
directory. A link under a cache file's name is removed, never followed: the file it points at
keeps its bytes and its time, through the run and the close. A folder or a FIFO under the
address file's name gives the error state, without a hang."""

import os
import shutil
import stat
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import (ADDRESS_FILE, ADDRESS_PATH, BANNER_BOX, BANNER_FILE, BANNER_PATH, ERROR,
                     NOT_FOUND_STEPS, PLAIN_FILE, REASON_ROOM, SCREEN_SIZE, WINDOW_TOP,
                     WINDOW_WIDTH,
                     FaultTestCase, Steps, chosen, http_head, picture_difference, plain_jpeg,
                     read_address_file, record_case, reply_steps)

SUITE = "planted files"
OTHER = b"http://other.example/\r\nanother first\r\nanother second\r\nanother third\r\n" \
        b"http://other.example/ads/\r\n"


BANNER = plain_jpeg((30, 140, 90), size=(64, 16))
PRECIOUS = b"the user's own file, which no run may touch\n"
OLD_TIME = 1_000_000_000  # 2001: any write would move it


class Outside:
    """A folder beside the run's, holding the file a planted name points at."""

    def __init__(self, test):
        self.dir = Path(tempfile.mkdtemp(prefix="vashelo-outside-"))
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.file = self.dir / "precious.txt"
        self.file.write_bytes(PRECIOUS)
        os.utime(self.file, ns=(OLD_TIME * 10 ** 9, OLD_TIME * 10 ** 9))
        self.folder = self.dir / "folder"
        self.folder.mkdir()
        (self.folder / "inside.txt").write_bytes(PRECIOUS)
        self.missing = self.dir / "not-there"

    def state(self):
        """Everything of the outside folder a write or a deletion would change."""
        out = {}
        for path in sorted(self.dir.rglob("*")):
            st = path.lstat()
            out[str(path.relative_to(self.dir))] = (
                st.st_mode, st.st_ino, st.st_mtime_ns,
                path.read_bytes() if path.is_file() else None)
        return out


def symlink_to(attr, name):
    def plant(workdir, outside):
        os.symlink(getattr(outside, attr), workdir / name)
    return plant


def hard_link(name):
    def plant(workdir, outside):
        os.link(outside.file, workdir / name)
    return plant


def folder(name):
    def plant(workdir, outside):
        (workdir / name).mkdir()
        (workdir / name / "inside.txt").write_bytes(PRECIOUS)
    return plant


def fifo(name):
    def plant(workdir, outside):
        os.mkfifo(workdir / name)
    return plant


# (what, plant, whether the address download is served, the state the run ends in, what is
# left under the name after the close: None for nothing, else the kind).
PLANTED = [
    ("3421.fgp a link to a file", symlink_to("file", ADDRESS_FILE), True, "shown", None),
    ("3421.fgp a link to a file, download failing", symlink_to("file", ADDRESS_FILE), False,
     "error", None),
    ("3421.fgp a link to nowhere", symlink_to("missing", ADDRESS_FILE), True, "shown", None),
    ("3421.fgp a link to a folder", symlink_to("folder", ADDRESS_FILE), True, "shown", None),
    ("3421.fgp a hard link to a file", hard_link(ADDRESS_FILE), True, "shown", None),
    ("ban5.jpg a link to a file", symlink_to("file", BANNER_FILE), True, "shown", None),
    ("ban5.jpg a link to a file, download failing", symlink_to("file", BANNER_FILE), False,
     "error", None),
    ("ban5.jpg a hard link to a file", hard_link(BANNER_FILE), True, "shown", None),
    ("3421.fgp a folder", folder(ADDRESS_FILE), True, "error", "folder"),
    ("ban5.jpg a folder", folder(BANNER_FILE), True, "shown", "folder"),
    # A name that is no folder goes like any file: the run never opens the FIFO, so it
    # cannot block on it, and downloads into a file of its own.
    ("3421.fgp a FIFO", fifo(ADDRESS_FILE), True, "shown", None),
]


def kind_of(path):
    if not os.path.lexists(path):
        return None
    mode = path.lstat().st_mode
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISDIR(mode):
        return "folder"
    if stat.S_ISFIFO(mode):
        return "FIFO"
    return "file"


class PlantedFileTest(FaultTestCase):

    def shown_picture(self, image, served_banner):
        face = image.crop((0, 0, self.skin.width, self.skin.height)).copy()
        if served_banner:
            face.paste((0, 0, 0), BANNER_BOX.rect())
        return face

    def wait_outcome(self, program, shown, banner, timeout=30):
        """"error" or "shown", whichever state the window reaches first."""
        deadline = time.monotonic() + timeout
        while True:
            program._ensure_running("waiting for the end of the run")
            image = self.window_image(program)
            if not self.screen_problems(image, ERROR, REASON_ROOM):
                return "error"
            if picture_difference(self.shown_picture(image, banner), shown) is None:
                return "shown"
            if time.monotonic() > deadline:
                self.save_screenshot(image, "failed-planted")
                self.fail("the run reached neither the error nor the shown state")
            time.sleep(0.1)

    def run_rows(self, rows):
        for what, plant, served, outcome, left in rows:
            with self.subTest(what), record_case(SUITE, what, expected=outcome,
                                                 left_expected=left) as seen:
                outside = Outside(self)
                banner = BANNER_FILE in what
                server = self.serve({
                    ADDRESS_PATH: reply_steps(PLAIN_FILE) if served else NOT_FOUND_STEPS,
                    BANNER_PATH: reply_steps(BANNER) if banner else NOT_FOUND_STEPS})
                expected = self.shown_picture(
                    self.canonical_picture(read_address_file(PLAIN_FILE)), banner)
                before = outside.state()
                started = time.monotonic()
                program = self.start_program(server.address,
                                             plant=lambda w: plant(w, outside))
                try:
                    got = self.wait_outcome(program, expected, banner)
                    seen.update(outcome=got, state_after_s=round(time.monotonic() - started, 2))
                    # A folder under the banner's name stops the banner step before it asks
                    # the server; otherwise the run has ended once the banner was asked for.
                    if got == "shown" and not (banner and left == "folder"):
                        server.wait_for_request(BANNER_PATH)
                    address = program.workdir / ADDRESS_FILE
                    on_disk = address.read_bytes() if kind_of(address) == "file" else None
                    outside_during = outside.state()
                    status, latency = self.close_program(program)
                    names = {n: kind_of(program.workdir / n) for n in (ADDRESS_FILE,
                                                                       BANNER_FILE)}
                    seen.update(exit=status, close_ms=round(latency * 1e3, 1),
                                left={n: k for n, k in names.items() if k} or "nothing")
                    self.assertEqual(got, outcome, "the state the run ended in")
                    if served and on_disk is not None:
                        self.assertEqual(on_disk, PLAIN_FILE)
                    self.assertEqual(outside_during, before, "the outside folder changed")
                    self.assertEqual(status, 0, program.output())
                    self.assertEqual(outside.state(), before,
                                     "the outside folder changed at the close")
                    planted = ADDRESS_FILE if ADDRESS_FILE in what else BANNER_FILE
                    self.assertEqual(names[planted], left, "what is left under " + planted)
                    self.assertEqual([k for n, k in names.items() if n != planted], [None])
                finally:
                    program.stop()
                    server.stop()

    def test_planted_names(self):
        self.run_rows(chosen(PLANTED))



class SecondInstanceTest(FaultTestCase):
    """A second instance in the same folder while the first holds its download open."""

    def test_second_instance_leaves_the_first_ones_file_whole(self):
        gate = threading.Event()
        first_server = self.serve({
            ADDRESS_PATH: [Steps.send(http_head(length=len(PLAIN_FILE)) + PLAIN_FILE[:10]),
                           Steps.silence(gate), Steps.send(PLAIN_FILE[10:]), Steps.finish()],
            BANNER_PATH: NOT_FOUND_STEPS})
        second_server = self.serve({ADDRESS_PATH: reply_steps(OTHER),
                                           BANNER_PATH: NOT_FOUND_STEPS})
        shown = self.canonical_picture(read_address_file(PLAIN_FILE))
        with record_case("second instance", "second instance while the first downloads",
                         expected="second: Erorr; first: its own file") as seen:
            first = self.start_program(first_server.address)
            first_server.wait_for_request(ADDRESS_PATH)
            # Side by side, so that each window can be looked at while the other runs.
            first.move_window(0, WINDOW_TOP)
            address = first.workdir / ADDRESS_FILE
            held = address.stat().st_ino
            second = self.start_beside(first, second_server.address)
            second.move_window(SCREEN_SIZE[0] - WINDOW_WIDTH, WINDOW_TOP)
            self.wait_error(second, "second-instance-error")
            self.wait_searching(first, "first-instance-searching")
            seen["second_shows"] = "Erorr"
            seen["second_requests"] = len(second_server.snapshot())
            # It could not even make its file: it never asked its server.
            self.assertEqual(second_server.snapshot(), [])
            self.assertEqual(address.read_bytes(), PLAIN_FILE[:10])
            gate.set()
            self.wait_for_screen(first, lambda i: [] if picture_difference(
                i.crop((0, 0, self.skin.width, self.skin.height)), shown) is None else
                ["the first does not show its address"], "first-instance-shown")
            self.assertEqual(address.stat().st_ino, held)
            self.assertEqual(address.read_bytes(), PLAIN_FILE)
            seen["first_file"] = "its own %d bytes" % len(PLAIN_FILE)
            self.wait_error(second, "second-instance-still-error")
            self.assertEqual(first.opener.calls(), [[b"http://kelmora.example/"]])
            self.assertEqual(second.opener.calls(), [])
            status, _ = self.close_program(second)
            seen["second_exit"] = status
            self.assertEqual(status, 0, second.output())
            # Between downloads either may remove the files; the first keeps what it shows.
            seen["file_after_second_close"] = address.exists()
            self.wait_for_screen(first, lambda i: [] if picture_difference(
                i.crop((0, 0, self.skin.width, self.skin.height)), shown) is None else
                ["the first lost its address"], "first-instance-after")
            status, _ = self.close_program(first)
            seen["first_exit"] = status
            self.assertEqual(status, 0, first.output())
            self.assertEqual(sorted(os.listdir(first.workdir)), [])


if __name__ == "__main__":
    unittest.main()
