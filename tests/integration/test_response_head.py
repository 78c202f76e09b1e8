"""How the binary reads a response head over HTTP/1.1: the status text it
shows, status lines it must refuse, interim 1xx responses, odd line endings,
and heads near the HTTP engine's size limits."""

import gzip
import unittest

from harness import (
    LIBCURL_DEBIAN_12,
    LIBCURL_DEBIAN_13,
    LIBCURL_UNSTABLE,
    START_LINE,
    ScriptedServer,
    by_libcurl,
    check_failure,
    check_report,
    chunked,
    failure_output,
    http_response,
    replying,
    run_speed,
    skip_on_libcurl,
)

MiB = 1 << 20
HEAD_LIMIT = 10 * MiB

# Status lines that libcurl 8.14 and later refuse before the tool sees them;
# there test_departures.py checks what the binary does with them instead.
REFUSED_BY_LIBCURL_8 = {
    "HTTP/2 text on an HTTP/1.1 connection",
    "HTTP/2 text with 200 on an HTTP/1.1 connection",
}


def filler_headers(total: int, line_size: int = 1000) -> list[tuple[str, str]]:
    """Header lines adding up to at least total bytes on the wire."""
    lines = []
    size = 0
    while size < total:
        name = f"X-Filler-{len(lines)}"
        value = "f" * max(1, line_size - len(name) - 4)
        lines.append((name, value))
        size += len(name) + 2 + len(value) + 2
    return lines


class ResponseHeadCase(unittest.TestCase):
    def run_against(self, response: bytes):
        """One run against a server that sends response to the first request
        and then closes; returns (stdout, server)."""
        with ScriptedServer(replying(response, then="close")) as server:
            status, stdout, stderr = run_speed(["-url", server.url("/head")])
        self.assertEqual((status, stderr), (0, b""), stdout)
        self.assertEqual(server.errors, [])
        self.assertEqual(len(server.requests), 1)
        return stdout, server


class StatusLineTest(ResponseHeadCase):
    def test_status_lines(self):
        body = b"0123456789"
        cases = [
            # name, response head before the blank line, expected status text
            # (None: the report for the body; "error": failure lines with a reason)
            ("code too short", "HTTP/1.1 20 Bad", "error"),
            ("code not a number", "HTTP/1.1 abc X", "error"),
            ("code too long", "HTTP/1.1 2000 OK", "error"),
            ("negative code", "HTTP/1.1 -20 Bad", "error"),
            ("header line without a colon", "HTTP/1.1 200 OK\r\nthis line has no colon", "error"),
            ("spaces inside the phrase kept", "HTTP/1.1 404   Not  Found", "404   Not  Found"),
            ("code outside every list", "HTTP/1.1 999 Custom Thing", "999 Custom Thing"),
            ("100 Continue, then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", None),
            ("103 with a header, then 200", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK", None),
            ("100 Continue, then 404", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found", "404 Not Found"),
            # Only the first line of a head is a status line; the HTTP engine
            # hands over a later one as a header.
            ("header line that looks like a status line", "HTTP/1.1 404 Not Found\r\nHTTP/1.1 200 OK: x", "404 Not Found"),
            (
                "such a header inside 100 Continue",
                "HTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK: x\r\n\r\nHTTP/1.1 404 Not Found",
                "404 Not Found",
            ),
            ("protocol name in lower case, as the HTTP engine takes it", "http/1.1 200 OK", None),
            # The connection's protocol decides how a status line reads, not its text.
            ("HTTP/2 text on an HTTP/1.1 connection", "HTTP/2 404 Custom Reason", "404 Custom Reason"),
            ("HTTP/2 text with 200 on an HTTP/1.1 connection", "HTTP/2 200 Whatever", None),
        ]
        for name, head, expected in cases:
            with self.subTest(name, head=head):
                if name in REFUSED_BY_LIBCURL_8:
                    skip_on_libcurl(LIBCURL_DEBIAN_13, "refused by libcurl: a row of test_departures.py")
                response = f"{head}\r\nContent-Length: {len(body)}\r\n\r\n".encode("latin-1") + body
                stdout, _ = self.run_against(response)
                if expected is None:
                    check_report(stdout, len(body))
                elif expected == "error":
                    check_failure(stdout)
                else:
                    self.assertEqual(stdout, failure_output(expected))


class ContentLengthTest(ResponseHeadCase):
    def test_only_one_plain_number_frames_the_body(self):
        body = b"0123456789"
        cases = [
            # name, Content-Length header lines, expected (an int: the report for that many bytes; None: failure lines)
            ("one value", ["10"], 10),
            ("the same value twice", ["10", "10"], 10),
            ("a list of the same value", ["10, 10"], 10),
            ("5 then 10", ["5", "10"], None),
            ("10 then 5", ["10", "5"], None),
            ("a list of two values", ["5, 10"], None),
            ("a plus sign", ["+10"], None),
            ("junk after the digits", ["10abc"], None),
            ("hexadecimal", ["0x10"], None),
        ]
        for name, values, expected in cases:
            with self.subTest(name, values=values):
                head = "HTTP/1.1 200 OK\r\n" + "".join(f"Content-Length: {value}\r\n" for value in values)
                stdout, _ = self.run_against(head.encode() + b"\r\n" + body)
                if expected is None:
                    reason = check_failure(stdout)
                    self.assertIn("Content-Length", reason)
                else:
                    check_report(stdout, expected)


class HeaderLineTest(ResponseHeadCase):
    def test_lines_the_http_engine_reads_otherwise(self):
        # The HTTP engine frames the body by its own reading of these lines,
        # which differs from what they declare; each makes the head
        # malformed, so no count the server never declared is reported.
        body = b"x" * 100
        gzipped = gzip.compress(b"hello", mtime=0)
        cases = [
            # name, status line and fields before the blank line, body, start of the reason
            ("blank before the colon of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length : 5", body, "blank before the colon"),
            (
                "blank before the colon of Transfer-Encoding",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked",
                chunked([b"hello"]),
                "blank before the colon",
            ),
            ("folded Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n 000", body, "folded header line"),
            (
                "gzip on a folded line",
                f"HTTP/1.1 200 OK\r\nContent-Length: {len(gzipped)}\r\nContent-Encoding:\r\n gzip",
                gzipped,
                "folded header line",
            ),
            ("Location on a folded line", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation:\r\n\t/next", b"", "folded header line"),
            # libcurl 7.88 frames this body to the close, counting the chunk
            # framing as data; later versions refuse the line themselves.
            (
                "form feed where a blank belongs",
                "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding:\x0cchunked",
                chunked([b"hello"], [("X-Trailer", "t")]),
                by_libcurl({LIBCURL_DEBIAN_12: "control byte in header line", (8, 0): ""}),
            ),
            (
                "vertical tab where a blank belongs",
                "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding:\x0bchunked",
                chunked([b"hello"]),
                by_libcurl({LIBCURL_DEBIAN_12: "control byte in header line", (8, 0): ""}),
            ),
            (
                "a transfer coding other than chunked",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked",
                chunked([gzipped]),
                # libcurl 8.14 and later refuse the line itself, with a reason of their own.
                by_libcurl({LIBCURL_DEBIAN_12: "unsupported Transfer-Encoding", LIBCURL_DEBIAN_13: ""}),
            ),
        ]
        for name, head, payload, reason in cases:
            with self.subTest(name):
                if reason == "folded header line":
                    skip_on_libcurl((8, 18), "libcurl unfolds the line before the tool reads it; see test_departures")
                stdout, server = self.run_against(head.encode("latin-1") + b"\r\n\r\n" + payload)
                self.assertTrue(check_failure(stdout).startswith(reason), stdout)

    def test_chunked_framing_overrides_a_declared_length(self):
        stdout, _ = self.run_against(
            b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked([b"hello"])
        )
        check_report(stdout, 5)


class TrailerTest(ResponseHeadCase):
    def test_trailers(self):
        # Trailers come when the head has been read and acted on: well-formed
        # ones are ignored, whatever they name, and a malformed one is broken
        # chunked framing on every libcurl, whether the HTTP engine refuses it
        # itself or hands it over: the start line, no report.
        head = "Transfer-Encoding: chunked\r\nContent-Encoding: identity\r\n\r\n"
        data = b"5\r\nhello\r\n"
        cases = [
            # name, status line, chunks before the last, trailer section, expected stdout (an int: the report for that many bytes)
            ("well formed", "HTTP/1.1 200 OK", data, b"X-Checksum: none\r\n\r\n", 5),
            # Several lines, which libcurl 7.88 hands over in one piece once
            # the body held back for the start line is read.
            (
                "naming the head's own fields",
                "HTTP/1.1 200 OK",
                data,
                b"Content-Encoding: gzip\r\nContent-Length: 1\r\nTransfer-Encoding: gzip\r\n\r\n",
                5,
            ),
            ("ended by line feeds alone", "HTTP/1.1 200 OK", data, b"X-Checksum: none\n\n", 5),
            # libcurl 7.88 joins this line to the head's Content-Encoding in
            # its own store and reads the body as whole; 8.23 refuses it.
            ("folded by a blank onto the head", "HTTP/1.1 200 OK", data, b" gzip\r\n\r\n", START_LINE),
            ("folded by a tab onto a trailer", "HTTP/1.1 200 OK", data, b"X-A: 1\r\n\tgzip\r\n\r\n", START_LINE),
            ("control byte", "HTTP/1.1 200 OK", data, b"X-A: a\x01b\r\n\r\n", START_LINE),
            ("form feed where a blank belongs", "HTTP/1.1 200 OK", data, b"X-A:\x0cb\r\n\r\n", START_LINE),
            ("blank before the colon", "HTTP/1.1 200 OK", data, b"X-A : b\r\n\r\n", START_LINE),
            ("line without a colon", "HTTP/1.1 200 OK", data, b"junk\r\n\r\n", START_LINE),
            # Without a data chunk the trailers arrive with the head, before
            # the body is read: the head still stands, and so does its status.
            ("folded, with no data before it", "HTTP/1.1 200 OK", b"", b" gzip\r\n\r\n", START_LINE),
            ("folded, on a 404", "HTTP/1.1 404 Not Found", b"", b" gzip\r\n\r\n", failure_output("404 Not Found")),
        ]
        for name, status_line, chunks, trailers, expected in cases:
            with self.subTest(name):
                response = f"{status_line}\r\n{head}".encode() + chunks + b"0\r\n" + trailers
                stdout, _ = self.run_against(response)
                if isinstance(expected, int):
                    check_report(stdout, expected)
                else:
                    self.assertEqual(stdout, expected)

    def test_endless_trailers_stop_the_read(self):
        # The HTTP engine keeps every trailer line in memory; a server that
        # never ends them must not make the process grow with them.
        sent = []

        def endless_trailers(request, connection):
            connection.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n")
            line = b"X-Trailer: " + b"t" * 1000 + b"\r\n"
            block = line * 64
            total = 0
            try:
                while total < 64 * MiB:
                    connection.send(block)
                    total += len(block)
            except OSError:
                pass
            sent.append(total)
            connection.close()

        with ScriptedServer(endless_trailers) as server:
            status, stdout, stderr = run_speed(["-url", server.url("/trailers")])
        self.assertEqual((status, stdout, stderr), (0, START_LINE, b""))
        # What the socket buffers hold is all that goes out past the 300 KiB
        # the tool reads.
        self.assertLess(sent[0], 16 * MiB)


class LineEndingTest(ResponseHeadCase):
    def test_head_closed_by_a_bare_carriage_return(self):
        # The HTTP engine takes a lone CR as the end of the head without
        # reporting a blank line; the run must still end, on the head it got.
        stdout, _ = self.run_against(b"HTTP/1.1 302 Found\r\n\rHTTP/1.1 302 Found\r\nHTTP/1.1 200 OK\r\n")
        self.assertEqual(stdout, failure_output("302 Found"))

    def test_bare_carriage_return_after_an_interim_head_is_no_response(self):
        # libcurl 7.88 and 8.14 end without error and without a final head;
        # the failure line says so rather than "No error". libcurl 8.23 ends
        # with an error of its own: no response either way.
        stdout, _ = self.run_against(b"HTTP/1.1 100 Continue\r\n\r\rbody")
        reason = by_libcurl({
            LIBCURL_DEBIAN_12: "the server sent no final response",
            LIBCURL_UNSTABLE: "Empty reply from server",
        })
        self.assertEqual(stdout, failure_output(reason))


class HeadSizeTest(ResponseHeadCase):
    def test_head_size_limit(self):
        body = b"after a large head"
        # The HTTP engine caps a response head at 300 KiB in all and 100 KiB
        # per line, well below the nominal 10 MiB; a head past either cap must
        # still end in the failure lines, never a crash.
        line_too_long = "response header line too long (over 100 KiB)"
        cases = [
            # name, status, extra header lines, expected (None: the report; True: failure
            # lines with any reason; a text: failure lines with that reason)
            ("250 KiB in short lines", 200, filler_headers(250 * 1024), None),
            ("one line of 90 KiB", 200, [("X-Long", "l" * 90 * 1024)], None),
            ("400 KiB in short lines", 200, filler_headers(400 * 1024), True),
            ("one line of 200 KiB", 200, [("X-Long", "l" * 200 * 1024)], line_too_long),
            # The engine refuses the line before anyone sees its name.
            ("Location of 1 MiB", 302, [("Location", "/" + "a" * MiB)], line_too_long),
            ("over 10 MiB", 200, filler_headers(HEAD_LIMIT + 64 * 1024, line_size=8 * 1024), True),
        ]
        for name, code, headers, expected in cases:
            with self.subTest(name):
                stdout, _ = self.run_against(http_response(code, body, headers))
                if expected is None:
                    check_report(stdout, len(body))
                elif expected is True:
                    check_failure(stdout)
                else:
                    self.assertEqual(stdout, failure_output(expected))


if __name__ == "__main__":
    unittest.main()
