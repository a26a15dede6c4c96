"""What the icons and keys do: the links each icon hands to the opener, the close button,
the keys that end the program at once, and searching again while a download runs."""

import os
import sys
import threading
import time
import unittest

from harness import (ADDRES, ADDRESS_FILE, ADDRESS_LABEL_POINT, ADDRESS_PATH, ADMIN_LINES,
                     AWAY_POINT, BANNER_FILE, BANNER_PATH, BANNER_POINT, FILE_TYPE, ICON_POINTS,
                     SEARCHING, E2ETestCase, Steps, chosen, click, dos_attributes, file_reply,
                     http_head, ink_problems, move_pointer, press_key, visible_windows,
                     wait_until, window_info)
from test_startup import BANNER, GOOD_FILE

# As the opener gets them: lines 1 and 5 without their line ends.
SITE = b"http://kelmora.example/"
BANNER_LINK = b"http://kelmora.example/ads/"
MAIL = b"mailto:admin@kelmora.example"
ADMIN_CHAT = b"ymsgr:sendIM?kelmora_admin"
FAN_PAGE = b"https://www.facebook.com/kelmora.music"
TWITTER = b"https://twitter.com/kelmora_music"
DESIGNER_CHAT = b"ymsgr:sendIM?vashelo_designer"
DESIGNER_SITE = b"http://vashelo-designer.example/"



def half_then_silence(body, sent):
    """A 200 reply that announces all of `body`, sends its first `sent` bytes and then says
    nothing."""
    return [Steps.send(http_head(headers=[FILE_TYPE], length=len(body)) + body[:sent]),
            Steps.silence()]


def report(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


class CommandCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        # Long enough for a call of the opener that should not come to have come.
        self.grace = 1.2 if self.sanitized else 0.7

    def click_on(self, program, point):
        click(self.display, *program.screen_point(*point))
        # Off the window, so that no hint waits for the pointer to rest.
        move_pointer(self.display, *AWAY_POINT)

    def start_looked_up(self, routes=None):
        """A program whose lookup has ended: line 1 opened, the banner shown."""
        server = self.serve(routes or {ADDRESS_PATH: file_reply(GOOD_FILE),
                                       BANNER_PATH: file_reply(BANNER)})
        program = self.start_program(server.address)
        program.opener.wait_for_calls(1)
        server.wait_for_requests(BANNER_PATH)
        wait_until(lambda: (program.workdir / BANNER_FILE).exists()
                   and (program.workdir / BANNER_FILE).read_bytes() == BANNER,
                   "the banner download")
        return server, program

    def refresh_until_a_lookup_starts(self, program, server, count):
        """Clicks refresh until the count-th address request comes: the run that was ending
        may still hold the busy flag for a moment after its last download."""
        for _ in range(10):
            self.click_on(program, ICON_POINTS["refresh"])
            try:
                return server.wait_for_requests(ADDRESS_PATH, count, timeout=1.0)
            except AssertionError:
                continue
        return server.wait_for_requests(ADDRESS_PATH, count, timeout=0)

    def main_windows(self, program):
        """The program's visible windows other than tool tips: the main window, and any
        message box it would open."""
        found = []
        for window in visible_windows(self.display):
            info = window_info(self.display, window)
            if info is not None and not info.override_redirect:
                found.append(window)
        return found


class IconCommandTest(CommandCase):

    def test_each_icon_hands_its_links_to_the_opener(self):
        server, program = self.start_looked_up()
        program.opener.record_start_order()
        # What one click on each hands to the opener, in order, and how many new lookups it
        # starts. The refresh and search rows come last: a lookup hides the address label.
        cases = [
            ("e-mail", ICON_POINTS["e-mail"], [[MAIL]], 0),
            ("chat", ICON_POINTS["chat"], [[ADMIN_CHAT]], 0),
            ("social", ICON_POINTS["social"], [[FAN_PAGE], [TWITTER]], 0),
            ("about", ICON_POINTS["about"], [[DESIGNER_CHAT], [DESIGNER_SITE]], 0),
            ("go-to-site", ICON_POINTS["go-to-site"], [[SITE]], 0),
            ("address label", ADDRESS_LABEL_POINT, [[SITE]], 0),
            ("banner", BANNER_POINT, [[BANNER_LINK]], 0),
            ("download, disabled", ICON_POINTS["download"], [], 0),
            # A new lookup opens line 1 again.
            ("refresh", ICON_POINTS["refresh"], [[SITE]], 1),
            ("search", ICON_POINTS["search"], [[SITE]], 1),
        ]
        lookups = 1
        for name, point, opened, new_lookups in chosen(cases):
            with self.subTest(name):
                before = len(program.opener.started_calls())
                self.click_on(program, point)
                lookups += new_lookups
                if new_lookups:
                    server.wait_for_requests(ADDRESS_PATH, lookups)
                    # The run ends with the banner; the next row's click must not find it busy.
                    server.wait_for_requests(BANNER_PATH, lookups)
                if opened:
                    wait_until(lambda: len(program.opener.started_calls())
                               >= before + len(opened), "the opener's calls for " + name)
                time.sleep(self.grace)
                self.assertEqual(program.opener.started_calls()[before:], opened)
                self.assertEqual(len(server.wait_for_requests(ADDRESS_PATH, lookups)),
                                 lookups)
        self.assertTrue(program.running())

    def test_a_link_nothing_handles_does_not_stop_the_program(self):
        server, program = self.start_looked_up()
        # xdg-open ends with status 1 when no program takes the link.
        program.opener.record_start_order(failing=(b"ymsgr:",))
        cases = [
            ("chat", "chat", [[ADMIN_CHAT]]),
            # The second link is opened although the first found no handler.
            ("about", "about", [[DESIGNER_CHAT], [DESIGNER_SITE]]),
            ("e-mail afterwards", "e-mail", [[MAIL]]),
            ("chat again", "chat", [[ADMIN_CHAT]]),
        ]
        # The rows after the first show that the ones before them did no harm.
        for name, icon, opened in chosen(cases, through=True):
            with self.subTest(name):
                before = len(program.opener.started_calls())
                self.click_on(program, ICON_POINTS[icon])
                wait_until(lambda: len(program.opener.started_calls()) >= before + len(opened),
                           "the opener's calls for " + name)
                time.sleep(self.grace)
                self.assertEqual(program.opener.started_calls()[before:], opened)
                self.assertTrue(program.running())
                # No message about the failure: the main window is the only one.
                self.assertEqual(self.main_windows(program), [program.window])


class LinkAfterLookupTest(CommandCase):

    def test_a_new_address_file_without_a_web_link_opens_nothing(self):
        # One window; each row's file comes with a refresh after the one before. What the
        # lookup opens, and what the go-to-site icon and the banner open afterwards.
        cases = [
            ("good file", GOOD_FILE, [[SITE]], [[SITE]], [[BANNER_LINK]]),
            ("line 1 empty", b"\r\n" * 5, [], [], []),
            ("good file again", GOOD_FILE, [[SITE]], [[SITE]], [[BANNER_LINK]]),
            # Downloaded, but without a single line: every value stays as the last file left
            # it, and the kept address is opened again as after every good read.
            ("empty file", b"", [[SITE]], [[SITE]], [[BANNER_LINK]]),
            ("not a web link", b"ftp://kelmora.example/\r\n\r\n\r\n\r\nftp://x/\r\n",
             [], [], []),
        ]
        # A row may stand on the values the row before left.
        cases = chosen(cases, through=True)
        files = iter([c[1] for c in cases])
        server = self.serve({ADDRESS_PATH: lambda _connection: file_reply(next(files)),
                             BANNER_PATH: file_reply(BANNER)})
        program = self.start_program(server.address)
        for number, (name, _file, at_lookup, site, banner) in enumerate(cases, 1):
            with self.subTest(name):
                # The first lookup's calls may have come already.
                before = len(program.opener.calls()) if number > 1 else 0
                if number > 1:
                    self.refresh_until_a_lookup_starts(program, server, number)
                server.wait_for_requests(BANNER_PATH, number)
                wait_until(lambda: (program.workdir / BANNER_FILE).exists() and
                           (program.workdir / BANNER_FILE).read_bytes() == BANNER,
                           "the banner download")
                for what, point, opened in [
                        ("at the lookup", None, at_lookup),
                        ("go-to-site", ICON_POINTS["go-to-site"], site),
                        ("banner", BANNER_POINT, banner)]:
                    with self.subTest(name, step=what):
                        if point is not None:
                            before = len(program.opener.calls())
                            self.click_on(program, point)
                        if opened:
                            program.opener.wait_for_calls(before + len(opened))
                        time.sleep(self.grace)
                        self.assertEqual(program.opener.calls()[before:], opened)


class CloseButtonTest(CommandCase):

    def test_close_button_ends_with_0_and_deletes_the_cache_files(self):
        cases = [
            ("after the lookup", None),
            ("address download held", ADDRESS_PATH),
            ("banner download held", BANNER_PATH),
        ]
        for name, held in chosen(cases):
            with self.subTest(name):
                routes = {ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: file_reply(BANNER)}
                if held is None:
                    server, program = self.start_looked_up(routes)
                else:
                    routes[held] = [Steps.silence()]
                    server = self.serve(routes)
                    program = self.start_program(server.address)
                    server.wait_for_requests(held)
                try:
                    self.assertIn(ADDRESS_FILE, os.listdir(program.workdir))
                    self.click_on(program, ICON_POINTS["close"])
                    status, _ = program.wait_exit()
                    self.assertEqual(status, 0, program.output())
                    self.assertEqual(sorted(os.listdir(program.workdir)), [])
                finally:
                    program.stop()
                    server.stop()


class EndKeyTest(CommandCase):

    def test_escape_enter_and_space_end_at_once_with_1_leaving_the_cache_files(self):
        half_file = len(GOOD_FILE) // 2
        half_banner = len(BANNER) // 2
        # The key, which download the server holds half way (None: the lookup has ended),
        # and what each cache file holds afterwards.
        cases = [
            ("Escape", None, {ADDRESS_FILE: GOOD_FILE, BANNER_FILE: BANNER}),
            ("Return", None, {ADDRESS_FILE: GOOD_FILE, BANNER_FILE: BANNER}),
            ("KP_Enter", None, {ADDRESS_FILE: GOOD_FILE, BANNER_FILE: BANNER}),
            ("space", None, {ADDRESS_FILE: GOOD_FILE, BANNER_FILE: BANNER}),
            ("Escape", ADDRESS_PATH, {ADDRESS_FILE: GOOD_FILE[:half_file]}),
            ("Return", ADDRESS_PATH, {ADDRESS_FILE: GOOD_FILE[:half_file]}),
            ("space", BANNER_PATH, {ADDRESS_FILE: GOOD_FILE, BANNER_FILE: BANNER[:half_banner]}),
        ]
        for key, held, left in chosen(cases):
            with self.subTest(key, held=held):
                routes = {ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: file_reply(BANNER)}
                if held is None:
                    server, program = self.start_looked_up(routes)
                else:
                    routes[held] = (half_then_silence(GOOD_FILE, half_file)
                                    if held == ADDRESS_PATH
                                    else half_then_silence(BANNER, half_banner))
                    server = self.serve(routes)
                    program = self.start_program(server.address)
                    server.wait_for_requests(held)
                    name = ADDRESS_FILE if held == ADDRESS_PATH else BANNER_FILE
                    wait_until(lambda: (program.workdir / name).exists() and
                               (program.workdir / name).read_bytes() == left[name],
                               "the first half of " + name)
                try:
                    sent = time.monotonic()
                    press_key(self.display, key)
                    status, ended = program.wait_exit()
                    report("%s (%s): ended %.1f ms after the key"
                           % (key, held or "lookup ended", (ended - sent) * 1e3))
                    self.assertEqual(status, 1, program.output())
                    self.assertLess(ended - sent, 1.0)
                    self.assertEqual(sorted(os.listdir(program.workdir)), sorted(left))
                    for file_name, content in left.items():
                        path = program.workdir / file_name
                        self.assertEqual(path.read_bytes(), content, file_name)
                        self.assertEqual(dos_attributes(path), b"0x6", file_name)
                finally:
                    program.stop()
                    server.stop()

    def test_escape_and_enter_with_shift_ctrl_or_alt_do_nothing(self):
        server, program = self.start_looked_up()
        for chord in ["ctrl+Escape", "shift+Escape", "alt+Escape", "ctrl+Return",
                      "shift+Return", "alt+Return", "ctrl+KP_Enter"]:
            with self.subTest(chord):
                press_key(self.display, chord)
                time.sleep(self.grace / 2)
                self.assertTrue(program.running(), chord)
                self.assertEqual(self.main_windows(program), [program.window])
        # The keys did reach the window: the plain one ends it.
        press_key(self.display, "Escape")
        status, _ = program.wait_exit()
        self.assertEqual(status, 1)
        self.assertEqual(sorted(os.listdir(program.workdir)), [ADDRESS_FILE, BANNER_FILE])


class SearchAgainTest(CommandCase):

    def test_refresh_and_search_during_a_download_start_no_second_lookup(self):
        cases = [
            # Which download is held, and the labels on the window before and after.
            ("address download held", ADDRESS_PATH, SEARCHING, SEARCHING),
            # The run in progress fills no labels again: the four stay hidden.
            ("banner download held", BANNER_PATH, (ADDRES,) + ADMIN_LINES, ()),
        ]
        for name, held, before, after in chosen(cases):
            with self.subTest(name):
                gate = threading.Event()
                routes = {ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: file_reply(BANNER)}
                routes[held] = [Steps.silence(gate)] + routes[held]
                server = self.serve(routes)
                program = self.start_program(server.address)
                try:
                    server.wait_for_requests(held)
                    self.wait_for_screen(program, lambda image: ink_problems(
                        image, self.skin, before), "before-refresh")
                    for icon in ("refresh", "search"):
                        self.click_on(program, ICON_POINTS[icon])
                    self.wait_for_screen(program, lambda image: ink_problems(
                        image, self.skin, after), "after-refresh")
                    time.sleep(self.grace)
                    self.assertEqual(server.paths().count(ADDRESS_PATH), 1, server.paths())
                    self.assertIsNone(server.wait_for_request(held).client_closed_at,
                                      "the program gave up the download")
                    # Once the run has ended, a refresh does start a lookup.
                    gate.set()
                    server.wait_for_requests(BANNER_PATH)
                    wait_until(lambda: (program.workdir / BANNER_FILE).exists() and
                               (program.workdir / BANNER_FILE).read_bytes() == BANNER,
                               "the banner download")
                    self.refresh_until_a_lookup_starts(program, server, 2)
                finally:
                    program.stop()
                    server.stop()


if __name__ == "__main__":
    unittest.main()
