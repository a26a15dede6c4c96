"""How the address download fails and succeeds on a bad network and against a bad server: every
way a connection can stop, stall or reset, replies the program must refuse, and the two time
limits (15 s to connect, 30 s without a byte). Each row ends with a close request, which must
end the program with status 0."""

import random
import sys
import time
import unittest

from harness import (ADDRESS_PATH, AddressCase, FaultTestCase, Steps, TimeLimitCase, ansi, chosen,
                     chunked, http_head, record_case)

SUITE = "fault matrix"


GOOD = b"\r\n".join([b"http://kelmora.example/", ansi("نشانی تازه کلمورا"),
                     ansi("پیام دوم مدیر"), b"Third message line",
                     b"http://kelmora.example/ads/"]) + b"\r\n"
HEAD = http_head(length=len(GOOD))
SEEDED = random.Random(1256)
GARBAGE = bytes(SEEDED.randrange(256) for _ in range(4096))


def fill_headers(count, width=16):
    return ["X-Filler-%05d: %s" % (i, "f" * (width - 15)) for i in range(count)]


def long_header(length):
    """One header line of exactly `length` characters, its CRLF not counted."""
    return "X-Long: " + "a" * (length - len("X-Long: "))


def report(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


# What the network does to the connection.
NETWORK_CASES = [
    AddressCase("connection refused", server="refused", outcome="error"),
    AddressCase("reset before the request is read", [Steps.reset(0)], "error",
                read_request=False),
    AddressCase("reset before the status line", [Steps.reset()], "error"),
    AddressCase("reset inside the status line", [Steps.send(b"HTTP/1.1 20"), Steps.reset()],
                "error"),
    AddressCase("reset inside the headers",
                [Steps.send(b"HTTP/1.1 200 OK\r\nContent-Le"), Steps.reset()], "error"),
    AddressCase("reset after the headers", [Steps.send(HEAD), Steps.reset()], "error"),
    # What arrived before the reset stays in the file.
    AddressCase("reset mid-body", [Steps.send(HEAD + GOOD[:40]), Steps.reset()], "error",
                file=GOOD[:40]),
    AddressCase("reset after the whole body", [Steps.send(HEAD + GOOD), Steps.reset(0.5)],
                body=GOOD),
    # An orderly close before the announced length: what arrived stays in the file, but it
    # is no address file; a cut address is never opened.
    AddressCase("clean close mid-body", [Steps.send(HEAD + GOOD[:60]), Steps.finish()], "error",
                file=GOOD[:60]),
    AddressCase("clean close inside the address", [Steps.send(HEAD + GOOD[:19]), Steps.finish()],
                "error", file=GOOD[:19]),
    AddressCase("clean close before any reply", [Steps.finish()], "error"),
    AddressCase("clean close after the status line",
                [Steps.send(b"HTTP/1.1 200 OK\r\n"), Steps.finish()], "error"),
    AddressCase("clean close inside the headers",
                [Steps.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10"), Steps.finish()],
                "error"),
    AddressCase("garbage instead of a status line",
                [Steps.send(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\r\n" + GOOD), Steps.finish()],
                "error"),
    AddressCase("random bytes instead of a reply", [Steps.send(GARBAGE), Steps.finish()],
                "error"),
    AddressCase("a body without a status line", [Steps.send(GOOD), Steps.finish()], "error"),
    AddressCase("letters for the status code",
                [Steps.send(b"HTTP/1.1 2OO OK\r\nContent-Length: %d\r\n\r\n" % len(GOOD)
                            + GOOD), Steps.finish()], "error"),
    # The limits are 15 s and 30 s: these rows only show the wait and its end by a close.
    AddressCase("no answer to the connection", server="stuffed", outcome="searching"),
    AddressCase("accepted and silent", [Steps.silence()], "searching"),
    AddressCase("silent after the status line",
                [Steps.send(b"HTTP/1.1 200 OK\r\n"), Steps.silence()], "searching"),
    AddressCase("silent inside a header line",
                [Steps.send(b"HTTP/1.1 200 OK\r\nContent-Len"), Steps.silence()], "searching"),
    AddressCase("silent mid-body", [Steps.send(HEAD + GOOD[:40]), Steps.silence()],
                "searching", file=GOOD[:40]),
]


def reply(head, body=GOOD):
    return [Steps.send(head + body), Steps.finish()]


# What the server says.
REPLY_CASES = [
    AddressCase("chunked body", reply(http_head(chunked=True), chunked(GOOD, 7)), body=GOOD),
    AddressCase("chunked body closed before its last chunk",
                reply(http_head(chunked=True), chunked(GOOD, 7)[:-len(b"0\r\n\r\n")]), "error",
                file=GOOD),
    AddressCase("chunked body closed inside a chunk",
                reply(http_head(chunked=True), chunked(GOOD, 32)[:50]), "error", file=GOOD[:40]),
    AddressCase("body until the close", reply(http_head()), body=GOOD),
    AddressCase("204 No Content", reply(b"HTTP/1.1 204 No Content\r\n\r\n", b""), body=b""),
    AddressCase("200 with a Location",
                reply(http_head(headers=["Location: http://elsewhere.example/"],
                                length=len(GOOD))), "error"),
    AddressCase("200 with a location in lower case before a space",
                reply(http_head(headers=["location : /elsewhere"], length=len(GOOD))),
                "error"),
    AddressCase("302 to itself",
                reply(http_head(302, "Found", ["Location: " + ADDRESS_PATH],
                                length=len(GOOD))), "error"),
    AddressCase("301 without a Location", reply(http_head(301, "Moved", length=len(GOOD))),
                "error"),
    AddressCase("304 Not Modified", reply(b"HTTP/1.1 304 Not Modified\r\n\r\n", b""),
                "error"),
    AddressCase("404 with an address file as its body",
                reply(http_head(404, "Not Found", length=len(GOOD))), "error"),
    AddressCase("500 with an address file as its body",
                reply(http_head(500, "Internal Server Error", length=len(GOOD))), "error"),
    AddressCase("100 Continue, then 200",
                reply(b"HTTP/1.1 100 Continue\r\n\r\n" + HEAD), body=GOOD),
    AddressCase("102 Processing, then 200",
                reply(b"HTTP/1.1 102 Processing\r\n\r\n" + HEAD), "error"),
    AddressCase("103 Early Hints, then 200",
                reply(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                      + HEAD), "error"),
    AddressCase("101 Switching Protocols",
                reply(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + HEAD),
                "error"),
    AddressCase("a header line of 16384 characters",
                reply(http_head(headers=[long_header(16384)], length=len(GOOD))), body=GOOD),
    AddressCase("a header line of 16385 characters",
                reply(http_head(headers=[long_header(16385)], length=len(GOOD))), "error"),
    AddressCase("a header line of 16385 characters in a 100 Continue block",
                reply(b"HTTP/1.1 100 Continue\r\n" + long_header(16385).encode()
                      + b"\r\n\r\n" + HEAD), "error"),
    AddressCase("10,000 header lines",
                reply(http_head(headers=fill_headers(10000), length=len(GOOD))), body=GOOD),
    AddressCase("10,000 header lines, a Location among them",
                reply(http_head(headers=fill_headers(9000) + ["Location: /elsewhere"]
                                + fill_headers(1000), length=len(GOOD))), "error"),
]


class NetworkFaultTest(FaultTestCase):
    """Connections that fail, stall or reset at every stage of the reply."""
    GROUP = "the connection"

    def test_network_faults(self):
        for case in chosen(NETWORK_CASES, name=lambda case: case.name):
            self.run_address_case(case, SUITE)


class ReplyRuleTest(FaultTestCase):
    """Replies the program must take, and replies it must refuse without writing their body."""
    GROUP = "the reply"

    def test_reply_rules(self):
        for case in chosen(REPLY_CASES, name=lambda case: case.name):
            self.run_address_case(case, SUITE)


# ---- the two time limits: one run each, every CTest entry beside the others ----------------

class ConnectLimitTest(TimeLimitCase):
    """A server that never answers the connection: 15 s, then the error."""

    def test_connection_that_is_never_answered_fails_after_15_s(self):
        listener = self.serve(accepts=False)
        with record_case(SUITE, "no answer to the connection, waited out",
                         expected="error after 15 s", group=self.GROUP) as seen:
            launched = time.monotonic()
            program = self.start_program(listener.address)
            # The lookup starts with the window; its connection a moment later.
            took, hovers = self.watch_until_error(program, launched, 15.0, "connection")
            report("connect limit: error %.2f s after the launch; hover help in %s ms"
                   % (took, [round(h * 1e3) for h in hovers]))
            seen.update(indicator="Erorr", after_s=round(took, 2),
                        hover_ms=[round(h * 1e3, 1) for h in hovers], file_bytes=len(
                            (program.workdir / "3421.fgp").read_bytes()))
            self.assertGreaterEqual(took, 15.0 - 0.2)
            self.assertLess(took, 15.0 + 4.0)
            self.assertEqual((program.workdir / "3421.fgp").read_bytes(), b"")
            self.assertEqual(program.opener.calls(), [])
            self.finish(program, seen)


class IdleLimitTest(TimeLimitCase):
    """A server that takes the request and says nothing: 30 s, then the error."""

    def test_silent_server_fails_30_s_after_the_request(self):
        server = self.serve({ADDRESS_PATH: [Steps.silence()]})
        with record_case(SUITE, "accepted and silent, waited out",
                         expected="error 30 s after the request",
                         group=self.GROUP) as seen:
            program = self.start_program(server.address)
            asked = server.wait_for_request(ADDRESS_PATH).request_at
            took, hovers = self.watch_until_error(program, asked, 30.0, "request")
            report("idle limit: error %.2f s after the request; hover help in %s ms"
                   % (took, [round(h * 1e3) for h in hovers]))
            seen.update(indicator="Erorr", after_s=round(took, 2),
                        hover_ms=[round(h * 1e3, 1) for h in hovers])
            self.assertGreaterEqual(took, 30.0 - 0.5)
            self.assertLess(took, 30.0 + 2.5)
            # The program gave the connection up.
            connection = server.requests_for(ADDRESS_PATH)[0]
            server.wait_for(lambda cs: connection.client_closed_at is not None,
                            "the close of the connection", 5)
            self.assertEqual((program.workdir / "3421.fgp").read_bytes(), b"")
            self.finish(program, seen)


class TrickleTest(TimeLimitCase):
    """Bytes now and then: the limit counts from the last byte, not from the start."""

    def test_limit_counts_from_the_last_byte(self):
        gap = 15.0
        server = self.serve({ADDRESS_PATH: [
            Steps.send(HEAD + GOOD[:60]), Steps.pause(gap), Steps.send(GOOD[60:70]),
            Steps.silence()]})
        with record_case(SUITE, "a byte after 15 s, then silence, waited out",
                         expected="error 30 s after the last byte",
                         group=self.GROUP) as seen:
            program = self.start_program(server.address)
            asked = server.wait_for_request(ADDRESS_PATH).request_at
            took, hovers = self.watch_until_error(program, asked, gap + 30.0, "first bytes")
            report("idle limit after a late byte: error %.2f s after the first bytes, %.2f s "
                   "after the last" % (took, took - gap))
            seen.update(indicator="Erorr", after_s=round(took, 2),
                        after_last_byte_s=round(took - gap, 2),
                        hover_ms=[round(h * 1e3, 1) for h in hovers])
            self.assertGreaterEqual(took, gap + 30.0 - 0.5)
            self.assertLess(took, gap + 30.0 + 2.5)
            # Both pieces stay in the file.
            self.assertEqual((program.workdir / "3421.fgp").read_bytes(), GOOD[:70])
            self.assertEqual(program.opener.calls(), [])
            self.finish(program, seen)


if __name__ == "__main__":
    unittest.main()
