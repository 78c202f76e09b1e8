"""Redirects as the binary follows them itself: which statuses it follows, the
limit of 10 requests, how Location is resolved, the Referer and other headers
of each hop, and when a hop may reuse the connection of the redirect."""

import threading
import unittest

from harness import (
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    chunked,
    failure_output,
    http_response,
    run_speed,
    speed_env,
    tls_server_context,
)
from harness import user_agent
from request_heads import expected_request

BODY = b"the file at the end of the chain"


def routing(routes: dict):
    """A handler answering each request target from routes (filled in once
    the server's port is known), and 404 for any other target."""

    def handler(request, connection):
        connection.send(routes.get(request.target, http_response(404, b"no route")))

    return handler


def redirect(location, status=302, body=b"moved", headers=(), status_line=None):
    """A redirect response; location None leaves the Location header out."""
    fields = list(headers) + ([("Location", location)] if location is not None else [])
    return http_response(status_line or status, body, fields)


def chunked_redirect(pieces):
    return http_response(
        302, chunked(pieces), [("Location", "/next"), ("Transfer-Encoding", "chunked")], content_length=False
    )


class RedirectCase(unittest.TestCase):
    def run_speed_ok(self, address, env=None):
        status, stdout, stderr = run_speed(["-url", address], env=env)
        self.assertEqual((status, stderr), (0, b""), stdout)
        return stdout


class ChainTest(RedirectCase):
    def test_nine_redirects_then_200(self):
        routes = {}
        server = ScriptedServer(routing(routes))
        for hop in range(9):
            routes[f"/hop{hop}"] = redirect(f"/hop{hop + 1}")
        routes["/hop9"] = http_response(200, BODY)
        with server:
            stdout = self.run_speed_ok(server.url("/hop0"))
        check_report(stdout, len(BODY))
        agent, host = user_agent(), f"127.0.0.1:{server.port}"
        expected = [
            expected_request(f"/hop{hop}", host, agent, referer=f"http://{host}/hop{hop - 1}" if hop else None)
            for hop in range(10)
        ]
        self.assertEqual([request.raw for request in server.requests], expected)

    def test_tenth_response_redirecting_again_ends_the_chain(self):
        routes = {}
        server = ScriptedServer(routing(routes))
        # Each hop has its own reason phrase, so the failure line names the one it shows.
        for hop in range(1, 12):
            routes[f"/hop{hop}"] = redirect(f"/hop{hop + 1}", status_line=f"HTTP/1.1 302 Hop {hop}")
        routes["/hop12"] = http_response(200, BODY)
        with server:
            stdout = self.run_speed_ok(server.url("/hop1"))
        self.assertEqual(stdout, failure_output("302 Hop 10"))
        self.assertEqual([request.target for request in server.requests], [f"/hop{hop}" for hop in range(1, 11)])


class StatusTest(RedirectCase):
    def test_which_statuses_are_followed(self):
        cases = [
            # status, Location sent, followed (else: final, failure lines with this status text)
            (301, "/next", True),
            (302, "/next", True),
            (303, "/next", True),
            (307, "/next", True),
            (308, "/next", True),
            (300, "/next", "300 Multiple Choices"),
            (304, "/next", "304 Not Modified"),
            (305, "/next", "305 Use Proxy"),
            (302, None, "302 Found"),
            (301, None, "301 Moved Permanently"),
        ]
        for code, location, outcome in cases:
            with self.subTest(status=code, location=location):
                body = b"" if code == 304 else b"redirect body"
                routes = {"/first": redirect(location, code, body=body), "/next": http_response(200, BODY)}
                with ScriptedServer(routing(routes)) as server:
                    stdout = self.run_speed_ok(server.url("/first"))
                methods_and_targets = [(r.method, r.target) for r in server.requests]
                if outcome is True:
                    check_report(stdout, len(BODY))
                    self.assertEqual(methods_and_targets, [("GET", "/first"), ("GET", "/next")])
                else:
                    self.assertEqual(stdout, failure_output(outcome))
                    self.assertEqual(methods_and_targets, [("GET", "/first")])

    def test_invalid_location_ends_with_an_error_and_no_further_request(self):
        cases = [
            "http://[bad",
            "http:///nohost",
            "http://",
            "http://127.0.0.1:99999/x",
            "ftp://127.0.0.1/x",
            "/bad%zzescape",
        ]
        for location in cases:
            with self.subTest(location=location):
                routes = {"/first": redirect(location)}
                with ScriptedServer(routing(routes)) as server:
                    stdout = self.run_speed_ok(server.url("/first"))
                reason = check_failure(stdout)
                # An error, not the redirect handed back as a final response.
                self.assertNotEqual(reason, "302 Found")
                self.assertEqual([r.target for r in server.requests], ["/first"])

    def test_invalid_location_does_not_wait_for_the_redirect_body(self):
        # The 302 gives no length and its connection stays open: only the
        # server's close would end its body, and the failure owes it nothing.
        hold_seconds = 20
        for location in ("http://[bad/", "ftp://127.0.0.1/x"):
            with self.subTest(location=location):
                release, held_to_the_end = threading.Event(), threading.Event()

                def holding(request, connection, location=location):
                    head_and_start = http_response(
                        302, b"the start of a body", [("Location", location)], content_length=False
                    )
                    connection.send(head_and_start)
                    if not release.wait(hold_seconds):
                        held_to_the_end.set()
                    connection.close()

                with ScriptedServer(holding) as server:
                    try:
                        status, stdout, stderr = run_speed(["-url", server.url("/first")], timeout=hold_seconds + 20)
                        self.assertFalse(held_to_the_end.is_set(), "the tool waited until the server closed")
                    finally:
                        release.set()
                self.assertEqual((status, stderr), (0, b""), stdout)
                self.assertNotEqual(check_failure(stdout), "302 Found")
                self.assertEqual([r.target for r in server.requests], ["/first"])


class HopRequestTest(RedirectCase):
    def test_location_resolution_and_hop_headers(self):
        agent = user_agent()
        routes = {}
        server = ScriptedServer(routing(routes))
        port = server.port
        ip, name = f"127.0.0.1:{port}", f"localhost:{port}"
        first_path = "/a/b/c?x=1"
        cases = [
            # name, first address's user info, Location, hop's target, Host,
            # credentials, extra headers on the redirect
            ("parent segment", "", "../x", "/a/x", ip, None, ()),
            ("absolute path", "", "/x", "/x", ip, None, ()),
            ("relative path with query", "", "x?y", "/a/b/x?y", ip, None, ()),
            ("query only", "", "?q", "/a/b/c?q", ip, None, ()),
            ("parents above the root", "", "../../../../x", "/x", ip, None, ()),
            ("dot segments", "", "/x/./y/../z", "/x/z", ip, None, ()),
            ("space in the path", "", "/a b", "/a%20b", ip, None, ()),
            ("escapes as written", "", "x%0d%0aX-Injected:%201?%7a", "/a/b/x%0d%0aX-Injected:%201?%7a", ip, None, ()),
            ("scheme-relative", "", f"//{name}/s", "/s", name, None, ()),
            ("absolute address", "", f"http://{name}/abs", "/abs", name, None, ()),
            ("cookies are not sent back", "", "/c", "/c", ip, None, [("Set-Cookie", "session=1; Path=/")]),
            ("user info kept by a relative Location", "us%40er:pw@", "/u", "/u", ip, "us@er:pw", ()),
            ("user info of an absolute Location", "", f"http://other:pw@{name}/u", "/u", name, "other:pw", ()),
            ("user info dropped by an absolute Location", "user:pw@", f"http://{ip}/u", "/u", ip, None, ()),
        ]
        with server:
            for case, user_info, location, target, host, credentials, headers in cases:
                with self.subTest(case, location=location):
                    routes.clear()
                    routes[first_path] = redirect(location, headers=headers)
                    routes[target] = http_response(200, BODY, [("Set-Cookie", "final=1")])
                    before = len(server.requests)
                    stdout = self.run_speed_ok(f"http://{user_info}{ip}{first_path}")
                    check_report(stdout, len(BODY))
                    hops = [request.raw for request in server.requests[before:]]
                    self.assertEqual(len(hops), 2)
                    # The Referer never carries user information.
                    expected = expected_request(target, host, agent, credentials, referer=f"http://{ip}{first_path}")
                    self.assertEqual(hops[1], expected)

    def test_relative_location_resolves_against_the_escaped_address(self):
        # Every hop spells an escape the way the first request did, whatever
        # the address's own spelling was.
        cases = [
            # path of the address, Location, the two request targets
            ("/\u00fc/x", "next", ["/%C3%BC/x", "/%C3%BC/next"]),
            ("/a b/x", "next", ["/a%20b/x", "/a%20b/next"]),
            ("/%c3%bc/x", "next", ["/%c3%bc/x", "/%c3%bc/next"]),
            # A server sends bytes: here the UTF-8 form of the letter.
            ("/x", "\u00fc".encode().decode("latin-1"), ["/x", "/%C3%BC"]),
        ]
        for path, location, targets in cases:
            with self.subTest(path=path, location=location):
                routes = {targets[0]: redirect(location), targets[1]: http_response(200, BODY)}
                with ScriptedServer(routing(routes)) as server:
                    stdout = self.run_speed_ok(f"http://127.0.0.1:{server.port}{path}")
                check_report(stdout, len(BODY))
                self.assertEqual([r.target for r in server.requests], targets)
                self.assertEqual(
                    server.requests[1].header("Referer"), f"http://127.0.0.1:{server.port}{targets[0]}"
                )

    def test_referer_across_schemes(self):
        certs = certificates()
        env = speed_env(ca_file=certs.ca_file)
        agent = user_agent()
        cases = [
            # first scheme, next scheme, whether the next hop carries Referer
            ("https", "http", False),
            ("http", "https", True),
            ("https", "https", True),
            ("http", "http", True),
        ]
        for first_scheme, next_scheme, with_referer in cases:
            with self.subTest(f"{first_scheme} to {next_scheme}"):
                first_routes, next_routes = {}, {"/next": http_response(200, BODY)}
                tls = tls_server_context(certs.good)
                first = ScriptedServer(routing(first_routes), tls=tls if first_scheme == "https" else None)
                after = ScriptedServer(routing(next_routes), tls=tls if next_scheme == "https" else None)
                with first, after:
                    first_routes["/first"] = redirect(after.url("/next", host="localhost"))
                    first_address = first.url("/first", host="localhost")
                    stdout = self.run_speed_ok(first_address, env=env)
                check_report(stdout, len(BODY))
                self.assertEqual(len(first.requests), 1)
                self.assertEqual(
                    [request.raw for request in after.requests],
                    [
                        expected_request(
                            "/next", f"localhost:{after.port}", agent, referer=first_address if with_referer else None
                        )
                    ],
                )


class DrainTest(RedirectCase):
    def test_short_redirect_body_lets_the_next_hop_reuse_the_connection(self):
        cases = [
            # name, redirect response, whether the next hop comes on the same connection
            ("no body", redirect("/next", body=b""), True),
            ("Content-Length 2048", redirect("/next", body=b"r" * 2048), True),
            ("chunked, 2048 bytes in all", chunked_redirect([b"a" * 1000, b"b" * 1000, b"c" * 48]), True),
            ("Content-Length 2049", redirect("/next", body=b"r" * 2049), False),
            ("Content-Length 100000", redirect("/next", body=b"r" * 100000), False),
            ("chunked, 2049 bytes in all", chunked_redirect([b"a" * 1000, b"b" * 1000, b"c" * 49]), False),
            ("chunked, 100000 bytes in all", chunked_redirect([b"d" * 10000] * 10), False),
        ]
        for name, response, reused in cases:
            with self.subTest(name):
                routes = {"/first": response, "/next": http_response(200, BODY)}
                with ScriptedServer(routing(routes)) as server:
                    stdout = self.run_speed_ok(server.url("/first"))
                check_report(stdout, len(BODY))
                self.assertEqual([r.target for r in server.requests], ["/first", "/next"])
                connections = [r.connection for r in server.requests]
                self.assertEqual(connections, [0, 0] if reused else [0, 1])
                self.assertEqual(server.connections_accepted, 1 if reused else 2)


if __name__ == "__main__":
    unittest.main()
