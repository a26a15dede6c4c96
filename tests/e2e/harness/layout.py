"""The window's layout, the one table every test takes its places from: where the window
appears and how large it is, the icons' hot spots, the labels' boxes, the banner's box and the
points the tests press. All in window coordinates, except the window's own place."""

from dataclasses import dataclass, replace

WINDOW_LEFT, WINDOW_TOP = 327, 59
WINDOW_WIDTH, WINDOW_HEIGHT = 599, 417

WHITE, BLACK = (255, 255, 255), (0, 0, 0)


@dataclass(frozen=True)
class Box:
    """A rectangle in window coordinates where a label may paint, the colour it paints in,
    and how its text lies in it: from the left edge, or centred."""
    name: str
    x: int
    y: int
    width: int
    height: int
    colour: tuple = None
    centred: bool = False

    def rect(self):
        return (self.x, self.y, self.x + self.width, self.y + self.height)


def centre(rect):
    left, top, width, height = rect
    return left + width // 2, top + height // 2


# The icons: left, top, width, height.
HOT_SPOTS = {
    "close": (560, 24, 39, 43),
    "download": (344, 382, 25, 25),
    "e-mail": (384, 380, 25, 29),
    "go-to-site": (415, 375, 31, 32),
    "refresh": (448, 375, 33, 34),
    "social": (486, 375, 28, 34),
    "about": (520, 375, 28, 34),
    "chat": (554, 377, 29, 32),
    "search": (554, 337, 29, 32),
}
# Where a click on each icon goes.
ICON_POINTS = {name: centre(rect) for name, rect in HOT_SPOTS.items()}

BANNER_RECT = (97, 137, 473, 65)
BANNER_BOX = Box("Banner", *BANNER_RECT)
BANNER_POINT = centre(BANNER_RECT)

# Where each label may paint: its left and top, and room for its text. The two indicators
# while a lookup searches, and narrow when they say "Erorr": "Are searching..." would not fit.
SEARCHING = (Box("erorr1", 122, 295, 110, 14, WHITE), Box("erorr2", 410, 349, 110, 14, BLACK))
ERROR = (Box("erorr1", 152, 295, 45, 14, WHITE), Box("erorr2", 437, 349, 45, 14, BLACK))
ADDRES = Box("Addres", 359, 348, 240, 16, BLACK)
ADMIN_LINES = tuple(Box("AdminLine%d" % (i + 1), 24, top, 272, 14, WHITE, centred=True)
                    for i, top in enumerate((255, 275, 295)))
# The same labels with room for any text: sized to its text, a label with letters of a
# fallback font grows taller than its Latin text. For pictures that only have to show whether
# a label holds text.
LABEL_ROOM = (replace(ADDRES, height=26, colour=None),) + tuple(
    replace(box, height=20, colour=None, centred=False) for box in ADMIN_LINES)
# A point inside the address label, which is as wide as its text.
ADDRESS_LABEL_POINT = (ADDRES.x + 12, ADDRES.y + 7)

# The status line, where hover help appears: white text right-aligned at x = 296, its top
# just below y = 380.
STATUS_LINE = Box("staticbar", 0, 378, 297, 18)
STATUS_RIGHT = STATUS_LINE.x + STATUS_LINE.width - 1
STATUS_TOP = 380

# A point of the bare skin, away from every control, and one on the message lines.
BARE_SKIN = (300, 100)
MESSAGE_LINE = (160, 260)
