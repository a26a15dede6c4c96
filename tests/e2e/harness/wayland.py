"""A private Weston compositor and the program on it: headless (Weston's headless backend,
drawn with pixman so that its screenshooter has pictures), or as a window of the class's X
server, where xdotool's pointer and keys reach Weston's seat (the headless backend has none).
The program sees only Wayland either way. Where the compositor puts the window is its own
choice: the window is found in the compositor's screenshots by its skin."""

import io
import shutil
import subprocess
import tempfile
from pathlib import Path

from PIL import Image, ImageChops

from .cases import E2ETestCase, requires
from .layout import BANNER_RECT, LABEL_ROOM, SEARCHING, STATUS_LINE
from .program import FakeOpener, Program
from .waits import SCREEN_TIMEOUT, WINDOW_TIMEOUT, stop_process, wait_until
from .xserver import run_tool

WESTON_SIZE = (1000, 700)
# Where the skin may differ from the window while it works: the labels' room, the banner,
# the status line. Everything else of the face must be the skin's own pixels.
CHANGING_BOXES = tuple(b.rect() for b in LABEL_ROOM + SEARCHING + (STATUS_LINE,)) + (
    (BANNER_RECT[0], BANNER_RECT[1], BANNER_RECT[0] + BANNER_RECT[2],
     BANNER_RECT[1] + BANNER_RECT[3]),)


def weston_present():
    return all(shutil.which(tool) for tool in ("weston", "weston-screenshooter"))


def qt_wayland_present():
    return any(Path(folder, "libqwayland-generic.so").exists() for folder in (
        "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms",
        "/usr/lib/aarch64-linux-gnu/qt6/plugins/platforms",
        "/usr/lib/qt6/plugins/platforms"))


class Compositor:
    """Weston on a socket in a runtime folder of its own; stop() ends it by its pid, and
    with it the shell clients it started."""

    def __init__(self, log_dir, x_display=None, size=WESTON_SIZE):
        self.runtime = Path(tempfile.mkdtemp(prefix="vashelo-weston-", dir=log_dir))
        self.runtime.chmod(0o700)
        self.log_path = Path(log_dir) / "weston.log"
        self.x_display = x_display
        self.size = size
        self.socket = self.runtime / "wayland-vashelo"
        self.proc = None

    def env(self):
        env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(self.runtime),
               "WAYLAND_DISPLAY": self.socket.name, "HOME": str(self.runtime)}
        if self.x_display is not None:
            env["DISPLAY"] = self.x_display
        return env

    def start(self):
        backend = "x11-backend.so" if self.x_display is not None else "headless-backend.so"
        # --debug: the screenshooter is offered only then; --idle-time=0: no screen lock.
        args = ["weston", "--backend=" + backend, "--use-pixman", "--socket=" + self.socket.name,
                "--width=%d" % self.size[0], "--height=%d" % self.size[1], "--debug",
                "--idle-time=0"]
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        try:
            # Ready once its shell has drawn the desktop: two pictures alike and not black.
            previous = [None]

            def settled():
                if self.proc.poll() is not None:
                    raise RuntimeError("weston ended: " + self.log_path.read_text(errors="replace"))
                if not self.socket.exists():
                    return None
                image = self.screenshot()
                same = previous[0] is not None and \
                    ImageChops.difference(image, previous[0]).getbbox() is None
                previous[0] = image
                return same and image.getbbox() is not None and image

            self.desktop = wait_until(settled, "weston's desktop", WINDOW_TIMEOUT)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.runtime, True)

    def screenshot(self):
        """The whole output as an RGB image, through Weston's screenshooter."""
        folder = Path(tempfile.mkdtemp(dir=self.runtime))
        try:
            subprocess.run(["weston-screenshooter"], cwd=folder, env=self.env(), timeout=20,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
            shots = list(folder.glob("*.png"))
            if len(shots) != 1:
                raise RuntimeError("weston-screenshooter left %r" % shots)
            data = shots[0].read_bytes()
            return Image.open(io.BytesIO(data)).convert("RGB")
        finally:
            shutil.rmtree(folder, True)


def find_face(image, skin, changing=CHANGING_BOXES):
    """Where the window's top-left corner is in a screenshot: the one place at which every
    pixel of the skin that the key leaves and nothing paints over is the screenshot's own.
    None when there is no such place."""
    fixed = [(x, y) for y in range(0, skin.height, 3) for x in range(0, skin.width, 3)
             if (x, y) not in skin.key_pixels
             and not any(l <= x < r and t <= y < b for l, t, r, b in changing)]
    # A run of the bare skin's pixels in one row narrows the places down to a few.
    ax, ay, run = _ANCHOR_RUN
    pattern = skin.image.crop((ax, ay, ax + run, ay + 1)).tobytes()
    width, height = image.size
    rows = image.tobytes()
    stride = width * 3
    skin_pixels, data = skin.image.load(), image.load()
    places = []
    for y in range(ay, height - (skin.height - ay) + 1):
        row = rows[y * stride:(y + 1) * stride]
        at = row.find(pattern)
        while at >= 0:
            if at % 3 == 0 and ax <= at // 3 <= width - (skin.width - ax):
                left, top = at // 3 - ax, y - ay
                if all(data[left + px, top + py] == skin_pixels[px, py] for px, py in fixed):
                    places.append((left, top))
            at = row.find(pattern, at + 1)
    return places[0] if len(places) == 1 else None


# Part of a row of the bare skin, clear of every label and of the key: left, top, length.
_ANCHOR_RUN = (250, 100, 40)


def face_problems(image, place, skin, desktop, changing=CHANGING_BOXES):
    """What is wrong with the window at `place` of a screenshot: a fixed pixel of the skin
    that differs, or a key pixel that does not show the desktop below it unchanged."""
    left, top = place
    face = image.crop((left, top, left + skin.width, top + skin.height))
    below = desktop.crop((left, top, left + skin.width, top + skin.height))
    expected = skin.image.copy()
    expected.paste(below, mask=skin.key_mask)
    diff = ImageChops.difference(face, expected)
    key_diff = Image.new("RGB", diff.size)
    key_diff.paste(diff, mask=skin.key_mask)
    problems = []
    if key_diff.getbbox() is not None:
        problems.append("key pixels do not show the desktop, within %r" % (key_diff.getbbox(),))
    for box in changing:
        diff.paste((0, 0, 0), box)
    if diff.getbbox() is not None:
        problems.append("the face differs from the skin within %r" % (diff.getbbox(),))
    return problems


@requires(weston_present() and qt_wayland_present(), "weston or qt6-wayland")
class WaylandTestCase(E2ETestCase):
    """E2ETestCase with a private Weston per test: headless, or with NESTED set, as a
    window of the class's X server that takes its pointer and keys."""

    NESTED = False

    def setUp(self):
        super().setUp()
        folder = self.fresh_folder("vashelo-e2e-weston-")
        if self.NESTED:
            # The pointer away from where Weston's window will be before it maps: a window
            # mapped under the pointer gets an EnterNotify, and Weston keeps its own pointer
            # there after the pointer leaves, drawn over whatever window it places below it.
            # A fresh Xvfb has its pointer in the middle of the screen, an earlier test may
            # have left it anywhere; whether Weston takes that EnterNotify depends on timing.
            self.pointer("mousemove", self.SCREEN[0] - 1, self.SCREEN[1] - 1)
        self.compositor = Compositor(folder, self.display if self.NESTED else None)
        self.addCleanup(self.compositor.stop)
        self.compositor.start()

    def start_on_wayland(self, server_address, env=None, x_display=None):
        """The program with Wayland's socket and, when given, an X display beside it (no
        DISPLAY otherwise). Does not wait for a window: where it shows depends on the
        session."""
        base = self.fresh_folder()
        workdir = base / "cwd"
        workdir.mkdir()
        # An absolute WAYLAND_DISPLAY: libwayland takes it as the socket's path.
        session = {"WAYLAND_DISPLAY": str(self.compositor.socket), "DISPLAY": x_display}
        session.update(env or {})
        program = Program(self.binary, x_display, server_address, FakeOpener(base), workdir,
                          base / "home", session)
        self.addCleanup(program.stop)
        program.start()
        return program

    def wait_face(self, program, check=None, name="wayland", timeout=SCREEN_TIMEOUT,
                  pointer=None):
        """Screenshots of the compositor until the window is on it and check(image, place)
        finds nothing wrong; returns (image, place). `pointer`, a point of the window, is
        where the compositor draws its pointer over the face."""
        changing = CHANGING_BOXES
        if pointer is not None:
            changing += ((pointer[0] - 4, pointer[1] - 4, pointer[0] + 32, pointer[1] + 32),)
        seen = {}

        def shown():
            program._ensure_running("waiting for its window on the compositor")
            image = self.compositor.screenshot()
            place = find_face(image, self.skin, changing)
            seen["image"], seen["problems"] = image, ["no window of the skin's pixels"]
            if place is None:
                return None
            seen["problems"] = check(image, place) if check else []
            return (image, place) if not seen["problems"] else None

        try:
            found = wait_until(shown, "the %s picture" % name, timeout)
        except AssertionError as error:
            if "image" in seen:
                self.save_screenshot(seen["image"], "failed-%s" % name)
            raise AssertionError("%s: %s" % (error, "; ".join(seen.get("problems", []))))
        self.save_screenshot(found[0], name)
        return found

    def pointer(self, *args):
        """xdotool on the class's X server, where the nested compositor takes its input."""
        run_tool(["xdotool"] + [str(a) for a in args], self.display)
