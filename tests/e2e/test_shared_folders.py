"""The program run as an ordinary user in a folder that is writable, read-only or shared
(sticky, like /tmp), with names planted under "3421.fgp" or "ban5.jpg": a hard link to the
user's own file, another user's link to it, another user's files with modes 0666 and 0000
holding text of their own, another user's folder. A name the user may delete is deleted and
downloaded anew; one they may not makes that download fail ("Erorr" for the address file, no
banner for the banner). Either way nothing outside the program's own files changes (bytes,
times, extended attributes), nothing planted is shown, and only the address the server sent
is opened."""

import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from harness import (ADDRESS_FILE, ADDRESS_PATH, BANNER_BOX, BANNER_FILE, BANNER_PATH, ERROR,
                     NOT_FOUND_STEPS, OTHER, PLAIN_FILE, REASON_ROOM, USER, FaultTestCase,
                     can_switch_users,
                     chosen, fingerprint, give, picture_difference, plain_jpeg, read_address_file,
                     record_case, reply_steps, requires)

CTEST_TIMEOUT = 900
SUITE = "shared folders"
PLANTED_TEXT = b"http://evil.example/\r\nplanted one\r\nplanted two\r\nplanted three\r\n" \
               b"http://evil.example/ads/\r\n"
NOTES = b"the user's own notes, which no run may touch\n"
OLD_TIME = 1_000_000_000  # 2001: a write would move it


SERVED_COLOUR = (30, 140, 90)
PLANTED_COLOUR = (220, 20, 20)
SERVED_BANNER = plain_jpeg(SERVED_COLOUR)
PLANTED_BANNER = plain_jpeg(PLANTED_COLOUR)


def planted_bytes(name):
    return PLANTED_TEXT if name == ADDRESS_FILE else PLANTED_BANNER


def old_times(path):
    os.utime(path, ns=(OLD_TIME * 10 ** 9, OLD_TIME * 10 ** 9), follow_symlinks=False)


# What is planted under a name: plant(folder, name, notes) makes it; `owner` is who may
# delete it in a sticky folder.
def hard_link(folder, name, notes):
    os.link(notes, folder / name)


def others_link(folder, name, notes):
    os.symlink(notes, folder / name)
    give(folder / name, OTHER)


def others_file(mode):
    def plant(folder, name, notes):
        path = folder / name
        path.write_bytes(planted_bytes(name))
        give(path, OTHER)
        path.chmod(mode)
        old_times(path)
    return plant


def others_folder(folder, name, notes):
    path = folder / name
    path.mkdir()
    (path / "inside.txt").write_bytes(PLANTED_TEXT)
    for each in (path / "inside.txt", path):
        give(each, OTHER)
        old_times(each)


# (what is planted, plant, whether USER owns it, whether it is a folder)
PLANTS = [
    ("a hard link to the user's file", hard_link, True, False),
    ("another user's link to the user's file", others_link, False, False),
    ("another user's 0666 file", others_file(0o666), False, False),
    ("another user's 0000 file", others_file(0o000), False, False),
    ("another user's folder", others_folder, False, True),
]


# (folder, its owner, its mode)
FOLDERS = [
    ("writable", USER, 0o755),
    ("read-only", USER, 0o555),
    ("sticky", 0, 0o1777),
]


def deletable(folder, owned, is_folder):
    """Whether USER may delete the planted name: never a folder (the program removes files
    only), nothing in a read-only folder, in a sticky one only what is theirs."""
    if is_folder or folder == "read-only":
        return False
    return folder == "writable" or owned


def rows(name):
    """Every folder with every plant under `name`: (row name, folder, owner, mode, plant,
    the state the run ends in, whether the served banner shows, whether the plant stays)."""
    out = []
    for folder, owner, mode in FOLDERS:
        for what, plant, owned, is_folder in PLANTS:
            gone = deletable(folder, owned, is_folder)
            if folder == "read-only":
                outcome = "error"  # no download can be made there at all
            elif name == ADDRESS_FILE:
                outcome = "shown" if gone else "error"
            else:
                outcome = "shown"
            banner = name == BANNER_FILE and outcome == "shown" and gone
            out.append(("%s under %s in a %s folder" % (what, name, folder), folder, owner,
                        mode, plant, outcome, banner, not gone))
    return out


def colour_near(pixel, colour, slack=40):
    return all(abs(a - b) <= slack for a, b in zip(pixel[:3], colour))


class PlantedNameRows:
    """The table for one name; the test classes below give NAME."""
    GROUP = SUITE
    NAME = None

    def face(self, image):
        face = image.crop((0, 0, self.skin.width, self.skin.height)).copy()
        face.paste((0, 0, 0), BANNER_BOX.rect())
        return face

    def banner_pixel(self, image):
        x, y = BANNER_BOX.x + BANNER_BOX.width // 2, BANNER_BOX.y + BANNER_BOX.height // 2
        return image.getpixel((x, y))

    def wait_outcome(self, program, shown, timeout=30):
        """"error" or "shown", whichever the window reaches first."""
        deadline = time.monotonic() + timeout
        while True:
            program._ensure_running("waiting for the end of the run")
            image = self.window_image(program)
            if not self.screen_problems(image, ERROR, REASON_ROOM):
                return "error", image
            if picture_difference(self.face(image), shown) is None:
                return "shown", image
            if time.monotonic() > deadline:
                self.save_screenshot(image, "failed-shared-folder")
                self.fail("the window shows neither the server's lines nor the error state: "
                          "something else, perhaps planted, is on it")
            time.sleep(0.1)

    def outside(self):
        """The user's own folder beside the run's, holding the file links lead to."""
        folder = Path(tempfile.mkdtemp(prefix="vashelo-notes-"))
        self.addCleanup(shutil.rmtree, folder, True)
        notes = folder / "notes.txt"
        notes.write_bytes(NOTES)
        os.setxattr(notes, "user.kept", b"the user's own attribute")
        give(notes, USER)
        give(folder, USER)
        folder.chmod(0o755)
        old_times(notes)
        return folder, notes

    def test_planted_names(self):
        name = self.NAME
        shown = self.face(self.canonical_picture(read_address_file(PLAIN_FILE)))
        for row, folder, owner, mode, plant, outcome, banner, stays in chosen(rows(name)):
            with self.subTest(row), record_case(SUITE, row, expected=outcome) as seen:
                outside, notes = self.outside()
                server = self.serve({ADDRESS_PATH: reply_steps(PLAIN_FILE),
                                     BANNER_PATH: reply_steps(SERVED_BANNER)
                                     if name == BANNER_FILE else NOT_FOUND_STEPS})
                planted = {}

                def prepare(workdir):
                    plant(workdir, name, notes)
                    give(workdir, owner)
                    workdir.chmod(mode)
                    planted["before"] = fingerprint(workdir / name)
                    planted["outside"] = fingerprint(outside)

                program = self.start_program(server.address, plant=prepare, user=USER)
                workdir = program.workdir
                try:
                    got, image = self.wait_outcome(program, shown)
                    # A banner name that stays makes its download fail before it asks.
                    blocked = name == BANNER_FILE and stays
                    if got == "shown" and not blocked:
                        server.wait_for_request(BANNER_PATH)
                    if banner:
                        image = self.wait_for_screen(program, lambda i: [] if colour_near(
                            self.banner_pixel(i), SERVED_COLOUR) else ["no served banner"],
                            "served-banner")
                    else:
                        time.sleep(0.5)
                        image = self.window_image(program)
                    pixel = self.banner_pixel(image)
                    during = fingerprint(outside)
                    left_during = fingerprint(workdir / name)
                    status, latency = self.close_program(program)
                    seen.update(outcome=got, exit=status, close_ms=round(latency * 1e3, 1),
                                opened=[[a.decode(errors="replace") for a in c]
                                        for c in program.opener.calls()])
                    self.assertEqual(got, outcome, "the state the run ended in")
                    if blocked:
                        self.assertEqual(server.requests_for(BANNER_PATH), [],
                                         "a banner download without a file of its own")
                    self.assertFalse(colour_near(pixel, PLANTED_COLOUR),
                                     "the planted banner is shown")
                    self.assertEqual(program.opener.calls(),
                                     [[b"http://kelmora.example/"]] if got == "shown" else [],
                                     "what reached the opener")
                    self.assertEqual(during, planted["outside"], "the user's notes changed")
                    self.assertEqual(fingerprint(outside), planted["outside"],
                                     "the user's notes changed at the close")
                    self.assertEqual(status, 0, program.output())
                    after = fingerprint(workdir / name)
                    if stays:
                        self.assertEqual(left_during, planted["before"],
                                         "the planted %s changed during the run" % name)
                        self.assertEqual(after, planted["before"],
                                         "the planted %s changed" % name)
                    else:
                        self.assertIsNone(after, "%s is left after the close" % name)
                    other = BANNER_FILE if name == ADDRESS_FILE else ADDRESS_FILE
                    self.assertFalse(os.path.lexists(workdir / other),
                                     "%s is left after the close" % other)
                finally:
                    program.stop()
                    server.stop()
                    # Back to root's, so that the folder can be cleaned up.
                    workdir.chmod(0o755)


NEEDS = (can_switch_users(), "root and setpriv (to run the program as another user)")


@requires(*NEEDS)
class AddressFilePlantedTest(PlantedNameRows, FaultTestCase):
    NAME = ADDRESS_FILE


@requires(*NEEDS)
class BannerFilePlantedTest(PlantedNameRows, FaultTestCase):
    NAME = BANNER_FILE

if __name__ == "__main__":
    unittest.main()
