"""The reason on the first failure line when a request gets no response: one
the user can act on. A size without a built-in file names the sizes there
are; an address without http:// or https:// in front says so and shows what
was given, without its user name and password; a failure through a proxy
names the proxy (never its password) and the variable it came from; a
time-out names the host and port, or the proxy when the step that stalled
was the proxy's; TLS asked of a plain HTTP server or proxy suggests http://,
and a plain request that a TLS server or proxy drops without a reply
suggests https://.
curl's own texts stay where they already say what happened (a refused
connection), and beside the advice.

The texts themselves are unit-tested in failure_reason_test.cpp.
"""

import contextlib
import re
import socket
import ssl
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (
    LIBCURL_DEBIAN_12,
    LIBCURL_DEBIAN_13,
    LOOPBACK,
    ScriptedServer,
    by_libcurl,
    certificates,
    check_failure,
    closed_port,
    http_response,
    replying,
    run_speed,
    run_speed_offline,
    silent_listener,
    speed_env,
    tls_server_context,
    under_wine,
)
from proxies import ESTABLISHED, ORIGIN_NAME, ScriptedProxy, relay, run_speed_without_dns

NO_FILE = "there is no built-in test file for -size {}: use -size 10 or -size 100, or give an address with -url"
NO_SCHEME = "the address needs http:// or https:// in front: {}"
EMPTY = "the address is empty: give -url an address that starts with http:// or https://"


def refused_reason(port: int) -> str:
    """The words, as a pattern, for a refused connection to loopback's port,
    directly or to the proxy there: the tool connects itself and words it
    as libcurl 7.88 does, with the libcurl's own text for the failure (8.14
    spells out "Could not")."""
    words = by_libcurl({LIBCURL_DEBIAN_12: "Couldn't", LIBCURL_DEBIAN_13: "Could not"})
    return re.escape(f"Failed to connect to {LOOPBACK} port {port} after ") + r"\d+" + re.escape(
        f" ms: {words} connect to server"
    )

# A connection to the proxy that failed is named so before curl's text,
# which on libcurl 8.23 names the origin first.
PROXY_FAILED = re.escape("connection to the proxy failed: ")
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
# User information of addresses, Locations and proxy settings below: none of
# these may show anywhere in the output.
USER, PASSWORD_START, PASSWORD_END = "alice", "XyZzy", "PlUgh"
# The advice, then curl's text, which holds OpenSSL's reason.
WITHOUT_TLS = r"the {} answered without TLS, so perhaps {} should start with http:// \(.*wrong version number.*\)"
# The advice, then curl's text in brackets.
DROPPED = (r"the {} dropped the connection without a reply, so perhaps it wants TLS and {} should start with "
           r"https:// \({}\)")


def through(proxy: str, variable: str) -> str:
    text = re.escape(f" (through the proxy {proxy} from {variable})")
    # Windows keeps one variable whatever the case it was set in; the tool
    # names the spelling it asked for first.
    return f"(?i:{text})" if under_wine() else text


class FailureReasonTest(unittest.TestCase):
    def assert_reason(self, result: tuple[int, bytes, bytes], pattern: str) -> str:
        status, stdout, stderr = result
        self.assertEqual((status, stderr), (0, b""), stdout)
        reason = check_failure(stdout)
        self.assertRegex(reason, f"^{pattern}$")
        return reason

    def test_sizes_and_addresses_that_name_nothing_to_fetch(self):
        cases = [
            # arguments, the exact reason
            (["-size", "5"], NO_FILE.format(5)),
            (["-size", "0"], NO_FILE.format(0)),
            (["-size", "-10"], NO_FILE.format(-10)),
            (["-size", "0x10"], NO_FILE.format(16)),
            (["-url", "example.com"], NO_SCHEME.format('"example.com"')),
            (["-url", "localhost:8080/x"], NO_SCHEME.format('"localhost:8080/x"')),
            (["-url", " http://127.0.0.1/x"], NO_SCHEME.format('" http://127.0.0.1/x"')),
            (["-url", "http:/127.0.0.1/x"], NO_SCHEME.format('"http:/127.0.0.1/x"')),
            (["-url", "ftp://127.0.0.1/x"], NO_SCHEME.format('"ftp://127.0.0.1/x"')),
            # What was given is quoted with its controls escaped.
            (["-url", "\x1b[2J\u009bexample.com\r"], NO_SCHEME.format(r'"\x1b[2J\u009bexample.com\r"')),
            (["-url="], EMPTY),
            # -url wins over -size, even empty.
            (["-size", "5", "-url", ""], EMPTY),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                # Nothing may go out; should it, only loopback exists.
                self.assert_reason(run_speed_offline(args, timeout=20), re.escape(reason))

    def test_scheme_in_capitals_is_a_scheme(self):
        # Refused only by the name that cannot be resolved without a network.
        for address in ("HTTP://speed.invalid/x", "Https://speed.invalid/x"):
            with self.subTest(address=address):
                self.assert_reason(run_speed_offline(["-url", address], timeout=20),
                                   re.escape("Could not resolve host: speed.invalid"))

    def test_failed_connections_name_where_they_went(self):
        with contextlib.ExitStack() as stack:
            refused = stack.enter_context(closed_port())
            # Takes connections into its backlog and never says a word: the
            # TLS handshake cannot finish.
            silent = stack.enter_context(socket.socket())
            silent.bind((LOOPBACK, 0))
            silent.listen()
            mute = silent.getsockname()[1]
            forbidding = stack.enter_context(ScriptedProxy(connect_reply=FORBIDDEN))
            origin = f"https://{ORIGIN_NAME}/file"
            cases = [
                # description, arguments, proxy variables, reason as a pattern
                ("refused, direct", [f"http://{LOOPBACK}:{refused}/"], {}, refused_reason(refused)),
                ("TLS handshake time-out", [f"https://{LOOPBACK}:{mute}/"], {},
                 re.escape(f"TLS handshake with {LOOPBACK} port {mute} timed out after 10 s")),
                ("proxy refuses connections", [origin],
                 {"HTTPS_PROXY": f"http://user:secret@{LOOPBACK}:{refused}"},
                 PROXY_FAILED + refused_reason(refused)
                 + through(f"http://{LOOPBACK}:{refused}", "HTTPS_PROXY")),
                ("SOCKS proxy from the lower-case variable", [f"http://{ORIGIN_NAME}/file"],
                 {"http_proxy": f"socks5://user:secret@{LOOPBACK}:{refused}"},
                 PROXY_FAILED + refused_reason(refused)
                 + through(f"socks5://{LOOPBACK}:{refused}", "http_proxy")),
                ("proxy forbids the tunnel", [origin], {"HTTPS_PROXY": forbidding.url("user:secret")},
                 "CONNECT tunnel failed, response 403" + through(forbidding.url(), "HTTPS_PROXY")),
                ("proxy name unknown", [origin], {"HTTPS_PROXY": "user:secret@proxy.invalid:3128"},
                 re.escape("Could not resolve proxy: proxy.invalid")
                 + through("http://proxy.invalid:3128", "HTTPS_PROXY")),
            ]
            for description, address, variables, pattern in cases:
                with self.subTest(description, variables=variables):
                    args = ["-url", *address]
                    if variables:
                        result = run_speed_without_dns(args, speed_env(extra=variables))
                    else:
                        result = run_speed(args, timeout=30)
                    reason = self.assert_reason(result, pattern)
                    self.assertNotIn("secret", reason)

    def test_a_proxy_that_stalls_is_named_not_the_origin(self):
        with contextlib.ExitStack() as stack:
            # Takes connections into its backlog and never says a word: no
            # TLS handshake, no answer to CONNECT or to SOCKS.
            silent = stack.enter_context(socket.socket())
            silent.bind((LOOPBACK, 0))
            silent.listen()
            mute = silent.getsockname()[1]
            dropping = silent_listener(stack, LOOPBACK)
            # Opens the tunnel, to a server that never answers the handshake.
            tunnelling = stack.enter_context(ScriptedProxy())
            handshake = "TLS handshake with the proxy timed out after 10 s"
            set_up = "connection to the proxy timed out after 30 s"
            cases = [
                # description, address, proxy variables, exact reason
                ("https proxy never answers TLS", f"https://{ORIGIN_NAME}/file",
                 {"HTTPS_PROXY": f"https://user:secret@{LOOPBACK}:{mute}"},
                 handshake, f"https://{LOOPBACK}:{mute}", "HTTPS_PROXY"),
                ("https proxy never answers TLS, for an http address", f"http://{ORIGIN_NAME}/file",
                 {"HTTP_PROXY": f"https://{LOOPBACK}:{mute}"},
                 handshake, f"https://{LOOPBACK}:{mute}", "HTTP_PROXY"),
                ("proxy drops the connect", f"https://{ORIGIN_NAME}/file",
                 {"HTTPS_PROXY": f"http://{LOOPBACK}:{dropping}"},
                 set_up, f"http://{LOOPBACK}:{dropping}", "HTTPS_PROXY"),
                ("proxy drops the connect, for an http address", f"http://{ORIGIN_NAME}/file",
                 {"HTTP_PROXY": f"http://{LOOPBACK}:{dropping}"},
                 set_up, f"http://{LOOPBACK}:{dropping}", "HTTP_PROXY"),
                ("http proxy never answers CONNECT", f"https://{ORIGIN_NAME}/file",
                 {"HTTPS_PROXY": f"http://{LOOPBACK}:{mute}"},
                 set_up, f"http://{LOOPBACK}:{mute}", "HTTPS_PROXY"),
                ("SOCKS proxy never answers", f"http://{ORIGIN_NAME}/file",
                 {"HTTP_PROXY": f"socks5://{LOOPBACK}:{mute}"},
                 set_up, f"socks5://{LOOPBACK}:{mute}", "HTTP_PROXY"),
                # The proxy answered: what stalled is the origin's handshake.
                ("origin never answers TLS inside the tunnel", f"https://{ORIGIN_NAME}:{mute}/file",
                 {"HTTPS_PROXY": tunnelling.url()},
                 f"TLS handshake with {ORIGIN_NAME} port {mute} timed out after 10 s", tunnelling.url(), "HTTPS_PROXY"),
            ]

            def run(case):
                address, variables = case[1], case[2]
                return run_speed_without_dns(["-url", address], speed_env(extra=variables), timeout=45)

            # Side by side: one after another, the time-outs would add up.
            with ThreadPoolExecutor(len(cases)) as pool:
                results = list(pool.map(run, cases))
            for (description, _, variables, reason, proxy, variable), result in zip(cases, results):
                with self.subTest(description, variables=variables):
                    self.assert_reason(result, re.escape(reason) + through(proxy, variable))
                    self.assertNotIn(b"secret", result[1])

    def test_no_user_information_is_shown(self):
        with contextlib.ExitStack() as stack:
            refused = stack.enter_context(closed_port())
            locations = {}

            def redirect(request, connection):
                connection.send(http_response(302, b"", [("Location", locations[request.target])]))

            server = stack.enter_context(ScriptedServer(redirect))
            login, password = USER, PASSWORD_START + PASSWORD_END
            no_scheme = "the address needs http:// or https:// in front: "
            not_web = "redirect to an address that is not http:// or https://: "
            cases = [
                # description, -url or (Location,), proxy variables, exact reason
                # (None: any), each with a user name or password
                ("mistyped scheme", f"htp://{login}:{password}@host.test/x", {}, no_scheme + '"htp://host.test/x"'),
                ("no scheme", f"{login}:{password}@host.test/x", {}, no_scheme + '"host.test/x"'),
                ("no scheme, user alone", f"{login}@host.test/x", {}, no_scheme + '"host.test/x"'),
                ("one slash", f"http:/{login}:{password}@host.test/x", {}, no_scheme + '"http:/host.test/x"'),
                ("# in the password", f"htp://{login}:{PASSWORD_START}#{PASSWORD_END}@host.test/", {},
                 no_scheme + '"htp://host.test/"'),
                ("? in the password", f"{login}:{PASSWORD_START}?{PASSWORD_END}@host.test/x", {},
                 no_scheme + '"host.test/x"'),
                ("/ in the password", f"{login}:{PASSWORD_START}/{PASSWORD_END}@host.test", {},
                 no_scheme + '"host.test"'),
                ("@ in the password", f"htp://{login}:{PASSWORD_START}@{PASSWORD_END}@host.test/", {},
                 no_scheme + '"htp://host.test/"'),
                ("refused by curl", f"http://{login}:{PASSWORD_START}#{PASSWORD_END}@host.test/", {}, None),
                ("refused connection", f"http://{login}:{password}@{LOOPBACK}:{refused}/", {},
                 None),
                ("Location to ftp", ("ftp://{login}:{password}@files.test/x",), {}, not_web + '"ftp://files.test/x"'),
                ("Location to a mistyped scheme", ("htp://{login}:{password}@files.test/x",), {},
                 not_web + '"htp://files.test/x"'),
                ("Location curl refuses", ("http://{login}:{start}#{end}@files.test/",), {}, None),
                ("Location to a refused connection", ("http://{login}:{password}@127.0.0.1:{refused}/x",), {},
                 None),
                ("proxy refuses connections", f"https://{ORIGIN_NAME}/file",
                 {"HTTPS_PROXY": f"{login}@{LOOPBACK}:{refused}"}, None),
                ("proxy setting curl refuses", f"https://{ORIGIN_NAME}/file",
                 {"HTTPS_PROXY": f"http://{login}:{PASSWORD_START}#{PASSWORD_END}@{LOOPBACK}:{refused}"}, None),
            ]
            for number, (description, address, variables, reason) in enumerate(cases):
                with self.subTest(description, address=address, variables=variables):
                    if isinstance(address, tuple):
                        start = f"/start{number}"
                        locations[start] = address[0].format(
                            login=login, password=password, start=PASSWORD_START, end=PASSWORD_END, refused=refused
                        )
                        address = server.url(start)
                    if variables:
                        result = run_speed_without_dns(["-url", address], speed_env(extra=variables))
                    elif ORIGIN_NAME in address or LOOPBACK in address:
                        result = run_speed(["-url", address], timeout=30)
                    else:
                        # Nothing may go out; should it, only loopback exists.
                        result = run_speed_offline(["-url", address], timeout=20)
                    shown = self.assert_reason(result, ".*" if reason is None else re.escape(reason))
                    for secret in (USER, PASSWORD_START, PASSWORD_END):
                        self.assertNotIn(secret.encode(), result[1] + result[2], shown)

    def test_tls_asked_of_a_plain_http_port_suggests_http(self):
        def answer_plainly(connection):
            # What an HTTP server makes of a TLS hello: a bad request.
            connection.sock.recv(65536)
            connection.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

        with contextlib.ExitStack() as stack:
            plain = stack.enter_context(ScriptedServer(on_connection=answer_plainly)).port

            def tunnel_to_plain(connection):
                if connection.read_head() is not None:
                    connection.send(ESTABLISHED)
                    with socket.create_connection((LOOPBACK, plain), timeout=10) as upstream:
                        relay(connection.sock, upstream)

            tunnelling = stack.enter_context(ScriptedProxy())
            tls_proxy = stack.enter_context(
                ScriptedServer(on_connection=tunnel_to_plain, tls=tls_server_context(certificates().good))
            )
            server_at = "server at {} port {}".format
            cases = [
                # description, address, proxy variables, reason as a pattern
                ("direct", f"https://{LOOPBACK}:{plain}/", {},
                 WITHOUT_TLS.format(re.escape(server_at(LOOPBACK, plain)), "the address")),
                ("https proxy that speaks plain HTTP", f"https://{ORIGIN_NAME}/file",
                 {"HTTPS_PROXY": f"https://user:secret@{LOOPBACK}:{plain}"},
                 WITHOUT_TLS.format("proxy", "its address") + through(f"https://{LOOPBACK}:{plain}", "HTTPS_PROXY")),
                ("https proxy that speaks plain HTTP, for an http address", f"http://{ORIGIN_NAME}/file",
                 {"HTTP_PROXY": f"https://{LOOPBACK}:{plain}"},
                 WITHOUT_TLS.format("proxy", "its address") + through(f"https://{LOOPBACK}:{plain}", "HTTP_PROXY")),
                ("server behind a tunnel", f"https://{ORIGIN_NAME}:{plain}/file",
                 {"HTTPS_PROXY": tunnelling.url()},
                 WITHOUT_TLS.format(re.escape(server_at(ORIGIN_NAME, plain)), "the address")
                 + through(tunnelling.url(), "HTTPS_PROXY")),
                ("server behind a tunnel through an https proxy", f"https://{ORIGIN_NAME}:{plain}/file",
                 {"HTTPS_PROXY": f"https://{LOOPBACK}:{tls_proxy.port}"},
                 WITHOUT_TLS.format(re.escape(server_at(ORIGIN_NAME, plain)), "the address")
                 + through(f"https://{LOOPBACK}:{tls_proxy.port}", "HTTPS_PROXY")),
            ]
            for description, address, variables, pattern in cases:
                with self.subTest(description, variables=variables):
                    env = speed_env(ca_file=certificates().ca_file, extra=variables)
                    result = run_speed_without_dns(["-url", address], env)
                    reason = self.assert_reason(result, pattern)
                    self.assertNotIn("secret", reason)

    def test_a_plain_request_to_a_tls_port_suggests_https(self):
        good = certificates().good

        def refuse_after_reading(connection):
            # An event-driven TLS server reads what came before it judges
            # it: the plain request is refused, read to its end, and the
            # close is an orderly one, where a server that judges the first
            # bytes alone resets the connection over the rest.
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = tls_server_context(good).wrap_bio(incoming, outgoing, server_side=True)
            incoming.write(connection.sock.recv(65536))
            with contextlib.suppress(ssl.SSLError):
                tls.do_handshake()

        def close_after_the_request(connection):
            connection.read_head()
            connection.close()

        with contextlib.ExitStack() as stack:
            resetting = stack.enter_context(ScriptedServer(replying(b""), tls=tls_server_context(good)))
            closing = stack.enter_context(ScriptedServer(on_connection=refuse_after_reading))
            # Over TLS, a server that closes at once gets no advice.
            silent_tls = stack.enter_context(
                ScriptedServer(on_connection=close_after_the_request, tls=tls_server_context(good)))
            server_at = "server at {} port {}".format
            cases = [
                # description, address, proxy variables, reason as a pattern
                # Wine's sockets report this reset as an orderly close, which
                # the advice covers alike.
                ("reset", f"http://{LOOPBACK}:{resetting.port}/", {},
                 DROPPED.format(re.escape(server_at(LOOPBACK, resetting.port)), "the address",
                                "(Recv failure: .*|Empty reply from server)")),
                ("read, then closed", f"http://{LOOPBACK}:{closing.port}/", {},
                 DROPPED.format(re.escape(server_at(LOOPBACK, closing.port)), "the address",
                                "Empty reply from server")),
                ("http proxy setting of a TLS proxy", f"https://{ORIGIN_NAME}/file",
                 {"HTTPS_PROXY": f"http://user:secret@{LOOPBACK}:{resetting.port}"},
                 DROPPED.format("proxy", "its address", ".*")
                 + through(f"http://{LOOPBACK}:{resetting.port}", "HTTPS_PROXY")),
                ("the same for an http address", f"http://{ORIGIN_NAME}/file",
                 {"HTTP_PROXY": f"http://{LOOPBACK}:{closing.port}"},
                 DROPPED.format("proxy", "its address", "Empty reply from server")
                 + through(f"http://{LOOPBACK}:{closing.port}", "HTTP_PROXY")),
                ("TLS server closes before a reply", silent_tls.url(), {}, "Empty reply from server"),
            ]
            for description, address, variables, pattern in cases:
                with self.subTest(description, variables=variables):
                    env = speed_env(ca_file=certificates().ca_file, extra=variables)
                    reason = self.assert_reason(run_speed_without_dns(["-url", address], env), pattern)
                    self.assertNotIn("secret", reason)


if __name__ == "__main__":
    unittest.main()
