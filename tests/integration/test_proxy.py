"""Proxy selection as the real binary wires it: tinyproxy and microsocks from
the system and a scripted proxy, all on loopback, in front of origins that
only the proxies can name (origin.test, other.test). Runs that may go direct
to a made-up name happen in a network namespace with only loopback."""

import base64
import socket
import time
import unittest

from h2_server import H2Reply, H2Server

from harness import (
    LOOPBACK,
    LOOPBACK_V6,
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    closed_port,
    failure_output,
    http_response,
    replying,
    run_speed_offline,
    run_speed_with_hosts,
    skip_under_wine,
    speed_env,
    tls_server_context,
    under_wine,
    user_agent,
)
from proxies import (
    ESTABLISHED,
    ORIGIN_NAME,
    OTHER_NAME,
    ScriptedProxy,
    made_up_leaf,
    made_up_tls,
    microsocks,
    relay,
    run_speed_without_dns,
    tinyproxy,
)

BODY = b"through the proxy " * 100
USERINFO = "user:p%40ss"  # as it stands in a proxy setting, for user and p@ss
# tinyproxy takes no "@" in a password.
SYSTEM_USER, SYSTEM_PASSWORD = "user", "s3cret"
SYSTEM_USERINFO = f"{SYSTEM_USER}:{SYSTEM_PASSWORD}"


def basic(credentials: str) -> str:
    return "Basic " + base64.b64encode(credentials.encode()).decode()


def proxy_env(**variables: str) -> dict:
    return speed_env(ca_file=certificates().ca_file, extra=variables)


def origin(scheme: str, handler=None) -> ScriptedServer:
    """An origin for the made-up names, answering BODY unless told otherwise."""
    return ScriptedServer(
        handler or replying(http_response(200, BODY)), tls=made_up_tls() if scheme == "https" else None
    )


def without_proxy_authorization(raw: bytes) -> tuple[bytes, list[str]]:
    """(raw without its Proxy-Authorization lines, their values): where among
    the header lines curl puts that one is not ours to fix."""
    kept, values = [], []
    for line in raw.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.lower() == b"proxy-authorization":
            values.append(value.strip().decode("latin-1"))
        else:
            kept.append(line)
    return b"\r\n".join(kept), values


def absolute_form_head(url: str, host: str, referer: str = None) -> bytes:
    lines = [f"GET {url} HTTP/1.1", f"Host: {host}", f"User-Agent: {user_agent()}"]
    if referer is not None:
        lines.append(f"Referer: {referer}")
    lines.append("Accept-Encoding: gzip")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def connect_head(authority: str) -> bytes:
    return f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\nUser-Agent: {user_agent()}\r\n\r\n".encode()


class ProxyCase(unittest.TestCase):
    def assert_report(self, result, size=len(BODY)):
        status, stdout, stderr = result
        self.assertEqual((status, stderr), (0, b""), stdout)
        check_report(stdout, size)

    def assert_failure(self, result) -> str:
        status, stdout, stderr = result
        self.assertEqual((status, stderr), (0, b""), stdout)
        return check_failure(stdout)

    def assert_origin_form(self, server: ScriptedServer, path: str = "/file"):
        """The origin got exactly one request, as it would get it directly."""
        self.assertEqual([r.request_line for r in server.requests], [f"GET {path} HTTP/1.1"])
        request = server.requests[0]
        self.assertEqual(request.header("Host"), f"{ORIGIN_NAME}:{server.port}")
        self.assertIsNone(request.header("Proxy-Authorization"))
        self.assertIsNone(request.header("Proxy-Connection"))


class SystemProxyTest(ProxyCase):
    """tinyproxy for CONNECT and absolute-form requests, microsocks for SOCKS5;
    each resolves the made-up names from its own hosts file."""

    @classmethod
    def setUpClass(cls):
        cls.proxies = {}
        for key, proxy in [
            ("tinyproxy", tinyproxy()),
            ("tinyproxy with login", tinyproxy([f"BasicAuth {SYSTEM_USER} {SYSTEM_PASSWORD}"])),
            ("microsocks", microsocks()),
            ("microsocks with login", microsocks(SYSTEM_USER, SYSTEM_PASSWORD)),
        ]:
            proxy.start()
            cls.addClassCleanup(proxy.stop)
            cls.proxies[key] = proxy

    def test_downloads_through_system_proxies(self):
        cases = [
            # proxy, variable, setting for the proxy, scheme of the address
            ("tinyproxy", "HTTPS_PROXY", lambda p: p.url(), "https"),
            ("tinyproxy", "HTTP_PROXY", lambda p: p.url(), "http"),
            ("tinyproxy", "HTTPS_PROXY", lambda p: f"127.0.0.1:{p.port}", "https"),
            ("tinyproxy", "HTTP_PROXY", lambda p: f"127.0.0.1:{p.port}", "http"),
            ("tinyproxy with login", "HTTPS_PROXY", lambda p: p.url(SYSTEM_USERINFO), "https"),
            ("tinyproxy with login", "HTTP_PROXY", lambda p: p.url(SYSTEM_USERINFO), "http"),
            ("microsocks", "HTTPS_PROXY", lambda p: p.url(), "https"),
            ("microsocks", "HTTP_PROXY", lambda p: p.url(), "http"),
            ("microsocks with login", "HTTPS_PROXY", lambda p: p.url(SYSTEM_USERINFO), "https"),
            ("microsocks with login", "HTTP_PROXY", lambda p: p.url(SYSTEM_USERINFO), "http"),
        ]
        for key, variable, setting, scheme in cases:
            proxy = self.proxies[key]
            with self.subTest(key, variable=variable, setting=setting(proxy)), origin(scheme) as server:
                env = proxy_env(**{variable: setting(proxy)})
                result = run_speed_without_dns(["-url", server.url("/file", host=ORIGIN_NAME)], env)
                self.assert_report(result)
                self.assert_origin_form(server)

    def test_refusals_by_system_proxies(self):
        cases = [
            # proxy, variable, user information in the setting, scheme, exact output if fixed
            ("tinyproxy with login", "HTTPS_PROXY", None, "https", None),
            ("tinyproxy with login", "HTTPS_PROXY", "user:wrong", "https", None),
            ("tinyproxy with login", "HTTP_PROXY", None, "http", failure_output("407 Proxy Authentication Required")),
            ("microsocks with login", "HTTPS_PROXY", None, "https", None),
            ("microsocks with login", "HTTP_PROXY", "user:wrong", "http", None),
        ]
        for key, variable, userinfo, scheme, output in cases:
            proxy = self.proxies[key]
            with self.subTest(key, variable=variable, userinfo=userinfo), origin(scheme) as server:
                env = proxy_env(**{variable: proxy.url(userinfo)})
                result = run_speed_without_dns(["-url", server.url("/file", host=ORIGIN_NAME)], env)
                if output is None:
                    self.assert_failure(result)
                else:
                    self.assertEqual(result, (0, output, b""))
                self.assertEqual(server.requests, [])


class ScriptedProxyTest(ProxyCase):
    """The request bytes that reach an HTTP proxy."""

    def test_plain_http_is_asked_of_the_proxy_in_absolute_form(self):
        cases = [
            # user information in the setting, address, Host, Proxy-Authorization
            (None, "http://origin.test:8080/file", "origin.test:8080", None),
            (USERINFO, "http://origin.test:8080/file", "origin.test:8080", basic("user:p@ss")),
            ("user", "http://origin.test:8080/file", "origin.test:8080", basic("user:")),
            ("a%3Ab:%C3%A9%20x", "http://origin.test:8080/file", "origin.test:8080", basic("a:b:\u00e9 x")),
            (None, "http://origin.test/dir/a%2Fb?q=1&r=%20", "origin.test", None),
            (None, "http://origin.test:8080/file?#fragment", "origin.test:8080", None),
        ]
        for userinfo, address, host, authorization in cases:
            with self.subTest(userinfo=userinfo, address=address):
                with ScriptedProxy(plain_reply=http_response(200, BODY)) as proxy:
                    result = run_speed_without_dns(["-url", address], proxy_env(HTTP_PROXY=proxy.url(userinfo)))
                self.assert_report(result)
                self.assertEqual(len(proxy.requests), 1)
                head, authorizations = without_proxy_authorization(proxy.requests[0].raw)
                target = address.split("#")[0]
                self.assertEqual(head, absolute_form_head(target, host))
                self.assertEqual(authorizations, [authorization] if authorization else [])

    def test_https_goes_through_a_connect_tunnel(self):
        cases = [
            # user information in the setting, the proxy's answer to CONNECT,
            # the origin's response, bytes reported or status text of the failure
            (None, ESTABLISHED, http_response(200, BODY), len(BODY)),
            (USERINFO, ESTABLISHED, http_response(200, BODY), len(BODY)),
            (
                None,
                b"HTTP/1.0 200 OK\r\nProxy-Agent: scripted\r\nX-Not-The-Origin: yes\r\n\r\n",
                http_response(200, BODY),
                len(BODY),
            ),
            (None, ESTABLISHED, http_response(404, b"gone"), "404 Not Found"),
            (None, ESTABLISHED, http_response(200, b""), 0),
        ]
        for userinfo, connect_reply, response, outcome in cases:
            with self.subTest(userinfo=userinfo, connect_reply=connect_reply, response=response[:20]):
                with ScriptedProxy(connect_reply=connect_reply) as proxy, origin("https", replying(response)) as server:
                    result = run_speed_without_dns(
                        ["-url", server.url("/file", host=ORIGIN_NAME)], proxy_env(HTTPS_PROXY=proxy.url(userinfo))
                    )
                if isinstance(outcome, str):
                    self.assertEqual(result, (0, failure_output(outcome), b""))
                elif outcome == 0:
                    # The tunnel's "200" must not pass for an empty final body.
                    self.assertEqual(result[1:], (b"Starting to download file....\n", b""))
                else:
                    self.assert_report(result, outcome)
                self.assertEqual(len(proxy.requests), 1)
                head, authorizations = without_proxy_authorization(proxy.requests[0].raw)
                self.assertEqual(head, connect_head(f"{ORIGIN_NAME}:{server.port}"))
                self.assertEqual(authorizations, [basic("user:p@ss")] if userinfo else [])
                self.assert_origin_form(server)

    def test_refusing_proxies_end_the_run_with_the_failure_lines(self):
        forbidden = http_response(403, b"no")
        login_wanted = http_response(407, b"", [("Proxy-Authenticate", 'Basic realm="tests"')])
        cases = [
            # address, user information in the setting, the proxy's answer to
            # CONNECT, its answer to absolute-form requests
            ("https://origin.test/file", None, forbidden, None),
            ("https://origin.test/file", None, login_wanted, None),
            ("https://origin.test/file", USERINFO, login_wanted, None),
            ("http://origin.test/file", None, None, login_wanted),
            ("http://origin.test/file", USERINFO, None, forbidden),
        ]
        for address, userinfo, connect_reply, plain_reply in cases:
            answer = (connect_reply or plain_reply).split(b"\r\n", 1)[0]
            with self.subTest(address=address, userinfo=userinfo, answer=answer):
                with ScriptedProxy(connect_reply=connect_reply or ESTABLISHED, plain_reply=plain_reply) as proxy:
                    env = proxy_env(HTTP_PROXY=proxy.url(userinfo), HTTPS_PROXY=proxy.url(userinfo))
                    result = run_speed_without_dns(["-url", address], env)
                self.assertEqual(len(proxy.requests), 1)
                if connect_reply is None:
                    # The proxy's answer is the response; its status text is exact.
                    expected = answer.split(b" ", 1)[1].decode()
                    self.assertEqual(result, (0, failure_output(expected), b""))
                    continue
                code = answer.split(b" ")[1].decode()
                reason = self.assert_failure(result)
                self.assertIn(code, reason)
                self.assertRegex(reason.lower(), "proxy|tunnel|connect", "the reason names the refused CONNECT")
                head, _ = without_proxy_authorization(proxy.requests[0].raw)
                self.assertEqual(head, connect_head("origin.test:443"))

    def test_https_proxy_that_never_answers_connect_ends_the_set_up_after_30_seconds(self):
        def silent_after_handshake(connection):
            while connection.sock.recv(65536):
                pass

        context = tls_server_context(certificates().good)
        with ScriptedServer(on_connection=silent_after_handshake, tls=context) as proxy:
            env = proxy_env(HTTPS_PROXY=f"https://127.0.0.1:{proxy.port}")
            started = time.monotonic()
            result = run_speed_without_dns(["-url", "https://origin.test/file"], env, timeout=60)
            elapsed = time.monotonic() - started
        # The proxy holds the set-up up, not the origin, which nothing reached.
        self.assertEqual(
            self.assert_failure(result),
            f"connection to the proxy timed out after 30 s (through the proxy https://127.0.0.1:{proxy.port} from HTTPS_PROXY)",
        )
        self.assertEqual(proxy.tls_failures, [])
        self.assertGreaterEqual(elapsed, 28)
        self.assertLessEqual(elapsed, 36)

    def test_http2_through_an_https_proxy_is_judged_by_the_origins_handshake(self):
        # Two TLS sessions on one connection: the proxy's (HTTP/1.1) and,
        # inside the tunnel, the origin's, where ALPN chose h2. The request
        # must be laid out for the origin's.
        with H2Server(lambda request: H2Reply(200, BODY), leaf=made_up_leaf()) as h2_origin:

            def tunnel_to_origin(connection):
                if connection.read_head() is None:
                    return
                connection.send(ESTABLISHED)
                with socket.create_connection((LOOPBACK, h2_origin.port), timeout=10) as upstream:
                    relay(connection.sock, upstream)

            context = tls_server_context(certificates().good)
            with ScriptedServer(on_connection=tunnel_to_origin, tls=context) as proxy:
                env = proxy_env(HTTPS_PROXY=f"https://127.0.0.1:{proxy.port}")
                result = run_speed_without_dns(["-url", f"https://{ORIGIN_NAME}:{h2_origin.port}/h2"], env)
            self.assert_report(result)
        self.assertEqual(h2_origin.protocols, ["h2"])
        self.assertEqual(
            [r.regular for r in h2_origin.requests], [[("user-agent", user_agent()), ("accept-encoding", "gzip")]]
        )

    def test_proxy_port_with_nothing_listening(self):
        with closed_port() as port:
            cases = [
                ("HTTP_PROXY", f"http://127.0.0.1:{port}", "http://origin.test/file"),
                ("HTTPS_PROXY", f"http://127.0.0.1:{port}", "https://origin.test/file"),
                ("HTTPS_PROXY", f"socks5://127.0.0.1:{port}", "https://origin.test/file"),
            ]
            for variable, setting, address in cases:
                with self.subTest(variable=variable, setting=setting):
                    self.assert_failure(run_speed_without_dns(["-url", address], proxy_env(**{variable: setting})))


    def test_connect_answer_whose_head_never_ends_fails(self):
        # A tunnel's 200 followed by header lines without end: the head limit
        # must end the run, not the wait for a blank line. curl reads a
        # CONNECT answer a byte at a time; under Wine each byte is a system
        # call through the Wine server and 300 KiB take over a minute, so
        # there the 30 s set-up limit comes first. It holds because curl
        # calls the progress callback after every byte of that answer.
        line = b"X-Filler: " + b"y" * 60 + b"\r\n"

        def endless_head(connection):
            connection.read_head()
            connection.send(b"HTTP/1.1 200 Connection established\r\n")
            deadline = time.monotonic() + 60
            try:
                for _ in range(1_000_000):
                    if time.monotonic() > deadline:
                        break
                    connection.send(line)
            except OSError:
                pass  # the client gave up, as it should

        with ScriptedServer(on_connection=endless_head) as proxy:
            env = proxy_env(HTTPS_PROXY=f"http://{LOOPBACK}:{proxy.port}")
            started = time.monotonic()
            reason = self.assert_failure(run_speed_without_dns(["-url", "https://origin.test/file"], env, timeout=45))
            elapsed = time.monotonic() - started
        self.assertLessEqual(elapsed, 36)
        if under_wine() and "header" not in reason.lower():
            self.assertIn("timed out", reason)
            self.assertGreaterEqual(elapsed, 28)
        else:
            self.assertIn("header", reason.lower())


class DirectRouteTest(ProxyCase):
    def test_loopback_addresses_never_use_the_proxy(self):
        good = tls_server_context(certificates().good)
        cases = [
            # host in the address, listening address, scheme, extra environment
            ("localhost", "127.0.0.1", "http", {}),
            ("localhost", "127.0.0.1", "https", {}),
            ("LocalHost", "127.0.0.1", "http", {}),
            ("127.0.0.1", "127.0.0.1", "http", {}),
            ("127.0.0.1", "127.0.0.1", "https", {}),
            ("::1", LOOPBACK_V6, "http", {}),
            ("127.0.0.1", "127.0.0.1", "http", {"NO_PROXY": "*"}),
        ]
        for host, listen, scheme, extra in cases:
            with self.subTest(host=host, scheme=scheme, **extra):
                tls = good if scheme == "https" else None
                with ScriptedProxy() as proxy, ScriptedServer(
                    replying(http_response(200, BODY)), tls=tls, host=listen
                ) as server:
                    env = proxy_env(HTTP_PROXY=proxy.url(), HTTPS_PROXY=proxy.url(), **extra)
                    result = run_speed_without_dns(["-url", server.url("/file", host=host)], env)
                self.assert_report(result)
                self.assertEqual([r.request_line for r in server.requests], ["GET /file HTTP/1.1"])
                self.assertEqual(proxy.connections_accepted, 0)

    def test_no_proxy_names_compare_in_idna_form(self):
        unicode_name, ascii_name = "b\u00fccher.test", "xn--bcher-kva.test"
        hosts = f"127.0.0.1 localhost\n127.0.0.1 {ascii_name}\n"
        cases = [
            # address host, NO_PROXY
            (unicode_name, unicode_name),
            (ascii_name, unicode_name),
            (unicode_name, ascii_name),
            (f"www.{unicode_name}", f".{unicode_name.upper()}"),
            # The sharp s stays in the ASCII form (IDNA2003 would make it "fass").
            ("xn--fa-hia.test", "fa\u00df.test"),
        ]
        for host, no_proxy in cases:
            with self.subTest(host=host, no_proxy=no_proxy):
                hosts_here = hosts + f"127.0.0.1 www.{ascii_name}\n127.0.0.1 xn--fa-hia.test\n"
                with ScriptedProxy() as proxy, ScriptedServer(replying(http_response(200, BODY))) as server:
                    env = proxy_env(HTTP_PROXY=proxy.url(), NO_PROXY=no_proxy)
                    result = run_speed_with_hosts(["-url", f"http://{host}:{server.port}/file"], hosts_here, env=env)
                self.assert_report(result)
                self.assertEqual([r.request_line for r in server.requests], ["GET /file HTTP/1.1"])
                self.assertEqual(proxy.connections_accepted, 0)

    def test_made_up_names_outside_the_proxy_go_direct(self):
        # No proxy is reachable in the empty network namespace: a direct run
        # fails on the name, a proxied one on the proxy's port. Each run is
        # told apart by comparing it with a run that has no proxy at all.
        proxy = "http://127.0.0.1:3128"
        cases = [
            # scheme, environment, goes direct
            ("http", {"HTTP_PROXY": proxy, "NO_PROXY": ORIGIN_NAME}, True),
            ("http", {"HTTP_PROXY": proxy, "NO_PROXY": "*"}, True),
            ("https", {"HTTPS_PROXY": proxy, "NO_PROXY": "*"}, True),
            ("https", {"HTTPS_PROXY": proxy, "no_proxy": "example.invalid, .TEST"}, True),
            ("http", {"HTTP_PROXY": proxy, "NO_PROXY": f"{ORIGIN_NAME}:9"}, True),
            ("https", {"HTTP_PROXY": proxy}, True),
            ("http", {"HTTPS_PROXY": proxy}, True),
            ("http", {"HTTP_PROXY": proxy, "NO_PROXY": OTHER_NAME}, False),
            ("http", {"HTTP_PROXY": proxy, "NO_PROXY": f"{ORIGIN_NAME}:10"}, False),
            ("https", {"HTTPS_PROXY": proxy}, False),
            ("http", {"HTTP_PROXY": proxy, "NO_PROXY": "*", "REQUEST_METHOD": "GET"}, True),
        ]
        direct = {}
        for scheme in ("http", "https"):
            result = run_speed_offline(["-url", f"{scheme}://{ORIGIN_NAME}:9/file"], env=speed_env())
            self.assert_failure(result)
            direct[scheme] = result
        for scheme, variables, goes_direct in cases:
            with self.subTest(scheme=scheme, **variables):
                result = run_speed_offline(
                    ["-url", f"{scheme}://{ORIGIN_NAME}:9/file"], env=speed_env(extra=variables)
                )
                self.assert_failure(result)
                if goes_direct:
                    self.assertEqual(result, direct[scheme])
                else:
                    self.assertNotEqual(result, direct[scheme])


PROXY = "<the scripted proxy>"


class RequestMethodTest(ProxyCase):
    """With REQUEST_METHOD set, the HTTP setting may have come from a request
    header, so plain http refuses it; HTTPS keeps its proxy."""

    def test_http_setting_refused_when_request_method_is_set(self):
        cases = [
            # scheme, host, environment (PROXY: the proxy's address), way the
            # request goes: None when it is refused, else through the proxy or not
            ("http", ORIGIN_NAME, {"HTTP_PROXY": PROXY, "REQUEST_METHOD": "GET"}, None),
            ("http", ORIGIN_NAME, {"http_proxy": PROXY, "REQUEST_METHOD": "POST"}, None),
            ("https", ORIGIN_NAME, {"HTTPS_PROXY": PROXY, "HTTP_PROXY": PROXY, "REQUEST_METHOD": "GET"}, True),
            ("http", ORIGIN_NAME, {"HTTP_PROXY": PROXY, "REQUEST_METHOD": ""}, True),
            ("http", "127.0.0.1", {"HTTP_PROXY": PROXY, "REQUEST_METHOD": "GET"}, False),
        ]
        refused_reasons = set()
        for scheme, host, variables, proxied in cases:
            with self.subTest(scheme=scheme, host=host, **variables):
                with ScriptedProxy() as proxy, origin(scheme) as server:
                    env = {name: proxy.url() if value is PROXY else value for name, value in variables.items()}
                    result = run_speed_without_dns(["-url", server.url("/file", host=host)], proxy_env(**env))
                if proxied is None:
                    refused_reasons.add(self.assert_failure(result))
                    self.assertEqual(server.requests, [])
                else:
                    self.assert_report(result)
                    self.assertEqual(len(server.requests), 1)
                self.assertEqual(proxy.connections_accepted, 1 if proxied else 0)
        # A refusal is no failed lookup of a name the binary must not resolve.
        direct = run_speed_without_dns(["-url", f"http://{ORIGIN_NAME}:9/file"], proxy_env())
        self.assertNotIn(self.assert_failure(direct), refused_reasons)


class VariableNameTest(ProxyCase):
    def test_upper_case_name_wins_unless_unset_or_empty(self):
        cases = [
            # scheme, variables and the proxy each names, proxy that must be used
            ("http", {"http_proxy": "lower"}, "lower"),
            ("http", {"HTTP_PROXY": "upper", "http_proxy": "lower"}, "upper"),
            ("http", {"HTTP_PROXY": "", "http_proxy": "lower"}, "lower"),
            ("https", {"https_proxy": "lower"}, "lower"),
            ("https", {"HTTPS_PROXY": "upper", "https_proxy": "lower"}, "upper"),
            ("https", {"HTTPS_PROXY": "", "https_proxy": "lower"}, "lower"),
        ]
        for scheme, variables, chosen in cases:
            with self.subTest(scheme=scheme, **variables):
                if len(variables) > 1:
                    skip_under_wine("Windows has one variable for both spellings of a name")
                with ScriptedProxy() as upper, ScriptedProxy() as lower, origin(scheme) as server:
                    proxies = {"upper": upper, "lower": lower, "": None}
                    env = {name: proxies[which].url() if which else "" for name, which in variables.items()}
                    result = run_speed_without_dns(["-url", server.url("/file", host=ORIGIN_NAME)], proxy_env(**env))
                self.assert_report(result)
                self.assertEqual(
                    {"upper": upper.connections_accepted, "lower": lower.connections_accepted},
                    {"upper": int(chosen == "upper"), "lower": int(chosen == "lower")},
                )


class RedirectThroughProxyTest(ProxyCase):
    def test_each_hop_chooses_its_own_route(self):
        cases = [
            # first address (scheme, host), redirect target (scheme, host),
            # what the proxy sees, with {a} and {b} for the two origins' ports
            (("http", ORIGIN_NAME), ("http", OTHER_NAME),
             ["GET http://origin.test:{a}/start HTTP/1.1", "GET http://other.test:{b}/next HTTP/1.1"]),
            (("https", ORIGIN_NAME), ("https", OTHER_NAME),
             ["CONNECT origin.test:{a} HTTP/1.1", "CONNECT other.test:{b} HTTP/1.1"]),
            (("http", ORIGIN_NAME), ("https", OTHER_NAME),
             ["GET http://origin.test:{a}/start HTTP/1.1", "CONNECT other.test:{b} HTTP/1.1"]),
            (("http", ORIGIN_NAME), ("http", "127.0.0.1"), ["GET http://origin.test:{a}/start HTTP/1.1"]),
            (("http", "127.0.0.1"), ("http", ORIGIN_NAME), ["GET http://origin.test:{b}/next HTTP/1.1"]),
        ]
        for (first_scheme, first_host), (next_scheme, next_host), seen in cases:
            with self.subTest(first=f"{first_scheme}://{first_host}", next=f"{next_scheme}://{next_host}"):
                location = {}

                def redirect(request, connection):
                    connection.send(http_response(302, b"moved", [("Location", location["url"])]))

                with ScriptedProxy() as proxy, origin(first_scheme, redirect) as a, origin(next_scheme) as b:
                    first = a.url("/start", host=first_host)
                    location["url"] = b.url("/next", host=next_host)
                    env = proxy_env(HTTP_PROXY=proxy.url(), HTTPS_PROXY=proxy.url())
                    result = run_speed_without_dns(["-url", first], env)
                self.assert_report(result)
                self.assertEqual(
                    [r.request_line for r in proxy.requests], [line.format(a=a.port, b=b.port) for line in seen]
                )
                self.assertEqual([r.request_line for r in a.requests], ["GET /start HTTP/1.1"])
                self.assertEqual([r.request_line for r in b.requests], ["GET /next HTTP/1.1"])
                self.assertEqual(b.requests[0].header("Referer"), first)
                if (first_scheme, next_scheme, next_host) == ("http", "http", OTHER_NAME):
                    self.assertEqual(
                        proxy.requests[1].raw,
                        absolute_form_head(location["url"], f"{OTHER_NAME}:{b.port}", referer=first),
                    )


if __name__ == "__main__":
    unittest.main()
