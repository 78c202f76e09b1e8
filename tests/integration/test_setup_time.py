"""Connection set-up as the tool does it itself: the addresses of one name
tried one after another, each with an equal share of the 30 s left but at
least 2 s; the other family 300 ms after the first; the TLS handshake's 10 s
apart from the set-up; and a name server that never answers, which the
resolver would wait for long after the limit. Each row takes as long as the
set-up it waits for, so the rows run side by side."""

import concurrent.futures
import contextlib
import json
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
    run_speed,
    run_speed_with_name_servers,
    run_speed_with_hosts,
    run_speed_with_silent_name_server,
    silent_listener,
    skip_under_wine,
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


class NameServerTest(unittest.TestCase):
    """Names as the system's resolver reads its configuration, looked up by
    the tool alone: the name server answers a name once, so a second lookup
    (curl's own, had the pinned name missed curl's key) would fail."""

    def test_resolver_configuration_and_a_single_lookup(self):
        # Wine's server makes the sockets, in its own network namespace: the
        # lookup happens in the private one, the connection would not.
        skip_under_wine("the sockets of a Wine program belong to the wineserver's network namespace")
        name = "Only-Tool.TEST"
        rows = [
            # description, resolv.conf, reason (None: the report), seconds (low, high)
            ("the first server never answers: the second after timeout:1",
             "nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:1\n", None, (0.9, 2.5)),
            ("rotate: the answering server may come first",
             "nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:1 rotate\n", None, (0, 2.5)),
            ("only the silent server, timeout:1 attempts:1: the name does not resolve",
             "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", f"Could not resolve host: {name}", (0.9, 2.5)),
        ]
        with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
            runs = []
            for description, conf, reason, seconds in rows:
                started = time.monotonic()
                future = pool.submit(run_speed_with_name_servers, name, conf, ["-url", f"http://{name}:8080/file"])
                runs.append((description, reason, seconds, started, future))
            for description, reason, (low, high), started, future in runs:
                with self.subTest(description):
                    status, stdout, stderr = future.result()
                    elapsed = time.monotonic() - started
                    *errors, answered = stderr.decode().splitlines() or [""]
                    self.assertEqual((status, errors), (0, []), stdout)
                    if reason is None:
                        check_report(stdout, len(b"resolved once"))
                        # One lookup of each type, the tool's.
                        self.assertEqual(sorted(json.loads(answered)["answered"]),
                                         [[name.lower(), 1], [name.lower(), 28]])
                    else:
                        self.assertEqual(check_failure(stdout), reason)
                    self.assertGreaterEqual(elapsed, low)
                    self.assertLess(elapsed, high)


class ResolverWakeTest(unittest.TestCase):
    def test_the_answer_of_a_lookup_ends_the_wait_at_once(self):
        # The system resolver answers on a thread of its own, which must
        # wake the loop: missed, the answer would be seen only when the
        # loop's wait runs out, a second later, and the time for connection
        # would be that second.
        with ScriptedServer(replying(http_response(200, BODY))) as server:
            status, stdout, stderr = run_speed(["-url", f"http://localhost:{server.port}/file"], timeout=30)
        self.assertEqual((status, stderr), (0, b""), stdout)
        self.assertLess(check_report(stdout, len(BODY)).open_time_ns, 500_000_000)


class KeptConnectionTest(unittest.TestCase):
    def test_a_kept_connection_the_server_closed_is_set_up_again(self):
        # The first server answers and closes the connection a moment later,
        # while the second keeps the tool waiting; the third hop goes back
        # to the first, whose connection curl still holds, dead by then.
        def first(request, connection):
            if request.target == "/first":
                connection.send(http_response(302, b"", [("Location", f"{second.url('/middle')}")]))
                time.sleep(0.2)
                connection.close()
            else:
                connection.send(http_response(200, BODY))

        def middle(request, connection):
            time.sleep(0.8)
            connection.send(http_response(302, b"", [("Location", f"{origin.url('/last')}")]))

        with ScriptedServer(first) as origin, ScriptedServer(middle) as second:
            status, stdout, stderr = run_speed(["-url", origin.url("/first")], timeout=30)
        self.assertEqual((status, stderr), (0, b""), stdout)
        check_report(stdout, len(BODY))
        self.assertEqual([(r.target, r.connection) for r in origin.requests], [("/first", 0), ("/last", 1)])
        self.assertEqual(second.connections_accepted, 1)


if __name__ == "__main__":
    unittest.main()
