"""The README's demo command where there is no display at all, run from a copy of the
source tree as a fresh clone has it: it builds the program, starts Xvfb, prints the links the
program opens, saves a screenshot once the banner shows, and Ctrl-C stops everything."""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from PIL import Image

from harness import (BANNER_BOX, LABEL_ROOM, WINDOW_LEFT, WINDOW_TOP, Skin, ink_problems,
                     missing, presence_problems, stop_process)

# The build of a fresh tree comes first.
CTEST_TIMEOUT = 900
DEMO_TIMEOUT = 800
ROOT = Path(__file__).resolve().parents[2]
DEMO_BANNER = ROOT / "server" / "vashelo" / "kelmora" / "banner.jpg"


def source_tree(into):
    """The files a clone of the work tree holds: tracked and new, not the ignored ones."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], cwd=ROOT, check=True,
                            stdout=subprocess.PIPE).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = ROOT / name
        if source.is_file():
            target = into / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)


def session_processes(session):
    """The processes left in a session, by pid."""
    left = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session; a zombie has ended already.
        if int(fields[3]) == session and fields[0] != "Z":
            left.append(int(entry.name))
    return left


class DemoWithoutDisplayTest(unittest.TestCase):

    def test_links_printed_screenshot_saved_and_ctrl_c_stops_all(self):
        if shutil.which("git") is None or not (ROOT / ".git").exists():
            missing("a git work tree to copy")
            self.skipTest("not in a git work tree")
        folder = Path(tempfile.mkdtemp(prefix="vashelo-demo-"))
        self.addCleanup(shutil.rmtree, folder, True)
        tree = folder / "vashelo"
        source_tree(tree)
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(folder),
               "TMPDIR": str(folder), "LANG": "C.UTF-8"}
        proc = subprocess.Popen(["bash", str(tree / "server" / "demo.sh")], cwd=folder, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(stop_process, proc)
        output = b""
        picture = None
        deadline = time.monotonic() + DEMO_TIMEOUT
        while picture is None:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no screenshot within %d s:\n%s" % (DEMO_TIMEOUT,
                                                                            output.decode()))
            ready, _, _ = select.select([proc.stdout], [], [], left)
            chunk = os.read(proc.stdout.fileno(), 65536) if ready else b""
            self.assertTrue(chunk or not ready, "the demo ended:\n" + output.decode())
            output += chunk
            found = re.search(rb"The window, once the banner showed: (\S+\.png)\n", output)
            if found:
                picture = Path(found.group(1).decode())
        text = output.decode()
        port = re.search(r"Demo server: http://127\.0\.0\.1:(\d+)/", text).group(1)
        self.assertEqual(re.findall(r"The program opens: (.*)", text),
                         ["http://127.0.0.1:%s/kelmora/" % port])
        self.assertNotIn("xdg-open", text)
        # Started without XDG_RUNTIME_DIR, the program gets a private one and Qt has nothing
        # to say about it.
        self.assertNotIn("XDG_RUNTIME_DIR", text)

        skin = Skin()
        image = Image.open(picture).convert("RGB").crop(
            (WINDOW_LEFT, WINDOW_TOP, WINDOW_LEFT + skin.width, WINDOW_TOP + skin.height))
        banner = Image.open(DEMO_BANNER).convert("RGB")
        self.assertEqual(presence_problems(image, skin, LABEL_ROOM, (BANNER_BOX,)), [])
        self.assertEqual([p for p in ink_problems(image, skin, (), LABEL_ROOM,
                                                  banner=(BANNER_BOX, banner))
                          if p.startswith("banner")], [])

        # Ctrl-C: the terminal sends SIGINT to the demo's whole process group.
        os.killpg(proc.pid, signal.SIGINT)
        self.assertEqual(proc.wait(timeout=30), 130)
        proc.stdout.close()
        deadline = time.monotonic() + 10
        while session_processes(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(session_processes(proc.pid), [], "left running after Ctrl-C")
        shutil.rmtree(picture.parent, True)


if __name__ == "__main__":
    unittest.main()
