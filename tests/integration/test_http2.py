"""HTTP/2 as the binary speaks it when ALPN selects "h2": the header list of
each request, the status texts it builds from bare codes, stream resets, the
client's SETTINGS, and plain HTTP/1.1 wherever HTTP/2 was not chosen."""

import base64
import gzip
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

import h2.errors

from h2_server import SETTINGS_ENABLE_PUSH, H2Reply, H2Server
from harness import (
    LIBCURL_DEBIAN_13,
    START_LINE,
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    failure_output,
    http_response,
    namespace_refusal,
    replying,
    run_speed,
    pinned_engine,
    skip_on_libcurl,
    skip_under_wine,
    speed_binary,
    speed_env,
    tls_server_context,
)
from harness import user_agent
from request_heads import expected_request

MiB = 1 << 20
BODY = b"over http/2"
RESET_AFTER_HEAD = "stream reset right after the head"
RESET_WITHOUT_ERROR = "stream reset with NO_ERROR inside a body without length"


def https_env():
    return speed_env(ca_file=certificates().ca_file)


def serve_paths(replies: dict):
    """A responder answering each :path from replies, 404 for any other."""
    return lambda request: replies.get(request.path, H2Reply(404, b"no route"))


class Http2Case(unittest.TestCase):
    def run_speed_ok(self, address):
        status, stdout, stderr = run_speed(["-url", address], env=https_env())
        self.assertEqual((status, stderr), (0, b""), stdout)
        return stdout

    def assert_server_clean(self, server):
        self.assertEqual((server.errors, server.tls_failures), ([], []))


class HeaderListTest(Http2Case):
    def test_header_list_of_each_request(self):
        agent = user_agent()
        replies = {"/redirect?from=a": H2Reply(302, headers=[("location", "/final")]), "/final": H2Reply(200, BODY)}
        with H2Server(serve_paths(replies)) as server:
            port = server.port
            user = ("authorization", "Basic dXNlcjpwdw==")  # user:pw

            # The HTTP/1.1 order: the request's protocol is known only once
            # its connection is up, after curl was handed the one list.
            def fields(*extra):
                return [("user-agent", agent), *extra, ("accept-encoding", "gzip")]

            cases = [
                # name, address, (:path, the fields after the pseudo-header fields) of each request
                ("one request", f"https://localhost:{port}/final", [("/final", fields())]),
                (
                    "user information with escapes",
                    f"https://us%40er:pw@localhost:{port}/final",
                    [("/final", fields(("authorization", "Basic dXNAZXI6cHc=")))],  # us@er:pw
                ),
                (
                    "redirect hop",
                    f"https://user:pw@localhost:{port}/redirect?from=a",
                    [
                        ("/redirect?from=a", fields(user)),
                        ("/final", fields(user, ("referer", f"https://localhost:{port}/redirect?from=a"))),
                    ],
                ),
            ]
            for name, address, expected in cases:
                with self.subTest(name):
                    before = len(server.requests)
                    check_report(self.run_speed_ok(address), len(BODY))
                    requests = server.requests[before:]
                    # Pseudo-header order is the HTTP/2 library's; shown on failure, not compared.
                    self.assertEqual(
                        [(r.path, r.regular) for r in requests], expected, [r.headers for r in requests]
                    )
                    for request in requests:
                        self.assertEqual(
                            request.pseudo,
                            {
                                ":method": "GET",
                                ":path": request.path,
                                ":scheme": "https",
                                ":authority": f"localhost:{port}",
                            },
                        )
            self.assert_server_clean(server)

    def test_client_settings_turn_server_push_off(self):
        with H2Server(serve_paths({"/f": H2Reply(200, BODY)})) as server:
            check_report(self.run_speed_ok(server.url("/f", host="localhost")), len(BODY))
        self.assertEqual(server.protocols, ["h2"])
        settings = server.settings
        # Window sizes are libcurl's; test_departures checks them as a departure.
        self.assertTrue(settings, "the client sent no SETTINGS")
        self.assertEqual(settings[0].get(SETTINGS_ENABLE_PUSH), 0, f"SETTINGS {settings}, {server.window_updates}")


class ResponseTest(Http2Case):
    def test_outcomes(self):
        big = bytes(range(256)) * (5 * MiB // 256) + b"tail"
        text = b"compressible line of text\n" * 40000
        cases = [
            # name, reply, expected stdout (an int: the report for that many bytes; None: failure lines with a reason)
            ("200 beyond the stream window", H2Reply(200, big), len(big)),
            ("200 without content-length", H2Reply(200, BODY, content_length=False), len(BODY)),
            ("gzip decoded", H2Reply(200, gzip.compress(text, mtime=0), [("content-encoding", "gzip")]), len(text)),
            # The head was read before them: trailers naming its fields change nothing.
            (
                "trailers after the body",
                H2Reply(200, BODY, trailers=[("content-encoding", "gzip"), ("x-checksum", "none")]),
                len(BODY),
            ),
            ("empty body", H2Reply(200), START_LINE),
            ("404", H2Reply(404, b"gone"), failure_output("404 Not Found")),
            ("418", H2Reply(418), failure_output("418 I'm a teapot")),
            ("204", H2Reply(204, content_length=False), failure_output("204 No Content")),
            # No phrase for this code: the first line ends in the space after it.
            ("499", H2Reply(499, b"client closed"), failure_output("499 ")),
            ("stream reset inside the body", H2Reply(200, b"r" * MiB, reset_after=100000), START_LINE),
            # libcurl 7.88 drops a head whose stream is reset in the same read,
            # so this ends as a failed request rather than a failed body.
            (RESET_AFTER_HEAD, H2Reply(200, b"r" * MiB, reset_after=0), None),
            ("stream reset inside a body without length", H2Reply(200, b"r" * MiB, content_length=False,
                                                                   reset_after=100000), START_LINE),
            # Debian's libcurl takes this reset for the body's end: a
            # departure (test_departures).
            (RESET_WITHOUT_ERROR, H2Reply(200, b"r" * MiB, content_length=False, reset_after=100000,
                                          reset_code=h2.errors.ErrorCodes.NO_ERROR), START_LINE),
            # The length tells the cut on every build.
            ("stream reset with NO_ERROR inside a body with length",
             H2Reply(200, b"r" * MiB, reset_after=100000, reset_code=h2.errors.ErrorCodes.NO_ERROR), START_LINE),
            ("stream reset instead of a head", H2Reply(reset_before_head=True), None),
        ]
        for name, reply, expected in cases:
            with self.subTest(name):
                if name == RESET_AFTER_HEAD:
                    skip_on_libcurl(LIBCURL_DEBIAN_13, "libcurl keeps the head: see test_departures")
                if name == RESET_WITHOUT_ERROR and not pinned_engine():
                    # Debian's libcurl counts the body whole: test_departures.
                    continue
                with H2Server(lambda request: reply) as server:
                    stdout = self.run_speed_ok(server.url("/get", host="localhost"))
                if isinstance(expected, int):
                    check_report(stdout, expected)
                elif expected is None:
                    check_failure(stdout)
                else:
                    self.assertEqual(stdout, expected)
                self.assertEqual(server.protocols, ["h2"])
                self.assertEqual([r.path for r in server.requests], ["/get"])
                self.assert_server_clean(server)

    def test_redirect_hop_shares_the_connection(self):
        replies = {"/a": H2Reply(301, b"moved", [("location", "/b")]), "/b": H2Reply(200, BODY)}
        with H2Server(serve_paths(replies)) as server:
            check_report(self.run_speed_ok(server.url("/a", host="localhost")), len(BODY))
        self.assertEqual([(r.path, r.connection) for r in server.requests], [("/a", 0), ("/b", 0)])


class ProtocolChoiceTest(Http2Case):
    def test_plain_http_never_uses_http2(self):
        with ScriptedServer(replying(http_response(200, BODY))) as server:
            check_report(self.run_speed_ok(server.url("/plain")), len(BODY))
        self.assertEqual(len(server.requests), 1)
        request = server.requests[0]
        self.assertEqual(request.request_line, "GET /plain HTTP/1.1")
        for name in ("Upgrade", "HTTP2-Settings", "Connection"):
            self.assertIsNone(request.header(name), request.raw)

    def test_server_choosing_http11_gets_an_http11_request(self):
        leaf = certificates().good
        with ScriptedServer(replying(http_response(200, BODY)), tls=tls_server_context(leaf, ("http/1.1",))) as server:
            check_report(self.run_speed_ok(server.url("/one", host="localhost")), len(BODY))
        self.assertEqual(
            [r.raw for r in server.requests],
            [expected_request("/one", f"localhost:{server.port}", user_agent())],
        )

    def test_header_order_follows_each_hops_protocol(self):
        """A chain that changes protocol between hops: each request is laid
        out for the connection it goes on."""
        agent = user_agent()
        leaf = certificates().good
        for order in (("h2", "http/1.1"), ("http/1.1", "h2")):
            with self.subTest(f"{order[0]} then {order[1]}"):
                h2_replies, http1_routes = {}, {}

                def http1(request, connection):
                    connection.send(http1_routes.get(request.target, http_response(404, b"no route")))

                with H2Server(serve_paths(h2_replies)) as h2s, ScriptedServer(
                    http1, tls=tls_server_context(leaf, ("http/1.1",))
                ) as h1s:
                    h2_url, h1_url = h2s.url("/h2", host="localhost"), h1s.url("/h1", host="localhost")
                    if order[0] == "h2":
                        h2_replies["/h2"] = H2Reply(302, headers=[("location", h1_url)])
                        http1_routes["/h1"] = http_response(200, BODY)
                        first = h2_url
                    else:
                        http1_routes["/h1"] = http_response(302, b"", [("Location", h2_url)])
                        h2_replies["/h2"] = H2Reply(200, BODY)
                        first = h1_url
                    check_report(self.run_speed_ok(first), len(BODY))
                h1_expected = expected_request(
                    "/h1", f"localhost:{h1s.port}", agent, referer=first if order[0] == "h2" else None
                )
                self.assertEqual([r.raw for r in h1s.requests], [h1_expected])
                h2_expected = (
                    [("user-agent", agent)]
                    + ([("referer", first)] if order[0] == "http/1.1" else [])
                    + [("accept-encoding", "gzip")]
                )
                self.assertEqual([r.regular for r in h2s.requests], [h2_expected])

    def test_connections_sharing_a_local_port_keep_their_own_protocol(self):
        """Two connections to different servers may leave from the same local
        address and port; the protocol of one must not be taken for the other's."""
        refusal = namespace_refusal("net")
        if refusal is not None:
            self.skipTest(f"no private network namespace: {refusal}")
        skip_under_wine("a second connection cannot leave from the one local port there, as Linux lets it")
        script = Path(__file__).with_name("shared_port_run.py")
        completed = subprocess.run(
            ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$1"', sys.executable, str(script)],
            env={**os.environ, "SPEED_BINARY": speed_binary()},
            cwd=script.parent,
            capture_output=True,
            timeout=60,
        )
        self.assertEqual(completed.returncode, 0, completed.stderr.decode(errors="replace"))
        outcome = json.loads(completed.stdout)
        stdout = base64.b64decode(outcome["stdout"])
        self.assertEqual((outcome["status"], base64.b64decode(outcome["stderr"])), (0, b""))
        check_report(stdout, len(b"plain after h2"))
        self.assertEqual(outcome["protocols"], ["h2"])
        requests = [base64.b64decode(raw) for raw in outcome["plain_requests"]]
        self.assertEqual(requests, [expected_request("/plain", f"127.0.0.1:{outcome['plain_port']}", user_agent())])


if __name__ == "__main__":
    unittest.main()
