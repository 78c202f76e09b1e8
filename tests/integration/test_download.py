"""The main download path of the real binary against scripted servers on
loopback: the report, the failure lines, body framing, gzip, HTTPS, the help
and usage texts, and the built-in addresses inside a network namespace."""

import gzip
import os
import time
import unittest

from harness import (
    LIBCURL_DEBIAN_13,
    START_LINE,
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    chunked,
    closed_port,
    failure_output,
    http_response,
    program_path,
    replying,
    run_speed,
    run_speed_offline,
    skip_on_libcurl,
    speed_binary,
    speed_env,
    tls_server_context,
)

MiB = 1 << 20


def gzip_member(data: bytes) -> bytes:
    # mtime fixed so a test's bytes don't depend on the clock.
    return gzip.compress(data, mtime=0)


def with_bad_trailer(member: bytes, field: str) -> bytes:
    """member with its CRC-32 or its length field (the last 8 bytes) altered."""
    start = len(member) - (8 if field == "crc" else 4)
    return member[:start] + bytes([member[start] ^ 0xFF]) + member[start + 1:]


def partial_body_then(ending: str, declared: int, sent: int):
    """A handler that declares a body of declared bytes (or no length when
    declared is None), sends sent bytes, then ends the connection ("close" or
    "reset")."""

    def handler(request, connection):
        length = [] if declared is None else [("Content-Length", str(declared))]
        connection.send(http_response(200, headers=length, content_length=False))
        connection.send(b"p" * sent)
        if ending == "reset":
            # Let the head and the first bytes reach the client before the
            # reset, so the failure lands inside the body.
            time.sleep(0.2)
            connection.reset()
        else:
            connection.close()

    return handler


def whole_then_reset(response: bytes):
    """A handler that sends the whole response and resets the connection at
    once, so that the reset is there before the client closes its end. The
    response must fit the socket buffers: an abortive close drops what is
    still unsent."""

    def handler(request, connection):
        connection.send(response)
        connection.reset()

    return handler


class DownloadCase(unittest.TestCase):
    def download(self, handler):
        """Runs the binary once against a fresh server; returns
        (status, stdout, stderr, server)."""
        with ScriptedServer(handler) as server:
            status, stdout, stderr = run_speed(["-url", server.url("/file")])
        return status, stdout, stderr, server

    def assert_outcome(self, handler, data_size):
        """The run ends with the report for data_size bytes, or with the start
        line alone when data_size is None; returns (server, stdout)."""
        status, stdout, stderr, server = self.download(handler)
        self.assertEqual((status, stderr), (0, b""), stdout)
        if data_size is None:
            self.assertEqual(stdout, START_LINE)
        else:
            check_report(stdout, data_size)
        self.assertEqual(server.errors, [])
        self.assertEqual(len(server.requests), 1)
        return server, stdout


class ReportTest(DownloadCase):
    def test_report_for_bodies_of_known_sizes(self):
        # The kilobyte figures these sizes must print, fixed here rather than
        # recomputed, so the oracle's formatting is checked as well.
        cases = [
            (1, "0.0009765625"),
            (1000, "0.9765625"),
            (MiB, "1024"),
            (10 * MiB, "10240"),
        ]
        for size, kilobytes in cases:
            with self.subTest(size=size):
                _, stdout = self.assert_outcome(replying(http_response(200, b"d" * size)), size)
                self.assertIn(f"\nTotal data downloaded:  {kilobytes} KiloBytes\n".encode(), stdout)


class FailedRequestTest(DownloadCase):
    def test_404_prints_exactly_the_three_failure_lines(self):
        status, stdout, stderr, _ = self.download(replying(http_response(404, b"not here")))
        self.assertEqual(
            (status, stdout, stderr),
            (0, b"Error reading Web resource:  404 Not Found\nCould not download resource\nExiting!\n", b""),
        )

    def test_every_status_but_200_fails_with_its_status_text(self):
        cases = [
            # status line as sent, whether a body may follow, status text
            ("HTTP/1.1 201 Created", True, "201 Created"),
            ("HTTP/1.1 204 No Content", False, "204 No Content"),
            ("HTTP/1.1 206 Partial Content", True, "206 Partial Content"),
            ("HTTP/1.1 304 Not Modified", False, "304 Not Modified"),
            ("HTTP/1.1 500", True, "500"),
            ("HTTP/1.1 503 Slow Down, Please", True, "503 Slow Down, Please"),
            ("HTTP/1.1   404 Not Found", True, "404 Not Found"),
            ("HTTP/1.1 404   Not Found", True, "404   Not Found"),
            ("HTTP/1.0 410 Gone", True, "410 Gone"),
            ("HTTP/1.1 299 Almost OK", True, "299 Almost OK"),
        ]
        for status_line, has_body, status_text in cases:
            with self.subTest(status_line=status_line):
                if status_line.startswith("HTTP/1.1   "):
                    skip_on_libcurl(LIBCURL_DEBIAN_13, "refused by libcurl: a row of test_departures.py")
                response = (
                    http_response(status_line, b"body")
                    if has_body
                    else http_response(status_line, content_length=False)
                )
                status, stdout, stderr, server = self.download(replying(response))
                self.assertEqual((status, stdout, stderr), (0, failure_output(status_text), b""))
                self.assertEqual(len(server.requests), 1)

    def test_requests_that_get_no_response_fail_with_a_reason(self):
        malformed = replying(b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n")
        with closed_port() as port, ScriptedServer(malformed) as server:
            cases = [
                ("empty address", ["-url="]),
                ("connection refused", ["-url", f"http://127.0.0.1:{port}/file"]),
                ("scheme other than http and https", ["-url", f"ftp://127.0.0.1:{port}/file"]),
                ("malformed status line", ["-url", server.url("/file")]),
            ]
            for name, args in cases:
                with self.subTest(name):
                    status, stdout, stderr = run_speed(args)
                    self.assertEqual((status, stderr), (0, b""), stdout)
                    check_failure(stdout)


class BodyTest(DownloadCase):
    def test_body_framing(self):
        pieces = [b"a", b"b" * 4095, b"c" * 70000, b"d" * 49360]
        cases = [
            # name, handler, bytes counted (None: start line only)
            ("zero Content-Length", replying(http_response(200, b"")), None),
            ("shorter than Content-Length", partial_body_then("close", declared=100000, sent=50000), None),
            ("reset in the middle", partial_body_then("reset", declared=4 * MiB, sent=MiB), None),
            # A reset says the body was cut short, even where only the end of
            # the connection marks where it ends.
            ("reset where no length was given", partial_body_then("reset", declared=None, sent=100000), None),
            (
                "ended by close, no length",
                replying(http_response(200, b"e" * 100000, content_length=False), then="close"),
                100000,
            ),
            (
                "chunked, with a trailer",
                replying(
                    http_response(
                        200,
                        chunked(pieces, trailers=[("X-Checksum", "none")]),
                        [("Transfer-Encoding", "chunked")],
                        content_length=False,
                    )
                ),
                sum(map(len, pieces)),
            ),
            (
                # Linux hands the reset to no one; Windows reports it when
                # the socket closes, after curl has the last chunk.
                "chunked whole, then a reset",
                whole_then_reset(
                    http_response(
                        200,
                        chunked(pieces[:2]),
                        [("Transfer-Encoding", "chunked"), ("Connection", "close")],
                        content_length=False,
                    )
                ),
                sum(map(len, pieces[:2])),
            ),
            (
                "broken chunk size",
                replying(
                    http_response(
                        200, b"5\r\nhello\r\nzz\r\nmore\r\n", [("Transfer-Encoding", "chunked")],
                        content_length=False,
                    ),
                    then="close",
                ),
                None,
            ),
            (
                "chunked stream cut before the last chunk",
                replying(
                    http_response(200, b"5\r\nhello\r\n", [("Transfer-Encoding", "chunked")], content_length=False),
                    then="close",
                ),
                None,
            ),
            (
                "bytes beyond Content-Length",
                replying(http_response(200, b"f" * 1000) + b"g" * 500, then="close"),
                1000,
            ),
        ]
        for name, handler, data_size in cases:
            with self.subTest(name):
                self.assert_outcome(handler, data_size)


class ContentCodingTest(DownloadCase):
    def test_gzip_is_decoded_and_other_codings_are_counted_as_received(self):
        line = b"The quick brown fox jumps over the lazy dog.\n"
        payload = (line * (MiB // len(line) + 1))[:MiB]
        first, second = b"1" * 300000, os.urandom(700000)
        raw = os.urandom(5000)
        cases = [
            # name, Content-Encoding, body as sent, bytes counted (None: start line only)
            ("gzip", "gzip", gzip_member(payload), MiB),
            ("GZIP in capitals", "GZIP", gzip_member(payload), MiB),
            ("gzip in mixed case", "gZiP", gzip_member(b"z" * 12345), 12345),
            ("two gzip members", "gzip", gzip_member(first) + gzip_member(second), 1000000),
            ("bad CRC-32", "gzip", with_bad_trailer(gzip_member(payload), "crc"), None),
            ("bad length", "gzip", with_bad_trailer(gzip_member(payload), "length"), None),
            ("gzip cut short", "gzip", gzip_member(payload)[:-100], None),
            ("not gzip at all", "gzip", b"plain text, no gzip header here", None),
            ("br", "br", raw, len(raw)),
            ("x-gzip", "x-gzip", gzip_member(payload), len(gzip_member(payload))),
        ]
        for name, coding, body, data_size in cases:
            with self.subTest(name):
                server, _ = self.assert_outcome(
                    replying(http_response(200, body, [("Content-Encoding", coding)])), data_size
                )
                self.assertIn(b"\r\nAccept-Encoding: gzip\r\n", server.requests[0].raw)


class HttpsTest(DownloadCase):
    def test_certificate_verification(self):
        certs = certificates()
        env = speed_env(ca_file=certs.ca_file)
        body = b"s" * 3000
        cases = [
            # name, server certificate, host in the address, succeeds
            ("trusted, by name", certs.good, "localhost", True),
            ("trusted, by address", certs.good, "127.0.0.1", True),
            ("from an untrusted CA", certs.untrusted, "localhost", False),
            ("for another host name", certs.wrong_name, "localhost", False),
        ]
        for name, leaf, host, succeeds in cases:
            with self.subTest(name):
                handler = replying(http_response(200, body))
                with ScriptedServer(handler, tls=tls_server_context(leaf)) as server:
                    status, stdout, stderr = run_speed(["-url", server.url("/file", host=host)], env=env)
                self.assertEqual((status, stderr), (0, b""), stdout)
                if succeeds:
                    check_report(stdout, len(body))
                    self.assertEqual(len(server.requests), 1)
                else:
                    check_failure(stdout)
                    # Nothing of the request may leave before the server is trusted.
                    self.assertEqual(server.requests, [])


HELP_TEXT = (
    b"Network download speed test tool by Larkwell\n"
    b"\n"
    b"Following options are available.\n"
    b"\n"
    b"-size :  This is size in Megabytes. Currently 2 sizes are suppoed 10 and 100. "
    b"If size is not specified than it will default to 10.\n"
    b"-url :  Specifiy the URL you want to download from. Note that no headers are added to the URL request. "
    b"Only if the server allows direct access, will you be able to download the file\n"
    b"-file :  Download a file from a network share.\n"
    b"\n"
)


def usage_listing(program: str) -> bytes:
    return (
        f"Usage of {program}:\n"
        "  -help\n"
        "    \tPrint help message\n"
        "  -size int\n"
        "    \tSize in MB to test. Currently valid values are 10 and 100. (default 10)\n"
        "  -url string\n"
        "    \tEnter URL of a web page or file to download.\n"
    ).encode()


class CommandLineTest(unittest.TestCase):
    def test_help_text(self):
        self.assertEqual(run_speed(["-help"]), (0, HELP_TEXT, b""))

    def test_usage_listing(self):
        binary = speed_binary()
        cases = [
            # arguments, program path the binary sees, exit status, message line
            (["-h"], binary, 0, b""),
            (["-h"], "./some dir/speed", 0, b""),
            (["-bogus"], binary, 2, b"flag provided but not defined: -bogus\n"),
            (["-size", "ten"], "speed", 2, b'invalid value "ten" for flag -size: parse error\n'),
            (["-url"], binary, 2, b"flag needs an argument: -url\n"),
        ]
        for args, argv0, exit_status, message in cases:
            with self.subTest(args=args, argv0=argv0):
                seen = program_path() if argv0 == binary else argv0
                self.assertEqual(
                    run_speed(args, argv0=argv0), (exit_status, b"", message + usage_listing(seen))
                )


class ArgumentTextTest(unittest.TestCase):
    def test_arguments_arrive_as_typed(self):
        # Characters a narrow code page lacks must not be mapped to look-alike
        # ASCII ("１２" to "12") and so pass for a value nobody typed.
        cases = [
            # arguments, message line
            (["-size", "\uff11\uff12"], 'invalid value "\uff11\uff12" for flag -size: parse error\n'),
            (["-size=\u0661\u0660"], 'invalid value "\u0661\u0660" for flag -size: parse error\n'),
            (["-help=\uff54\uff52\uff55\uff45"], 'invalid boolean value "\uff54\uff52\uff55\uff45" for -help: parse error\n'),
            (["-\u0455ize", "10"], "flag provided but not defined: -\u0455ize\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run_speed(args), (2, b"", message.encode() + usage_listing(program_path())))


class BuiltInAddressTest(unittest.TestCase):
    """Without -url the binary fetches a public address: these runs happen in
    a network namespace where only loopback exists, so resolution fails."""

    def test_built_in_addresses_fail_without_a_network(self):
        _, empty_address_output, _ = run_speed(["-url="])
        for args in ([], ["-size", "100"]):
            with self.subTest(args=args):
                status, stdout, stderr = run_speed_offline(args, timeout=20)
                self.assertEqual((status, stderr), (0, b""), stdout)
                check_failure(stdout)
                # A real address was tried, not the empty one.
                self.assertNotEqual(stdout, empty_address_output)

    # A size missing from the table: rows of test_failure_reasons.py.


if __name__ == "__main__":
    unittest.main()
