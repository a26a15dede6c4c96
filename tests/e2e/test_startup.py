"""What the program does from its start: its window, the lookup's three pictures, the link it
opens, its cache files and how a close request ends it."""

import io
import os
import sys
import time
import unittest

from PIL import Image, ImageChops

from harness import (ADDRES, ADDRESS_FILE, ADDRESS_PATH, ADMIN_LINES, AWAY_POINT, BANNER,
                     BANNER_BOX, BANNER_FILE, BANNER_PATH, BARE_SKIN, ERROR, GOOD_FILE,
                     NOT_FOUND_STEPS, REASON_ROOM, SEARCHING, STATUS_LINE, STATUS_RIGHT,
                     WINDOW_HEIGHT, WINDOW_LEFT, WINDOW_TITLE,
                     WINDOW_TOP, WINDOW_WIDTH, E2ETestCase, Steps, XConnection, ansi,
                     ansi_address_file, chosen, dos_attributes, file_reply, ink_problems, run_tool,
                     unused_port, without_exit_leak_scan)

# How long CTest gives each class of this module (tests/e2e/ctest_entries.py reads it).
CTEST_TIMEOUT = 900

# Late calls of the opener would come within this time after the step that makes them.
OPENER_GRACE = 1.5


# The address and the last message empty: nothing may show where the indicators were.
SPARSE_FILE = ansi_address_file(b"", "پیام یکم", "پیام دوم", "", b"")


BANNER_IMAGE = Image.open(io.BytesIO(BANNER)).convert("RGB")


def report(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def reason_problems(window_image, skin):
    """What is wrong with the status line of a failed run, which should say why in white text
    right-aligned to its right edge."""
    left, top, right, bottom = STATUS_LINE.rect()
    face = window_image.crop((left, top, right, bottom))
    box = ImageChops.difference(face, skin.image.crop((left, top, right, bottom))).getbbox()
    if box is None:
        return ["no reason on the status line"]
    problems = []
    if not STATUS_RIGHT - 7 <= left + box[2] <= STATUS_RIGHT:
        problems.append("the reason ends at x = %d, not at %d" % (left + box[2], STATUS_RIGHT))
    pixels = face.crop(box).load()
    white = sum(1 for y in range(box[3] - box[1]) for x in range(box[2] - box[0])
                if min(pixels[x, y]) >= 200)
    if white < 10:
        problems.append("the reason is not white")
    return problems


class WindowTest(E2ETestCase):
    """The window itself, while the address download is held so that nothing changes."""

    def setUp(self):
        super().setUp()
        self.server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        self.program = self.start_program(self.server.address)

    def test_window_has_its_place_size_title_and_no_frame(self):
        g = self.program.geometry()
        self.assertEqual((g.x, g.y, g.width, g.height),
                         (WINDOW_LEFT, WINDOW_TOP, WINDOW_WIDTH, WINDOW_HEIGHT))
        # Nothing between the window and the root: what xwininfo sees is the client itself.
        self.assertTrue(g.parent_is_root)
        self.assertEqual((g.relative_x, g.relative_y), (g.x, g.y))
        self.assertEqual(g.border, 0)
        self.assertEqual(g.map_state, "IsViewable")
        name = run_tool(["xdotool", "getwindowname", str(self.program.window)],
                        self.display).decode().rstrip("\n")
        self.assertEqual(name, WINDOW_TITLE)
        self.assertEqual(self.program.window_property("_NET_WM_NAME"),
                         '_NET_WM_NAME(UTF8_STRING) = "%s"' % WINDOW_TITLE)
        # With a window manager there would be a frame unless the hints ask for none.
        hints = self.program.window_property("_MOTIF_WM_HINTS")
        self.assertIn("=", hints, hints)
        fields = [int(v, 0) for v in hints.split("=", 1)[1].split(",")]
        self.assertTrue(fields[0] & 2, "decorations are not set in %s" % hints)
        self.assertEqual(fields[2], 0, "the window asks for decorations: %s" % hints)

    def test_shape_cuts_exactly_the_key_pixels_and_the_rows_below_the_skin(self):
        skin = self.skin
        # xwininfo gives only the extents; the rectangles come from the SHAPE extension.
        self.assertEqual(self.program.shape_extents(), (WINDOW_WIDTH, skin.height, 0, 0))
        shape = Image.new("L", (WINDOW_WIDTH, WINDOW_HEIGHT), 0)
        for x, y, w, h in self.program.shape_rectangles():
            shape.paste(255, (x, y, x + w, y + h))
        cut = set(skin.key_pixels)
        cut |= {(x, y) for y in range(skin.height, WINDOW_HEIGHT) for x in range(WINDOW_WIDTH)}
        pixels = shape.load()
        wrong_in = sorted(p for p in cut if pixels[p])
        wrong_out = sorted((x, y) for y in range(WINDOW_HEIGHT) for x in range(WINDOW_WIDTH)
                           if not pixels[x, y] and (x, y) not in cut)
        self.assertEqual(wrong_in, [], "key pixels left in the shape")
        self.assertEqual(wrong_out, [], "pixels cut from the shape that are not key pixels")
        for point, inside in [((0, 0), False), ((4, 0), False), ((5, 0), True),
                              ((0, 4), False), ((0, 5), True), ((1, 1), False),
                              ((3, 1), True), ((598, 0), False), ((593, 0), True),
                              ((0, 413), False), ((598, 413), False), ((300, 413), True),
                              ((0, 414), False), ((300, 415), False), ((598, 416), False),
                              ((300, 200), True)]:
            with self.subTest(point=point):
                self.assertEqual(bool(pixels[point]), inside)

    def test_pointer_and_clicks_at_cut_pixels_reach_the_root_window(self):
        window = self.program.window
        with XConnection(self.display) as x:
            root = x.root()
            x.watch_root_presses()
            for point, cut in [((0, 0), True), ((598, 0), True), ((0, 413), True),
                               ((598, 413), True), ((300, 415), True), ((5, 0), False),
                               (BARE_SKIN, False), ((300, 413), False)]:
                with self.subTest(point=point, cut=cut):
                    sx, sy = WINDOW_LEFT + point[0], WINDOW_TOP + point[1]
                    run_tool(["xdotool", "mousemove", str(sx), str(sy)], self.display)
                    shell = run_tool(["xdotool", "getmouselocation", "--shell"],
                                     self.display).decode()
                    location = dict(line.split("=", 1) for line in shell.split())
                    self.assertEqual((int(location["X"]), int(location["Y"])), (sx, sy))
                    self.assertEqual(int(location["WINDOW"]), root if cut else window)
                    run_tool(["xdotool", "click", "1"], self.display)
                    presses = x.root_presses(5.0 if cut else 0.7, until=1)
                    if cut:
                        self.assertEqual(presses, [(sx, sy, 0)])
                    else:
                        self.assertEqual(presses, [], "a click on the window reached the root")
        run_tool(["xdotool", "mousemove"] + [str(v) for v in AWAY_POINT], self.display)
        self.assertTrue(self.program.running())
        # Clicks without a move do not drag the window.
        g = self.program.geometry()
        self.assertEqual((g.x, g.y), (WINDOW_LEFT, WINDOW_TOP))


class LookupPictureTest(E2ETestCase):
    """The three states the lookup shows on the window."""

    def test_searching_state_while_the_address_download_is_held(self):
        server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        program = self.start_program(server.address)
        held = server.wait_for_request(ADDRESS_PATH)
        self.wait_for_screen(program, lambda image: ink_problems(image, self.skin, SEARCHING),
                             "searching")
        self.assertIsNone(held.client_closed_at, "the program gave up the download")
        self.assertEqual(server.paths(), [ADDRESS_PATH])
        self.assertEqual(program.opener.calls(), [])

    def test_shown_state_after_a_good_address_file(self):
        cases = [
            ("all lines", GOOD_FILE, (ADDRES,) + ADMIN_LINES, "shown",
             [[b"http://kelmora.example/"]]),
            # Nothing of the indicators may remain where no label paints over them.
            ("empty address and last line", SPARSE_FILE, ADMIN_LINES[:2], "shown-sparse", []),
        ]
        for name, body, inked, picture, opened in chosen(cases):
            with self.subTest(name):
                server = self.serve({ADDRESS_PATH: file_reply(body),
                                     BANNER_PATH: file_reply(BANNER)})
                program = self.start_program(server.address)
                try:
                    self.wait_for_screen(
                        program, lambda image: ink_problems(image, self.skin, inked,
                                                            banner=(BANNER_BOX, BANNER_IMAGE)),
                        picture)
                    server.wait_for_requests(BANNER_PATH)
                    self.assertEqual(server.paths(), [ADDRESS_PATH, BANNER_PATH])
                    for connection in server.snapshot():
                        request = connection.request
                        self.assertEqual((request.method, request.headers.get("host")),
                                         ("GET", server.address))
                    time.sleep(OPENER_GRACE)
                    self.assertEqual(program.opener.calls(), opened)
                finally:
                    program.stop()
                    server.stop()

    def test_error_state_when_the_address_download_fails(self):
        cases = [
            # A port that was just bound and closed: the connection is refused.
            ("server unreachable", None, None),
            ("not found", ADDRESS_PATH, NOT_FOUND_STEPS),
            ("server error", ADDRESS_PATH,
             [Steps.send(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 24\r\n"
                         b"Connection: close\r\n\r\nhttp://kelmora.example/\n"), Steps.finish()]),
            # An orderly close before the announced length counts as the whole body; a reset
            # does not.
            ("connection reset in the body", ADDRESS_PATH,
             [Steps.send(b"HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n"
                         + GOOD_FILE[:60]), Steps.reset(0.1)]),
            ("no reply at all", ADDRESS_PATH, [Steps.finish()]),
        ]
        for name, path, reply in chosen(cases):
            with self.subTest(name):
                if path is None:
                    server, address = None, "127.0.0.1:%d" % unused_port()
                else:
                    server = self.serve({path: reply, BANNER_PATH: file_reply(BANNER)})
                    address = server.address
                program = self.start_program(address)
                try:
                    picture = "error" if server is None else "error-" + name.replace(" ", "-")
                    image = self.wait_for_screen(program, lambda image: ink_problems(
                        image, self.skin, ERROR, REASON_ROOM), picture)
                    # Why: white text on the status line, ending at its right edge.
                    self.assertEqual(reason_problems(image, self.skin), [])
                    time.sleep(OPENER_GRACE)
                    self.assertEqual(program.opener.calls(), [])
                    if server is not None:
                        self.assertEqual(server.paths(), [ADDRESS_PATH])
                finally:
                    program.stop()
                    if server is not None:
                        server.stop()

    def test_opener_gets_line_one_of_the_address_file(self):
        rest = b"\r\n".join([ansi("پیام"), b"", b"", b""]) + b"\r\n"
        cases = [
            ("crlf", b"http://kelmora.example/\r\n" + rest, [[b"http://kelmora.example/"]]),
            ("lf", b"https://kelmora.example/new?id=7&x=%20\n" + rest,
             [[b"https://kelmora.example/new?id=7&x=%20"]]),
            ("scheme in capitals", b"HTTP://Kelmora.Example/\r\n" + rest,
             [[b"HTTP://Kelmora.Example/"]]),
            ("no line end", b"http://kelmora.example/end", [[b"http://kelmora.example/end"]]),
            ("local file", b"file:///etc/passwd\r\n" + rest, []),
            ("no scheme", b"kelmora.example\r\n" + rest, []),
            ("space in the link", b"http://kelmora.example/a b\r\n" + rest, []),
            ("scheme only", b"http://\r\n" + rest, []),
        ]
        for name, body, opened in chosen(cases):
            with self.subTest(name):
                server = self.serve({ADDRESS_PATH: file_reply(body)})
                program = self.start_program(server.address)
                try:
                    # The banner is asked for only after the link has been handed on.
                    server.wait_for_requests(BANNER_PATH)
                    if opened:
                        program.opener.wait_for_calls(len(opened))
                    time.sleep(OPENER_GRACE)
                    self.assertEqual(program.opener.calls(), opened)
                finally:
                    program.stop()
                    server.stop()


class SettingsFileTest(E2ETestCase):
    """The user's settings file, $XDG_CONFIG_HOME/vashelo/vashelo.conf: its servers are asked
    when VASHELO_SERVER is not set, and the variable wins when it is."""

    def settings_file(self, text):
        """A settings folder holding vashelo/vashelo.conf with `text`, for XDG_CONFIG_HOME."""
        folder = self.fresh_folder("vashelo-config-")
        (folder / "vashelo").mkdir()
        (folder / "vashelo" / "vashelo.conf").write_text(text)
        return folder

    def test_the_files_servers_are_asked_and_the_variable_wins_over_them(self):
        first = self.serve({ADDRESS_PATH: NOT_FOUND_STEPS})
        second = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: NOT_FOUND_STEPS})
        # A ";" after the first entry: Qt's own reading would end the value there.
        config = self.settings_file("[network]\nservers=%s;%s\ncolour=red\n"
                                    % (first.address, second.address))
        program = self.start_program(None, env={"XDG_CONFIG_HOME": str(config)})
        second.wait_for_requests(BANNER_PATH)
        self.assertEqual(first.paths(), [ADDRESS_PATH])
        self.assertEqual(len(program.opener.wait_for_calls(1)), 1)
        self.assertIn("vashelo: %s: colour: unknown key, ignored"
                      % (config / "vashelo" / "vashelo.conf"), program.output())
        program.stop()

        other = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: NOT_FOUND_STEPS})
        program = self.start_program(other.address, env={"XDG_CONFIG_HOME": str(config)})
        other.wait_for_requests(BANNER_PATH)
        time.sleep(OPENER_GRACE)
        self.assertEqual(first.paths(), [ADDRESS_PATH])
        self.assertEqual(second.paths(), [ADDRESS_PATH, BANNER_PATH])
        program.stop()


class CacheFileTest(E2ETestCase):
    """The two cache files in the current directory."""

    def test_cache_files_hold_the_served_bytes_and_are_hidden_system(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: file_reply(BANNER)})
        program = self.start_program(server.address)
        self.wait_for_screen(program, lambda image: ink_problems(
            image, self.skin, (ADDRES,) + ADMIN_LINES, banner=(BANNER_BOX, BANNER_IMAGE)),
            "shown-cache")
        for name, served in [(ADDRESS_FILE, GOOD_FILE), (BANNER_FILE, BANNER)]:
            with self.subTest(name):
                path = program.workdir / name
                self.assertEqual(path.read_bytes(), served)
                self.assertEqual(dos_attributes(path), b"0x6")

    def test_a_stale_address_file_does_not_survive_the_start(self):
        stale = b"http://stale.example/\r\nold\r\nold\r\nold\r\nhttp://stale.example/ads/\r\n"
        cases = [
            ("good download", "good"),
            ("download held", "held"),
            ("server unreachable", "unreachable"),
        ]
        for name, mode in chosen(cases):
            with self.subTest(name):
                server = None
                if mode == "unreachable":
                    address = "127.0.0.1:%d" % unused_port()
                else:
                    server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE) if mode == "good"
                                         else [Steps.silence()],
                                         BANNER_PATH: file_reply(BANNER)})
                    address = server.address
                program = self.start_program(address, files={ADDRESS_FILE: stale})
                path = program.workdir / ADDRESS_FILE
                try:
                    if mode == "good":
                        program.opener.wait_for_calls(1)
                        server.wait_for_requests(BANNER_PATH)
                        self.assertEqual(path.read_bytes(), GOOD_FILE)
                        self.assertEqual(dos_attributes(path), b"0x6")
                    else:
                        if mode == "held":
                            server.wait_for_requests(ADDRESS_PATH)
                            picture, allowed = SEARCHING, ()
                        else:
                            picture, allowed = ERROR, REASON_ROOM
                        self.wait_for_screen(program, lambda image: ink_problems(
                            image, self.skin, picture, allowed), "stale-" + mode)
                        content = path.read_bytes() if path.exists() else b""
                        self.assertEqual(content, b"")
                    time.sleep(OPENER_GRACE)
                    opened = [[b"http://kelmora.example/"]] if mode == "good" else []
                    self.assertEqual(program.opener.calls(), opened)
                finally:
                    program.stop()
                    if server is not None:
                        server.stop()


class CloseTest(E2ETestCase):
    """A close request from the window system."""

    def test_close_request_after_the_lookup_ends_with_0_and_deletes_the_cache_files(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: file_reply(BANNER)})
        program = self.start_program(server.address)
        self.wait_for_screen(program, lambda image: ink_problems(
            image, self.skin, (ADDRES,) + ADMIN_LINES, banner=(BANNER_BOX, BANNER_IMAGE)),
            "shown-close")
        files = [program.workdir / ADDRESS_FILE, program.workdir / BANNER_FILE]
        self.assertEqual([f.exists() for f in files], [True, True])
        sent = program.request_close()
        status, ended = program.wait_exit()
        report("close after the lookup: ended %.1f ms after the request" % ((ended - sent) * 1e3))
        self.assertEqual(status, 0, program.output())
        self.assertLess(ended - sent, 1.0)
        self.assertEqual([f.exists() for f in files], [False, False])

    def test_close_request_during_a_held_download_ends_with_0_at_once(self):
        cases = [
            ("address download held",
             {ADDRESS_PATH: [Steps.silence()], BANNER_PATH: file_reply(BANNER)},
             ADDRESS_PATH, SEARCHING, "held-address"),
            ("banner download held",
             {ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: [Steps.silence()]},
             BANNER_PATH, (ADDRES,) + ADMIN_LINES, "held-banner"),
        ]
        # A sanitizer build's leak scan at exit alone takes longer than the budget: the timed
        # run goes without it, and a second run, with the usual budget, checks for leaks.
        runs = [("timed", 0.1, without_exit_leak_scan() if self.sanitized else None)]
        if self.sanitized:
            runs.append(("with the leak scan", 1.0, None))
        for name, routes, held_path, picture, picture_name in chosen(cases):
            for run, budget, env in runs:
                with self.subTest(name, run=run):
                    server = self.serve(routes)
                    program = self.start_program(server.address, env=env)
                    try:
                        server.wait_for_requests(held_path)
                        self.wait_for_screen(program, lambda image: ink_problems(
                            image, self.skin, picture), picture_name)
                        sent = program.request_close()
                        status, ended = program.wait_exit()
                        latency = ended - sent
                        report("close with the %s (%s): ended %.1f ms after the request"
                               % (name, run, latency * 1e3))
                        self.assertEqual(status, 0, program.output())
                        self.assertLess(latency, budget)
                        self.assertEqual(sorted(os.listdir(program.workdir)), [])
                    finally:
                        program.stop()
                        server.stop()


if __name__ == "__main__":
    unittest.main()
