"""What a run makes of the address file's bytes: NULs, Ctrl-Z, lone CRs, the 127-byte pieces,
Windows-1256 letters that look like gaps in other code pages, random bytes, and a 100 MiB file
of which only the first pieces may be read. The labels are compared with a clean run of the
lines the text-mode rules give, what reached the opener with those lines' first."""

import hashlib
import random
import sys
import time
import unittest

from harness import (ADDRESS_FILE, ADDRESS_PATH, BANNER_PATH, LABEL_ROOM, MEMORY_MARGIN_KIB,
                     NOT_FOUND_STEPS, AddressCase, FaultTestCase, Steps, ansi, chosen, http_head,
                     is_web_link, opener_argument, picture_difference, process_memory_kib,
                     read_address_file, record_case, reply_steps)

SUITE = "fault matrix"
LINK = b"http://kelmora.example/"


M1, M2, M3 = ansi("پیام یکم مدیر"), ansi("پیام دوم"), b"Third message line"
ADS = b"http://kelmora.example/ads/"


def lines(*parts, end=b"\r\n"):
    return b"".join(p + end for p in parts)


def served(name, body, values):
    return AddressCase(name, reply_steps(body), body=body, values=values)


def generated(name, body):
    return AddressCase(name, reply_steps(body), body=body)


def random_file(seed, size, without=b""):
    rng = random.Random(seed)
    data = bytearray(rng.randrange(256) for _ in range(size))
    for byte in without:
        data = data.replace(bytes([byte]), b"\x1b")
    return bytes(data)


# Rows whose lines are written out by hand from the text-mode rules.
CONTENT_CASES = [
    served("CRLF line ends", lines(LINK, M1, M2, M3, ADS),
           [LINK + b"\n", M1 + b"\n", M2 + b"\n", M3 + b"\n", ADS + b"\n"]),
    served("LF line ends", lines(LINK, M1, M2, M3, ADS, end=b"\n"),
           [LINK + b"\n", M1 + b"\n", M2 + b"\n", M3 + b"\n", ADS + b"\n"]),
    # Every CR is dropped: the lines run together into one.
    served("CR-only line ends", lines(LINK, b"first", b"second", end=b"\r"),
           [LINK + b"firstsecond"]),
    served("a NUL in the address", lines(LINK + b"\0 --new-window", M1, M2),
           [LINK, M1 + b"\n", M2 + b"\n"]),
    served("a NUL opening a message", lines(LINK, b"\0hidden", M2, M3),
           [LINK + b"\n", b"", M2 + b"\n", M3 + b"\n"]),
    served("NULs only in a message", lines(LINK, b"\0" * 40, M2),
           [LINK + b"\n", b"", M2 + b"\n"]),
    served("a Ctrl-Z in a message", lines(LINK, M1 + b"\x1a", M2, M3),
           [LINK + b"\n", M1]),
    served("a Ctrl-Z first", b"\x1a" + lines(LINK, M1, M2), []),
    served("an empty file", b"", []),
    served("126 bytes and CRLF", lines(b"a" * 126, M1), [b"a" * 126 + b"\n", M1 + b"\n"]),
    served("127 bytes and LF", lines(b"b" * 127, M1, end=b"\n"),
           [b"b" * 127, b"\n", M1 + b"\n"]),
    served("128 bytes and LF", lines(b"c" * 128, M1, end=b"\n"),
           [b"c" * 127, b"c\n", M1 + b"\n"]),
    # The CRs go before the bytes are counted.
    served("127 bytes with 50 CRs among them",
           b"d" * 100 + b"\r" * 50 + b"d" * 27 + b"\n" + M1 + b"\n",
           [b"d" * 127, b"\n", M1 + b"\n"]),
    served("an address of 300 bytes", lines(LINK + b"p" * 277, M1, M2),
           [LINK + b"p" * 104, b"p" * 127, b"p" * 46 + b"\n", M1 + b"\n", M2 + b"\n"]),
    served("seven lines", lines(LINK, M1, M2, M3, ADS, b"sixth", b"seventh"),
           [LINK + b"\n", M1 + b"\n", M2 + b"\n", M3 + b"\n", ADS + b"\n"]),
    served("empty lines only", lines(b"", b"", b"", b"", b""),
           [b"\n", b"\n", b"\n", b"\n", b"\n"]),
]

# Rows whose lines come from the reference reader.
GENERATED_CASES = [
    generated("letters 0x80-0xBF in the address",
              lines(LINK + bytes(range(0x80, 0xC0)), M1, M2, M3)),
    generated("letters 0xC0-0xFF in the address",
              lines(LINK + bytes(range(0xC0, 0x100)), M1, M2, M3)),
    generated("random bytes", random_file(1, 2048)),
    generated("random bytes without Ctrl-Z", random_file(2, 2048, b"\x1a")),
    generated("random bytes without Ctrl-Z and NUL", random_file(3, 2048, b"\x1a\x00")),
    generated("random bytes without Ctrl-Z, NUL and CR", random_file(4, 2048, b"\x1a\x00\r")),
]

# Letters of Windows-1256 where other code pages have no character: each must be drawn as its
# letter, not dropped and not as "?".
GAP_LETTERS = b"\x81\x8d\x8e\x8f\x90"


class ContentTest(FaultTestCase):
    GROUP = "the address file's bytes"

    def test_reference_reader_agrees_with_the_hand_written_rows(self):
        for case in chosen(CONTENT_CASES, name=lambda case: case.name):
            with self.subTest(case.name):
                self.assertEqual(read_address_file(case.body), case.values)

    def test_address_file_contents(self):
        for case in chosen(CONTENT_CASES + GENERATED_CASES, name=lambda case: case.name):
            self.run_address_case(case, SUITE)

    def test_letters_other_code_pages_lack_are_drawn(self):
        messages = [GAP_LETTERS + b" " + M1, b"x" + GAP_LETTERS + b"x", GAP_LETTERS * 3]
        values = [LINK + b"\n"] + [m + b"\n" for m in messages]
        shown = self.canonical_picture(values)
        strip = bytes.maketrans(b"", b"")
        for name, other in [
                ("as ?", [m.translate(bytes.maketrans(GAP_LETTERS, b"?" * len(GAP_LETTERS)))
                          for m in messages]),
                ("dropped", [m.translate(strip, GAP_LETTERS) for m in messages])]:
            with self.subTest(name), record_case(
                    SUITE, "Windows-1256 letters 0x81 0x8D 0x8E 0x8F 0x90 not drawn " + name,
                    expected="drawn as their letters", group=self.GROUP) as seen:
                picture = self.canonical_picture([LINK + b"\n"] + [m + b"\n" for m in other])
                same = [box.name for box in LABEL_ROOM[1:]
                        if picture_difference(shown, picture, box.rect()) is None]
                seen["labels"] = "differ from the %s picture" % name if not same else (
                    "same as the %s picture in %s" % (name, same))
                self.assertEqual(same, [], "labels drawn as if the letters were %s" % name)


def big_body(first, filler, size):
    """`first`, then `filler` repeated to `size` bytes in all, in pieces of 1 MiB."""
    def pieces():
        yield first
        left = size - len(first)
        block = (filler * (2 ** 20 // len(filler) + 1))[:2 ** 20]
        while left > 0:
            piece = block[:left]
            left -= len(piece)
            yield piece
    return pieces


def chunked_pieces(pieces):
    def coded():
        for piece in pieces():
            yield b"%x\r\n" % len(piece) + piece + b"\r\n"
        yield b"0\r\n\r\n"
    return coded


def digest(pieces):
    h = hashlib.sha256()
    size = 0
    for piece in pieces():
        h.update(piece)
        size += len(piece)
    return size, h.hexdigest()


def digest_head(pieces, limit):
    """The digest of the first `limit` bytes of what the pieces give."""
    def head():
        left = limit
        for piece in pieces():
            if left <= 0:
                return
            yield piece[:left]
            left -= len(piece)
    return digest(head)


SIZE = 100 * 2 ** 20
# A run keeps the first 64 KiB of an address file and reads no further.
KEPT = 64 * 2 ** 10


class BigFileTest(FaultTestCase):
    """100 MiB address files: only the first 64 KiB are kept, and the first six pieces read."""
    GROUP = "100 MiB address files"

    def run_big(self, name, route, pieces, values):
        server = self.serve({ADDRESS_PATH: route, BANNER_PATH: NOT_FOUND_STEPS})
        program = self.start_program(server.address)
        asked = server.wait_for_request(ADDRESS_PATH).request_at
        server.wait_for_request(BANNER_PATH, timeout=120)
        expected = self.canonical_picture(values)
        self.wait_for_screen(program, lambda image: self._differs(image, expected),
                             "big-" + name.replace(" ", "-"))
        took = time.monotonic() - asked
        memory = process_memory_kib(program.proc.pid)
        calls = program.opener.calls()
        if is_web_link(values[0]):
            calls = program.opener.wait_for_calls(1)
        path = program.workdir / ADDRESS_FILE
        on_disk = digest(lambda: iter([path.read_bytes()])) if pieces else None
        status, latency = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        return took, memory, calls, on_disk, latency

    def test_100_mib_address_files(self):
        small = reply_steps(lines(LINK, M1, M2, M3, ADS))
        _, base, _, _, _ = self.run_big("small", small, None,
                                        [LINK + b"\n", M1 + b"\n", M2 + b"\n", M3 + b"\n",
                                         ADS + b"\n"])
        head5 = lines(LINK, M1, M2, M3, ADS)
        cases = [
            ("with a length, one long last line", False,
             big_body(head5, b"x", SIZE), read_address_file(head5 + b"x" * 1000)),
            ("chunked, short lines", True,
             big_body(head5, b"line of filler\r\n", SIZE),
             read_address_file(head5 + b"line of filler\r\n")),
            ("chunked, the address one line of 100 MiB", True,
             big_body(LINK, b"q", SIZE), read_address_file(LINK + b"q" * 1000)),
            # Every CR is dropped before the pieces are cut: the reader goes through all of
            # them to find that nothing follows.
            ("with a length, the address and then only CRs", False,
             big_body(LINK + b"\r\n", b"\r", SIZE), [LINK + b"\n"]),
        ]
        margin = MEMORY_MARGIN_KIB[self.sanitized]
        for name, is_chunked, pieces, values in chosen(cases):
            with self.subTest(name), record_case(SUITE, "100 MiB address file, " + name,
                                                 expected="shown", group=self.GROUP) as seen:
                if is_chunked:
                    route = [Steps.send(http_head(chunked=True)),
                             Steps.stream(chunked_pieces(pieces)), Steps.finish()]
                else:
                    route = [Steps.send(http_head(length=SIZE)), Steps.stream(pieces),
                             Steps.finish()]
                took, memory, calls, on_disk, latency = self.run_big(name, route, pieces,
                                                                     values)
                rise = memory["VmHWM"] - base["VmHWM"]
                seen.update(indicator="hidden", labels="as a clean file of the same lines",
                            shown_after_s=round(took, 2), vmhwm_kib=memory["VmHWM"],
                            vmhwm_small_kib=base["VmHWM"], vmhwm_rise_kib=rise,
                            opener=[[a.decode("utf-8", "replace") for a in c] for c in calls],
                            file_bytes=on_disk[0], close_ms=round(latency * 1e3, 1), exit=0)
                sys.stderr.write("%s: shown %.2f s after the request; peak RSS %d KiB, %+d KiB "
                                 "over a small file\n" % (name, took, memory["VmHWM"], rise))
                self.assertEqual(on_disk, digest_head(pieces, KEPT), "the file on disk")
                self.assertEqual(calls, [[opener_argument(values[0])]] if is_web_link(
                    values[0]) else [])
                self.assertLess(rise, margin, "peak memory rose by %d KiB" % rise)
                self.assertLess(took, 60.0)


if __name__ == "__main__":
    unittest.main()
