"""The 30 s for connection set-up, where it is hardest to keep: a name
server that never answers, and a name with several addresses of which the
first ones drop every SYN. Each run takes as long as the set-up it waits
for, so there is one run per case."""

import socket
import time
import unittest
from contextlib import ExitStack

from harness import (
    ScriptedServer,
    check_failure,
    check_report,
    http_response,
    replying,
    run_speed_with_hosts,
    run_speed_with_silent_name_server,
)

BODY = b"reached"


def silent_listener(stack: ExitStack, host: str, port: int) -> None:
    """A listener on host:port whose accept queue is full, so the kernel
    drops every further SYN to it without an answer: from outside it looks
    like a host that is gone. Loopback needs no packet filter for this."""
    listener = stack.enter_context(socket.socket())
    listener.bind((host, port))
    listener.listen(0)
    # One connection that is never accepted fills a queue of length 0.
    filler = stack.enter_context(socket.socket())
    filler.connect((host, port))


class SetUpTimeTest(unittest.TestCase):
    def test_silent_name_server_ends_the_run_at_the_set_up_limit(self):
        # The resolver would wait 3 x 30 s; the process must not wait for it.
        started = time.monotonic()
        status, stdout, stderr = run_speed_with_silent_name_server(["-url", "http://slow-lookup.test/"], timeout=50)
        elapsed = time.monotonic() - started
        self.assertEqual((status, stderr), (0, b""))
        self.assertEqual(check_failure(stdout), "connection timed out")
        self.assertGreaterEqual(elapsed, 29)
        self.assertLess(elapsed, 40)

    def test_every_address_gets_its_turn_within_the_set_up_limit(self):
        # Two addresses that drop SYNs, then the one that answers. Which
        # address the resolver puts first follows the hosts file here: all
        # three share as much of their prefix with 127.0.0.1 as the first.
        with ExitStack() as stack:
            server = stack.enter_context(ScriptedServer(replying(http_response(200, BODY)), host="127.0.0.4"))
            for host in ("127.0.0.2", "127.0.0.3"):
                silent_listener(stack, host, server.port)
            hosts = "".join(f"{host} several.test\n" for host in ("127.0.0.2", "127.0.0.3", "127.0.0.4"))
            started = time.monotonic()
            status, stdout, stderr = run_speed_with_hosts(
                ["-url", f"http://several.test:{server.port}/file"], hosts, timeout=60
            )
            elapsed = time.monotonic() - started
        self.assertEqual((status, stderr), (0, b""))
        check_report(stdout, len(BODY))
        self.assertEqual(len(server.requests), 1)
        # Neither silent address may take the whole set-up time for itself.
        self.assertGreater(elapsed, 10)
        self.assertLess(elapsed, 30)


if __name__ == "__main__":
    unittest.main()
