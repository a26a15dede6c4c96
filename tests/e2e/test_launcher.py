"""The menu launcher's cache folder, run as an ordinary user beside another user.

The launcher runs the program in XDG_CACHE_HOME/vashelo, where the program writes and reads
its cache files. A folder there that another user owns or may write to, or a link in its
place, would let that user choose what the program reads and opens: the launcher refuses it
with status 1 and one line naming the folder and what is wrong, and the program does not
run. A folder it makes itself is the user's alone (0700).

The program beside the launcher is a small script that records the folder it was started in,
so that these checks need no display; the launcher finds it as it finds the real one."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import OTHER, USER, as_user, can_switch_users, chosen, give, record_case, requires

ROOT = Path(__file__).resolve().parents[2]
LAUNCHER = ROOT / "resources" / "vashelo-launcher.sh"
RECORDER = ("#!/bin/sh\npwd -P > \"$VASHELO_STARTED_IN\"\n"
            "printf '%s\\n' \"$@\" > \"$VASHELO_STARTED_IN.args\"\n")


def other_users_folder(cache, mode):
    folder = cache / "vashelo"
    folder.mkdir()
    give(folder, OTHER)
    folder.chmod(mode)


def own_folder(cache, mode):
    folder = cache / "vashelo"
    folder.mkdir()
    give(folder, USER)
    folder.chmod(mode)


def link_to_own_folder(cache, _mode):
    target = cache / "elsewhere"
    target.mkdir()
    give(target, USER)
    target.chmod(0o700)
    os.symlink(target, cache / "vashelo")
    give(cache / "vashelo", USER)


def file_in_the_way(cache, _mode):
    (cache / "vashelo").write_bytes(b"not a folder")
    give(cache / "vashelo", USER)


# (name, what is at XDG_CACHE_HOME/vashelo before the start, its mode, the words of the line)
REFUSED = [
    ("another user's folder, open to all", other_users_folder, 0o777, "belongs to another user"),
    ("another user's folder, open to none", other_users_folder, 0o755, "belongs to another user"),
    ("own folder writable by the group", own_folder, 0o770, "can be written by other users"),
    ("own folder writable by all", own_folder, 0o777, "can be written by other users"),
    ("a link to a folder of one's own", link_to_own_folder, 0, "is a symbolic link"),
    ("a file in its place", file_in_the_way, 0, "is not a folder"),
]


@requires(can_switch_users(), "root and setpriv (to run the launcher as another user)")
class LauncherFolderTest(unittest.TestCase):

    def fresh_tree(self):
        """A new installed tree and shared cache home, for one case."""
        base = Path(tempfile.mkdtemp(prefix="vashelo-launcher-"))
        self.addCleanup(shutil.rmtree, base, True)
        base.chmod(0o755)
        # The launcher and the program beside it, as they are installed.
        self.bindir = base / "bin"
        self.bindir.mkdir()
        shutil.copy(LAUNCHER, self.bindir / "vashelo-launcher")
        (self.bindir / "vashelo").write_text(RECORDER)
        for name in ("vashelo-launcher", "vashelo"):
            (self.bindir / name).chmod(0o755)
        # A shared cache home, sticky and open to all like /tmp.
        self.cache = base / "shared"
        self.cache.mkdir()
        self.cache.chmod(0o1777)
        self.started_in = base / "started" / "where"
        self.started_in.parent.mkdir()
        give(self.started_in.parent, USER)

    def launch(self, *arguments, env=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
               "XDG_CACHE_HOME": str(self.cache), "VASHELO_STARTED_IN": str(self.started_in),
               **(env or {})}
        return subprocess.run(as_user([self.bindir / "vashelo-launcher", *arguments]), env=env,
                              cwd=self.bindir, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30)

    def test_a_folder_it_cannot_trust_is_refused(self):
        for name, plant, mode, words in chosen(REFUSED):
            with self.subTest(name), record_case("launcher", name, expected_status=1) as seen:
                self.fresh_tree()
                plant(self.cache, mode)
                before = os.lstat(self.cache / "vashelo")
                done = self.launch()
                lines = done.stderr.decode(errors="replace").splitlines()
                seen.update(status=done.returncode, stderr=lines)
                self.assertEqual(done.returncode, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(str(self.cache / "vashelo"), lines[0])
                self.assertIn(words, lines[0])
                self.assertFalse(self.started_in.exists(), "the program ran in that folder")
                after = os.lstat(self.cache / "vashelo")
                self.assertEqual((after.st_mode, after.st_uid), (before.st_mode, before.st_uid),
                                 "the launcher changed what it found")

    def test_a_refusal_started_from_the_menu_is_shown_in_a_message_box(self):
        # No terminal on standard error and a display: the stand-in zenity gets the reason.
        self.fresh_tree()
        boxes = self.bindir.parent / "boxes"
        boxes.mkdir()
        said = boxes / "said"
        zenity = boxes / "zenity"
        zenity.write_text('#!/bin/sh\nprintf "%%s\\n" "$@" > %s\n' % said)
        zenity.chmod(0o755)
        give(boxes, USER)
        (self.cache / "vashelo").mkdir(mode=0o777)
        os.chmod(self.cache / "vashelo", 0o777)
        done = self.launch(env={"PATH": "%s:/usr/bin:/bin" % boxes, "DISPLAY": ":99"})
        self.assertEqual(done.returncode, 1, done.stderr)
        told = said.read_text().splitlines()
        self.assertIn("--error", told)
        self.assertIn("--text=" + done.stderr.decode().strip(), told)

    def test_its_own_new_folder_is_the_users_alone(self):
        self.fresh_tree()
        with record_case("launcher", "a new folder", expected_status=0) as seen:
            done = self.launch()
            folder = self.cache / "vashelo"
            st = os.lstat(folder)
            seen.update(status=done.returncode, mode=oct(stat.S_IMODE(st.st_mode)))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(stat.S_ISDIR(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
            self.assertEqual(st.st_uid, USER)
            self.assertEqual(self.started_in.read_text().strip(), str(folder))
            # Started again, it takes the folder it made.
            self.started_in.unlink()
            self.assertEqual(self.launch().returncode, 0)
            self.assertEqual(self.started_in.read_text().strip(), str(folder))

    def test_a_file_it_is_given_reaches_the_program_by_the_same_name(self):
        # The menu entry gives an absolute name (%f); one typed relative to where the launcher
        # started names the same file from the cache folder.
        self.fresh_tree()
        done = self.launch("given.fgp", "/elsewhere/kelmora.fgp", "-x")
        self.assertEqual(done.returncode, 0, done.stderr)
        arguments = Path(str(self.started_in) + ".args").read_text().splitlines()
        self.assertEqual(arguments, [str(self.bindir.resolve() / "given.fgp"),
                                     "/elsewhere/kelmora.fgp", "-x"])


if __name__ == "__main__":
    unittest.main()
