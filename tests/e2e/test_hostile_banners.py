"""Banners a hostile or broken server may send after a good one: none may show an error, end the
run early or cost memory; one that cannot be shown leaves the previous banner in place, a
valid JPEG of any kind replaces it. Each row loads a good banner first, then presses the
refresh icon with the bad one on the server."""

import io
import random
import sys
import time
import unittest

from PIL import Image, ImageChops

from harness import (ADDRESS_FILE, BANNER_FILE, BANNER_QUALITY, MEMORY_MARGIN_KIB, NEW_JPEG,
                     NEW_PICTURE, HostileBannerCase, chosen, jpeg, process_memory_kib, record_case)

SUITE = "banners"
LIMIT = 16 * 2 ** 20


def segments(data):
    """(marker, start, end) of each segment before the scan data, then the scan's."""
    out = []
    pos = 2
    while pos + 4 <= len(data):
        marker = data[pos + 1]
        length = int.from_bytes(data[pos + 2:pos + 4], "big")
        out.append((marker, pos, pos + 2 + length))
        if marker == 0xDA:
            break
        pos += 2 + length
    return out


def first(data, marker):
    return next(s for s in segments(data) if s[0] == marker)


def without(data, marker):
    out = bytearray(data[:2])
    last = 2
    for m, start, end in segments(data):
        if m != marker:
            out += data[start:end]
        last = end
    return bytes(out + data[last:])


def declaring(data, width, height):
    """The same file with a frame header that claims another size."""
    _, start, _ = first(data, 0xC0)
    out = bytearray(data)
    out[start + 5:start + 7] = height.to_bytes(2, "big")
    out[start + 7:start + 9] = width.to_bytes(2, "big")
    return bytes(out)


def padded(data, size):
    """A JPEG followed by zeros after its end marker, to `size` bytes in all."""
    return data + b"\0" * (size - len(data))


def cmyk_jpeg(image):
    # Black stays 0: with it Qt's and PIL's CMYK conversions agree.
    return jpeg(image.convert("CMYK"), quality=BANNER_QUALITY)


def png(image):
    data = io.BytesIO()
    image.save(data, "PNG")
    return data.getvalue()


SOS = first(NEW_JPEG, 0xDA)[2]
# (what, banner bytes, what the banner box must show after it: "kept" or "new").
BANNERS = [
    ("not a JPEG (a PNG)", png(NEW_PICTURE), "kept"),
    ("random bytes", bytes(random.Random(5).randrange(256) for _ in range(20000)), "kept"),
    ("an HTML page", b"<html><body>Not here</body></html>\n", "kept"),
    ("empty", b"", "kept"),
    ("the start marker alone", b"\xff\xd8\xff", "kept"),
    ("truncated before the frame header", NEW_JPEG[:first(NEW_JPEG, 0xC0)[1]], "kept"),
    # A damaged picture shows as far as it decodes.
    ("truncated inside the scan", NEW_JPEG[:SOS + (len(NEW_JPEG) - SOS) // 2], "new top"),
    ("no quantization table", without(NEW_JPEG, 0xDB), "kept"),
    ("progressive JPEG", jpeg(NEW_PICTURE, quality=BANNER_QUALITY, progressive=True), "new"),
    ("CMYK JPEG", cmyk_jpeg(NEW_PICTURE), "new"),
    ("decompression bomb, 30000x30000 claimed", declaring(NEW_JPEG, 30000, 30000), "kept"),
    ("50 MiB of JPEG-looking bytes", padded(NEW_JPEG, 50 * 2 ** 20), "kept"),
    ("one byte over 16 MiB", padded(NEW_JPEG, LIMIT + 1), "kept"),
    ("exactly 16 MiB", padded(NEW_JPEG, LIMIT), "new"),
]


class HostileBannerTest(HostileBannerCase):

    def run_banner(self, what, data, expected):
        margin = MEMORY_MARGIN_KIB[self.sanitized]
        with self.subTest(what), record_case(SUITE, what, bytes=len(data),
                                             expected=expected) as seen:
            server, banner = self.serve_banners()
            program = self.start_program(server.address)
            try:
                before = self.wait_for_first_banner(program, server, "banner-first")
                memory_before = process_memory_kib(program.proc.pid)
                banner["data"] = data
                self.refresh_until_banner_downloaded(program, server, 2)
                time.sleep(0.5)
                image = self.window_image(program)
                time.sleep(0.5)
                later = self.window_image(program)
                self.save_screenshot(later, "banner-" + "".join(
                    c if c.isalnum() else "-" for c in what))
                memory_after = process_memory_kib(program.proc.pid)
                shows = self.banner_shows(later)
                seen.update(shows=shows,
                            vmhwm_rise_kib=memory_after["VmHWM"] - memory_before["VmHWM"],
                            vmrss_rise_kib=memory_after["VmRSS"] - memory_before["VmRSS"],
                            vmhwm_kib=memory_after["VmHWM"])
                sys.stderr.write("%s: the box shows %s; peak RSS %+d KiB, RSS %+d KiB\n"
                                 % (what, shows, seen["vmhwm_rise_kib"],
                                    seen["vmrss_rise_kib"]))
                self.assertEqual(self.banner_shows(image), shows, "the banner changed late")
                self.assertEqual(shows, expected)
                # Silent: the rest of the window is as after the first run.
                self.assertIsNone(ImageChops.difference(
                    self.outside_banner(before), self.outside_banner(later)).getbbox(),
                    "the window outside the banner changed")
                path = program.workdir / BANNER_FILE
                if len(data) > LIMIT:
                    # The download stops at the first byte over the limit and its file goes.
                    self.assertFalse(path.exists(), "an oversized banner file stayed")
                else:
                    on_disk = path.read_bytes()
                    self.assertEqual((len(on_disk), on_disk == data), (len(data), True),
                                     "the banner file holds what was served")
                if expected == "kept":
                    self.assertLess(seen["vmhwm_rise_kib"], margin)
                status, latency = self.close_program(program)
                seen.update(exit=status, close_ms=round(latency * 1e3, 1))
                self.assertEqual(status, 0, program.output())
            finally:
                program.stop()
                server.stop()

    def run_rows(self, names):
        for what, data, expected in chosen(BANNERS):
            if what in names:
                self.run_banner(what, data, expected)

    def test_hostile_banners(self):
        self.run_rows({row[0] for row in BANNERS} - set(KNOWN_FAULTS))

KNOWN_FAULTS = {}


def with_scans(data, scans):
    """The picture with its last scan repeated until it has `scans`: each repeat is one more
    scan the decoder must go through, for a few bytes each."""
    last = data.rindex(b"\xff\xda")
    end = data.rindex(b"\xff\xd9")
    have = data.count(b"\xff\xda")
    return data[:end] + data[last:end] * max(0, scans - have) + data[end:]


def big_progressive(width, height, mode="RGB", subsampling=2, scans=None):
    """A flat picture of that size with the new banner in its top-left corner."""
    image = Image.new("RGB", (width, height), (90, 140, 60))
    image.paste(NEW_PICTURE, (0, 0))
    data = io.BytesIO()
    image.convert(mode).save(data, "JPEG", quality=85, progressive=True,
                             subsampling=subsampling)
    return with_scans(data.getvalue(), scans) if scans else data.getvalue()


# (what, banner bytes, what the box shows after it). Made here, not committed: a few MB.
DECODE_BOMBS = [
    ("scan bomb: 4096 x 4096 with 20000 scans", big_progressive(4096, 4096, scans=20000), "kept"),
    ("progressive 3000 x 3000 4:2:0 with 480 scans",
     big_progressive(3000, 3000, scans=480), "new"),
    ("progressive 4096 x 4096 colour 4:4:4", big_progressive(4096, 4096, subsampling=0),
     "kept"),
    ("progressive 4096 x 4096 CMYK", big_progressive(4096, 4096, mode="CMYK"), "kept"),
    ("progressive 16384 x 1024 CMYK", big_progressive(16384, 1024, mode="CMYK"), "kept"),
]
# What a decode may add to the peak memory of a run before it.
DECODE_MEMORY_MARGIN_KIB = 64 * 1024


class DecodeBombTest(HostileBannerCase):
    """Pictures that cost the decoder work or memory: the window keeps answering while one is
    decoded, a close request ends the program at once, and memory stays bounded."""

    def test_decode_bombs(self):
        for what, data, expected in chosen(DECODE_BOMBS):
            with self.subTest(what), record_case(SUITE, what, bytes=len(data),
                                                 expected=expected) as seen:
                self.run_bomb(what, data, expected, seen)

    def run_bomb(self, what, data, expected, seen):
        server, banner = self.serve_banners()
        program = self.start_program(server.address, env=self.close_timing_env())
        try:
            self.wait_for_first_banner(program, server, "bomb-first")
            memory_before = process_memory_kib(program.proc.pid)
            banner["data"] = data
            self.refresh_until_banner_downloaded(program, server, 2)
            # Straight after the download, while the worker decodes: the window answers.
            help_after = self.probe_responsive(program, timeout=2.0)
            seen.update(hover_help_ms=round(help_after * 1e3))
            self.assertLess(help_after, 1.0, "the hover help came late: the window was busy")
            if expected == "new":
                self.wait_for_screen(program, lambda i: [] if self.banner_shows(i) == "new"
                                     else ["the new banner is not shown"], "bomb-new")
            else:
                time.sleep(1.0)
                self.assertEqual(self.banner_shows(self.window_image(program)), "kept")
            rise = process_memory_kib(program.proc.pid)["VmHWM"] - memory_before["VmHWM"]
            seen.update(vmhwm_rise_kib=rise)
            self.assertLess(rise, DECODE_MEMORY_MARGIN_KIB)
            # A second refresh, and a close request straight after its download: a decode
            # under way is stopped, not waited for.
            self.refresh_until_banner_downloaded(program, server, 3)
            status, latency = self.close_program(program, budget=0.1)
            seen.update(exit=status, close_ms=round(latency * 1e3, 1))
            self.assertEqual(status, 0, program.output())
            self.assertEqual([f for f in (ADDRESS_FILE, BANNER_FILE)
                              if (program.workdir / f).exists()], [], "cache files left")
            sys.stderr.write("%s: hover help after %.0f ms, peak RSS %+d KiB, closed in %.0f ms\n"
                             % (what, help_after * 1e3, rise, latency * 1e3))
        finally:
            program.stop()
            server.stop()

if __name__ == "__main__":
    unittest.main()
