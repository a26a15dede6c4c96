"""How the program ends, and how it stands up to a flood of refresh clicks.

A close request (WM_DELETE_WINDOW) and the close button end it with status 0, Escape, Enter
and Space with status 1, each within 100 ms, also while a download is stalled. 500 fast
clicks on the refresh icon against a slow server start no second download beside the first,
and the window ends in the state of its last run."""

import os
import sys
import threading
import time
import unittest

from harness import (ADDRESS_PATH, AWAY_POINT, BANNER_BOX, BANNER_PATH, CLOSE_BUDGET, ICON_POINTS,
                     NOT_FOUND_STEPS, PLAIN_FILE, FaultTestCase, Steps, chosen, picture_difference,
                     plain_jpeg, presence_problems, read_address_file, record_case, reply_steps,
                     run_tool)



BANNER = plain_jpeg((30, 140, 90))
REFRESH_POINT = ICON_POINTS["refresh"]

# (how, what is done, the status it must end with; None: it must keep running).
TRIGGERS = [
    ("close request", "close", 0),
    ("close button", "button", 0),
    ("Escape", "Escape", 1),
    ("Enter", "Return", 1),
    ("Enter of the keypad", "KP_Enter", 1),
    ("Space", "space", 1),
    ("another key", "a", None),
    ("Tab", "Tab", None),
]
# (state, routes, the request that must have come before the trigger).
STATES = [
    ("after the lookup", lambda hold: {ADDRESS_PATH: reply_steps(PLAIN_FILE),
                                       BANNER_PATH: reply_steps(BANNER)}, BANNER_PATH),
    ("address download stalled", lambda hold: {ADDRESS_PATH: [Steps.silence(hold)],
                                               BANNER_PATH: NOT_FOUND_STEPS}, ADDRESS_PATH),
    ("banner download stalled", lambda hold: {ADDRESS_PATH: reply_steps(PLAIN_FILE),
                                              BANNER_PATH: [Steps.silence(hold)]},
     BANNER_PATH),
]


class EndingTest(FaultTestCase):

    def end(self, program, trigger):
        """Does what ends the program; returns the monotonic times just before and just
        after it was sent."""
        if trigger == "close":
            sent = program.request_close()
            return sent, sent
        if trigger == "button":
            return self.click_at(program, ICON_POINTS["close"])
        return self.key(trigger)

    def test_ending_latencies(self):
        rows = chosen([(t, s) for t in TRIGGERS for s in STATES
                       if s[0] != "banner download stalled" or t[2] == 0],
                      name=lambda row: "%s, %s" % (row[0][0], row[1][0]))
        runs = [("timed", CLOSE_BUDGET, True)]
        if self.sanitized:
            # The leak scan at exit alone takes longer than the budget: a second run of the
            # normal ends looks for leaks with a budget of its own.
            runs.append(("with the leak scan", 1.0, False))
        lines = []
        for (how, trigger, status), (state, routes, wait_path) in rows:
            for run, budget, timed in runs:
                if not timed and status != 0:
                    continue
                name = "%s, %s" % (how, state) + ("" if timed else " (%s)" % run)
                with self.subTest(name), record_case("ending", name, trigger=how, state=state,
                                                     expected_status=status,
                                                     budget_ms=budget * 1e3) as seen:
                    hold = threading.Event()
                    server = self.serve(routes(hold))
                    program = self.start_program(server.address,
                                                 env=self.close_timing_env() if timed else None)
                    try:
                        server.wait_for_request(wait_path)
                        # Settled: the run has painted what it had to.
                        time.sleep(0.5)
                        watch = self.watch_exit(program)
                        before, after = self.end(program, trigger)
                        if status is None:
                            time.sleep(0.5)
                            self.assertTrue(program.running(), "the key ended the program")
                            seen["kept_running"] = True
                            program.request_close()
                            got, _ = watch.join()
                            self.assertEqual(got, 0)
                            continue
                        got, ended = watch.join()
                        latency, sent_to_exit = ended - before, ended - after
                        left = sorted(os.listdir(program.workdir))
                        seen.update(status=got, latency_ms=round(latency * 1e3, 1),
                                    after_sending_ms=round(sent_to_exit * 1e3, 1),
                                    files_left=left)
                        lines.append("%-45s status %d in %6.1f ms (%.1f ms after it had gone);"
                                     " left: %s" % (name, got, latency * 1e3,
                                                    sent_to_exit * 1e3, left or "nothing"))
                        self.assertEqual(got, status, program.output())
                        self.assertLess(latency, budget,
                                        "ended %.1f ms after the %s" % (latency * 1e3, how))
                        if status == 0:
                            self.assertEqual(left, [], "a close leaves no cache file")
                    finally:
                        hold.set()
                        program.stop()
                        server.stop()
        sys.stderr.write("\n".join(lines) + "\n")


SLOW = 0.05


class StressTest(FaultTestCase):

    def shown_face(self, image):
        face = image.crop((0, 0, self.skin.width, self.skin.height)).copy()
        face.paste((0, 0, 0), BANNER_BOX.rect())
        return face

    def wait_quiet(self, server, quiet=1.0, timeout=60):
        """Until every connection has ended and none has come for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            connections = server.snapshot()
            last = max([c.finished_at or float("inf") for c in connections] + [0])
            if last != float("inf") and time.monotonic() - last > quiet:
                return connections
            if time.monotonic() > deadline:
                self.fail("the server did not go quiet")
            time.sleep(0.1)

    def test_500_refresh_clicks_against_a_slow_server(self):
        gate = threading.Event()
        mode = {"hold": False}

        def address(_connection):
            steps = reply_steps(PLAIN_FILE, pace=SLOW)
            return ([Steps.silence(gate)] if mode["hold"] else []) + steps

        server = self.serve({ADDRESS_PATH: address,
                                    BANNER_PATH: reply_steps(BANNER, pace=SLOW)})
        shown = self.shown_face(self.canonical_picture(read_address_file(PLAIN_FILE)))
        with record_case("stress", "500 refresh clicks, replies paced over %d ms"
                         % (SLOW * 1e3), expected="no overlap, no crash, shown") as seen:
            program = self.start_program(server.address)
            server.wait_for_request(BANNER_PATH)
            self.pointer_to(program, REFRESH_POINT)
            started = time.monotonic()
            run_tool(["xdotool", "click", "--repeat", "500", "--delay", "4", "1"],
                     self.display, timeout=120)
            clicking = time.monotonic() - started
            self.assertTrue(program.running(), program.output())
            self.pointer_to(None, AWAY_POINT)
            connections = self.wait_quiet(server)
            settled = time.monotonic() - started
            # The burst's end: one run held in its address download, and one more click while
            # it waits; when it goes on, the window must show what that run read.
            mode["hold"] = True
            time.sleep(0.5)
            asked = len(server.requests_for(ADDRESS_PATH))
            self.click_at(program, (REFRESH_POINT[0] - 3, REFRESH_POINT[1]))
            held = server.wait_for_request(ADDRESS_PATH, count=asked + 1)
            time.sleep(0.6)
            self.click_at(program, (REFRESH_POINT[0] + 3, REFRESH_POINT[1]))
            self.pointer_to(None, AWAY_POINT)
            time.sleep(0.3)
            gate.set()
            server.wait_for(lambda _cs: held.replied_at is not None, "the held reply", 30)
            self.wait_for_screen(program, lambda i: [] if picture_difference(
                self.shown_face(i), shown) is None else ["not the shown state"],
                "stress-shown")
            connections = self.wait_quiet(server)
            by_start = sorted(connections, key=lambda c: c.request_at)
            # A request that came before the previous reply's last send had begun: the
            # program asked again before it could have had that reply whole.
            overlaps = [(a.path, b.path) for a, b in zip(by_start, by_start[1:])
                        if b.request_at < (a.last_send_at or a.replied_at or a.finished_at)]
            addresses = [c for c in connections if c.path == ADDRESS_PATH]
            with open("/proc/%d/status" % program.proc.pid) as f:
                threads = int(f.read().split("Threads:")[1].split()[0])
            seen.update(clicks=500, clicking_s=round(clicking, 2), settled_s=round(settled, 2),
                        address_downloads=len(addresses),
                        banner_downloads=len(connections) - len(addresses),
                        overlaps=len(overlaps), threads_at_end=threads,
                        opener_calls=len(program.opener.calls()))
            sys.stderr.write("500 clicks in %.2f s; quiet %.2f s after the first; %d address "
                             "and %d banner downloads; %d overlaps; %d threads\n"
                             % (clicking, settled, len(addresses),
                                len(connections) - len(addresses), len(overlaps), threads))
            self.assertEqual(overlaps, [], "downloads at the same time")
            self.assertGreater(len(addresses), 2)
            self.assertLess(clicking, 60)
            status, latency = self.close_program(program)
            seen.update(exit=status, close_ms=round(latency * 1e3, 1))
            self.assertEqual(status, 0, program.output())

    def test_refresh_during_the_banner_download_keeps_the_shown_state(self):
        # The click hides the labels while the run is past showing them: the refresh it asked
        # for runs once that run has ended, and shows them again.
        gate = threading.Event()
        banners = []

        def banner(_connection):
            banners.append(1)
            steps = reply_steps(BANNER)
            return steps if len(banners) == 1 else [Steps.silence(gate)] + steps

        server = self.serve({ADDRESS_PATH: reply_steps(PLAIN_FILE), BANNER_PATH: banner})
        shown = self.shown_face(self.canonical_picture(read_address_file(PLAIN_FILE)))
        with record_case("stress", "refresh during the banner download",
                         expected="shown") as seen:
            program = self.start_program(server.address)
            server.wait_for_request(BANNER_PATH)
            self.click_at(program, REFRESH_POINT)
            server.wait_for_request(BANNER_PATH, count=2)
            time.sleep(0.6)
            self.click_at(program, (REFRESH_POINT[0] + 3, REFRESH_POINT[1]))
            self.pointer_to(None, AWAY_POINT)
            time.sleep(0.3)
            gate.set()
            time.sleep(1.0)
            image = self.window_image(program)
            self.save_screenshot(image, "refresh-during-the-banner-download")
            face = self.shown_face(image)
            seen["shows"] = "shown" if picture_difference(face, shown) is None else (
                "labels and indicators hidden" if presence_problems(
                    image, self.skin, (), (BANNER_BOX,)) == [] else "something else")
            self.assertEqual(seen["shows"], "shown")


if __name__ == "__main__":
    unittest.main()
