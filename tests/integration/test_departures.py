"""Where the binary knowingly differs from the nominal behaviour, one row per
difference: what the nominal behaviour would be, what the binary does, and a
check that it still does exactly that. The README's "Limits and departures"
gives the reasons. A row that starts to fail means the difference moved (a
new libcurl, say): update the row and the README together."""

import unittest
from dataclasses import dataclass
from typing import Callable

from h2_server import H2Reply, H2Server
from harness import (
    ScriptedServer,
    certificates,
    check_failure,
    failure_output,
    http_response,
    libcurl_version,
    replying,
    run_speed,
    run_speed_offline,
    speed_env,
)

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
    test.assertEqual(settings.get(SETTINGS_INITIAL_WINDOW_SIZE), 32 * MiB)


def check_connection_window(test: unittest.TestCase) -> None:
    _, increment = http2_client_side()
    test.assertEqual(HTTP2_DEFAULT_WINDOW + increment, 32 * MiB)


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
    libcurl_8 = libcurl_version() >= (8, 0)
    cases = [
        ("HTTP/1.1 020 Odd", "Unsupported response code in HTTP response"),
        (
            "HTTP/1.1 +20 Odd",
            "Unsupported HTTP/1 subversion in response" if libcurl_8 else "Unsupported response code in HTTP response",
        ),
    ]
    for line, reason in cases:
        stdout = run_against(f"{line}\r\nContent-Length: 1\r\n\r\nx".encode())
        test.assertEqual(stdout, failure_output(reason), line)


def check_status_lines_refused_by_libcurl_8(test: unittest.TestCase) -> None:
    # With libcurl 7 the nominal outcome holds; the row fails when that moves.
    libcurl_8 = libcurl_version() >= (8, 0)
    cases = [
        # status line, outcome with libcurl 7, outcome with libcurl 8 (None: the report)
        ("HTTP/1.1   404 Not Found", "404 Not Found", "Unsupported HTTP/1 subversion in response"),
        ("HTTP/2 404 Custom Reason", "404 Custom Reason", "Version mismatch (from HTTP/1 to HTTP/2)"),
        ("HTTP/2 200 Whatever", None, "Version mismatch (from HTTP/1 to HTTP/2)"),
    ]
    for line, older, newer in cases:
        expected = newer if libcurl_8 else older
        stdout = run_against(f"{line}\r\nContent-Length: 1\r\n\r\nx".encode())
        if expected is None:
            test.assertTrue(stdout.startswith(b"Starting to download file....\n"), (line, stdout))
        else:
            test.assertEqual(stdout, failure_output(expected), line)


def check_folded_lines_refused(test: unittest.TestCase) -> None:
    stdout = run_against(b"HTTP/1.1 200 OK\r\nX-Note: one\r\n two\r\nContent-Length: 1\r\n\r\nx")
    test.assertEqual(stdout, failure_output('folded header line "two"'))


def check_terminal_controls_escaped(test: unittest.TestCase) -> None:
    stdout = run_against(b"HTTP/1.1 404 Not\x1b[2J Found\rfake\xc2\x9b\r\nContent-Length: 0\r\n\r\n")
    test.assertEqual(stdout, failure_output(r"404 Not\x1b[2J Found\rfake\u009b"))


def check_built_in_host(test: unittest.TestCase) -> None:
    # Only inside a network namespace with loopback alone: the name never resolves.
    status, stdout, stderr = run_speed_offline([], timeout=20)
    test.assertEqual((status, stderr), (0, b""))
    test.assertEqual(check_failure(stdout), "Could not resolve host: archive.apache.org")


DEPARTURES = [
    Departure("HTTP/2 stream window", "INITIAL_WINDOW_SIZE 4 MiB", "libcurl's 32 MiB", check_stream_window),
    Departure(
        "HTTP/2 connection window", "WINDOW_UPDATE to 1 GiB", "libcurl's 32 MiB", check_connection_window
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
    Departure(
        "status lines with more blanks or HTTP/2 text, on libcurl 8",
        "404 Not Found; 404 Custom Reason; the report",
        "libcurl 8 refuses them: an error, no response (libcurl 7 as nominal)",
        check_status_lines_refused_by_libcurl_8,
    ),
    Departure(
        "folded header lines",
        "unfolded into the line before",
        "the head is malformed: an error, no response",
        check_folded_lines_refused,
    ),
    Departure(
        "terminal controls in the status text",
        "shown exactly as sent",
        "escaped (\\x1b, \\r, \\u009b, \\xff); all else as sent",
        check_terminal_controls_escaped,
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
