"""The advertising banner: where and how it is drawn, what a failed banner leaves on the
window and in the current directory, what a click on it opens."""

import io
import re
import sys
import time
import unittest
from pathlib import Path

from PIL import Image, ImageChops

from harness import (ADDRESS_PATH, AWAY_POINT, BANNER_FILE, BANNER_PATH, BANNER_RECT,
                     ICON_POINTS, NOT_FOUND_STEPS, E2ETestCase, Steps, chosen, chunked, click,
                     file_reply, http_head, jpeg, move_pointer, process_memory_kib, reply_steps,
                     wait_until)

LEFT, TOP, WIDTH, HEIGHT = BANNER_RECT
SITE = b"http://kelmora.example/"
BANNER_LINK = b"http://kelmora.example/ads/"

# Files allowed to differ by this much on average where they show the same picture: Qt and
# PIL both decode with libjpeg, but may round differently.
MEAN_TOLERANCE = 6
# A memory rise past this in a failed banner run means a picture was decoded after all.
MEMORY_MARGIN_KIB = 8 * 1024


def address_file(line1=b"", line5=BANNER_LINK, lines=5):
    """An address file whose message lines are empty, so that nothing but the banner can
    change the window."""
    return b"".join(line + b"\r\n" for line in [line1, b"", b"", b"", line5][:lines])


def make_picture(width, height, tint):
    """Small checks over a gradient: a picture shifted by a pixel or scaled no longer matches.
    Colours stay far from the colour key."""
    image = Image.new("RGB", (width, height))
    pixels = image.load()
    for y in range(height):
        for x in range(width):
            check = ((x // 4) + (y // 4)) % 2
            pixels[x, y] = ((tint + x * 120 // max(1, width)) % 200 + 20 * check,
                            70 + 110 * check, 40 + (y * 3 + tint) % 120)
    return image


def jpeg_bytes(image):
    # No chroma subsampling: the small checks keep their colours.
    return jpeg(image, quality=95, subsampling=0)


def decoded(data):
    return Image.open(io.BytesIO(data)).convert("RGB")


def with_declared_size(data, width, height):
    """A JPEG whose frame header claims another size than its data holds."""
    out = bytearray(data)
    pos = 2
    while pos + 9 < len(out):
        if out[pos] != 0xFF:
            raise ValueError("not at a marker")
        marker = out[pos + 1]
        length = (out[pos + 2] << 8) | out[pos + 3]
        if marker in (0xC0, 0xC1, 0xC2):
            out[pos + 5:pos + 7] = height.to_bytes(2, "big")
            out[pos + 7:pos + 9] = width.to_bytes(2, "big")
            return bytes(out)
        pos += 2 + length
    raise ValueError("no frame header")


EXACT = make_picture(WIDTH, HEIGHT, 0)
LARGER = make_picture(540, 90, 60)
SMALLER = make_picture(200, 40, 120)
TRUNCATED_PICTURE = make_picture(WIDTH, HEIGHT, 170)
EXACT_JPEG, LARGER_JPEG, SMALLER_JPEG = (jpeg_bytes(p) for p in (EXACT, LARGER, SMALLER))
TRUNCATED_FULL = jpeg_bytes(TRUNCATED_PICTURE)
# Half the file: the top rows of blocks are whole, the rest is missing.
TRUNCATED_JPEG = TRUNCATED_FULL[:len(TRUNCATED_FULL) // 2]
# Rows that lie wholly in the first half of the data.
TRUNCATED_ROWS = 16

SMALL_JPEG = jpeg_bytes(make_picture(64, 64, 30))
# 3.6 GB and 100 MB of pixels to decode; the data is only the small picture's.
HUGE_BOMB = with_declared_size(SMALL_JPEG, 30000, 30000)
BOMB = with_declared_size(SMALL_JPEG, 5000, 5000)
ERROR_PAGE = (b"<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
              b"<body><h1>502 Bad Gateway</h1><p>nginx</p></body></html>\n")
ERROR_PAGE_REPLY = reply_steps(ERROR_PAGE, headers=["Content-Type: text/html"])


def png_bytes():
    data = io.BytesIO()
    EXACT.save(data, "PNG")
    return data.getvalue()


# Each failure: the reply, and what "ban5.jpg" holds afterwards (None: it is gone).
FAILURES = [
    ("not found", NOT_FOUND_STEPS, None),
    ("no reply at all", [Steps.finish()], None),
    ("connection reset in the body",
     [Steps.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                 % len(EXACT_JPEG) + EXACT_JPEG[:300]), Steps.reset(0.1)], None),
    # Cut short by the server: the top half of a picture that would show, never shown.
    ("closed before its length",
     [Steps.send(http_head(length=len(TRUNCATED_FULL)) + TRUNCATED_JPEG), Steps.finish()], None),
    ("chunked, closed before its last chunk",
     [Steps.send(http_head(chunked=True) + chunked(TRUNCATED_FULL, 512)[:-len(b"0\r\n\r\n")]),
      Steps.finish()], None),
    ("error page", ERROR_PAGE_REPLY, ERROR_PAGE),
    ("empty body", file_reply(b""), b""),
    ("a PNG picture", file_reply(png_bytes()), png_bytes()),
    ("bomb of 30000 x 30000", file_reply(HUGE_BOMB), HUGE_BOMB),
    ("bomb of 5000 x 5000", file_reply(BOMB), BOMB),
]


def report(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def banner_problems(window_image, skin, picture=None, rows=None):
    """What is wrong with the window, which should show the skin with `picture` drawn at the
    banner's place at its own size and cut to the banner's box (only its top `rows` rows
    are compared, when given); empty when all is well."""
    problems = []
    face = window_image.crop((0, 0, skin.width, skin.height))
    diff = ImageChops.difference(face, skin.image)
    diff.paste((0, 0, 0), mask=skin.key_mask)
    if picture is not None:
        width, height = min(picture.width, WIDTH), min(picture.height, HEIGHT)
        compared = min(height, rows) if rows else height
        shown = face.crop((LEFT, TOP, LEFT + width, TOP + compared))
        want = picture.crop((0, 0, width, compared))
        hist = ImageChops.difference(shown, want).convert("L").histogram()
        mean = sum(i * n for i, n in enumerate(hist)) / max(1, sum(hist))
        if mean > MEAN_TOLERANCE:
            problems.append("the banner's place does not show the picture (mean difference "
                            "%.1f)" % mean)
        # Only what the picture covers may differ from the skin; below the rows compared (a
        # truncated picture's) the box may show anything.
        if rows:
            diff.paste((0, 0, 0), (LEFT, TOP, LEFT + WIDTH, TOP + HEIGHT))
        else:
            diff.paste((0, 0, 0), (LEFT, TOP, LEFT + width, TOP + height))
    stray = diff.getbbox()
    if stray is not None:
        problems.append("pixels differ from the skin outside the picture, within %r" % (stray,))
    return problems


class BannerCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        # A failed banner changes nothing that could be waited for: this long is allowed for
        # a wrong change to show.
        self.settle = 1.5 if self.sanitized else 0.7

    def refresh(self, program):
        """A click on the refresh icon, and the pointer off the window again, so that no hint
        covers the window's pictures."""
        click(self.display, *program.screen_point(*ICON_POINTS["refresh"]))
        move_pointer(self.display, *AWAY_POINT)

    def wait_for_banner_file(self, program, content, what):
        """Waits until "ban5.jpg" holds `content`, or is gone when content is None, and its
        download has ended."""
        path = program.workdir / BANNER_FILE

        def reached():
            if content is None:
                return not path.exists()
            try:
                return path.read_bytes() == content
            except FileNotFoundError:
                return False
        wait_until(reached, "%s: %s did not reach its final state" % (what, BANNER_FILE))

    def sequence(self, replies):
        """A route answering the n-th request with the n-th reply (the last one after)."""
        replies = list(replies)
        count = [0]

        def route(_connection):
            reply = replies[min(count[0], len(replies) - 1)]
            count[0] += 1
            return reply
        return route


class BannerPictureTest(BannerCase):

    def test_banner_is_drawn_at_its_place_at_its_size_and_cut_to_its_box(self):
        # One window, each banner after a refresh: each must replace the one before whole.
        cases = [
            ("exact size", EXACT_JPEG, decoded(EXACT_JPEG), None),
            ("larger than its box", LARGER_JPEG, decoded(LARGER_JPEG), None),
            ("smaller than its box", SMALLER_JPEG, decoded(SMALLER_JPEG), None),
            # What a truncated file holds is shown; the rest of the box is not compared.
            ("truncated", TRUNCATED_JPEG, decoded(TRUNCATED_FULL), TRUNCATED_ROWS),
        ]
        cases = chosen(cases)
        server = self.serve({ADDRESS_PATH: file_reply(address_file()),
                             BANNER_PATH: self.sequence(file_reply(c[1]) for c in cases)})
        program = self.start_program(server.address)
        for number, (name, _data, picture, rows) in enumerate(cases, 1):
            with self.subTest(name):
                if number > 1:
                    self.refresh(program)
                server.wait_for_requests(BANNER_PATH, number)
                self.wait_for_screen(program, lambda image: banner_problems(
                    image, self.skin, picture, rows), "banner-" + name.replace(" ", "-"))
        # The skin and the icon are read as the PNGs they are, and the banners by the
        # program's own decoder: otherwise Qt loads every image plugin it has (webp, svg,
        # tiff...) to ask it about the format. None is loaded, not even Qt's JPEG plugin.
        maps = Path("/proc/%d/maps" % program.proc.pid).read_text()
        self.assertEqual(set(re.findall(r"/imageformats/(lib\w+)\.so", maps)), set())


class BannerFailureTest(BannerCase):

    def test_a_failed_first_banner_shows_nothing_and_costs_no_memory(self):
        # A run with a good banner gives the memory a failed one may use at most.
        server = self.serve({ADDRESS_PATH: file_reply(address_file()),
                             BANNER_PATH: file_reply(EXACT_JPEG)})
        program = self.start_program(server.address)
        self.wait_for_screen(program, lambda image: banner_problems(
            image, self.skin, decoded(EXACT_JPEG)), "banner-for-memory")
        time.sleep(self.settle)
        normal = process_memory_kib(program.proc.pid)
        program.stop()
        server.stop()
        report("memory with a good banner: %r KiB" % normal)
        # The failures that leave a file behind, and one that deletes it.
        for name, reply, left in chosen(FAILURES):
            if name in ("connection reset in the body", "a PNG picture", "no reply at all"):
                continue
            with self.subTest(name):
                server = self.serve({ADDRESS_PATH: file_reply(address_file()),
                                     BANNER_PATH: reply})
                program = self.start_program(server.address)
                try:
                    server.wait_for_requests(BANNER_PATH)
                    self.wait_for_banner_file(program, left, name)
                    # Neither a picture nor "Erorr": the skin alone.
                    self.assert_screen_stays(program, lambda image: banner_problems(
                        image, self.skin), "failed-banner-" + name.replace(" ", "-"),
                        self.settle)
                    self.wait_for_banner_file(program, left, name)
                    memory = process_memory_kib(program.proc.pid)
                    report("memory with %s: %r KiB" % (name, memory))
                    for field in ("VmRSS", "VmHWM"):
                        self.assertLess(memory[field], normal[field] + MEMORY_MARGIN_KIB,
                                        "%s grew by %d KiB" % (field,
                                                               memory[field] - normal[field]))
                finally:
                    program.stop()
                    server.stop()

    def test_a_failed_banner_after_a_good_one_leaves_it_on_screen(self):
        failures = chosen(FAILURES)
        replies = [file_reply(EXACT_JPEG)] + [reply for _name, reply, _left in failures]
        server = self.serve({ADDRESS_PATH: file_reply(address_file()),
                             BANNER_PATH: self.sequence(replies)})
        program = self.start_program(server.address)
        good = decoded(EXACT_JPEG)
        self.wait_for_screen(program, lambda image: banner_problems(image, self.skin, good),
                             "banner-before-failures")
        for number, (name, _reply, left) in enumerate(failures, 2):
            with self.subTest(name):
                self.refresh(program)
                server.wait_for_requests(BANNER_PATH, number)
                self.wait_for_banner_file(program, left, name)
                self.assert_screen_stays(program, lambda image: banner_problems(
                    image, self.skin, good), "kept-banner-" + name.replace(" ", "-"),
                    self.settle)


class BannerClickTest(BannerCase):

    def test_a_click_on_the_banner_opens_line_five_only_when_it_is_a_web_link(self):
        # One window, a new address file after each refresh. Line 1 is empty, so that every
        # call of the opener comes from the banner.
        cases = [
            ("no line 5", address_file(lines=4), []),
            ("http", address_file(), [[BANNER_LINK]]),
            # A missing line leaves its value as it was: the last file's link stays.
            ("no line 5 after a file with one", address_file(lines=4), [[BANNER_LINK]]),
            ("ftp", address_file(line5=b"ftp://kelmora.example/ads/"), []),
            ("https in capitals", address_file(line5=b"HTTPS://Kelmora.Example/ads?id=2"),
             [[b"HTTPS://Kelmora.Example/ads?id=2"]]),
            ("local file", address_file(line5=b"file:///etc/passwd"), []),
            ("no scheme", address_file(line5=b"kelmora.example/ads/"), []),
            ("scheme only", address_file(line5=b"http://"), []),
            ("empty line 5", address_file(line5=b""), []),
        ]
        # A row may stand on the link the row before left.
        cases = chosen(cases, through=True)
        server = self.serve({ADDRESS_PATH: self.sequence(file_reply(c[1]) for c in cases),
                             BANNER_PATH: file_reply(EXACT_JPEG)})
        program = self.start_program(server.address)
        good = decoded(EXACT_JPEG)
        grace = 1.2 if self.sanitized else 0.7
        for number, (name, _file, opened) in enumerate(cases, 1):
            with self.subTest(name):
                if number > 1:
                    self.refresh(program)
                # Line 5 is read before the banner is asked for.
                server.wait_for_requests(BANNER_PATH, number)
                self.wait_for_screen(program, lambda image: banner_problems(
                    image, self.skin, good), "banner-click")
                before = len(program.opener.calls())
                click(self.display, *program.screen_point(LEFT + 200, TOP + 30))
                move_pointer(self.display, *AWAY_POINT)
                if opened:
                    program.opener.wait_for_calls(before + len(opened))
                time.sleep(grace)
                self.assertEqual(program.opener.calls()[before:], opened)


if __name__ == "__main__":
    unittest.main()
