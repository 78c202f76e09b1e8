"""Where the binary knowingly differs from the nominal behaviour, one row per
difference: what the nominal behaviour would be, what the binary does, and a
check that it still does exactly that. docs/limits.md gives the reasons. A
row that starts to fail means the difference moved (a new libcurl, say):
update the row and that page together."""

import gzip
import re
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import h2.errors

from h2_server import H2Reply, H2Server
from harness import (
    LIBCURL_DEBIAN_12,
    LIBCURL_DEBIAN_13,
    LIBCURL_UNSTABLE,
    START_LINE,
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    failure_output,
    by_libcurl,
    http_response,
    libcurl_version,
    path_for_binary,
    pinned_engine,
    replying,
    run_speed,
    run_speed_offline,
    speed_env,
    tls_server_context,
)
from test_hostile import vanish_mid_body

MiB = 1 << 20
KiB = 1 << 10
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
SETTINGS_MAX_HEADER_LIST_SIZE = 0x6
HTTP2_DEFAULT_WINDOW = 65535


@dataclass(frozen=True)
class Departure:
    name: str
    nominal: str
    ours: str
    check: Callable[[unittest.TestCase], None]


def http2_client_side() -> tuple[dict, int]:
    """(the client's first SETTINGS, its first connection window increment)."""
    with H2Server(lambda request: H2Reply(200, b"h2")) as server:
        run_speed(["-url", server.url("/", host="localhost")], env=speed_env(ca_file=certificates().ca_file))
    increments = [update.increment for update in server.window_updates if update.stream_id == 0]
    return server.settings[0], increments[0] if increments else 0


def check_stream_window(test: unittest.TestCase) -> None:
    settings, _ = http2_client_side()
    window = by_libcurl({LIBCURL_DEBIAN_12: 32 * MiB, LIBCURL_DEBIAN_13: 64 * KiB})
    test.assertEqual(settings.get(SETTINGS_INITIAL_WINDOW_SIZE), window)


def check_connection_window(test: unittest.TestCase) -> None:
    _, increment = http2_client_side()
    window = by_libcurl({LIBCURL_DEBIAN_12: 32 * MiB, LIBCURL_DEBIAN_13: 1000 * MiB})
    test.assertEqual(HTTP2_DEFAULT_WINDOW + increment, window)


def check_no_header_list_size(test: unittest.TestCase) -> None:
    settings, _ = http2_client_side()
    test.assertNotIn(SETTINGS_MAX_HEADER_LIST_SIZE, settings)


def run_against(response: bytes) -> bytes:
    with ScriptedServer(replying(response, then="close")) as server:
        status, stdout, stderr = run_speed(["-url", server.url("/")])
    assert (status, stderr) == (0, b""), (status, stderr)
    return stdout


def filler(total: int) -> list[tuple[str, str]]:
    return [(f"X-Filler-{n}", "f" * 1000) for n in range(total // 1000 + 1)]


def check_head_limit(test: unittest.TestCase) -> None:
    within = run_against(http_response(200, b"x", filler(290 * KiB)))
    test.assertTrue(within.startswith(b"Starting to download file....\n"), within)
    reason = check_failure(run_against(http_response(200, b"x", filler(310 * KiB))))
    test.assertTrue(reason.startswith("Too large response headers"), reason)


def check_line_limit(test: unittest.TestCase) -> None:
    stdout = run_against(http_response(200, b"x", [("X-Long", "l" * (101 * KiB))]))
    test.assertEqual(stdout, failure_output("response header line too long (over 100 KiB)"))


def check_refused_codes(test: unittest.TestCase) -> None:
    cases = [
        ("HTTP/1.1 020 Odd", "Unsupported response code in HTTP response"),
        (
            "HTTP/1.1 +20 Odd",
            by_libcurl({
                LIBCURL_DEBIAN_12: "Unsupported response code in HTTP response",
                LIBCURL_DEBIAN_13: "Unsupported HTTP/1 subversion in response",
            }),
        ),
    ]
    for line, reason in cases:
        stdout = run_against(f"{line}\r\nContent-Length: 1\r\n\r\nx".encode())
        test.assertEqual(stdout, failure_output(reason), line)


def check_status_lines_refused_by_libcurl_8(test: unittest.TestCase) -> None:
    # With libcurl 7.88 the nominal outcome holds; the row fails when that moves.
    cases = [
        # status line, outcome with 7.88, outcome with 8.14 (None: the report)
        ("HTTP/1.1   404 Not Found", "404 Not Found", "Unsupported HTTP/1 subversion in response"),
        ("HTTP/2 404 Custom Reason", "404 Custom Reason", "Version mismatch (from HTTP/1 to HTTP/2)"),
        ("HTTP/2 200 Whatever", None, "Version mismatch (from HTTP/1 to HTTP/2)"),
    ]
    for line, older, newer in cases:
        expected = by_libcurl({LIBCURL_DEBIAN_12: older, LIBCURL_DEBIAN_13: newer})
        stdout = run_against(f"{line}\r\nContent-Length: 1\r\n\r\nx".encode())
        if expected is None:
            test.assertTrue(stdout.startswith(b"Starting to download file....\n"), (line, stdout))
        else:
            test.assertEqual(stdout, failure_output(expected), line)


def check_folded_lines(test: unittest.TestCase) -> None:
    stdout = run_against(b"HTTP/1.1 200 OK\r\nX-Note: one\r\n two\r\nContent-Length: 1\r\n\r\nx")
    if libcurl_version() < (8, 18):
        test.assertEqual(stdout, failure_output('folded header line "two"'))
        return
    # From 8.18 on libcurl joins the lines before anyone reads them, its own
    # framing and the tool's reader alike: the unfolded reading is the one.
    check_report(stdout, 1)
    body = b"folded gzip"
    payload = gzip.compress(body, mtime=0)
    head = f"HTTP/1.1 200 OK\r\nContent-Encoding:\r\n gzip\r\nContent-Length: {len(payload)}\r\n\r\n"
    check_report(run_against(head.encode() + payload), len(body))


def check_terminal_controls_escaped(test: unittest.TestCase) -> None:
    stdout = run_against(b"HTTP/1.1 404 Not\x1b[2J Found\xc2\x9b\r\nContent-Length: 0\r\n\r\n")
    test.assertEqual(stdout, failure_output(r"404 Not\x1b[2J Found\u009b"))


def check_bare_carriage_return_in_status_line(test: unittest.TestCase) -> None:
    stdout = run_against(b"HTTP/1.1 404 Not Found\rfake\r\nContent-Length: 0\r\n\r\n")
    reason = by_libcurl({
        LIBCURL_DEBIAN_12: r"404 Not Found\rfake",
        LIBCURL_UNSTABLE: "Carriage return found in header",
    })
    test.assertEqual(stdout, failure_output(reason))


def check_built_in_host(test: unittest.TestCase) -> None:
    # Only inside a network namespace with loopback alone: the name never resolves.
    status, stdout, stderr = run_speed_offline([], timeout=20)
    test.assertEqual((status, stderr), (0, b""), stdout)
    test.assertEqual(check_failure(stdout), "Could not resolve host: archive.apache.org")


def check_pseudo_header_order(test: unittest.TestCase) -> None:
    with H2Server(lambda request: H2Reply(200, b"h2")) as server:
        run_speed(["-url", server.url("/", host="localhost")], env=speed_env(ca_file=certificates().ca_file))
    test.assertEqual(len(server.requests), 1)
    names = [name for name, _ in server.requests[0].headers if name.startswith(":")]
    test.assertEqual(
        names,
        by_libcurl({
            LIBCURL_DEBIAN_12: [":method", ":path", ":scheme", ":authority"],
            LIBCURL_DEBIAN_13: [":method", ":scheme", ":authority", ":path"],
        }),
    )


def check_numeric_shorthand_host(test: unittest.TestCase) -> None:
    for host in ("127.1", "0x7f.1", "2130706433"):
        with ScriptedServer(replying(http_response(200, b"x"))) as server:
            status, _, _ = run_speed(["-url", f"http://{host}:{server.port}/"])
        test.assertEqual(status, 0)
        test.assertEqual(server.requests[0].header("Host"), f"127.0.0.1:{server.port}", host)


def check_key_log(test: unittest.TestCase) -> None:
    with tempfile.TemporaryDirectory(prefix="speed-keylog-") as directory:
        log = Path(directory) / "keys.log"
        env = speed_env(ca_file=certificates().ca_file, extra={"SSLKEYLOGFILE": path_for_binary(log)})
        with H2Server(lambda request: H2Reply(200, b"h2")) as server:
            status, _, _ = run_speed(["-url", server.url("/", host="localhost")], env=env)
        test.assertEqual(status, 0)
        test.assertTrue(log.exists(), "SSLKEYLOGFILE was not written")
        test.assertRegex(log.read_text(), r"(?m)^CLIENT_TRAFFIC_SECRET_0 [0-9a-f]{64} [0-9a-f]+$")
def h2_body_then_reset(test: unittest.TestCase, reset_code: int, reset_after: int) -> bytes:
    reply = H2Reply(200, b"r" * 100000, content_length=False, reset_after=reset_after, reset_code=reset_code)
    with H2Server(lambda request: reply) as server:
        status, stdout, stderr = run_speed(
            ["-url", server.url("/", host="localhost")], env=speed_env(ca_file=certificates().ca_file)
        )
    test.assertEqual((status, stderr), (0, b""), stdout)
    return stdout


def check_reset_without_error(test: unittest.TestCase) -> None:
    # Reproduction: HEADERS without content-length, 50000 bytes of DATA, then
    # RST_STREAM(NO_ERROR) where END_STREAM should have come.
    stdout = h2_body_then_reset(test, h2.errors.ErrorCodes.NO_ERROR, 50000)
    downloaded = re.search(rb"^Total data downloaded:  (\S+) KiloBytes$", stdout, re.MULTILINE)
    test.assertIsNotNone(downloaded, stdout)
    # 7.88 may drop the DATA that came in the read with the reset.
    test.assertLessEqual(float(downloaded.group(1)) * KiB, 50000)


def check_reset_with_the_head(test: unittest.TestCase) -> None:
    stdout = h2_body_then_reset(test, h2.errors.ErrorCodes.INTERNAL_ERROR, 0)
    if by_libcurl({LIBCURL_DEBIAN_12: "failure", LIBCURL_DEBIAN_13: "start line"}) == "start line":
        test.assertEqual(stdout, START_LINE)
    else:
        check_failure(stdout)


def check_tls_close_without_notify(test: unittest.TestCase) -> None:
    body = b"0123456789"
    context = tls_server_context(certificates().good)
    with ScriptedServer(vanish_mid_body(http_response(200, body, content_length=False)), tls=context) as server:
        status, stdout, stderr = run_speed(
            ["-url", server.url("/", host="localhost")], env=speed_env(ca_file=certificates().ca_file)
        )
    test.assertEqual((status, stderr), (0, b""), stdout)
    if by_libcurl({LIBCURL_DEBIAN_12: "report", LIBCURL_DEBIAN_13: "start line"}) == "start line":
        test.assertEqual(stdout, START_LINE)
    else:
        check_report(stdout, len(body))


DEPARTURES = [
    Departure(
        "HTTP/2 stream window",
        "INITIAL_WINDOW_SIZE 4 MiB",
        "libcurl's: 32 MiB on 7.88; on 8.14 and 8.23 64 KiB, widened as the body flows",
        check_stream_window,
    ),
    Departure(
        "HTTP/2 connection window",
        "WINDOW_UPDATE to 1 GiB",
        "libcurl's: 32 MiB on 7.88, 1000 MiB on 8.14 and 8.23",
        check_connection_window,
    ),
    Departure(
        "HTTP/2 MAX_HEADER_LIST_SIZE", "10 MiB announced", "not announced", check_no_header_list_size
    ),
    Departure("response head size", "10 MiB", "300 KiB (libcurl's cap)", check_head_limit),
    Departure("one header line", "within the 10 MiB head", "100 KiB (libcurl's cap)", check_line_limit),
    Departure(
        "status codes such as 020 or +20",
        "the response, with its status text",
        "libcurl refuses them: an error, no response",
        check_refused_codes,
    ),
    # speed.exe and the static builds carry a change to their curl that
    # fails the read, as nominal (test_http2): the row is the package's.
    *([] if pinned_engine() else [Departure(
        "HTTP/2 RST_STREAM with NO_ERROR before END_STREAM, no content-length",
        "a read error: the start line only",
        "the report of the bytes received: libcurl takes the reset for the body's end",
        check_reset_without_error,
    )]),
    Departure(
        "HTTP/2 stream reset in the same read as a 200 head",
        "a read error: the start line only",
        "libcurl 7.88: the failure lines, no response; 8.14 and 8.23: as nominal",
        check_reset_with_the_head,
    ),
    Departure(
        "TLS close without close_notify ending a body that has no length",
        "the close ends the body: the report",
        "libcurl 7.88: as nominal; 8.14 and 8.23: a read error, the start line only",
        check_tls_close_without_notify,
    ),
    Departure(
        "status lines with more blanks or HTTP/2 text, on libcurl 8.14 and 8.23",
        "404 Not Found; 404 Custom Reason; the report",
        "libcurl 8.14 and later refuse them: an error, no response (7.88 as nominal)",
        check_status_lines_refused_by_libcurl_8,
    ),
    Departure(
        "folded header lines",
        "unfolded into the line before",
        "libcurl 7.88 and 8.14: the head is malformed, an error and no response; 8.23: as nominal",
        check_folded_lines,
    ),
    Departure(
        "terminal controls in the status text",
        "shown exactly as sent",
        "escaped (\\x1b, \\r, \\u009b, \\xff); all else as sent",
        check_terminal_controls_escaped,
    ),
    Departure(
        "a bare CR inside the status line",
        "the status text, the CR escaped",
        "libcurl 7.88 and 8.14: as nominal; 8.23 refuses the line: an error, no response",
        check_bare_carriage_return_in_status_line,
    ),
    Departure(
        "HTTP/2 pseudo-header order",
        ":authority, :method, :path, :scheme",
        "libcurl's: 7.88 :method, :path, :scheme, :authority; 8.14 and 8.23 :method, :scheme, :authority, :path",
        check_pseudo_header_order,
    ),
    Departure(
        "numeric IPv4 shorthand in the address (127.1, 0x7f.1)",
        "Host as written",
        "Host in dotted-quad form, as curl normalises it: 127.0.0.1",
        check_numeric_shorthand_host,
    ),
    Departure(
        "SSLKEYLOGFILE",
        "no file is written",
        "libcurl appends the TLS secrets to the file it names, when the user sets it",
        check_key_log,
    ),
    Departure(
        "built-in test host",
        "the project's download server",
        "its archive host, which still keeps these releases",
        check_built_in_host,
    ),
]


class DepartureTest(unittest.TestCase):
    def test_each_departure_is_as_documented(self):
        for departure in DEPARTURES:
            with self.subTest(departure.name, nominal=departure.nominal, ours=departure.ours):
                departure.check(self)


if __name__ == "__main__":
    unittest.main()
