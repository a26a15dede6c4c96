"""The download bounds and the cookie store's on the real program. An address file that never
ends keeps its first 64 KiB and the run goes on as for a clean file; a banner that never ends
fails at 16 MiB, one that announces more fails before a byte is written, and the previous
banner stays; a drip of one byte every 20 s ends at the download's total time limit, 60 s for
the address file (as "Erorr"), 120 s for the banner (silently); a server that sets 50 new
cookies with every reply leaves memory, the Cookie line and the time a run takes where they
were. After each a refresh must start a run that works.

The two drips wait their limits out, in classes of their own so that they run beside the
rest; the banner's, the longest, takes about 130 s of the 300 s a reliability class has."""

import contextlib
import os
import statistics
import sys
import time
import unittest

from harness import (ADDRESS_FILE, ADDRESS_PATH, AWAY_POINT, BANNER_FILE, BANNER_PATH, FILE_TYPE,
                     ICON_POINTS, MEMORY_MARGIN_KIB, NEW_JPEG, NOT_FOUND_STEPS, OLD_JPEG,
                     PLAIN_FILE, FileSizeWatch, HostileBannerCase, Steps, TimeLimitCase, chosen,
                     chunked_stream, drip_steps, endless, http_head, opener_argument,
                     picture_difference, process_cpu_seconds, process_memory_kib, read_address_file,
                     record_case, reply_steps, wait_until, without_exit_leak_scan)

SUITE = "download bounds"
# What a run keeps of an address file, and the largest banner it takes.
KEPT = 64 * 2 ** 10
LIMIT = 16 * 2 ** 20
VALUES = read_address_file(PLAIN_FILE)
# The report's headings.
ADDRESS_GROUP, BANNER_GROUP = "the address file", "the banner"
# The two icons that search again, clicked in turn: two clicks on one spot within the
# double-click time are a double click, which is not a click.
REFRESH_POINTS = (ICON_POINTS["refresh"], ICON_POINTS["search"])


def endless_banner():
    """The start of a JPEG, then zeros without end: fast up to 1 MiB before the limit, then
    16 KiB every 2 ms, so that the file's size can be watched as it passes the limit."""
    def pieces():
        yield NEW_JPEG[:1024]
        sent = 1024
        while sent < LIMIT - 2 ** 20:
            piece = b"\0" * min(2 ** 20, LIMIT - 2 ** 20 - sent)
            sent += len(piece)
            yield piece
        while True:
            time.sleep(0.002)
            yield b"\0" * 2 ** 14
    return pieces


def slug(what):
    return "".join(c if c.isalnum() else "-" for c in what)


class BoundsCase(HostileBannerCase):
    """A server whose banner reply a test changes between runs, and the refresh click."""

    def serve_banners(self, address_steps):
        """A server giving `address_steps()` for every address request and, for the banner,
        whatever `self.banner()` says: at first the old banner."""
        self.banner = lambda: reply_steps(OLD_JPEG)
        return self.serve({ADDRESS_PATH: lambda _c: address_steps(),
                           BANNER_PATH: lambda _c: self.banner()})

    _started = None

    @contextlib.contextmanager
    def row(self):
        """What a row of a table starts ends with the row, whether it held or not, so that a
        window left behind is never taken for the next row's."""
        self._started = []
        try:
            yield
        finally:
            started, self._started = self._started, None
            for thing in reversed(started):
                thing.stop()

    def serve(self, script=None, **options):
        server = super().serve(script, **options)
        if self._started is not None:
            self._started.append(server)
        return server

    def start_program(self, *args, **options):
        program = super().start_program(*args, **options)
        if self._started is not None:
            self._started.append(program)
        return program

    def refresh(self, program, turn=0):
        self.click_at(program, REFRESH_POINTS[turn % 2])
        self.pointer_to(None, AWAY_POINT)

    def wait_banner(self, program, shows, name):
        return self.wait_for_screen(program, lambda i: [] if self.banner_shows(i) == shows
                                    else ["the banner box shows %s, not %s"
                                          % (self.banner_shows(i), shows)], name)

    def watch_file(self, program, name):
        watch = FileSizeWatch(program.workdir / name)
        self.addCleanup(watch.stop)
        return watch

    def finish(self, program, seen):
        status, latency = self.close_program(program)
        seen.update(exit=status, close_ms=round(latency * 1e3, 1))
        self.assertEqual(status, 0, program.output())
        self.assertEqual(os.listdir(program.workdir), [], "files left after the close")


# ---- an address file without end --------------------------------------------------------

# (what, the address reply's steps): the five lines repeated for ever.
ENDLESS_ADDRESS_FILES = [
    ("endless address file, no length",
     lambda: [Steps.send(http_head(headers=[FILE_TYPE])),
              Steps.stream(endless(PLAIN_FILE, PLAIN_FILE))]),
    ("endless address file, chunked",
     lambda: [Steps.send(http_head(headers=[FILE_TYPE], chunked=True)),
              Steps.stream(chunked_stream(endless(PLAIN_FILE, PLAIN_FILE)))]),
]


class EndlessAddressFileTest(BoundsCase):
    """The first 64 KiB are kept and read, the rest is never asked for: the window shows the
    first lines, the banner comes, memory stays where a small file's run leaves it."""

    def run_file(self, steps, name):
        """One run to its shown banner; returns the program, its server, the seconds from
        the address request to the shown state and the watch of 3421.fgp."""
        # Taken first: the clean run's window would cover this one's.
        clean = self.outside_banner(self.canonical_picture(VALUES))
        server = self.serve_banners(steps)
        program = self.start_program(server.address)
        watch = self.watch_file(program, ADDRESS_FILE)
        asked = server.wait_for_request(ADDRESS_PATH).request_at
        server.wait_for_request(BANNER_PATH)
        self.wait_for_screen(program, lambda i: (
            [] if self.banner_shows(i) == "kept" else ["no banner"]) + (
            [] if picture_difference(self.outside_banner(i), clean) is None
            else ["the labels differ from a clean run of the first five lines"]), name)
        return program, server, time.monotonic() - asked, watch

    def test_endless_address_files(self):
        program, _, _, _ = self.run_file(lambda: reply_steps(PLAIN_FILE), "bounds-small-file")
        small = process_memory_kib(program.proc.pid)["VmHWM"]
        program.stop()
        margin = MEMORY_MARGIN_KIB[self.sanitized]
        expected_file = (PLAIN_FILE * (KEPT // len(PLAIN_FILE) + 1))[:KEPT]
        for what, steps in chosen(ENDLESS_ADDRESS_FILES):
            with self.subTest(what), record_case(
                    SUITE, what, expected="shown, first 64 KiB kept, banner shown",
                    served="the five lines for ever", group=ADDRESS_GROUP) as seen, \
                    self.row():
                program, server, took, watch = self.run_file(steps, slug(what))
                calls = program.opener.wait_for_calls(1)
                connection = server.requests_for(ADDRESS_PATH)[0]
                server.wait_for(lambda _cs: connection.finished_at is not None,
                                "the end of the endless address reply", 10)
                # Well after the run has shown it, the file has not grown.
                time.sleep(1.0)
                content = (program.workdir / ADDRESS_FILE).read_bytes()
                watch.stop()
                largest = watch.largest()
                memory = process_memory_kib(program.proc.pid)["VmHWM"]
                seen.update(indicator="hidden", labels="as a clean file of the five lines",
                            banner="shown", opener=[[a.decode() for a in c] for c in calls],
                            file_bytes=len(content), largest_file_bytes=largest,
                            server_sent_bytes=connection.sent, ended_after_s=round(
                                connection.finished_at - connection.request_at, 2),
                            shown_after_s=round(took, 2), vmhwm_kib=memory,
                            vmhwm_rise_kib=memory - small,
                            address_requests=len(server.requests_for(ADDRESS_PATH)))
                sys.stderr.write("%s: shown after %.2f s, file %d bytes (largest seen %s), "
                                 "server sent %d, peak RSS %+d KiB over a small file\n"
                                 % (what, took, len(content), largest, connection.sent,
                                    memory - small))
                self.assertEqual(calls, [[opener_argument(VALUES[0])]])
                self.assertEqual(largest, KEPT, "the largest size of 3421.fgp")
                self.assertTrue(content == expected_file, "3421.fgp is not the first 64 KiB "
                                "of the reply (%d bytes)" % len(content))
                self.assertEqual(seen["address_requests"], 1)
                self.assertLess(memory - small, margin, "peak memory over a small file's run")
                self.finish(program, seen)


# ---- a banner over the limit ------------------------------------------------------------

ENDLESS_BANNER = "a JPEG's start, then zeros for ever"
# (what, what is served, the banner reply's steps, how soon after its request the download
# must end).
OVERSIZED_BANNERS = [
    ("endless banner, no length", ENDLESS_BANNER,
     lambda: [Steps.send(http_head()), Steps.stream(endless_banner())], 20.0),
    ("endless banner, chunked", ENDLESS_BANNER,
     lambda: [Steps.send(http_head(chunked=True)),
              Steps.stream(chunked_stream(endless_banner()))], 20.0),
    # Not read at all: without the check on the announced length the idle limit would end it.
    ("Content-Length of 16 MiB + 1, then nothing", "the head alone",
     lambda: [Steps.send(http_head(length=LIMIT + 1)), Steps.silence()], 2.0),
]


class OversizedBannerTest(BoundsCase):
    """A good banner first, then one that passes 16 MiB: nothing over the limit is written,
    the file goes, the previous banner stays, and the next refresh shows a new banner."""

    def test_oversized_banners(self):
        margin = MEMORY_MARGIN_KIB[self.sanitized]
        for what, served, steps, within in chosen(OVERSIZED_BANNERS):
            with self.subTest(what), record_case(SUITE, what, expected="fails, kept",
                                                 served=served, group=BANNER_GROUP) as seen, \
                    self.row():
                server = self.serve_banners(lambda: reply_steps(PLAIN_FILE))
                program = self.start_program(server.address)
                server.wait_for_request(BANNER_PATH)
                before = self.wait_banner(program, "kept", "oversized-first")
                memory_before = process_memory_kib(program.proc.pid)["VmHWM"]
                self.banner = steps
                watch = self.watch_file(program, BANNER_FILE)
                self.refresh(program)
                second = server.wait_for_request(BANNER_PATH, count=2)
                server.wait_for(lambda _cs: second.finished_at is not None,
                                "the end of the oversized banner", within + 10)
                took = second.finished_at - second.request_at
                path = program.workdir / BANNER_FILE
                wait_until(lambda: not path.exists(), "the removal of %s" % BANNER_FILE, 5)
                watch.stop()
                # The run removes the old file before it asks for the new one.
                largest = watch.largest(since=second.request_at)
                time.sleep(0.5)
                after = self.window_image(program)
                memory_after = process_memory_kib(program.proc.pid)["VmHWM"]
                seen.update(shows=self.banner_shows(after), largest_file_bytes=largest,
                            server_sent_bytes=second.sent, ended_after_s=round(took, 2),
                            file_after="gone", vmhwm_rise_kib=memory_after - memory_before)
                sys.stderr.write("%s: ended %.2f s after the request, largest %s seen %s, "
                                 "server sent %d, peak RSS %+d KiB\n"
                                 % (what, took, BANNER_FILE, largest, second.sent,
                                    memory_after - memory_before))
                self.assertLess(took, within, "the download went on")
                if within < 5:
                    self.assertIn(largest, (None, 0), "bytes of a banner announced too long")
                    seen["file_was"] = "never written" if largest is None else "made, empty"
                else:
                    # The watch saw the file near the limit: the reply was read up to it.
                    self.assertGreater(largest or 0, LIMIT - 2 ** 20)
                    self.assertLessEqual(largest, LIMIT)
                self.assertEqual(seen["shows"], "kept")
                self.assertIsNone(picture_difference(self.outside_banner(before),
                                                     self.outside_banner(after)),
                                  "the window outside the banner changed")
                self.assertLess(memory_after - memory_before, margin)

                self.banner = lambda: reply_steps(NEW_JPEG)
                self.refresh(program, 1)
                server.wait_for_request(BANNER_PATH, count=3)
                self.wait_banner(program, "new", "oversized-then-new")
                self.assertEqual(path.read_bytes(), NEW_JPEG)
                seen["refresh_after"] = "new banner shown"
                self.finish(program, seen)


# ---- a drip: one byte every 20 s, under the idle limit, until the total limit ------------

DRIP_GAP = 20.0
# The first byte 10 s after the head: no byte is due at the total limits themselves.
DRIP_FIRST = 10.0


class AddressDripTest(TimeLimitCase):
    """The address file a byte at a time: "Erorr" 60 s after the download started."""
    GROUP = SUITE

    def test_address_file_drip_ends_at_60_s(self):
        replies = []

        def address(_connection):
            replies.append(1)
            return (drip_steps(http_head(length=len(PLAIN_FILE)), PLAIN_FILE, DRIP_GAP, DRIP_FIRST)
                    if len(replies) == 1 else reply_steps(PLAIN_FILE))

        server = self.serve({ADDRESS_PATH: address, BANNER_PATH: NOT_FOUND_STEPS})
        with record_case(SUITE, "address file, a byte every 20 s",
                         expected="Erorr after 60 s; a refresh starts a new run",
                         served="one byte every 20 s", group=ADDRESS_GROUP) as seen:
            program = self.start_program(server.address)
            asked = server.wait_for_request(ADDRESS_PATH).request_at
            took, hovers = self.watch_until_error(program, asked, 60.0, "request")
            content = (program.workdir / ADDRESS_FILE).read_bytes()
            seen.update(indicator="Erorr", ended_after_s=round(took, 2),
                        file_bytes=len(content), hover_ms=[round(h * 1e3, 1) for h in hovers])
            sys.stderr.write("address drip: Erorr %.2f s after the request, %d bytes kept\n"
                             % (took, len(content)))
            self.assertGreaterEqual(took, 60.0 - 0.5)
            self.assertLess(took, 60.0 + 2.5)
            # The bytes of 10, 30 and 50 s.
            self.assertEqual(content, PLAIN_FILE[:3])
            self.assertEqual(program.opener.calls(), [])
            seen["opener"] = []
            clicked, _ = self.click_at(program, ICON_POINTS["refresh"])
            second = server.wait_for_request(ADDRESS_PATH, count=2, timeout=10)
            server.wait_for_request(BANNER_PATH, timeout=10)
            self.assertEqual(program.opener.wait_for_calls(1),
                             [[opener_argument(VALUES[0])]])
            seen["refresh_after"] = ("new run %.0f ms after the click, its address opened"
                                     % ((second.request_at - clicked) * 1e3))
            self.finish(program, seen)


class BannerDripTest(BoundsCase):
    """The banner a byte at a time: it fails silently 120 s after its download started, its
    file goes, the previous banner stays, and the next refresh runs."""
    SLOW = True

    def test_banner_drip_ends_at_120_s(self):
        server = self.serve_banners(lambda: reply_steps(PLAIN_FILE))
        with record_case(SUITE, "banner, a byte every 20 s",
                         expected="fails silently after 120 s, kept; a refresh starts a new "
                                  "run", served="one byte every 20 s",
                         group=BANNER_GROUP) as seen:
            program = self.start_program(server.address, env=without_exit_leak_scan()
                                         if self.sanitized else None)
            server.wait_for_request(BANNER_PATH)
            before = self.wait_banner(program, "kept", "drip-first")
            self.banner = lambda: drip_steps(http_head(length=len(NEW_JPEG)), NEW_JPEG,
                                             DRIP_GAP, DRIP_FIRST)
            self.refresh(program)
            second = server.wait_for_request(BANNER_PATH, count=2)
            path = program.workdir / BANNER_FILE
            # Still going a moment before the limit, with the bytes so far in its file.
            time.sleep(max(0.0, second.request_at + 118.5 - time.monotonic()))
            self.assertIsNone(second.client_closed_at, "the banner download ended early")
            self.assertEqual(path.read_bytes(), NEW_JPEG[:6])
            self.probe_responsive(program)
            wait_until(lambda: not path.exists(), "the removal of %s" % BANNER_FILE, 10)
            gone = time.monotonic() - second.request_at
            server.wait_for(lambda _cs: second.client_closed_at is not None,
                            "the close of the dripping connection", 10)
            took = second.client_closed_at - second.request_at
            after = self.window_image(program)
            seen.update(shows=self.banner_shows(after), ended_after_s=round(took, 2),
                        file_after="gone %.2f s after the request" % gone)
            sys.stderr.write("banner drip: closed %.2f s after the request, %s gone after "
                             "%.2f s\n" % (took, BANNER_FILE, gone))
            self.assertGreaterEqual(took, 120.0 - 0.5)
            self.assertLess(took, 120.0 + 2.5)
            self.assertEqual(seen["shows"], "kept")
            self.assertIsNone(picture_difference(self.outside_banner(before),
                                                 self.outside_banner(after)),
                              "the failure showed something")
            self.banner = lambda: reply_steps(NEW_JPEG)
            clicked, _ = self.click_at(program, ICON_POINTS["search"])
            self.pointer_to(None, AWAY_POINT)
            third = server.wait_for_request(ADDRESS_PATH, count=3, timeout=10)
            self.wait_banner(program, "new", "drip-then-new")
            seen["refresh_after"] = "new run %.0f ms after the click, new banner shown" % (
                (third.request_at - clicked) * 1e3)
            self.finish(program, seen)


# ---- cookies ----------------------------------------------------------------------------

PER_HOST = 50
# (what, bytes of each cookie's name and value, refreshes). A Cookie line of libcurl holds at
# most 8190 bytes, so only short cookies show how many the store keeps: without the bound
# their line would carry up to 150 (libcurl's most) from the third reply on.
COOKIE_FLOODS = [
    ("50 new 4 KB cookies per reply", 4000, 250),
    ("50 new short cookies per reply", 24, 40),
]
# Refreshes before the first figures are taken, and how many each figure spans.
WARM_UP = 10
BLOCK = 20
# What the program may grow by from the warm-up to the end: without the bound the 4 KB flood
# grew it by 105 MB over 250 refreshes.
FLOOD_MEMORY_MARGIN_KIB = {False: 12 * 1024, True: 32 * 1024}


def sent_cookies(connection):
    line = connection.request.headers.get("cookie", "")
    return [part.split("=", 1)[0].strip() for part in line.split(";") if part.strip()]


class CookieFloodTest(BoundsCase):
    """A server that sets 50 new cookies with every reply, address file and banner alike."""

    def flood_server(self, size):
        given = {}
        count = [0]

        def with_cookies(body):
            def steps(connection):
                names = ["k%07d" % (count[0] + i) for i in range(PER_HOST)]
                count[0] += PER_HOST
                given[connection.index] = names
                headers = ["Set-Cookie: %s=%s; Path=/" % (n, "v" * (size - len(n)))
                           for n in names]
                return reply_steps(body, headers=headers)
            return steps

        server = self.serve({ADDRESS_PATH: with_cookies(PLAIN_FILE),
                             BANNER_PATH: with_cookies(OLD_JPEG)})
        return server, given

    def test_cookie_floods(self):
        env = None
        if self.sanitized:
            # Freed memory waits in AddressSanitizer's quarantine: a small one, so that the
            # resident size follows what the program holds.
            options = os.environ.get("ASAN_OPTIONS", "")
            env = {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=16"}
        margin = FLOOD_MEMORY_MARGIN_KIB[self.sanitized]
        for what, size, refreshes in chosen(COOKIE_FLOODS):
            with self.subTest(what), record_case(
                    "cookies", what, expected="memory flat, at most 50 cookies a request, run "
                                          "time flat", refreshes=refreshes,
                    cookie_bytes=size) as seen, self.row():
                server, given = self.flood_server(size)
                program = self.start_program(server.address, env=env)
                pid = program.proc.pid
                server.wait_for_request(BANNER_PATH)
                self.wait_banner(program, "kept", "flood-first")
                cycles, cpu, memory = [], [], []
                for turn in range(1, refreshes + 1):
                    if turn == WARM_UP:
                        memory.append(process_memory_kib(pid))
                    if turn >= WARM_UP and (turn - WARM_UP) % BLOCK == 0:
                        cpu.append(process_cpu_seconds(pid))
                    clicked, _ = self.click_at(program, REFRESH_POINTS[turn % 2])
                    banner = server.wait_for_request(BANNER_PATH, count=turn + 1)
                    server.wait_for(lambda _cs: banner.finished_at is not None,
                                    "the end of banner download %d" % (turn + 1))
                    cycles.append(banner.finished_at - clicked)
                self.pointer_to(None, AWAY_POINT)
                self.wait_banner(program, "kept", "flood-last")
                memory.append(process_memory_kib(pid))
                blocks = [round(b - a, 2) for a, b in zip(cpu, cpu[1:])]

                by_time = sorted((c for c in server.snapshot() if c.request is not None),
                                 key=lambda c: c.request_at)
                counts = [len(sent_cookies(c)) for c in by_time]
                stale = [(c.index, sorted(set(sent_cookies(c)) - set(given[p.index]))[:3])
                         for p, c in zip(by_time, by_time[1:])
                         if not set(sent_cookies(c)) <= set(given[p.index])]
                first, last = cycles[WARM_UP:WARM_UP + BLOCK], cycles[-BLOCK:]
                seen.update(requests=len(by_time), most_cookies_sent=max(counts),
                            fewest_cookies_sent_after_the_first=min(counts[1:]),
                            cookie_line_bytes=max(len(c.request.headers.get("cookie", ""))
                                                  for c in by_time),
                            vmrss_kib=[m["VmRSS"] for m in memory],
                            vmhwm_kib=[m["VmHWM"] for m in memory],
                            vmhwm_rise_kib=memory[-1]["VmHWM"] - memory[0]["VmHWM"],
                            cpu_s_per_block=blocks, block=BLOCK,
                            median_run_ms_first=round(statistics.median(first) * 1e3, 1),
                            median_run_ms_last=round(statistics.median(last) * 1e3, 1),
                            requests_with_dropped_cookies=len(stale))
                sys.stderr.write("%s: %d requests, %s..%s cookies each, peak RSS %d -> %d "
                                 "KiB, CPU per %d refreshes %s s, median run %.0f -> %.0f ms\n"
                                 % (what, len(by_time), min(counts[1:]), max(counts),
                                    memory[0]["VmHWM"], memory[-1]["VmHWM"], BLOCK, blocks,
                                    seen["median_run_ms_first"], seen["median_run_ms_last"]))
                self.assertEqual(len(by_time), 2 * (refreshes + 1))
                self.assertEqual(counts[0], 0)
                self.assertLessEqual(max(counts), PER_HOST)
                # Every cookie a request carries is one of the last reply's 50: the older
                # ones are gone from the store.
                self.assertEqual(stale, [], "cookies sent after newer ones had replaced them")
                if size * PER_HOST < 8000:
                    self.assertEqual(min(counts[1:]), PER_HOST)
                else:
                    self.assertGreater(min(counts[1:]), 0, "no cookie came back")
                self.assertLess(seen["vmhwm_rise_kib"], margin)
                if len(blocks) >= 2:
                    self.assertLess(blocks[-1], 2 * blocks[0] + 0.2, "CPU per %d refreshes"
                                    % BLOCK)
                self.assertLess(statistics.median(last), 2 * statistics.median(first) + 0.05,
                                "the median time from a click to the end of its run")
                self.finish(program, seen)


if __name__ == "__main__":
    unittest.main()
