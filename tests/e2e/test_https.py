"""HTTPS server entries on the real program: a pinned https entry with a self-signed
certificate gives the address over TLS, before any plain entry is tried; one whose key is not
its pin gets its own line and the run falls back to the plain entry."""

from harness import (ADDRESS_PATH, BANNER_PATH, FaultTestCase, NOT_FOUND_STEPS, file_reply,
                     make_tls_identity, opener_argument, program_lines, unused_port)

GOOD_FILE = b"http://kelmora.example/tls\r\nover TLS\r\nsecond\r\nthird\r\n\r\n"
FIREFOX = "Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0"
INDY = "Mozilla/3.0 (compatible; Indy Library)"



class HttpsEntryTest(FaultTestCase):
    GROUP = "https entries"

    def tls_server(self, identity):
        return self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: NOT_FOUND_STEPS},
                          tls=identity.context())

    def test_a_pinned_entry_gives_the_address_over_tls_before_the_plain_one_is_tried(self):
        identity = make_tls_identity(self.fresh_folder())
        server = self.tls_server(identity)
        dead = "127.0.0.1:%d" % unused_port()
        https = "https://%s#pin=%s" % (server.address, identity.pin)
        # Written after the dead plain entry, tried first all the same.
        program = self.start_program(dead + ";" + https)
        calls = program.opener.wait_for_calls(1)
        server.wait_for_request(BANNER_PATH)
        self.assertEqual(calls, [[opener_argument(b"http://kelmora.example/tls\n")]])
        self.assertEqual(server.paths(), [ADDRESS_PATH, BANNER_PATH])
        request = server.requests_for(ADDRESS_PATH)[0].request
        self.assertEqual(request.headers["user-agent"], FIREFOX)
        self.assertEqual(request.headers["host"], server.address)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        # The plain entry was never needed: no line about it; one line names the way the
        # address came.
        self.assertEqual(program_lines(program), ["vashelo: address from " + https])

    def test_a_key_that_is_not_the_pin_gets_its_line_and_the_plain_entry_gives_the_file(self):
        folder = self.fresh_folder()
        served = make_tls_identity(folder, "served")
        pinned = make_tls_identity(folder, "pinned")
        interceptor = self.tls_server(served)
        plain = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: NOT_FOUND_STEPS})
        https = "https://%s#pin=%s" % (interceptor.address, pinned.pin)
        program = self.start_program(plain.address + ";" + https)
        calls = program.opener.wait_for_calls(1)
        plain.wait_for_request(BANNER_PATH)
        self.assertEqual(calls, [[opener_argument(b"http://kelmora.example/tls\n")]])
        # The server whose key is not the pin is asked for nothing.
        self.assertEqual(interceptor.paths(), [])
        self.assertGreaterEqual(len(interceptor.snapshot()), 1)
        self.assertEqual(plain.requests_for(ADDRESS_PATH)[0].request.headers["user-agent"], INDY)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        self.assertEqual(program_lines(program),
                         ["vashelo: %s: TLS key does not match its pin" % https])
