"""The keyboard's way to the icons' commands, the menu that Shift+F10 and the context-menu key
open, and the window's place on a screen too small for it."""

import time
import unittest

from harness import (ADDRESS_PATH, BANNER, BANNER_PATH, GOOD_FILE, ICON_POINTS, SEARCHING,
                     E2ETestCase,
                     WINDOW_HEIGHT, WINDOW_LEFT, WINDOW_TOP, WINDOW_WIDTH, Steps, click,
                     file_reply, ink_problems, move_pointer, press_key, screenshot, visible_windows)


# The menu's entries from the top: close, mail, site, refresh.
DOWNS_TO_REFRESH = 4


class KeyboardMenuTest(E2ETestCase):

    def start_looked_up(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE),
                             BANNER_PATH: file_reply(BANNER)})
        program = self.start_program(server.address)
        program.opener.wait_for_calls(1)
        server.wait_for_requests(BANNER_PATH)
        return server, program

    def wait_menu(self, program, shown):
        """Waits until a window of the program other than its main one is mapped (the menu)
        or, with shown False, until none is."""
        deadline = time.monotonic() + 10
        while True:
            others = [w for w in visible_windows(self.display) if w != program.window]
            if bool(others) == shown:
                return
            self.assertTrue(program.running(), program.output())
            if time.monotonic() > deadline:
                self.fail("the menu is %s" % ("not open" if shown else "still open"))
            time.sleep(0.05)

    def test_shift_f10_opens_the_menu_whose_refresh_entry_searches_again(self):
        server, program = self.start_looked_up()
        g = program.geometry()
        self.assertEqual((g.x, g.y), (WINDOW_LEFT, WINDOW_TOP))
        press_key(self.display, "shift+F10")
        self.wait_menu(program, True)
        self.save_screenshot(screenshot(self.display), "keyboard-menu")
        for _ in range(DOWNS_TO_REFRESH):
            press_key(self.display, "Down")
        press_key(self.display, "Return")
        server.wait_for_requests(ADDRESS_PATH, count=2)
        self.wait_menu(program, False)
        self.assertTrue(program.running(), program.output())

    def test_escape_closes_the_menu_and_the_program_keeps_running(self):
        server, program = self.start_looked_up()
        for opening in ["shift+F10", "Menu"]:
            with self.subTest(opening):
                press_key(self.display, opening)
                self.wait_menu(program, True)
                press_key(self.display, "Escape")
                self.wait_menu(program, False)
                time.sleep(0.5)
                self.assertTrue(program.running(), program.output())
        # The menu gave the keys back: a plain Escape ends the program as before.
        press_key(self.display, "Escape")
        status, _ = program.wait_exit()
        self.assertEqual(status, 1)
        self.assertEqual(len(server.requests_for(ADDRESS_PATH)), 1)


class SmallScreenTest(E2ETestCase):
    """An 800x600 screen, where the window at its place would reach past the right edge."""

    SCREEN = (800, 600)
    SCALE = 1
    # Where the window lies in the screen's pixels: moved left just enough, its top kept.
    PLACE = (800 - WINDOW_WIDTH, WINDOW_TOP)

    def test_the_whole_window_is_on_the_screen_and_its_close_button_works(self):
        scale = self.SCALE
        server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        env = {"QT_SCALE_FACTOR": str(scale)} if scale != 1 else None
        program = self.start_program(server.address, env=env)
        g = program.geometry()
        # Scaled, Qt rounds the place and the size to device pixels.
        slack = 0 if scale == 1 else 2
        for got, wanted in zip((g.x, g.y, g.width, g.height),
                               self.PLACE + (WINDOW_WIDTH * scale, WINDOW_HEIGHT * scale)):
            self.assertLessEqual(abs(got - wanted), slack, (g.x, g.y, g.width, g.height))
        self.assertLessEqual(g.x + g.width, self.SCREEN[0])
        self.assertLessEqual(g.y + g.height, self.SCREEN[1])
        if scale == 1:
            # The skin shows whole, searching.
            self.wait_for_screen(program,
                                 lambda image: ink_problems(image, self.skin, SEARCHING),
                                 "small-screen")
        self.save_screenshot(screenshot(self.display), "small-screen-whole-%s" % scale)
        x, y = ICON_POINTS["close"]
        click(self.display, g.x + round(x * scale), g.y + round(y * scale))
        move_pointer(self.display, 0, 0)
        status, _ = program.wait_exit()
        self.assertEqual(status, 0, program.output())


class ScaledSmallScreenTest(SmallScreenTest):
    """1366x768 at scale 1.5: about 910x512 in the window's pixels, where its right edge
    reached past the screen's."""

    SCREEN = (1366, 768)
    SCALE = 1.5
    PLACE = ((910 - WINDOW_WIDTH) * 1.5, WINDOW_TOP * 1.5)


if __name__ == "__main__":
    unittest.main()
