"""Hostile servers and hostile input: what the binary does when a peer on an
untrusted network sends whatever it likes.

Every row runs the real binary once, under a timeout, against a server on
loopback whose every loop is bounded in count and time, and states the
outcome: the report (with its byte count), the start line alone, or the
three failure lines (with the exact status text where there is one). Every
row also checks that the run exits with status 0 and nothing on standard
error, that standard output holds no control character (the line feeds
aside) and no invalid UTF-8, and that the binary's peak memory stays within
a fixed margin of a plain download's, however much the server sends.
"""

from __future__ import annotations

import functools
import gzip
import re
import struct
import time
import unittest
import zlib
from dataclasses import dataclass
from typing import Callable, Optional, Union

import h2.config
import h2.connection
import h2.errors
import h2.events

from harness import (
    LIBCURL_DEBIAN_12,
    LIBCURL_DEBIAN_13,
    LIBCURL_UNSTABLE,
    START_LINE,
    Connection,
    MeasuredRun,
    ScriptedServer,
    by_libcurl,
    certificates,
    check_failure,
    check_report,
    chunked,
    failure_output,
    http_response,
    replying,
    run_speed_measured,
    skip_on_libcurl,
    speed_env,
    tls_server_context,
)

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30

# How far above a plain download's peak the binary may go on any input. The
# body passes through fixed buffers; anything that grows with the input
# blows through this at once.
MEMORY_MARGIN_KIB = 32 * 1024
# How long a server keeps up an endless input before it gives up.
ENDLESS_SECONDS = 1.5

# Outcomes
START_ONLY = "start line only"
FAILURE = "failure lines"  # with a reason the row does not pin down


@dataclass(frozen=True)
class Report:
    data_size: int


@dataclass(frozen=True)
class Failure:
    status_text: str  # exactly as the first line must show it


Outcome = Union[Report, Failure, str]

_CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def check_terminal_safe(test: unittest.TestCase, stdout: bytes) -> None:
    test.assertIsNone(_CONTROL.search(stdout), f"control byte on standard output: {stdout!r}")
    try:
        stdout.decode("utf-8")
    except UnicodeDecodeError as error:
        test.fail(f"standard output is not UTF-8 ({error}): {stdout!r}")


def check_outcome(test: unittest.TestCase, run: MeasuredRun, expected: Outcome) -> None:
    test.assertEqual((run.status, run.stderr), (0, b""))
    check_terminal_safe(test, run.stdout)
    if isinstance(expected, Report):
        check_report(run.stdout, expected.data_size)
    elif isinstance(expected, Failure):
        test.assertEqual(run.stdout, failure_output(expected.status_text))
    elif expected == START_ONLY:
        test.assertEqual(run.stdout, START_LINE)
    elif expected == FAILURE:
        check_failure(run.stdout)
    else:
        raise ValueError(expected)


@functools.cache
def baseline_peak_kib() -> int:
    """The binary's peak memory for a small plain download."""
    with ScriptedServer(replying(http_response(200, b"baseline"), then="close")) as server:
        run = run_speed_measured(["-url", server.url("/")])
    if run.peak_kib == 0:
        raise AssertionError("no VmHWM reading of the binary")
    return run.peak_kib


# ---------------------------------------------------------------------------
# Servers


def endless(prefix: bytes, unit: bytes, then: str = "close", limit: int = 4 * GiB) -> Callable:
    """A handler that sends prefix, then unit over and over for
    ENDLESS_SECONDS (or limit bytes), then closes or resets."""
    block = unit * max(1, 256 * KiB // len(unit))

    def handler(request, connection: Connection) -> None:
        deadline = time.monotonic() + ENDLESS_SECONDS
        sent = 0
        try:
            connection.send(prefix)
            while time.monotonic() < deadline and sent < limit:
                connection.send(block)
                sent += len(block)
        except OSError:
            return  # the binary gave up first, which is what the row is after
        if then == "reset":
            connection.reset()
        else:
            connection.close()

    return handler


def raw(head: str, body: bytes = b"") -> bytes:
    """Head lines (CR LF added between and after them) and a body, as given."""
    return (head.replace("\n", "\r\n") + "\r\n\r\n").encode("latin-1") + body


def member(data: bytes) -> bytes:
    return gzip.compress(data, mtime=0)


@functools.cache
def gzip_bomb() -> bytes:
    """One gzip member of about 1 MiB that decodes to 1 GiB of zeros."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(MiB)
    return b"".join(compressor.compress(zeros) for _ in range(1024)) + compressor.flush()


def gzip_response(body: bytes) -> bytes:
    return http_response(200, body, [("Content-Encoding", "gzip")])


def send_gzip_bomb(request, connection: Connection) -> None:
    # Made on first use: compressing the gigabyte takes a few seconds.
    connection.send(gzip_response(gzip_bomb()))
    connection.close()


def reset_mid_body(data: bytes, declared: int) -> Callable:
    """Head and part of a body of declared bytes, then a TCP reset."""

    def handler(request, connection: Connection) -> None:
        connection.send(http_response(200, headers=[("Content-Length", str(declared))], content_length=False))
        connection.send(data)
        time.sleep(0.2)  # let the bytes arrive before the reset
        connection.reset()

    return handler


def vanish_mid_body(response: bytes) -> Callable:
    """Sends response, then closes the TCP connection without TLS's
    close_notify, as a peer that was cut off would."""

    def handler(request, connection: Connection) -> None:
        connection.send(response)
        time.sleep(0.2)
        connection.closed = True  # the harness would otherwise send close_notify
        connection.sock.close()

    return handler


# ---------------------------------------------------------------------------
# HTTP/1.1 rows

BODY = b"0123456789"


def ok_with(*header_lines: str) -> bytes:
    return raw("\n".join(["HTTP/1.1 200 OK", *header_lines, f"Content-Length: {len(BODY)}"]), BODY)


def status(line: str) -> bytes:
    return raw(f"{line}\nContent-Length: {len(BODY)}", BODY)


CHUNKED_HEAD = raw("HTTP/1.1 200 OK\nTransfer-Encoding: chunked")

OBS_FOLD = "obs-fold inside the head"

HTTP1_ROWS: list[tuple[str, Callable, Outcome]] = [
    # Control bytes in the status text: shown escaped, the text around them as sent.
    ("ESC clear screen in the phrase", replying(status("HTTP/1.1 404 \x1b[2J\x1b[H"), then="close"),
     Failure(r"404 \x1b[2J\x1b[H")),
    ("OSC 52 clipboard write ended by BEL", replying(status("HTTP/1.1 404 \x1b]52;c;ZXZpbA==\x07"), then="close"),
     Failure(r"404 \x1b]52;c;ZXZpbA==\a")),
    ("OSC 52 ended by ESC backslash", replying(status("HTTP/1.1 404 \x1b]52;c;ZXZpbA==\x1b\\"), then="close"),
     Failure("404 \\x1b]52;c;ZXZpbA==\\x1b\\")),
    # libcurl 8.23 refuses a status line with a bare CR itself (a row of
    # test_departures.py); the line is no less harmless there.
    ("bare CR faking a success line",
     replying(status("HTTP/1.1 404 Not Found\rError reading Web resource:  200 OK"), then="close"),
     Failure(by_libcurl({
         LIBCURL_DEBIAN_12: r"404 Not Found\rError reading Web resource:  200 OK",
         LIBCURL_UNSTABLE: "Carriage return found in header",
     }))),
    ("DEL, BEL and BS", replying(status("HTTP/1.1 500 a\x7fb\x07c\x08d"), then="close"),
     Failure(r"500 a\x7fb\ac\bd")),
    ("C1 CSI and OSC in UTF-8", replying(status("HTTP/1.1 404 \xc2\x9b31m\xc2\x9d0;x"), then="close"),
     Failure(r"404 \u009b31m\u009d0;x")),
    ("bytes that are not UTF-8", replying(status("HTTP/1.1 404 \xff\xfe\x9b"), then="close"),
     Failure(r"404 \xff\xfe\x9b")),
    ("tab and non-ASCII letters as sent",
     replying(status("HTTP/1.1 404 Nicht\tgefunden \xc3\xa4\xc3\xb6 \xe6\x97\xa5\xe6\x9c\xac"), then="close"),
     Failure("404 Nicht\tgefunden \u00e4\u00f6 \u65e5\u672c")),
    ("NUL in the status line", replying(status("HTTP/1.1 404 a\x00b"), then="close"), FAILURE),
    ("control bytes in a rejected status line", replying(status("HTTP/1.1 4\x1b4 x"), then="close"), FAILURE),
    # A control byte other than the tab in a header field makes the head
    # malformed; the reason shows it escaped, never as it is.
    ("control bytes in a header of a 200", replying(ok_with("X-Evil: \x1b[2J\x07\x9b\xc2\x9b"), then="close"),
     FAILURE),
    ("control bytes in a header of a 404",
     replying(raw("HTTP/1.1 404 Not Found\nX-Evil: \x1b]0;title\x07\nContent-Length: 0"), then="close"),
     FAILURE),
    ("NUL in a header", replying(ok_with("X-Nul: a\x00b"), then="close"), FAILURE),
    # obs-fold: the HTTP engine frames the body without a continuation line
    # yet joins it to the field before for other readers; no single reading.
    (OBS_FOLD, replying(ok_with("X-Folded: a", " b", "\tc"), then="close"), FAILURE),
    ("bare CR inside a header", replying(ok_with("X-Split: a\rb"), then="close"), FAILURE),
    # The head as a whole: 300 KiB is the HTTP engine's cap.
    ("head of 290 KiB", replying(ok_with(*(f"X-Fill-{i}: {'f' * 1000}" for i in range(290))), then="close"),
     Report(len(BODY))),
    ("head of 310 KiB", replying(ok_with(*(f"X-Fill-{i}: {'f' * 1000}" for i in range(310))), then="close"),
     FAILURE),
    ("head that never ends, in short lines", endless(b"HTTP/1.1 200 OK\r\n", b"X-More: more\r\n"), FAILURE),
    # Interim responses.
    ("2000 interim 100 Continue, then 200",
     replying(b"HTTP/1.1 100 Continue\r\n\r\n" * 2000 + ok_with(), then="close"), Report(len(BODY))),
    ("500 interim 103 with headers, then 200",
     replying(raw("HTTP/1.1 103 Early Hints\nLink: </style.css>; rel=preload") * 500 + ok_with(), then="close"),
     Report(len(BODY))),
    ("interim 100 Continue without end", endless(b"", b"HTTP/1.1 100 Continue\r\n\r\n"), FAILURE),
    # Chunked framing.
    ("chunk-size line that never ends", endless(CHUNKED_HEAD, b"0"), START_ONLY),
    ("chunk extension that never ends", endless(CHUNKED_HEAD + b"5;ext=", b"x"), START_ONLY),
    ("chunk size not hex", replying(CHUNKED_HEAD + b"zz\r\nhello\r\n0\r\n\r\n", then="close"), START_ONLY),
    ("negative chunk size", replying(CHUNKED_HEAD + b"-5\r\nhello\r\n0\r\n\r\n", then="close"), START_ONLY),
    ("chunk size past 64 bits",
     replying(CHUNKED_HEAD + b"1ffffffffffffffff\r\nhello\r\n0\r\n\r\n", then="close"), START_ONLY),
    ("chunk longer than its size", replying(CHUNKED_HEAD + b"5\r\nhello, world\r\n0\r\n\r\n", then="close"),
     START_ONLY),
    ("chunk cut short by the close", replying(CHUNKED_HEAD + b"100\r\nshort", then="close"), START_ONLY),
    ("chunked body without its last chunk", replying(CHUNKED_HEAD + chunked([BODY])[:-5], then="close"),
     START_ONLY),
    # gzip.
    ("gzip bomb, 1 MiB to 1 GiB", send_gzip_bomb, Report(GiB)),
    ("gzip with trailing garbage", replying(gzip_response(member(BODY) + b"garbage!"), then="close"),
     START_ONLY),
    ("gzip cut short", replying(gzip_response(member(BODY * 100)[:-10]), then="close"), START_ONLY),
    ("10000 empty gzip members, then one with data",
     replying(gzip_response(member(b"") * 10000 + member(BODY)), then="close"), Report(len(BODY))),
    # Bodies that end badly or never.
    ("body that never ends, stopped by a reset", endless(http_response(200, content_length=False), bytes(4096),
                                                        then="reset"), START_ONLY),
    ("endless chunked body, stopped by a reset",
     endless(CHUNKED_HEAD, b"1000\r\n" + bytes(4096) + b"\r\n", then="reset"), START_ONLY),
    ("TCP reset mid-body", reset_mid_body(b"p" * 1000, 5000), START_ONLY),
]


class HostileCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.baseline_kib = baseline_peak_kib()

    def run_row(self, args: list[str], expected: Outcome, env: Optional[dict] = None, timeout: float = 60):
        run = run_speed_measured(args, env=env, timeout=timeout)
        check_outcome(self, run, expected)
        self.assertLess(
            run.peak_kib - self.baseline_kib,
            MEMORY_MARGIN_KIB,
            f"peak memory {run.peak_kib} KiB against {self.baseline_kib} KiB for a plain download",
        )
        return run


class Http1HostileTest(HostileCase):
    def test_rows(self):
        for name, handler, expected in HTTP1_ROWS:
            with self.subTest(name):
                if name == OBS_FOLD:
                    skip_on_libcurl((8, 18), "libcurl joins the lines before the tool reads them; see test_departures")
                with ScriptedServer(handler) as server:
                    self.run_row(["-url", server.url("/hostile")], expected)
                self.assertEqual(server.errors, [])


# ---------------------------------------------------------------------------
# TLS rows: an end that TLS cannot vouch for is no end.

TLS_CLOSE_WITHOUT_NOTIFY = "TLS peer gone without close_notify, body delimited by the close"
# Rows whose outcome libcurl 8.14 changes; test_departures checks what it does instead.
LIBCURL_8_14_DIFFERS = {
    TLS_CLOSE_WITHOUT_NOTIFY: "libcurl 8.14 takes a TLS close without close_notify as a cut, not as the body's end",
}

TLS_ROWS: list[tuple[str, Callable, Outcome]] = [
    ("TLS peer gone without close_notify mid-body",
     vanish_mid_body(http_response(200, headers=[("Content-Length", "5000")], content_length=False) + b"p" * 1000),
     START_ONLY),
    # Without a declared length nothing tells a cut from the end; like other
    # HTTP clients, the tool takes the close as the end (libcurl 8.14 does
    # not: LIBCURL_8_14_DIFFERS).
    (TLS_CLOSE_WITHOUT_NOTIFY,
     vanish_mid_body(http_response(200, BODY, content_length=False)), Report(len(BODY))),
    ("TLS reset mid-body", reset_mid_body(b"p" * 1000, 5000), START_ONLY),
]


class TlsHostileTest(HostileCase):
    def test_rows(self):
        env = speed_env(ca_file=certificates().ca_file)
        context = tls_server_context(certificates().good)
        for name, handler, expected in TLS_ROWS:
            with self.subTest(name):
                if name in LIBCURL_8_14_DIFFERS:
                    skip_on_libcurl(LIBCURL_DEBIAN_13, LIBCURL_8_14_DIFFERS[name])
                with ScriptedServer(handler, tls=context) as server:
                    self.run_row(["-url", server.url("/hostile")], expected, env=env)
                self.assertEqual((server.errors, server.tls_failures), ([], []))


# ---------------------------------------------------------------------------
# HTTP/2 rows, scripted frame by frame after the client's request.


def h2_frame(kind: int, flags: int, stream_id: int, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


H2_HEADERS, H2_CONTINUATION = 0x1, 0x9


def h2_script(after_request: Callable) -> Callable[[Connection], None]:
    """An on_connection script: the HTTP/2 handshake, then the first request's
    stream handed to after_request(h2conn, sock, stream_id)."""

    def serve(connection: Connection) -> None:
        if connection.alpn != "h2":
            return
        h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        h2conn.initiate_connection()
        sock = connection.sock
        sock.sendall(h2conn.data_to_send())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            data = sock.recv(65536)
            if not data:
                return
            events = h2conn.receive_data(data)
            sock.sendall(h2conn.data_to_send())
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    after_request(h2conn, sock, event.stream_id)
                    return

    return serve


def h2_cut_off(ending: str) -> Callable:
    """A 200 declaring 10000 bytes, 1000 of them sent, then GOAWAY and the
    close, or RST_STREAM."""

    def after_request(h2conn, sock, stream_id: int) -> None:
        h2conn.send_headers(stream_id, [(":status", "200"), ("content-length", "10000")])
        h2conn.send_data(stream_id, b"p" * 1000)
        sock.sendall(h2conn.data_to_send())
        time.sleep(0.2)  # the head and the first bytes arrive on their own
        if ending == "goaway":
            h2conn.close_connection(h2.errors.ErrorCodes.INTERNAL_ERROR, last_stream_id=stream_id)
        else:
            h2conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
        sock.sendall(h2conn.data_to_send())
        time.sleep(0.2)

    return after_request


def h2_continuation_flood(h2conn, sock, stream_id: int) -> None:
    """A header block that never ends: HEADERS without END_HEADERS, then
    CONTINUATION frames of fresh header fields until the time is up."""
    sock.sendall(h2_frame(H2_HEADERS, 0, stream_id, b"\x88"))  # :status 200, block still open
    field = b"\x00\x07x-flood\x3f" + b"v" * 63  # literal, not indexed, new name
    frame = h2_frame(H2_CONTINUATION, 0, stream_id, field * 200)
    deadline = time.monotonic() + ENDLESS_SECONDS
    try:
        while time.monotonic() < deadline:
            sock.sendall(frame)
    except OSError:
        pass


H2_ROWS: list[tuple[str, Callable, Outcome]] = [
    ("GOAWAY mid-body", h2_cut_off("goaway"), START_ONLY),
    ("RST_STREAM mid-body", h2_cut_off("reset"), START_ONLY),
    ("CONTINUATION flood", h2_continuation_flood, FAILURE),
]


class Http2HostileTest(HostileCase):
    def test_rows(self):
        env = speed_env(ca_file=certificates().ca_file)
        context = tls_server_context(certificates().good, alpn=("h2",))
        for name, after_request, expected in H2_ROWS:
            with self.subTest(name):
                with ScriptedServer(on_connection=h2_script(after_request), tls=context) as server:
                    self.run_row(["-url", server.url("/hostile")], expected, env=env)
                self.assertEqual(server.errors, [])


# ---------------------------------------------------------------------------
# Location values and addresses on the command line. Nothing from either
# may reach the request as anything but its escaped form.


def redirecting(location: bytes) -> Callable:
    """Answers /start with a 302 to location (raw bytes), anything else with
    a 200 of BODY."""

    def handler(request, connection: Connection) -> None:
        if request.target == "/start":
            connection.send(b"HTTP/1.1 302 Found\r\nLocation: " + location + b"\r\nContent-Length: 0\r\n\r\n")
        else:
            connection.send(http_response(200, BODY))

    return handler


def check_no_injection(test: unittest.TestCase, server: ScriptedServer) -> None:
    """Every request is one head of the binary's own header fields, with no
    control byte left in any line."""
    own = {"host", "user-agent", "authorization", "referer", "accept-encoding"}
    for request in server.requests:
        test.assertEqual(request.raw.count(b"\r\n\r\n"), 1, request.raw)
        test.assertLessEqual({name.lower() for name, _ in request.headers}, own, request.raw)
        for line in request.raw.split(b"\r\n")[:-2]:
            test.assertIsNone(re.search(rb"[\x00-\x1f\x7f]", line), request.raw)


LOCATION_ROWS: list[tuple[str, bytes, Outcome, Optional[str]]] = [
    # name, Location as sent, outcome, the target the second request must carry
    ("escaped CR LF", b"/next%0d%0aX-Injected:%201", Report(len(BODY)), "/next%0d%0aX-Injected:%201"),
    # A header line with a bare CR inside reads two ways: the head is malformed.
    ("bare CR inside", b"/next\rX-Injected: 1", FAILURE, None),
    ("spaces", b"/a b  c", Report(len(BODY)), "/a%20b%20%20c"),
    # A control byte in any header line makes the head malformed.
    ("control bytes", b"/x\x1b[2J\x7f", FAILURE, None),
    ("ftp scheme", b"ftp://127.0.0.1/x", FAILURE, None),
    ("file scheme", b"file:///etc/passwd", FAILURE, None),
    ("javascript scheme", b"javascript:alert(1)", FAILURE, None),
    ("data scheme", b"data:text/plain,hi", FAILURE, None),
    ("no host", b"http:///x", FAILURE, None),
]


class LocationHostileTest(HostileCase):
    def test_rows(self):
        for name, location, expected, target in LOCATION_ROWS:
            with self.subTest(name):
                with ScriptedServer(redirecting(location)) as server:
                    self.run_row(["-url", server.url("/start")], expected)
                self.assertEqual(server.errors, [])
                check_no_injection(self, server)
                targets = [request.target for request in server.requests]
                self.assertEqual(targets, ["/start"] + ([target] if target else []))

    def test_redirect_loop_stops_after_ten_requests(self):
        with ScriptedServer(replying(raw("HTTP/1.1 302 Found\nLocation: /loop\nContent-Length: 0"))) as server:
            self.run_row(["-url", server.url("/loop")], Failure("302 Found"))
        self.assertEqual(len(server.requests), 10)


class CommandLineHostileTest(HostileCase):
    def test_addresses_with_line_breaks(self):
        rows = [
            # name, address (PORT stands for the server's), outcome, target of the one request
            ("CR LF in the path", "http://127.0.0.1:PORT/a\r\nX-Injected: 1", Report(len(BODY)),
             "/a%0D%0AX-Injected:%201"),
            ("CR LF in the query", "http://127.0.0.1:PORT/?q=1\r\nX-Injected: 1", Report(len(BODY)),
             "/?q=1%0D%0AX-Injected:%201"),
            ("CR LF after the port", "http://127.0.0.1:PORT\r\nX-Injected: 1/", FAILURE, None),
            ("CR LF in the host", "http://127.0.0.1\r\nHost: x:PORT/", FAILURE, None),
            ("CR LF in the user information", "http://u\r\nX-Injected:p@127.0.0.1:PORT/", FAILURE, None),
            ("escaped DEL in the host", "http://localhost%7f:PORT/", FAILURE, None),
            ("escaped percent sign in the host", "http://localhost%25:PORT/", FAILURE, None),
        ]
        for name, address, expected, target in rows:
            with self.subTest(name):
                with ScriptedServer(replying(http_response(200, BODY))) as server:
                    self.run_row(["-url", address.replace("PORT", str(server.port))], expected)
                check_no_injection(self, server)
                self.assertEqual([request.target for request in server.requests], [target] if target else [])


if __name__ == "__main__":
    unittest.main()
