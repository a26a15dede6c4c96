"""The pointer over the window: dragging it by its skin, the help text on the status line,
the tool tips and the pointer's shape."""

import ctypes
import ctypes.util
import os
import time
import unittest

from PIL import ImageChops, ImageFont, features

from harness import (ADDRESS_LABEL_POINT, ADDRESS_PATH, AWAY_POINT, BANNER, BANNER_PATH,
                     BANNER_POINT, BARE_SKIN, GOOD_FILE, HELP, ICON_POINTS, MESSAGE_LINE,
                     STATUS_RIGHT, STATUS_TOP, WINDOW_HEIGHT, WINDOW_WIDTH, E2ETestCase,
                     XConnection, chosen, click, file_reply, missing, move_pointer, press_button,
                     press_key, release_button, requires, screenshot, visible_windows, wait_until,
                     window_info)

# Nothing on the window but the skin: every line of the address file is empty, no banner.
EMPTY_FILE = b"\r\n" * 5
# The status line's font; without it the program falls back to DejaVu Sans.
TAHOMA = "/usr/share/wine/fonts/tahoma.ttf"
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

# Icons without help or hint.
SILENT = ("social", "download")


def text_advance(text, font_path, size=12):
    """The width the text takes when set right to left, or None when this PIL cannot shape
    Arabic."""
    if not features.check("raqm"):
        missing("PIL's text layout for right-to-left text (libraqm0)")
        return None
    return ImageFont.truetype(font_path, size).getlength(text, direction="rtl")


def skin_difference(window_image, skin, hide=()):
    """Where the window differs from the skin, with the colour key's pixels and the
    rectangles in `hide` (a tool tip over the window) left out."""
    face = window_image.crop((0, 0, skin.width, skin.height))
    diff = ImageChops.difference(face, skin.image)
    diff.paste((0, 0, 0), mask=skin.key_mask)
    for rect in hide:
        diff.paste((0, 0, 0), rect)
    return face, diff


def tip_zone(point):
    """Where a tool tip for a pointer at `point` (window coordinates) may lie over the window."""
    return (point[0] - 4, point[1] + 8, WINDOW_WIDTH, WINDOW_HEIGHT)


def status_problems(window_image, skin, text, pointer):
    """What is wrong with the status line, which should show `text` (None: nothing), white
    and right-aligned to x = 296; the rest of the window must be the skin."""
    face, diff = skin_difference(window_image, skin, [tip_zone(pointer)])
    box = diff.getbbox()
    if text is None:
        return [] if box is None else ["pixels differ from the skin within %r" % (box,)]
    if box is None:
        return ["no text on the status line"]
    problems = []
    left, top, right, bottom = box
    if right > STATUS_RIGHT or right < STATUS_RIGHT - 7:
        problems.append("the text ends at x = %d, not at %d" % (right, STATUS_RIGHT))
    if not STATUS_TOP <= top <= STATUS_TOP + 4 or bottom > STATUS_TOP + 18:
        problems.append("the text lies in rows %d..%d, not just below y = %d"
                        % (top, bottom, STATUS_TOP))
    advance = text_advance(text, TAHOMA if os.path.exists(TAHOMA) else DEJAVU)
    if advance is not None and abs(left - (STATUS_RIGHT - advance)) > 2:
        problems.append("the text starts at x = %d; %r would start at %.0f"
                        % (left, text, STATUS_RIGHT - advance))
    pixels = face.crop(box).load()
    white = sum(1 for y in range(bottom - top) for x in range(right - left)
                if min(pixels[x, y]) >= 200)
    if white < 10:
        problems.append("the text is not white")
    return problems


class PointerCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.slow = 1.5 if self.sanitized else 1.0

    def move_to(self, program, point):
        """The pointer to a point of the window; returns its place on the screen."""
        screen = program.screen_point(*point)
        move_pointer(self.display, *screen)
        return screen

    def tips(self, program):
        """The tool-tip windows showing: the program's other mapped windows."""
        return [w for w in visible_windows(self.display) if w != program.window]

    def start_bare(self):
        server = self.serve({ADDRESS_PATH: file_reply(EMPTY_FILE)})
        program = self.start_program(server.address)
        server.wait_for_requests(BANNER_PATH)
        self.wait_for_screen(program, lambda image: status_problems(
            image, self.skin, None, (0, 0)), "bare")
        return program


class DragTest(PointerCase):

    def wait_for_place(self, program, expected, what):
        last = []

        def there():
            g = program.geometry()
            last[:] = [(g.x, g.y)]
            return (g.x, g.y) == expected
        try:
            wait_until(there, what, timeout=5.0)
        except AssertionError:
            self.fail("%s: the window is at %r, not at %r" % (what, last[0], expected))

    def test_a_left_drag_on_the_skin_moves_the_window_with_the_pointer(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE),
                             BANNER_PATH: file_reply(BANNER)})
        program = self.start_program(server.address)
        server.wait_for_requests(BANNER_PATH)
        program.opener.wait_for_calls(1)
        # Where the press is, the button, and whether the window follows. The pointer goes
        # by these steps from the press; the second takes the window past the screen's top
        # left corner. The rows that drag come last: they leave the window elsewhere.
        steps = [(173, 101), (-477, -99), (-120, 90)]
        cases = [
            ("address label", ADDRESS_LABEL_POINT, 1, False),
            ("message line", MESSAGE_LINE, 1, False),
            ("banner", BANNER_POINT, 1, False),
            ("e-mail icon", ICON_POINTS["e-mail"], 1, False),
            ("close icon", ICON_POINTS["close"], 1, False),
            ("skin, right button", BARE_SKIN, 3, False),
            ("skin, middle button", BARE_SKIN, 2, False),
            ("skin", BARE_SKIN, 1, True),
            ("download icon, disabled", ICON_POINTS["download"], 1, True),
        ]
        for name, point, button, drags in chosen(cases):
            with self.subTest(name):
                g = program.geometry()
                start = (g.x, g.y)
                press = (g.x + point[0], g.y + point[1])
                move_pointer(self.display, *press)
                press_button(self.display, button)
                try:
                    for dx, dy in steps:
                        move_pointer(self.display, press[0] + dx, press[1] + dy)
                        if drags:
                            self.wait_for_place(program, (start[0] + dx, start[1] + dy),
                                                "%s, step %r" % (name, (dx, dy)))
                        else:
                            time.sleep(0.2)
                            self.assertEqual((program.geometry().x, program.geometry().y),
                                             start, "the window moved")
                finally:
                    release_button(self.display, button)
                end = (start[0] + steps[-1][0], start[1] + steps[-1][1]) if drags else start
                # Once released, the window stays where it is.
                move_pointer(self.display, press[0] + steps[-1][0] + 60,
                             press[1] + steps[-1][1] + 40)
                time.sleep(0.2)
                g = program.geometry()
                self.assertEqual((g.x, g.y), end)
                self.assertEqual(g.map_state, "IsViewable")
        # None of the presses was a click: nothing opened, the window did not close.
        time.sleep(0.5)
        self.assertTrue(program.running())
        self.assertEqual(len(program.opener.calls()), 1)


class StatusLineTest(PointerCase):

    def test_moving_over_an_icon_shows_its_help_until_the_pointer_leaves(self):
        program = self.start_bare()
        for icon, (text, _hint) in chosen(HELP.items()):
            with self.subTest(icon):
                self.move_to(program, BARE_SKIN)
                self.wait_for_screen(program, lambda image: status_problems(
                    image, self.skin, None, BARE_SKIN), "status-cleared")
                point = ICON_POINTS[icon]
                self.move_to(program, point)
                self.wait_for_screen(program, lambda image: status_problems(
                    image, self.skin, text, point), "status-" + icon)
                # Leaving for the bare skin clears it.
                self.move_to(program, BARE_SKIN)
                self.wait_for_screen(program, lambda image: status_problems(
                    image, self.skin, None, BARE_SKIN), "status-left-" + icon)

    def test_icons_without_help_leave_the_status_line_empty(self):
        program = self.start_bare()
        e_mail = ICON_POINTS["e-mail"]
        for icon in SILENT:
            for start in ("skin", "e-mail"):
                with self.subTest(icon, coming_from=start):
                    self.move_to(program, BARE_SKIN)
                    if start == "e-mail":
                        # Straight from an icon with help: leaving it clears its text.
                        self.move_to(program, e_mail)
                        self.wait_for_screen(program, lambda image: status_problems(
                            image, self.skin, HELP["e-mail"][0], e_mail), "status-e-mail")
                    point = ICON_POINTS[icon]
                    self.move_to(program, point)
                    self.wait_for_screen(program, lambda image: status_problems(
                        image, self.skin, None, point), "status-" + icon)
                    self.assert_screen_stays(program, lambda image: status_problems(
                        image, self.skin, None, point), "status-" + icon, self.slow)
        # From one icon straight onto another: the second one's text.
        chat = ICON_POINTS["chat"]
        self.move_to(program, e_mail)
        self.wait_for_screen(program, lambda image: status_problems(
            image, self.skin, HELP["e-mail"][0], e_mail), "status-e-mail")
        self.move_to(program, chat)
        self.wait_for_screen(program, lambda image: status_problems(
            image, self.skin, HELP["chat"][0], chat), "status-chat")


class ToolTipTest(PointerCase):

    def wait_for_tip(self, program, timeout):
        found = []

        def showing():
            found[:] = self.tips(program)
            return found
        wait_until(showing, "a tool tip", timeout=timeout)
        return found

    def watch_tips(self, program, showing, timeout):
        """Polls until tool tips are showing (or, with showing false, none is). Returns when
        the last poll that still saw the old state began and when the first that saw the new
        one ended: the change happened between the two."""
        before = time.monotonic()
        deadline = before + timeout
        while True:
            began = time.monotonic()
            tips = self.tips(program)
            ended = time.monotonic()
            if bool(tips) == showing:
                return before, ended, tips
            before = began
            if ended > deadline:
                self.fail("the tool tip did not %s within %.1f s"
                          % ("come" if showing else "go", timeout))
            time.sleep(0.01)

    def test_tool_tip_shows_after_a_rest_below_the_pointer_and_goes_after_its_time(self):
        program = self.start_bare()
        for icon in ("close", "e-mail"):
            with self.subTest(icon):
                self.move_to(program, BARE_SKIN)
                self.watch_tips(program, False, 5.0)
                point = ICON_POINTS[icon]
                moving = time.monotonic()
                screen = self.move_to(program, point)
                moved = time.monotonic()
                not_yet, seen, tips = self.watch_tips(program, True, 5.0)
                # Bounds that the polls' own delays can only widen.
                self.assertGreater(seen - moving, 0.4, "the tip came before the rest")
                self.assertLess(not_yet - moved, 0.5 + self.slow, "the tip came late")
                self.assertEqual(len(tips), 1, tips)
                info = window_info(self.display, tips[0])
                self.assertTrue(info.override_redirect)
                self.assertLessEqual(abs(info.x - screen[0]), 16, (info, screen))
                self.assertGreater(info.y, screen[1], (info, screen))
                self.assertLessEqual(info.y, screen[1] + 40, (info, screen))
                # A frame and text: more than one colour inside the frame.
                inside = screenshot(self.display).crop((info.x + 3, info.y + 3,
                                                        info.x + info.width - 3,
                                                        info.y + info.height - 3))
                colours = sorted(inside.getcolors(4096) or [], reverse=True)
                self.assertGreater(sum(n for n, _ in colours[1:]), 20,
                                   "the tip shows no text")
                self.save_screenshot(inside, "tip-" + icon)
                still, gone, _ = self.watch_tips(program, False, 4.0 + self.slow)
                self.assertGreater(gone - not_yet, 2.2, "the tip went too soon")
                self.assertLess(still - seen, 3.2 + (self.slow - 1.0), "the tip stayed")
                self.assertTrue(program.running())

    def test_each_hinted_icon_shows_its_own_tip_and_leaving_hides_it(self):
        program = self.start_bare()
        widths = {}
        for icon in list(HELP) + list(SILENT):
            with self.subTest(icon):
                self.move_to(program, BARE_SKIN)
                wait_until(lambda: not self.tips(program), "no tool tip", timeout=5.0)
                self.move_to(program, ICON_POINTS[icon])
                if icon in SILENT:
                    time.sleep(0.5 + self.slow)
                    self.assertEqual(self.tips(program), [])
                    continue
                tips = self.wait_for_tip(program, 0.5 + self.slow)
                widths[icon] = window_info(self.display, tips[0]).width
                left = time.monotonic()
                self.move_to(program, BARE_SKIN)
                wait_until(lambda: not self.tips(program), "the tip hidden on leaving",
                           timeout=5.0)
                self.assertLess(time.monotonic() - left, 1.0, "the tip stayed after leaving")
        # Each tip is as wide as its own hint: the widths follow the hints' widths in a
        # font with Arabic letters, give or take the tip's font and its frame.
        advances = {icon: text_advance(HELP[icon][1], DEJAVU) for icon in widths}
        if None not in advances.values() and len(widths) == len(HELP):
            xs, ys = [advances[i] for i in widths], [widths[i] for i in widths]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            slope = (sum((x - mx) * (y - my) for x, y in zip(xs, ys))
                     / sum((x - mx) ** 2 for x in xs))
            for icon in widths:
                fitted = my + slope * (advances[icon] - mx)
                self.assertLess(abs(widths[icon] - fitted), 5,
                                "the %s tip is %d px wide; its hint would make it %.0f: %r"
                                % (icon, widths[icon], fitted, widths))

    def test_a_key_or_a_button_press_hides_the_tip(self):
        program = self.start_bare()
        point = ICON_POINTS["e-mail"]
        cases = [
            ("key a", lambda: press_key(self.display, "a")),
            ("Tab", lambda: press_key(self.display, "Tab")),
            ("Shift", lambda: press_key(self.display, "Shift_L")),
            ("right button", lambda: click(self.display, *program.screen_point(*point), 3)),
            ("middle button", lambda: click(self.display, *program.screen_point(*point), 2)),
        ]
        for name, act in cases:
            with self.subTest(name):
                self.move_to(program, BARE_SKIN)
                wait_until(lambda: not self.tips(program), "no tool tip", timeout=5.0)
                self.move_to(program, point)
                self.wait_for_tip(program, 0.5 + self.slow)
                shown = time.monotonic()
                act()
                wait_until(lambda: not self.tips(program), "the tip hidden by " + name,
                           timeout=5.0)
                self.assertLess(time.monotonic() - shown, 1.5, "the tip stayed")
        self.assertTrue(program.running())
        self.assertEqual(program.opener.calls(), [])

    def test_no_tip_while_another_window_has_the_focus(self):
        program = self.start_bare()
        point = ICON_POINTS["e-mail"]
        with XConnection(self.display) as x:
            for case in ("tip showing", "pointer resting"):
                with self.subTest(case):
                    self.move_to(program, BARE_SKIN)
                    wait_until(lambda: not self.tips(program), "no tool tip", timeout=5.0)
                    x.set_input_focus(program.window)
                    self.move_to(program, point)
                    if case == "tip showing":
                        self.wait_for_tip(program, 0.5 + self.slow)
                        # The window loses the focus: the tip goes with it.
                        x.set_input_focus(0)
                        wait_until(lambda: not self.tips(program), "the tip hidden",
                                   timeout=1.0 + self.slow)
                    else:
                        # Back to the skin and onto the icon while the window is inactive.
                        x.set_input_focus(0)
                        time.sleep(0.2)
                        self.move_to(program, BARE_SKIN)
                        self.move_to(program, point)
                        time.sleep(0.5 + self.slow)
                        self.assertEqual(self.tips(program), [])
            # Active again: the tip comes again.
            x.set_input_focus(program.window)
            self.move_to(program, BARE_SKIN)
            self.move_to(program, point)
            self.wait_for_tip(program, 0.5 + self.slow)


# ---- the pointer's shape, through XFixes -----------------------------------------------

class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def _xfixes():
    name = ctypes.util.find_library("Xfixes")
    if name is None:
        return None
    lib = ctypes.CDLL(name)
    lib.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
    lib.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    return lib


def cursor_shape(display):
    """The pointer's picture now: (name, hot spot, size, pixels); the name is empty for
    cursors that are not from a theme."""
    xfixes = _xfixes()
    with XConnection(display) as x:
        image = xfixes.XFixesGetCursorImage(x.handle)
        if not image:
            raise RuntimeError("XFixesGetCursorImage failed")
        try:
            c = image.contents
            pixels = tuple(c.pixels[i] & 0xFFFFFFFF for i in range(c.width * c.height))
            return ((c.name or b"").decode(), (c.xhot, c.yhot), (c.width, c.height), pixels)
        finally:
            x.xlib.XFree(image)


HAND_NAMES = {"pointer", "pointing_hand", "hand", "hand1", "hand2"}
ARROW_NAMES = {"left_ptr", "default", "arrow", "top_left_arrow"}


@requires(_xfixes() is not None, "libXfixes (libxfixes3), to read the pointer's picture")
class CursorTest(PointerCase):

    def test_hand_over_what_can_be_clicked_and_arrow_elsewhere(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE),
                             BANNER_PATH: file_reply(BANNER)})
        program = self.start_program(server.address)
        server.wait_for_requests(BANNER_PATH)
        # What the root window shows: the pointer over the window must not look like it.
        move_pointer(self.display, *AWAY_POINT)
        root = cursor_shape(self.display)
        cases = [("bare skin", BARE_SKIN, False), ("message line", MESSAGE_LINE, False),
                 ("download icon, disabled", ICON_POINTS["download"], False),
                 ("address label", ADDRESS_LABEL_POINT, True), ("banner", BANNER_POINT, True)]
        cases += [(icon, point, True) for icon, point in ICON_POINTS.items()
                  if icon != "download"]
        shapes = {}
        for name, point, hand in cases:
            with self.subTest(name):
                # From somewhere of the other kind, so that the shape has to change.
                self.move_to(program, ICON_POINTS["e-mail"] if not hand else BARE_SKIN)
                self.move_to(program, point)
                time.sleep(0.3)
                shapes[name] = (hand, cursor_shape(self.display))
                shape_name = shapes[name][1][0]
                if shape_name:
                    self.assertIn(shape_name, HAND_NAMES if hand else ARROW_NAMES)
        hands = {shape for hand, shape in shapes.values() if hand}
        arrows = {shape for hand, shape in shapes.values() if not hand}
        self.assertEqual(len(hands), 1, "hot spots show different pointers")
        self.assertEqual(len(arrows), 1, "the bare window shows different pointers")
        self.assertNotEqual(hands, arrows)
        self.assertNotIn(root, arrows, "the window shows the root window's pointer")


if __name__ == "__main__":
    unittest.main()
