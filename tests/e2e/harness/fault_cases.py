"""The bases of the reliability suites that more than one module builds on: the runs that wait
out the program's time limits, and a good banner replaced on the server by a hostile one."""

import time

from PIL import Image, ImageChops

from .cases import FaultTestCase
from .fixtures import PLAIN_FILE, jpeg
from .layout import BANNER_BOX, ERROR, ICON_POINTS, REASON_ROOM, SEARCHING
from .program import ADDRESS_PATH, BANNER_PATH
from .servers import Steps, http_head, reply_steps
from .xserver import AWAY_POINT

# Above the run before: a refused banner is never decoded, and curl's and the reader's
# buffers are fixed, so only noise may show.
MEMORY_MARGIN_KIB = {False: 8 * 1024, True: 24 * 1024}
# Qt and PIL both decode with libjpeg but may round differently.
MEAN_TOLERANCE = 8
BANNER_QUALITY = 92


class TimeLimitCase(FaultTestCase):
    GROUP = "the time limits, waited out"
    # Each run waits out a limit of 15 s to 120 s: CTest starts these first.
    SLOW = True

    def watch_until_error(self, program, start, fails_at, name):
        """Shows the window answering and searching until shortly before `fails_at` seconds
        after `start`, then the moment the error appears; returns that moment, in seconds
        after `start`."""
        hovers = []
        while time.monotonic() - start < fails_at - 4:
            hovers.append(self.probe_responsive(program))
            self.assertEqual(self.screen_problems(self.window_image(program),
                                                  SEARCHING), [],
                             "the searching state did not last %.1f s"
                             % (time.monotonic() - start))
            time.sleep(min(5.0, max(0.0, fails_at - 4 - (time.monotonic() - start))))
        # Still searching a moment before the limit: the download was not given up early.
        time.sleep(max(0.0, fails_at - 1.5 - (time.monotonic() - start)))
        self.assertEqual(self.screen_problems(self.window_image(program), SEARCHING), [],
                         "gave up before %.1f s" % (time.monotonic() - start))
        while self.screen_problems(self.window_image(program), ERROR, REASON_ROOM):
            program._ensure_running("waiting for the error")
            if time.monotonic() - start > fails_at + 10:
                self.fail("no error %.0f s after the %s" % (fails_at + 10, name))
            time.sleep(0.05)
        return time.monotonic() - start, hovers

    def finish(self, program, seen):
        status, latency = self.close_program(program)
        seen["exit"] = status
        seen["close_ms"] = round(latency * 1e3, 1)
        self.assertEqual(status, 0, program.output())


# ---- a good banner, then a hostile one -----------------------------------------------------

def banner_picture(width, height, kind):
    """Colours far from the colour key; the two kinds differ everywhere."""
    image = Image.new("RGB", (width, height))
    pixels = image.load()
    for y in range(height):
        for x in range(width):
            if kind == "old":
                pixels[x, y] = (40 + x * 200 // width, 90 + 100 * ((x // 30) % 2), 60 + y)
            else:
                pixels[x, y] = (200 - y, 40 + 150 * ((y // 15) % 2), 220 - x * 150 // width)
    return image


OLD_PICTURE = banner_picture(540, 90, "old")
NEW_PICTURE = banner_picture(540, 90, "new")
OLD_JPEG = jpeg(OLD_PICTURE, quality=BANNER_QUALITY)
NEW_JPEG = jpeg(NEW_PICTURE, quality=BANNER_QUALITY)


def mean_difference(a, b):
    hist = ImageChops.difference(a.convert("RGB"), b.convert("RGB")).convert("L").histogram()
    return sum(i * n for i, n in enumerate(hist)) / max(1, sum(hist))


class HostileBannerCase(FaultTestCase):
    """What the banner box and the rest of the window show after a refresh replaced the old
    banner on the server, for the banner tables."""

    def banner_shows(self, image):
        """What the banner box holds: the old picture, the new one, nothing, or something
        else (with its mean difference from the old one)."""
        box = image.crop(BANNER_BOX.rect())
        size = (BANNER_BOX.width, BANNER_BOX.height)
        for name, expected in (("kept", OLD_PICTURE), ("new", NEW_PICTURE)):
            if mean_difference(box, expected.crop((0, 0) + size)) <= MEAN_TOLERANCE:
                return name
        # The top rows of the new picture, the rest not: a picture cut off in its scan.
        top = (0, 0, size[0], 8)
        if mean_difference(box.crop(top), NEW_PICTURE.crop(top)) <= MEAN_TOLERANCE:
            return "new top"
        if mean_difference(box, self.skin.image.crop(BANNER_BOX.rect())) < 1:
            return "empty"
        return "other (mean difference %.0f from the old picture)" % mean_difference(
            box, OLD_PICTURE.crop((0, 0) + size))

    def outside_banner(self, image):
        face = image.crop((0, 0, self.skin.width, self.skin.height)).copy()
        face.paste((0, 0, 0), BANNER_BOX.rect())
        return face

    def serve_banners(self):
        """A server of the address file and, at each banner request, of banner["data"]: the
        old banner until a test puts another picture there."""
        banner = {"data": OLD_JPEG}
        server = self.serve({
            ADDRESS_PATH: reply_steps(PLAIN_FILE),
            BANNER_PATH: lambda _c: [Steps.send(http_head(length=len(banner["data"]))
                                                + banner["data"]), Steps.finish()]})
        return server, banner

    def wait_for_first_banner(self, program, server, name):
        """The window once the start's run shows the old banner."""
        server.wait_for_request(BANNER_PATH)
        return self.wait_for_screen(program, lambda i: [] if self.banner_shows(i) == "kept"
                                    else ["the first banner is not shown"], name)

    def refresh_until_banner_downloaded(self, program, server, count):
        """Clicks the refresh icon and waits for the end of the count-th banner download: the
        picture is loaded once it has ended, and the client's close of the connection tells."""
        self.click_at(program, ICON_POINTS["refresh"])
        self.pointer_to(None, AWAY_POINT)
        download = server.wait_for_request(BANNER_PATH, count=count)
        server.wait_for(lambda _cs: download.finished_at is not None,
                        "the end of banner download %d" % count, 60)
