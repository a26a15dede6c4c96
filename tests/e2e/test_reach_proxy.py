"""The program behind a proxy, as its users behind a filter run it: a server whose name only
the proxy can resolve is found through VASHELO_PROXY (an HTTP proxy and a socks5h one), and
without the setting the run ends in "Erorr" with the server's line, the environment's
http_proxy not followed. A malformed setting is one line, and the run goes on without it."""

import unittest

from harness import (ADDRESS_PATH, BANNER_PATH, NOT_FOUND_STEPS, FaultTestCase, file_reply,
                     program_lines, reach_server)

GOOD_FILE = b"http://kelmora.example/\r\nline two\r\nline three\r\nline four\r\n\r\n"
# A name no system resolver knows: only the proxy can turn it into the server's address.
SITE = "site.invalid"


class ProxyReachTest(FaultTestCase):
    GROUP = "proxy"

    def reach_server(self, kind, *args):
        return reach_server(self, kind, *args)

    def site(self):
        server = self.serve({ADDRESS_PATH: file_reply(GOOD_FILE), BANNER_PATH: NOT_FOUND_STEPS})
        return "%s:%s" % (SITE, server.address.rsplit(":", 1)[1])

    def test_the_server_behind_the_proxy_is_found_through_it(self):
        for kind, scheme, reached in [("http-proxy", "http", "get http://%s/vashelo/kelmora/1.fgp"),
                                      ("socks5", "socks5h", "socks5 %s")]:
            with self.subTest(scheme):
                entry = self.site()
                proxy = self.reach_server(kind, "--map", SITE + "=127.0.0.1")
                through = "%s://127.0.0.1:%d" % (scheme, proxy.port)
                program = self.start_program(entry, env={"VASHELO_PROXY": through})
                program.opener.wait_for_calls(1)
                status, _ = self.close_program(program)
                self.assertEqual(status, 0, program.output())
                self.assertEqual(program_lines(program),
                                 ["vashelo: address from %s through proxy %s" % (entry, through)])
                self.assertIn(reached % entry, proxy.log())

    def test_without_the_setting_the_name_is_not_resolved_and_http_proxy_not_followed(self):
        entry = self.site()
        proxy = self.reach_server("http-proxy", "--map", SITE + "=127.0.0.1")
        program = self.start_program(entry, env={"http_proxy": "http://127.0.0.1:%d" % proxy.port})
        self.wait_error(program)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        self.assertEqual(program_lines(program), ["vashelo: %s: name not resolved" % entry])
        self.assertEqual(proxy.log(), [])

    def test_a_malformed_setting_is_one_line_without_its_password_and_the_run_goes_on(self):
        entry = self.site()
        program = self.start_program(entry, env={"VASHELO_PROXY": "socks5h://me:secret@127.0.0.1:0"})
        self.wait_error(program)
        status, _ = self.close_program(program)
        self.assertEqual(status, 0, program.output())
        self.assertNotIn("secret", program.output())
        self.assertEqual(program_lines(program), [
            "vashelo: VASHELO_PROXY: socks5h://127.0.0.1:0: port is zero; the next setting is used",
            "vashelo: %s: name not resolved" % entry])


if __name__ == "__main__":
    unittest.main()
