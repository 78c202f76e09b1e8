"""Connection set-up as the tool does it itself: the addresses of one name
tried one after another, each with an equal share of the 30 s left but at
least 2 s; the other family 300 ms after the first; the TLS handshake's 10 s
apart from the set-up; and a name server that never answers, which the
resolver would wait for long after the limit. Each row takes as long as the
set-up it waits for, so the rows run side by side."""

import concurrent.futures
import contextlib
import ssl
import time
import unittest

from harness import (
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    http_response,
    replying,
    run_speed_with_hosts,
    run_speed_with_silent_name_server,
    silent_listener,
    speed_env,
)

BODY = b"reached"
NAME = "multi.test"


@contextlib.contextmanager
def several_addresses(silent: list[str], answering: str, tls: ssl.SSLContext | None = None):
    """A server on `answering` behind addresses that drop every SYN, all on
    one port; yields the server and the hosts file that names them all,
    silent ones first."""
    with contextlib.ExitStack() as stack:
        server = stack.enter_context(ScriptedServer(replying(http_response(200, BODY)), host=answering, tls=tls))
        for host in silent:
            silent_listener(stack, host, server.port)
        hosts = "".join(f"{host} {NAME}\n" for host in [*silent, answering])
        yield server, hosts


def loopback(count: int, first: int = 2) -> list[str]:
    return [f"127.0.0.{number}" for number in range(first, first + count)]


def slow_handshake_context() -> ssl.SSLContext:
    """Presents a certificate for NAME after a pause of 9 s inside the
    handshake: within the handshake's 10 s, but after 22.5 s of set-up."""
    leaf = certificates().ca.issue("multi", dns_names=(NAME,), ip_addresses=())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(leaf.cert_file, leaf.key_file)
    context.set_alpn_protocols(["http/1.1"])
    context.sni_callback = lambda *_: time.sleep(9)
    return context


def timed_run(args: list[str], hosts: str, env: dict | None = None) -> tuple[float, int, bytes, bytes]:
    started = time.monotonic()
    status, stdout, stderr = run_speed_with_hosts(args, hosts, timeout=60, env=env)
    return time.monotonic() - started, status, stdout, stderr


class SetUpTimeTest(unittest.TestCase):
    def test_addresses_share_the_set_up_time(self):
        rows = [
            # name, silent addresses, answering address, seconds (low, high), the report expected
            ("3 silent, the 4th answers at 22.5 s", loopback(3), "127.0.0.5", (22.4, 24), True),
            ("14 silent, the 15th answers at 28 s", loopback(14), "127.0.0.16", (27.9, 29.5), True),
            ("16 silent, the 17th never tried", loopback(16), "127.0.0.18", (29.9, 32), False),
            ("::1 silent first, IPv4 300 ms later", ["::1"], "127.0.0.2", (0.3, 1.5), True),
        ]
        with contextlib.ExitStack() as stack, concurrent.futures.ThreadPoolExecutor(len(rows) + 1) as pool:
            runs = []
            for name, silent, answering, seconds, reached in rows:
                server, hosts = stack.enter_context(several_addresses(silent, answering))
                url = f"http://{NAME}:{server.port}/file"
                runs.append((name, server, seconds, reached, pool.submit(timed_run, ["-url", url], hosts)))
            tls_server, tls_hosts = stack.enter_context(
                several_addresses(loopback(3, first=20), "127.0.0.23", slow_handshake_context())
            )
            env = speed_env(ca_file=certificates().ca_file)
            tls_url = f"https://{NAME}:{tls_server.port}/file"
            runs.append(("3 silent, the 4th's TLS answers after 9 s", tls_server, (31.4, 33.5), True,
                         pool.submit(timed_run, ["-url", tls_url], tls_hosts, env)))
            for name, server, (low, high), reached, run in runs:
                with self.subTest(name):
                    elapsed, status, stdout, stderr = run.result()
                    self.assertEqual((status, stderr), (0, b""), stdout)
                    if reached:
                        check_report(stdout, len(BODY))
                        # One connection, the tool's: curl started no attempt of its own.
                        self.assertEqual(server.connections_accepted, 1)
                    else:
                        self.assertEqual(
                            check_failure(stdout), f"connection to {NAME} port {server.port} timed out after 30 s"
                        )
                        self.assertEqual(server.connections_accepted, 0)
                    self.assertGreaterEqual(elapsed, low)
                    self.assertLess(elapsed, high)

    def test_silent_name_server_ends_the_run_at_the_set_up_limit(self):
        # The resolver would wait 3 x 30 s; the process must not wait for it,
        # and the reason names the lookup that was still going on.
        started = time.monotonic()
        status, stdout, stderr = run_speed_with_silent_name_server(["-url", "http://slow-lookup.test/"], timeout=50)
        elapsed = time.monotonic() - started
        self.assertEqual((status, stderr), (0, b""), stdout)
        self.assertEqual(check_failure(stdout), "resolving the name slow-lookup.test timed out after 30 s")
        self.assertGreaterEqual(elapsed, 29)
        self.assertLess(elapsed, 40)


if __name__ == "__main__":
    unittest.main()
