"""The window's layout as the tests use it: where the window appears and how large it is, the
icons' hot spots, the labels' boxes, the banner's box and the points the tests press. All in
window coordinates, except the window's own place. The places are the program's own table,
ui/layout.json, read as it is; only the rooms the tests give texts are written here."""

import json as _json
from dataclasses import dataclass, replace
from pathlib import Path as _Path

# The window's own table (ui/layout.json), which the program is built from.
_TABLE = _json.loads((_Path(__file__).resolve().parents[3] / "ui" / "layout.json")
                     .read_text(encoding="utf-8"))
CONTROLS = {row["name"]: row for row in _TABLE["controls"]}

WINDOW_LEFT, WINDOW_TOP, WINDOW_WIDTH, WINDOW_HEIGHT = _TABLE["window"]["geometry"]

WHITE, BLACK = (255, 255, 255), (0, 0, 0)


def _colour(name):
    return tuple(_TABLE["colours"][CONTROLS[name]["colour"]])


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


# The icons by the names the tests give them: left, top, width, height.
HOT_SPOTS = {name: tuple(CONTROLS[control]["box"]) for name, control in (
    ("close", "closeIcon"),
    ("download", "downloadIcon"),
    ("e-mail", "mailIcon"),
    ("go-to-site", "siteIcon"),
    ("refresh", "refreshIcon"),
    ("social", "socialIcon"),
    ("about", "aboutIcon"),
    ("chat", "chatIcon"),
    ("search", "searchIcon"),
)}
# Where a click on each icon goes.
ICON_POINTS = {name: centre(rect) for name, rect in HOT_SPOTS.items()}

BANNER_RECT = tuple(CONTROLS["Banner"]["box"])
BANNER_BOX = Box("Banner", *BANNER_RECT)
BANNER_POINT = centre(BANNER_RECT)

# Where each label may paint: its left and top, and room for its text. The two indicators
# while a lookup searches, and narrow when they say "Erorr": "Are searching..." would not fit.
# The lookup moves them to these left edges.
_MESSAGE_TOP = CONTROLS["messageIndicator"]["box"][1]
_ADDRESS_TOP = CONTROLS["addressIndicator"]["box"][1]
SEARCHING = (Box("erorr1", 122, _MESSAGE_TOP, 110, 14, _colour("messageIndicator")),
             Box("erorr2", 410, _ADDRESS_TOP, 110, 14, _colour("addressIndicator")))
ERROR = (Box("erorr1", 152, _MESSAGE_TOP, 45, 14, _colour("messageIndicator")),
         Box("erorr2", 437, _ADDRESS_TOP, 45, 14, _colour("addressIndicator")))
ADDRES = Box("Addres", *CONTROLS["address"]["box"][:2], 240, 16, _colour("address"))
ADMIN_LINES = tuple(Box("AdminLine%d" % i, *CONTROLS["messageLine%d" % i]["box"],
                        _colour("messageLine%d" % i),
                        centred=CONTROLS["messageLine%d" % i]["align"] == "hcenter")
                    for i in (1, 2, 3))
# The same labels with room for any text: sized to its text, a label with letters of a
# fallback font grows taller than its Latin text. For pictures that only have to show whether
# a label holds text.
LABEL_ROOM = (replace(ADDRES, height=26, colour=None),) + tuple(
    replace(box, height=20, colour=None, centred=False) for box in ADMIN_LINES)
# A point inside the address label, which is as wide as its text.
ADDRESS_LABEL_POINT = (ADDRES.x + 12, ADDRES.y + 7)

# The status line, where hover help appears: white text right-aligned at the label's right
# edge, its top just below the label's.
_STATUS = CONTROLS["statusLine"]["box"]
STATUS_RIGHT = _STATUS[0] + _STATUS[2]
STATUS_TOP = _STATUS[1]
STATUS_LINE = Box("staticbar", 0, STATUS_TOP - 2, STATUS_RIGHT + 1, 18)
# Where the error state may paint beside the two indicators: the status line says why the
# run found nothing, until hover help takes the line and leaving an icon clears it.
REASON_ROOM = (STATUS_LINE,)

# A point of the bare skin, away from every control, and one on the message lines.
BARE_SKIN = (300, 100)
MESSAGE_LINE = (160, 260)
