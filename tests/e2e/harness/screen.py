"""Pictures of the screen and what is wrong with them: the window's picture compared with
its skin, where labels hold ink and nothing else differs."""

import io
from pathlib import Path

from PIL import Image, ImageChops

from .xserver import run_tool

SKIN_PATH = Path(__file__).resolve().parents[3] / "resources" / "skin.png"
KEY_COLOUR = (255, 0, 255)


def screenshot(display):
    """The whole root window as an RGB image."""
    data = run_tool(["import", "-window", "root", "png:-"], display, timeout=30)
    return Image.open(io.BytesIO(data)).convert("RGB")



class Skin:
    """The window's background picture, and the pixels of it the colour key cuts away."""

    def __init__(self, path=SKIN_PATH):
        self.image = Image.open(path).convert("RGB")
        self.width, self.height = self.image.size
        pixels = self.image.load()
        self.key_pixels = {(x, y) for y in range(self.height) for x in range(self.width)
                           if pixels[x, y] == KEY_COLOUR}
        self.key_mask = Image.new("L", self.image.size, 0)
        for point in self.key_pixels:
            self.key_mask.putpixel(point, 255)


def _count_nonzero(image):
    return sum(image.convert("L").point(lambda v: 255 if v else 0).histogram()[255:])


def ink_problems(window_image, skin, inked=(), allowed=(), banner=None):
    """What is wrong with a window picture, as a list of messages (empty when all is well).

    Each box in `inked` must hold ink (pixels unlike the skin, some of them near the box's
    colour) starting at its left and top edges; `banner`, a (Box, expected image) pair, must
    show that image; outside those boxes and `allowed`, every pixel must equal the skin."""
    problems = []
    face = window_image.crop((0, 0, skin.width, skin.height))
    diff = ImageChops.difference(face, skin.image)
    # Where the key cuts the window, the root window shows through; the shape tests see to it.
    diff.paste((0, 0, 0), mask=skin.key_mask)
    for box in inked:
        part = diff.crop(box.rect())
        changed = _count_nonzero(part)
        if changed < 12:
            problems.append("%s: no text in %r (%d pixels differ from the skin)"
                            % (box.name, box.rect(), changed))
            continue
        left, top, right, _ = part.getbbox()
        if top > 5:
            problems.append("%s: text starts %d pixels below the top of its box %r"
                            % (box.name, top, box.rect()))
        if box.centred:
            off = (left + right) / 2 - box.width / 2
            if abs(off) > 3:
                problems.append("%s: text is %+.1f pixels off the centre of its box %r"
                                % (box.name, off, box.rect()))
        elif left > 3:
            problems.append("%s: text starts %d pixels right of the left of its box %r"
                            % (box.name, left, box.rect()))
        if box.colour is not None:
            shown = face.crop(box.rect()).load()
            mask = part.load()
            near = sum(1 for y in range(box.height) for x in range(box.width)
                       if any(mask[x, y]) and max(abs(a - b) for a, b in
                                                  zip(shown[x, y], box.colour)) <= 48)
            if near < 4:
                problems.append("%s: text is not in the colour %r" % (box.name, box.colour))
    if banner is not None:
        box, expected = banner
        shown = face.crop(box.rect())
        want = expected.convert("RGB").crop((0, 0, box.width, box.height))
        if want.size != shown.size:
            problems.append("banner: picture smaller than its box")
        else:
            hist = ImageChops.difference(shown, want).convert("L").histogram()
            mean = sum(i * n for i, n in enumerate(hist)) / max(1, sum(hist))
            if mean > 6:
                problems.append("banner: the box does not show the banner (mean difference "
                                "%.1f)" % mean)
    outside = diff.copy()
    for box in list(inked) + list(allowed) + ([banner[0]] if banner else []):
        outside.paste((0, 0, 0), box.rect())
    stray = outside.getbbox()
    if stray is not None:
        problems.append("pixels differ from the skin outside the expected boxes, within %r"
                        % (stray,))
    return problems


def picture_difference(a, b, box=None):
    """The bounding box of the pixels where two window pictures differ (within `box`, window
    coordinates), or None when they are the same there."""
    if box is not None:
        a, b = a.crop(box), b.crop(box)
    return ImageChops.difference(a.convert("RGB"), b.convert("RGB")).getbbox()


def presence_problems(window_image, skin, inked=(), allowed=()):
    """Like ink_problems, but only whether each box of `inked` holds ink and nothing outside
    `inked` and `allowed` differs from the skin; where in its box the text lies is not
    looked at."""
    face = window_image.crop((0, 0, skin.width, skin.height))
    diff = ImageChops.difference(face.convert("RGB"), skin.image)
    diff.paste((0, 0, 0), mask=skin.key_mask)
    problems = ["%s: no text in %r" % (box.name, box.rect()) for box in inked
                if diff.crop(box.rect()).getbbox() is None]
    for box in list(inked) + list(allowed):
        diff.paste((0, 0, 0), box.rect())
    stray = diff.getbbox()
    if stray is not None:
        problems.append("pixels differ from the skin outside the expected boxes, within %r"
                        % (stray,))
    return problems

