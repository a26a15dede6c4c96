"""What a screen reader finds on the window, read through AT-SPI as Orca reads it: the
controls in reading order (top to bottom, right to left) with their roles, names, descriptions,
states and places on the screen, before and after a lookup; presses through their "Press"
action; the events that announce what a run shows. The program runs on a private session bus
with at-spi2-core's accessibility bus (harness/accessibility.py)."""

import itertools
import threading
import time

from harness import (ADDRESS_PATH, ADMIN_CHAT, BANNER, BANNER_LINK, BANNER_PATH, BANNER_RECT, ERROR,
                     GOOD_FILE, HELP, HOT_SPOTS, MAIL, NOT_FOUND_STEPS, SEARCHING, SITE,
                     UNREACHABLE, WINDOW_LEFT, WINDOW_TOP, AccessibilityBus, AtspiClient,
                     E2ETestCase, Steps, accessibility_missing, chosen, file_reply, requires,
                     unused_port, wait_until)

SEARCHING_TEXT, ERROR_TEXT = "Are searching...", "Erorr"
# The status line when no opener took a link; the link is on the clipboard.
UNOPENED = "این پیوند باز نشد؛ نشانی آن در کلیپ\u200cبورد است"
ENDING_BUTTON = ("push button", "پایان برنامه", "اسکیپ، اینتر یا فاصله")
# What the address file's lines show: its bytes are Windows-1256.
ADDRESS, *MESSAGES, BANNER_TARGET = [line.decode("cp1256")
                                      for line in GOOD_FILE.split(b"\r\n")[:5]]

_MISSING = accessibility_missing()

# Name and description events, and the showing state and children of the labels a run shows.
EVENTS = ("object:property-change:accessible-name", "object:state-changed:showing",
          "object:children-changed", "object:property-change:accessible-description")


# What the layout tells a screen reader where an icon has no hint or no status-line help.
ACCESSIBLE_DESCRIPTIONS = {"social": "صفحه‌های سایت در فیسبوک و توییتر"}


def icon(name, hint, disabled=False):
    """A hot spot: a button named by its hint, described by its status-line help."""
    help_text = HELP.get(name, ("", ""))[0] or ACCESSIBLE_DESCRIPTIONS.get(name, "")
    return ("push button", hint, help_text, HOT_SPOTS[name], disabled)


def text(name, box, description=""):
    return ("label", name, description, box, False)


def icon_row(status=""):
    """The bottom row of icons, right to left, then the status line at their left, saying
    `status`."""
    return [icon("chat", "چت با مدیر"), icon("about", "درباره"), icon("social", "فیسبوک"),
            icon("refresh", "تازه سازی"), icon("go-to-site", "رفتن به سایت"),
            icon("e-mail", "ایمیل مدیر"), icon("download", "دانلود", disabled=True),
            text(status, ("right", 296, 380))]
CLOSE = icon("close", "خروج")
SEARCH = icon("search", "جستوجو")


def notification(event, text):
    """Whether the event is a notification with that text becoming showing."""
    return (event["type"] == EVENTS[1] and event["role"] == "notification"
            and event["source"] == text and event["detail1"] == 1)


def reading_order(caption, boxes, told=("", "")):
    """The frame's children while a lookup searches or after it failed: the two indicators
    with that caption where `boxes` (the layout's) put them, no message lines, no address,
    the banner a plain picture. `told` is why a failed run found nothing: the status line's
    text and the indicators' description."""
    message, address = (("left", box.x, box.y) for box in boxes)
    status, why = told
    return ([CLOSE, ("image", "", "", BANNER_RECT, False), text(caption, message, why), SEARCH,
             text(caption, address, why)] + icon_row(status))


# After a good lookup: the messages and the address, the banner a link; no indicators.
AFTER_LOOKUP = ([CLOSE, ("link", BANNER_TARGET, "", BANNER_RECT, False)]
                + [text(message, (24, top, 272, 14)) for message, top in
                   zip(MESSAGES, (255, 275, 295))]
                + [SEARCH, ("link", ADDRESS, "", ("left", 359, 348), False)] + icon_row())


@requires(_MISSING is None, _MISSING)
class AccessibleWindowTest(E2ETestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bus = AccessibilityBus(cls._class_dir)
        cls.addClassCleanup(cls.bus.stop)
        cls.bus.start()

    def start_read(self, script):
        """A screen reader listening for EVENTS, then the program on the bus against a server
        playing `script`; returns the three once the window is on the bus with its controls."""
        client = AtspiClient(self.bus, self.fresh_folder("vashelo-e2e-atspi-"))
        self.addCleanup(client.stop)
        # Before the program starts, so that its bridge knows of the listener from the first.
        client.listen(*EVENTS)
        server = self.serve(script)
        program = self.start_program(server.address, env=self.bus.program_env())
        wait_until(lambda: self.frame(client, program, quiet=True), "the window on the bus")
        return client, program, server

    def frame(self, client, program, quiet=False):
        app = client.tree(program.proc.pid)
        frames = [child for child in (app or {}).get("children", []) if child["role"] == "frame"]
        if quiet and (len(frames) != 1 or not frames[0]["children"]):
            return None
        self.assertEqual([(f["role"], f["name"]) for f in frames],
                         [("frame", "Vashelo kelmora")])
        return frames[0]

    def assert_reads(self, client, program, expected, what):
        """The frame's children are `expected` (then the ending-keys button), each with its
        states, its place on the screen and its press."""
        children = self.frame(client, program)["children"]
        self.maxDiff = None
        self.assertEqual([(c["role"], c["name"], c["description"]) for c in children],
                         [row[:3] for row in expected] + [ENDING_BUTTON], what)
        for (role, name, _, box, disabled), child in zip(expected, children):
            with self.subTest(what, control=name or role):
                states = set(child["states"])
                self.assertTrue({"showing", "visible"} <= states, states)
                self.assertEqual({"enabled", "sensitive"} & states,
                                 set() if disabled else {"enabled", "sensitive"})
                pressable = role in ("push button", "link") and not disabled
                self.assertEqual(child["actions"], ["Press"] if pressable else [])
                x, y, width, height = child["extents"]
                # A label sized to its text keeps one edge; its size depends on the font.
                if box[0] == "left":
                    self.assertEqual((x, y), (WINDOW_LEFT + box[1], WINDOW_TOP + box[2]))
                elif box[0] == "right":
                    self.assertEqual((x + width, y),
                                     (WINDOW_LEFT + box[1], WINDOW_TOP + box[2]))
                else:
                    self.assertEqual((x - WINDOW_LEFT, y - WINDOW_TOP, width, height), box)
                self.assertTrue(width > 0 and height > 0, child["extents"])
        button = children[-1]
        self.assertTrue({"is default", "focused", "enabled"} <= set(button["states"]),
                        button["states"])
        self.assertIn("Press", button["actions"])

    def name_event(self, client, name, count=2):
        """Waits until the name-changed events of `count` texts now named `name` have come."""
        return client.wait_event(
            lambda _e: len([e for e in client.events
                            if e["type"] == EVENTS[0] and e["source"] == name]) >= count,
            "%d name change(s) to %r" % (count, name))

    def test_the_window_reads_in_order_through_a_failed_and_a_good_lookup(self):
        gate = threading.Event()
        lookups = itertools.count(1)
        # The first lookup searches until the test has read it, then finds no file; the
        # next ones find the file.
        server_script = {
            ADDRESS_PATH: lambda _c: ([Steps.silence(gate)] + NOT_FOUND_STEPS
                                      if next(lookups) == 1 else file_reply(GOOD_FILE)),
            BANNER_PATH: file_reply(BANNER)}
        client, program, server = self.start_read(server_script)
        server.wait_for_requests(ADDRESS_PATH)
        self.assert_reads(client, program, reading_order(SEARCHING_TEXT, SEARCHING), "searching")

        gate.set()
        self.name_event(client, ERROR_TEXT)
        # The file was not found: no server gave it.
        self.assert_reads(client, program, reading_order(ERROR_TEXT, ERROR, UNREACHABLE),
                          "after the failure")

        # The refresh icon pressed as a screen reader presses it: a new lookup.
        before = len(client.events)
        self.assertTrue(client.press(program.proc.pid, "تازه سازی"))
        server.wait_for_requests(ADDRESS_PATH, 2)
        program.opener.wait_for_calls(1)
        server.wait_for_requests(BANNER_PATH)
        self.assert_reads(client, program, AFTER_LOOKUP, "after the good lookup")
        # Heard as they came: the indicators searching again, then each label that the run
        # showed joining the window and showing.
        self.name_event(client, SEARCHING_TEXT)
        for name in [ADDRESS] + MESSAGES:
            with self.subTest(shown=name):
                for kind, matches in [
                        ("children-changed:add",
                         lambda e: e["type"].startswith("object:children-changed:add")
                         and e["child"] == name),
                        ("state-changed:showing",
                         lambda e: e["type"] == EVENTS[1] and e["source"] == name
                         and e["role"] != "notification" and e["detail1"] == 1),
                        # What Orca speaks of a window it does not look at: a notification
                        # that becomes showing, named by the text.
                        ("notification", lambda e: notification(e, name))]:
                    client.wait_event(lambda e: e in client.events[before:] and matches(e),
                                      "%s for %r" % (kind, name))

    def test_a_press_does_what_a_click_does(self):
        client, program, server = self.start_read({ADDRESS_PATH: file_reply(GOOD_FILE),
                                                   BANNER_PATH: file_reply(BANNER)})
        program.opener.wait_for_calls(1)
        server.wait_for_requests(BANNER_PATH)
        # The banner is a link only once its download has been read.
        wait_until(lambda: any(c["name"] == BANNER_TARGET
                               for c in self.frame(client, program)["children"]),
                   "the banner link on the bus")
        program.opener.record_start_order()
        cases = [
            ("e-mail", "ایمیل مدیر", [[MAIL]]),
            ("chat", "چت با مدیر", [[ADMIN_CHAT]]),
            ("go-to-site", "رفتن به سایت", [[SITE]]),
            ("address", ADDRESS, [[SITE]]),
            ("banner", BANNER_TARGET, [[BANNER_LINK]]),
        ]
        for row, name, opened in chosen(cases):
            with self.subTest(row):
                before = len(program.opener.started_calls())
                self.assertTrue(client.press(program.proc.pid, name))
                wait_until(lambda: len(program.opener.started_calls()) >= before + len(opened),
                           "the opener's calls for " + row)
                # Long enough for a call that should not come to have come.
                time.sleep(1.2 if self.sanitized else 0.7)
                self.assertEqual(program.opener.started_calls()[before:], opened)

    def test_a_run_against_a_dead_port_says_no_server_was_reached(self):
        client = AtspiClient(self.bus, self.fresh_folder("vashelo-e2e-atspi-"))
        self.addCleanup(client.stop)
        client.listen(*EVENTS)
        program = self.start_program("127.0.0.1:%d" % unused_port(),
                                     env=self.bus.program_env())
        # Heard as they came: each indicator's new description, and the status line's text.
        for name, kind, count in [(ERROR_TEXT, EVENTS[3], 2), (UNREACHABLE[0], EVENTS[0], 1)]:
            client.wait_event(
                lambda _e: len([e for e in client.events
                                if e["type"] == kind and e["source"] == name]) >= count,
                "%d %s event(s) from %r" % (count, kind, name))
        # Spoken once with its reason, as a notification beside the window's children.
        spoken = ERROR_TEXT + ": " + UNREACHABLE[1]
        client.wait_event(lambda e: notification(e, spoken), "the notification %r" % spoken)
        self.assertEqual(len([e for e in client.events if notification(e, spoken)]), 1)
        # Told, not focused: the ending-keys button keeps the keyboard (assert_reads).
        self.assert_reads(client, program, reading_order(ERROR_TEXT, ERROR, UNREACHABLE),
                          "after the failure")
        self.assertEqual(program.opener.calls(), [])

    def test_a_link_no_opener_takes_is_told_and_spoken(self):
        client = AtspiClient(self.bus, self.fresh_folder("vashelo-e2e-atspi-"))
        self.addCleanup(client.stop)
        client.listen(*EVENTS)
        # No xdg-open anywhere on PATH.
        env = dict(self.bus.program_env(), PATH=str(self.fresh_folder("vashelo-e2e-no-opener-")))
        program = self.start_program("127.0.0.1:%d" % unused_port(), env=env)
        wait_until(lambda: self.frame(client, program, quiet=True), "the window on the bus")
        self.assertTrue(client.press(program.proc.pid, "ایمیل مدیر"))
        client.wait_event(lambda e: notification(e, UNOPENED), "the notification %r" % UNOPENED)
        status = [c for c in self.frame(client, program)["children"] if c["name"] == UNOPENED]
        self.assertEqual([c["role"] for c in status], ["label"])
        self.assertEqual(program.opener.calls(), [])
