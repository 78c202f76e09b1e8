"""The binary's side of TLS: the protocol versions it accepts, the name it
checks the certificate against, the SNI it sends, and its time limit on a
handshake that never ends."""

import atexit
import functools
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest
import warnings
from pathlib import Path
from typing import Optional

from harness import (
    LOOPBACK_V6,
    Connection,
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    emulated_cpu,
    http_response,
    replying,
    run_speed,
    speed_env,
    tls_server_context,
    under_emulation,
)

BODY = b"over tls"

# An OpenSSL configuration that lets any client of the library speak TLS 1.0
# and 1.1, so that only the binary's own floor of TLS 1.2 can refuse them.
PERMISSIVE_OPENSSL_CONF = """\
openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1
CipherString = DEFAULT:@SECLEVEL=0
"""


@functools.cache
def permissive_openssl_conf() -> str:
    directory = tempfile.mkdtemp(prefix="speed-tests-openssl-")
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    path = Path(directory) / "openssl.cnf"
    path.write_text(PERMISSIVE_OPENSSL_CONF)
    return str(path)


def tls_env() -> dict:
    return speed_env(ca_file=certificates().ca_file, extra={"OPENSSL_CONF": permissive_openssl_conf()})


def versioned_context(version: ssl.TLSVersion) -> ssl.SSLContext:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        context = tls_server_context(certificates().good)
        context.minimum_version = version
        context.maximum_version = version
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    return context


def old_version_refusal(version: ssl.TLSVersion) -> Optional[str]:
    """Why this machine's OpenSSL can't serve version, or None when it can:
    a handshake between two contexts of this process tells."""
    try:
        server_context = versioned_context(version)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            client_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            client_context.check_hostname = False
            client_context.verify_mode = ssl.CERT_NONE
            client_context.minimum_version = version
            client_context.maximum_version = version
            client_context.set_ciphers("DEFAULT:@SECLEVEL=0")
    except (ssl.SSLError, ValueError) as error:
        return str(error)
    server_end, client_end = socket.socketpair()
    server_end.settimeout(5)
    client_end.settimeout(5)
    outcome = {}

    def serve():
        try:
            with server_context.wrap_socket(server_end, server_side=True) as tls:
                outcome["server"] = tls.version()
        except (ssl.SSLError, OSError) as error:
            outcome["server"] = error

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        with client_context.wrap_socket(client_end) as tls:
            outcome["client"] = tls.version()
    except (ssl.SSLError, OSError) as error:
        outcome["client"] = error
    thread.join()
    server_end.close()
    client_end.close()
    if isinstance(outcome.get("server"), str) and isinstance(outcome.get("client"), str):
        return None
    return f"a local handshake failed: {outcome}"


class TlsCase(unittest.TestCase):
    def run_speed_ok(self, address, env=None):
        status, stdout, stderr = run_speed(["-url", address], env=env or tls_env())
        self.assertEqual((status, stderr), (0, b""), stdout)
        return stdout


class VersionTest(TlsCase):
    def test_lowest_version_accepted_is_tls12(self):
        cases = [
            # server's only version, whether the download succeeds
            (ssl.TLSVersion.TLSv1, False),
            (ssl.TLSVersion.TLSv1_1, False),
            (ssl.TLSVersion.TLSv1_2, True),
            (ssl.TLSVersion.TLSv1_3, True),
        ]
        for version, succeeds in cases:
            with self.subTest(version.name):
                if not succeeds:
                    refusal = old_version_refusal(version)
                    if refusal is not None:
                        self.skipTest(f"this OpenSSL can't serve {version.name}: {refusal}")
                handler = replying(http_response(200, BODY))
                with ScriptedServer(handler, tls=versioned_context(version)) as server:
                    stdout = self.run_speed_ok(server.url("/v", host="localhost"))
                if succeeds:
                    check_report(stdout, len(BODY))
                    self.assertEqual(len(server.requests), 1)
                else:
                    check_failure(stdout)
                    self.assertEqual(server.requests, [])


class CertificateNameTest(TlsCase):
    def test_certificate_must_name_the_host_of_the_address(self):
        ca = certificates().ca
        by_name = ca.issue("name-only", dns_names=("localhost",), ip_addresses=())
        by_address = ca.issue("address-only", dns_names=(), ip_addresses=("127.0.0.1",))
        address_as_name = ca.issue("address-as-name", dns_names=("127.0.0.1",), ip_addresses=())
        cases = [
            # name, certificate, host in the address, succeeds
            ("name in the certificate, name in the address", by_name, "localhost", True),
            ("address in the certificate, address in the address", by_address, "127.0.0.1", True),
            ("name in the certificate, address in the address", by_name, "127.0.0.1", False),
            ("address in the certificate, name in the address", by_address, "localhost", False),
            ("address written as a DNS name", address_as_name, "127.0.0.1", False),
            ("another host's name", certificates().wrong_name, "localhost", False),
        ]
        for name, leaf, host, succeeds in cases:
            with self.subTest(name):
                handler = replying(http_response(200, BODY))
                with ScriptedServer(handler, tls=tls_server_context(leaf)) as server:
                    stdout = self.run_speed_ok(server.url("/n", host=host))
                if succeeds:
                    check_report(stdout, len(BODY))
                else:
                    check_failure(stdout)
                    self.assertEqual(server.requests, [])


class ServerNameIndicationTest(TlsCase):
    def test_sni_names_the_host_only_when_it_is_a_name(self):
        cases = [
            # host in the address, server to listen on, SNI expected
            ("localhost", "127.0.0.1", "localhost"),
            ("127.0.0.1", "127.0.0.1", None),
            ("::1", LOOPBACK_V6, None),
        ]
        for host, listen, expected in cases:
            with self.subTest(host=host):
                seen = []
                context = tls_server_context(certificates().good)
                context.sni_callback = lambda sock, server_name, ctx: seen.append(server_name)
                try:
                    server = ScriptedServer(replying(http_response(200, BODY)), tls=context, host=listen)
                except OSError as error:
                    self.skipTest(f"cannot listen on {listen}: {error}")
                with server:
                    stdout = self.run_speed_ok(server.url("/sni", host=host))
                check_report(stdout, len(BODY))
                self.assertEqual(seen, [expected])


# Whether the cores that qemu-user emulates have the AES and PMULL
# instructions, whatever the machine under them has: its default ARM cores,
# 64-bit and 32-bit, have them; the ARMv6 core of the Raspberry Pi Zero and 1
# has neither.
EMULATED_AES_GCM = {None: True, "max": True, "arm1176": False}


def cpu_has_aes_gcm_instructions() -> bool:
    if under_emulation():
        return EMULATED_AES_GCM[emulated_cpu()]
    try:
        flags = next(line for line in Path("/proc/cpuinfo").read_text().splitlines() if line.startswith("flags"))
    except (OSError, StopIteration):
        return False
    return {"aes", "pclmulqdq"} <= set(flags.split(":", 1)[1].split())


class CipherOrderTest(TlsCase):
    def test_fastest_suite_for_this_cpu_is_offered_first(self):
        """A server that follows the client's preference picks AES-128-GCM on
        a CPU with AES instructions and ChaCha20-Poly1305 otherwise, under
        TLS 1.3 and 1.2 alike."""
        aes = cpu_has_aes_gcm_instructions()
        suite = "AES128-GCM-SHA256" if aes else "CHACHA20-POLY1305"
        cases = [
            (ssl.TLSVersion.TLSv1_3, {"TLS_AES_128_GCM_SHA256" if aes else "TLS_CHACHA20_POLY1305_SHA256"}),
            # whichever fits the test certificate's key
            (ssl.TLSVersion.TLSv1_2, {f"ECDHE-ECDSA-{suite}", f"ECDHE-RSA-{suite}"}),
        ]
        for version, expected in cases:
            with self.subTest(version.name):
                context = tls_server_context(certificates().good)
                context.options &= ~ssl.OP_CIPHER_SERVER_PREFERENCE
                context.maximum_version = version
                chosen = []

                def handler(request, connection):
                    chosen.append(connection.sock.cipher()[0])
                    connection.send(http_response(200, BODY))

                with ScriptedServer(handler, tls=context) as server:
                    stdout = self.run_speed_ok(server.url("/c", host="localhost"))
                check_report(stdout, len(BODY))
                self.assertEqual(len(chosen), 1)
                self.assertIn(chosen[0], expected)


class HandshakeFailureTest(TlsCase):
    def test_server_answering_in_plain_http_fails_the_handshake(self):
        with ScriptedServer(on_connection=self._answer_in_plain_http) as server:
            stdout = self.run_speed_ok(server.url("/plain", scheme="https"))
        check_failure(stdout)

    @staticmethod
    def _answer_in_plain_http(connection):
        connection.sock.recv(65536)
        connection.send(http_response(400, b"this port speaks plain http"))

    def test_slow_silent_server_fails_the_handshake_after_about_10_seconds(self):
        def silent(connection):
            # Holds the connection open, reading the ClientHello and whatever
            # follows, until the client gives up and closes.
            while connection.sock.recv(65536):
                pass

        with ScriptedServer(on_connection=silent) as server:
            self.assert_handshake_timeout(server.url("/never", scheme="https"), server.port)
        self.assertEqual(server.connections_accepted, 1)

    def assert_handshake_timeout(self, address, port):
        """One run against address ends after about 10 s with the tool's own
        reason, not curl's connect time-out behind it."""
        started = time.monotonic()
        stdout = self.run_speed_ok(address)
        elapsed = time.monotonic() - started
        self.assertEqual(check_failure(stdout), f"TLS handshake with 127.0.0.1 port {port} timed out after 10 s")
        self.assertGreaterEqual(elapsed, 8, stdout)
        self.assertLessEqual(elapsed, 20, stdout)

    def test_connection_reopened_after_a_request_has_its_handshake_limited_too(self):
        # The redirect's hop goes out on the kept connection, which then dies
        # unanswered; the HTTP engine sends it again on a new connection,
        # whose handshake never ends.
        context = tls_server_context(certificates().good)

        def serve(connection):
            if connection.number > 0:
                while connection.sock.recv(65536):
                    pass
                return
            tls = Connection(context.wrap_socket(connection.sock, server_side=True), 0)
            tls.read_head()
            tls.send(http_response(302, b"", [("Location", "/next")]))
            tls.read_head()
            tls.reset()

        with ScriptedServer(on_connection=serve) as server:
            self.assert_handshake_timeout(server.url("/first", scheme="https"), server.port)
        self.assertEqual(server.connections_accepted, 2)


if __name__ == "__main__":
    unittest.main()
