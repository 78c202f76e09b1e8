"""The HTTP/1.1 request the binary puts on the wire, compared byte for byte:
the request target, Host, User-Agent, Authorization from the address's user
information, Accept-Encoding, and nothing else."""

import unittest

from harness import (
    LOOPBACK_V6,
    ScriptedServer,
    check_failure,
    check_report,
    http_response,
    replying,
    run_speed,
    run_speed_with_hosts,
    user_agent,
)
from request_heads import expected_request

BODY = b"request test body"


class RequestBytesTest(unittest.TestCase):
    def fetch(self, server: ScriptedServer, address: str) -> bytes:
        """Runs the binary once; returns the one request head it sent."""
        before = len(server.requests)
        status, stdout, stderr = run_speed(["-url", address])
        self.assertEqual((status, stderr), (0, b""), address)
        check_report(stdout, len(BODY))
        requests = server.requests[before:]
        self.assertEqual(len(requests), 1, address)
        return requests[0].raw

    def test_request_head_is_exact(self):
        agent = user_agent()
        with ScriptedServer(replying(http_response(200, BODY))) as server:
            port = server.port
            ip, name = f"127.0.0.1:{port}", f"localhost:{port}"
            cases = [
                # name, address, request target, Host, credentials
                ("plain path", f"http://{ip}/dir/file.bin", "/dir/file.bin", ip, None),
                ("no path", f"http://{ip}", "/", ip, None),
                ("query", f"http://{ip}/x?a=1&b=two", "/x?a=1&b=two", ip, None),
                ("query without a path", f"http://{ip}?only=query", "/?only=query", ip, None),
                ("empty query", f"http://{ip}/x?", "/x?", ip, None),
                ("fragment after a query", f"http://{ip}/x?q=1#frag", "/x?q=1", ip, None),
                ("fragment holding a ?", f"http://{ip}/x#frag?not=query", "/x", ip, None),
                ("escapes kept as written", f"http://{ip}/a%20b/c%2Fd", "/a%20b/c%2Fd", ip, None),
                # Neither decoded into a line break nor re-cased.
                (
                    "escaped line break as written",
                    f"http://{ip}/a%0d%0aX-Injected:%201?q=%0a",
                    "/a%0d%0aX-Injected:%201?q=%0a",
                    ip,
                    None,
                ),
                ("space and non-ASCII escaped", f"http://{ip}/caf\u00e9 au lait", "/caf%C3%A9%20au%20lait", ip, None),
                ("host given by name", f"http://{name}/n", "/n", name, None),
                ("user and password", f"http://user:pass@{ip}/a", "/a", ip, "user:pass"),
                (
                    "user information with escapes",
                    f"http://us%40er:p%3Ass%20w@{name}/a",
                    "/a",
                    name,
                    "us@er:p:ss w",
                ),
                ("user without password", f"http://user@{ip}/a", "/a", ip, "user:"),
                ("empty password", f"http://user:@{ip}/a", "/a", ip, "user:"),
            ]
            for case, address, target, host, credentials in cases:
                with self.subTest(case, address=address):
                    self.assertEqual(self.fetch(server, address), expected_request(target, host, agent, credentials))

    def test_ipv6_literal_host(self):
        try:
            server = ScriptedServer(replying(http_response(200, BODY)), host=LOOPBACK_V6)
        except OSError as error:
            raise unittest.SkipTest(f"no IPv6 loopback: {error}")
        with server:
            # The zone is kept for connecting and left out of Host.
            for host in ("[::1]", "[::1%25lo]"):
                with self.subTest(host=host):
                    self.assertEqual(
                        self.fetch(server, f"http://{host}:{server.port}/six?v=6"),
                        expected_request("/six?v=6", f"[::1]:{server.port}", user_agent()),
                    )

    def test_invalid_escape_is_an_invalid_address(self):
        with ScriptedServer(replying(http_response(200, BODY))) as server:
            for path in ("/%zz", "/a%2", "/ok?q=%g0"):
                with self.subTest(path=path):
                    status, stdout, stderr = run_speed(["-url", f"http://127.0.0.1:{server.port}{path}"])
                    self.assertEqual((status, stderr), (0, b""), stdout)
                    self.assertEqual(check_failure(stdout), "invalid address: bad percent escape")
        self.assertEqual(server.requests, [])


# Names and the ASCII form they must go out in: IDNA2008 with the UTS #46
# mapping, non-transitional, as libidn2 converts them through curl on every
# platform. The IDNA2003 form (what Windows' own converter gives) differs for
# the last four and is not in the hosts file, so a wrong conversion fails
# twice over: the name does not resolve, and Host is not the one expected.
IDN_CASES = [
    # name, ASCII form
    ("b\u00fccher.test", "xn--bcher-kva.test"),
    ("fa\u00df.test", "xn--fa-hia.test"),  # sharp s kept, not "fass"
    ("FA\u00df.test", "xn--fa-hia.test"),  # capitals mapped to lower case
    ("\u03b5\u03bb\u03bb\u03ac\u03c2.test", "xn--hxarsa0b.test"),  # final sigma kept, not turned into sigma
    # A zero-width joiner after a virama is part of the name...
    ("\u0915\u094d\u200d\u0937.test", "xn--11b2ezcw70k.test"),
    # ...and anywhere else is disallowed, so the transitional form drops it.
    ("a\u200db.test", "ab.test"),
]


class InternationalHostTest(unittest.TestCase):
    def test_non_ascii_host_goes_out_in_idna_form(self):
        hosts = "127.0.0.1 localhost\n" + "".join(f"127.0.0.1 {ascii_name}\n" for _, ascii_name in IDN_CASES)
        agent = user_agent()
        with ScriptedServer(replying(http_response(200, BODY))) as server:
            for name, ascii_name in IDN_CASES:
                with self.subTest(name=name):
                    before = len(server.requests)
                    status, stdout, stderr = run_speed_with_hosts(["-url", f"http://{name}:{server.port}/idn"], hosts)
                    self.assertEqual((status, stderr), (0, b""), stdout)
                    check_report(stdout, len(BODY))
                    self.assertEqual(
                        [request.raw for request in server.requests[before:]],
                        [expected_request("/idn", f"{ascii_name}:{server.port}", agent)],
                    )


if __name__ == "__main__":
    unittest.main()
