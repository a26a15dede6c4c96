"""The desktop sessions the program meets: Wayland beside XWayland (it runs on X11, at its
place with its shape), Wayland alone (native, its key pixels transparent, moved by the
compositor), and a screen scaled by Qt's factor 2."""

import re
import unittest

from PIL import Image, ImageChops

from harness import (ADDRESS_FILE, ADDRESS_PATH, BANNER_PATH, BARE_SKIN, ICON_POINTS,
                     NOT_FOUND_STEPS, SEARCHING, STATUS_LINE, WINDOW_HEIGHT, WINDOW_LEFT,
                     WINDOW_TOP, WINDOW_WIDTH, E2ETestCase, Steps, WaylandTestCase, XConnection,
                     face_problems, file_reply, find_face, opener_argument, run_tool,
                     screenshot, wait_until)

CTEST_TIMEOUT = 600

ADDRESS = b"http://kelmora.example/"
GOOD_FILE = ADDRESS + b"\r\nline two\r\nline three\r\nline four\r\nhttp://kelmora.example/ads/\r\n"


def shape_mask(skin, scale=1):
    """The window's shape as it must be: every pixel but the key's and the rows below the
    skin, each a scale-by-scale block."""
    mask = Image.new("L", (WINDOW_WIDTH, WINDOW_HEIGHT), 0)
    mask.paste(255, (0, 0, skin.width, skin.height))
    mask.paste(0, mask=skin.key_mask)
    return mask.resize((WINDOW_WIDTH * scale, WINDOW_HEIGHT * scale), Image.NEAREST)


def rectangles_mask(rectangles, size):
    mask = Image.new("L", size, 0)
    for x, y, w, h in rectangles:
        mask.paste(255, (x, y, x + w, y + h))
    return mask


class XWaylandSessionTest(WaylandTestCase):
    """WAYLAND_DISPLAY and DISPLAY both set, Qt's Wayland plugin installed: the program runs on
    the X display."""

    def test_window_is_on_the_x_display_at_its_place_with_its_shape(self):
        server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        program = self.start_on_wayland(server.address, x_display=self.display)
        program.wait_window()
        g = program.geometry()
        self.assertEqual((g.x, g.y, g.width, g.height),
                         (WINDOW_LEFT, WINDOW_TOP, WINDOW_WIDTH, WINDOW_HEIGHT))
        shape = rectangles_mask(program.shape_rectangles(), (WINDOW_WIDTH, WINDOW_HEIGHT))
        self.assertIsNone(ImageChops.difference(shape, shape_mask(self.skin)).getbbox(),
                          "the shape is not the skin less its key pixels")
        # Nothing of it on the compositor: the desktop is as it was.
        self.assertIsNone(find_face(self.compositor.screenshot(), self.skin))

    def test_the_users_platform_wins(self):
        # QT_QPA_PLATFORM=wayland beside a reachable X server: the window goes to Weston.
        server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        program = self.start_on_wayland(server.address, x_display=self.display,
                                        env={"QT_QPA_PLATFORM": "wayland"})
        self.wait_face(program, name="users-platform")
        self.assertEqual(run_tool(["xdotool", "search", "--name", "^Vashelo kelmora$"],
                                  self.display, check=False), b"")


class WaylandAloneTest(WaylandTestCase):
    """Wayland and no X server: native Wayland, the window drawn with its key pixels
    transparent over the compositor's desktop."""

    def test_runs_opens_the_address_and_shows_its_face(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: NOT_FOUND_STEPS})
        program = self.start_on_wayland(server.address)
        calls = program.opener.wait_for_calls(1)
        self.assertEqual(calls, [[opener_argument(ADDRESS + b"\n")]])
        desktop = self.compositor.desktop
        image, place = self.wait_face(
            program, lambda image, place: face_problems(image, place, self.skin, desktop),
            "wayland-shown")
        left, top = place
        # The address label holds the address.
        box = (left + 359, top + 348, left + 540, top + 364)
        skin_box = (359, 348, 540, 364)
        self.assertIsNotNone(ImageChops.difference(image.crop(box),
                                                   self.skin.image.crop(skin_box)).getbbox(),
                             "no address on the window")
        self.assertTrue(program.running())
        self.assertTrue((program.workdir / ADDRESS_FILE).exists())


# In WAYLAND_DEBUG's log: the request that hands a move to the compositor, and a press.
MOVE_REQUEST = r"-> xdg_toplevel@\d+\.move\("
PRESS_EVENT = r"wl_pointer@\d+\.button\(\d+, \d+, \d+, 1\)"


class WaylandInputTest(WaylandTestCase):
    """Wayland alone, with a pointer and a keyboard: Weston as a window of the X server,
    whose input xdotool sends. The program itself has no DISPLAY."""

    NESTED = True

    def setUp(self):
        super().setUp()
        out = run_tool(["xdotool", "search", "--class", "^Weston Compositor$"], self.display)
        weston = int(out.split()[0])
        shell = run_tool(["xdotool", "getwindowgeometry", "--shell", str(weston)],
                         self.display).decode()
        values = dict(line.split("=", 1) for line in shell.split())
        self.output_origin = (int(values["X"]), int(values["Y"]))
        # The pointer has been outside Weston's window since before it mapped (see
        # WaylandTestCase.setUp), so that it enters it at the first move; with no window
        # manager the keys go to the window that has the X focus.
        with XConnection(self.display) as x:
            x.set_input_focus(weston)

    def at(self, place, point):
        return (self.output_origin[0] + place[0] + point[0],
                self.output_origin[1] + place[1] + point[1])

    @staticmethod
    def requests(program, pattern):
        """The Wayland requests and events of the run's protocol log that match."""
        return re.findall(pattern, program.output())

    def drag(self, program, start, offset, handed_over):
        """A press at `start`, moves by `offset`, a release. With handed_over, the moves wait
        until the program has asked the compositor to move the window: Weston starts a move
        only while the button that began it is held."""
        x, y = start
        self.pointer("mousemove", x, y)
        before = len(self.requests(program, MOVE_REQUEST))
        self.pointer("mousedown", 1)
        if handed_over:
            wait_until(lambda: len(self.requests(program, MOVE_REQUEST)) > before,
                       "the program's move request")
        for step in (1, 2, 3, 4):
            self.pointer("mousemove", x + offset[0] * step // 4, y + offset[1] * step // 4)
        self.pointer("mouseup", 1)

    def rest_pointer(self, place):
        """Puts the pointer at a corner of the output that the window does not cover, where
        the compositor's pointer picture is not over the face."""
        width, height = self.compositor.size
        for x, y in ((1, height - 2), (width - 2, height - 2)):
            if not (place[0] <= x < place[0] + WINDOW_WIDTH
                    and place[1] <= y < place[1] + WINDOW_HEIGHT):
                self.pointer("mousemove", self.output_origin[0] + x, self.output_origin[1] + y)
                return

    def test_skin_moves_the_window_key_pixels_do_not_and_the_close_icon_ends_it(self):
        server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        program = self.start_on_wayland(server.address, env={"WAYLAND_DEBUG": "1"})
        desktop = self.compositor.desktop
        check = lambda image, place: face_problems(image, place, self.skin, desktop)
        _, place = self.wait_face(program, check, "nested-shown")
        offset = (-60, 40)
        # A press on a key pixel is not the window's: it is out of the input region, so the
        # program hears of no press before the one on the skin.
        self.drag(program, self.at(place, (1, 1)), offset, handed_over=False)
        self.drag(program, self.at(place, BARE_SKIN), offset, handed_over=True)
        self.assertEqual(len(self.requests(program, PRESS_EVENT)), 1)
        moved = (place[0] + offset[0], place[1] + offset[1])
        self.rest_pointer(moved)
        self.wait_face(program, lambda image, p: [] if p == moved else
                                ["the window is at %r, not %r" % (p, moved)], "nested-moved")
        # The hover help, at the window's new place: a move once the pointer has entered,
        # which is no move of its own.
        x, y = ICON_POINTS["refresh"]
        self.pointer("mousemove", *self.at(moved, (x - 3, y)))
        self.pointer("mousemove", *self.at(moved, (x, y)))
        left, top = moved
        status = STATUS_LINE.rect()
        self.wait_face(program, lambda image, p: [] if ImageChops.difference(
            image.crop((left + status[0], top + status[1], left + status[2], top + status[3])),
            self.skin.image.crop(status)).getbbox() else ["no hover help"], "nested-help",
            pointer=ICON_POINTS["refresh"])
        self.pointer("mousemove", *self.at(moved, ICON_POINTS["close"]))
        self.pointer("click", 1)
        status_code, _ = program.wait_exit()
        self.assertEqual(status_code, 0, program.output())
        self.assertFalse((program.workdir / ADDRESS_FILE).exists())

    def test_escape_ends_the_program_with_status_1(self):
        server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        program = self.start_on_wayland(server.address)
        self.wait_face(program, name="nested-keys")
        self.pointer("key", "Escape")
        status_code, _ = program.wait_exit()
        self.assertEqual(status_code, 1, program.output())


class ScaledWindowTest(E2ETestCase):
    """QT_SCALE_FACTOR=2 on X11: everything at twice the size, cut at the scaled key pixels,
    text drawn at the device's resolution."""

    SCREEN = (1920, 1080)
    SCALE = 2

    def test_place_size_shape_skin_and_sharp_text(self):
        scale = self.SCALE
        server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        program = self.start_program(server.address, env={"QT_SCALE_FACTOR": str(scale)})
        g = program.geometry()
        self.assertEqual((g.x, g.y, g.width, g.height),
                         (654, 118, WINDOW_WIDTH * scale, WINDOW_HEIGHT * scale))
        size = (g.width, g.height)
        shape = rectangles_mask(program.shape_rectangles(), size)
        self.assertIsNone(ImageChops.difference(shape, shape_mask(self.skin, scale)).getbbox(),
                          "the shape is not the scaled skin less its key pixels")
        box = SEARCHING[1]
        scaled_box = tuple(v * scale for v in box.rect())

        def shown():
            image = screenshot(self.display).crop((g.x, g.y, g.x + g.width, g.y + g.height))
            text = image.crop(scaled_box)
            return image if ImageChops.difference(
                text, self.skin.image.crop(box.rect()).resize(text.size, Image.NEAREST)).getbbox() else None

        image = wait_until(shown, "the indicator's text")
        self.save_screenshot(image, "scaled")
        # The skin's pixels, each a 2x2 block, wherever nothing paints over it.
        expected = self.skin.image.resize((self.skin.width * scale, self.skin.height * scale),
                                          Image.NEAREST)
        diff = ImageChops.difference(image.crop((0, 0) + expected.size), expected)
        diff.paste((0, 0, 0), mask=shape_mask(self.skin, scale).point(lambda v: 255 - v)
                   .crop((0, 0) + expected.size))
        for label in SEARCHING:
            diff.paste((0, 0, 0), tuple(v * scale for v in label.rect()))
        self.assertIsNone(diff.getbbox(), "the scaled window differs from the skin")
        # Text drawn at the device's resolution has detail inside the 2x2 blocks; text drawn
        # small and enlarged has none.
        text = image.crop(scaled_box).load()
        detailed = sum(1 for y in range(0, box.height * scale, scale)
                       for x in range(0, box.width * scale, scale)
                       if len({text[x + dx, y + dy] for dx in range(scale)
                               for dy in range(scale)}) > 1)
        self.assertGreater(detailed, 40, "the text is not drawn at the device's resolution")


if __name__ == "__main__":
    unittest.main()
