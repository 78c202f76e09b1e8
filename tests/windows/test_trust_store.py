"""speed.exe has Windows judge every certificate, against the Windows
certificate store alone: OpenSSL's certificate and configuration files, which
a user could plant, are never read, whatever the environment names.

Runs only under Wine (scripts/test-windows.sh sets SPEED_LAUNCHER), where the
tests' trusted CA is in the prefix's root store and the stranger CA is not."""

import functools
import ssl
import tempfile
import unittest
from pathlib import Path

from proxies import run_speed_without_dns

from harness import (
    CertificateAuthority,
    Leaf,
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    http_response,
    replying,
    run_speed,
    speed_env,
    tls_server_context,
    under_wine,
)

BODY = b"trusted by the store"

# Would refuse every TLS 1.2 server, if it were read.
STRICT_OPENSSL_CONF = """\
openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1.3
"""


@unittest.skipUnless(under_wine(), "needs speed.exe under Wine")
class TrustStoreTest(unittest.TestCase):
    def run_against(self, leaf, environment: dict):
        context = tls_server_context(leaf)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        with ScriptedServer(replying(http_response(200, BODY)), tls=context) as server:
            return run_speed(["-url", server.url("/file")], env=speed_env(extra=environment))

    def test_files_named_in_the_environment_are_not_read(self):
        certs = certificates()
        stranger_ca = certs.untrusted.cert_file.parent / "stranger-ca.crt"
        with tempfile.TemporaryDirectory(prefix="speed-tests-conf-") as directory:
            strict_conf = Path(directory) / "openssl.cnf"
            strict_conf.write_text(STRICT_OPENSSL_CONF)
            planted = {
                "OPENSSL_CONF": str(strict_conf),
                "SSL_CERT_FILE": str(stranger_ca),
                "SSL_CERT_DIR": str(stranger_ca.parent),
            }
            # The store's CA is trusted, and TLS 1.2 still accepted.
            status, stdout, stderr = self.run_against(certs.good, planted)
            self.assertEqual((status, stderr), (0, b""), stdout)
            check_report(stdout, len(BODY))
            # A CA named only by the variables is not.
            status, stdout, stderr = self.run_against(certs.untrusted, planted)
            self.assertEqual((status, stderr), (0, b""), stdout)
            self.assertIn("certificate", check_failure(stdout).lower())



@functools.cache
def issued_leaves() -> dict[str, Leaf]:
    """Leaves beyond the shared ones: from an intermediate CA under the
    trusted root (the file sends it along, or not), and one that expired."""
    certs = certificates()
    directory = certs.ca.directory
    intermediate = CertificateAuthority(directory, "intermediate", issuer=certs.ca)
    with_intermediate = intermediate.issue("via-intermediate")
    leaf_alone = directory / "via-intermediate-alone.crt"
    pem = with_intermediate.cert_file.read_text()
    leaf_alone.write_text(pem[: pem.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----\n")])
    return {
        "intermediate sent": with_intermediate,
        "intermediate not sent": Leaf(leaf_alone, with_intermediate.key_file),
        "expired": certs.ca.issue("expired", days=-1),
    }


@unittest.skipUnless(under_wine(), "needs speed.exe under Wine")
class WindowsJudgesTheCertificateTest(unittest.TestCase):
    def test_the_chain_engine_decides_and_says_what_it_found(self):
        certs = certificates()
        leaves = issued_leaves()
        rejected = "certificate rejected by Windows: "
        # Windows fetches the revocation list from the address in the leaf.
        crl = {}
        crl_server = ScriptedServer(lambda request, connection: connection.send(
            http_response(200, crl["der"], [("Content-Type", "application/pkix-crl")])))
        self.enterContext(crl_server)
        revoked = certs.ca.issue("revoked", crl_url=crl_server.url("/ca.crl"))
        listed_elsewhere = certs.ca.issue("not-revoked", crl_url=crl_server.url("/ca.crl"))
        crl["der"] = certs.ca.revocation_list([revoked])
        cases = [
            ("revoked leaf", revoked, "localhost", "revoked"),
            ("leaf its CA's list does not name", listed_elsewhere, "localhost", None),
            # case, certificate the server sends, host in the address, what Windows finds (None: the report)
            ("CA in the prefix's root store", certs.good, "localhost", None),
            ("CA in the store, address host", certs.good, "127.0.0.1", None),
            ("CA absent from the store", certs.untrusted, "localhost", "untrusted root"),
            ("another host's certificate", certs.wrong_name, "localhost", "name mismatch"),
            ("expired leaf", leaves["expired"], "localhost", "expired"),
            ("intermediate sent by the server", leaves["intermediate sent"], "localhost", None),
            # Nothing on loopback could hand Windows the missing intermediate.
            ("intermediate not sent", leaves["intermediate not sent"], "localhost", "untrusted root"),
        ]
        for case, leaf, host, found in cases:
            with self.subTest(case):
                with ScriptedServer(replying(http_response(200, BODY)), tls=tls_server_context(leaf)) as server:
                    status, stdout, stderr = run_speed(["-url", server.url("/file", host=host)])
                self.assertEqual((status, stderr), (0, b""), stdout)
                if found is None:
                    check_report(stdout, len(BODY))
                else:
                    reason = check_failure(stdout)
                    self.assertTrue(reason.startswith(rejected + found), reason)
                    if found == "name mismatch":
                        self.assertTrue(reason.endswith(" localhost"), reason)
        self.assertTrue(crl_server.requests, "Windows never asked for the revocation list")

    def test_an_https_proxy_is_judged_the_same_way(self):
        certs = certificates()
        cases = [
            # proxy host, certificate the proxy sends, what Windows finds
            ("localhost", certs.untrusted, "untrusted root"),
            ("127.0.0.1", certs.untrusted, "untrusted root"),
            ("localhost", certs.wrong_name, "name mismatch"),
            ("localhost", issued_leaves()["expired"], "expired"),
        ]
        for host, leaf, found in cases:
            with self.subTest(host=host, found=found):
                with ScriptedServer(replying(http_response(200, BODY)), tls=tls_server_context(leaf)) as proxy:
                    env = speed_env(extra={"HTTPS_PROXY": f"https://{host}:{proxy.port}"})
                    status, stdout, stderr = run_speed_without_dns(["-url", "https://origin.test/file"], env)
                    self.assertEqual(proxy.requests, [], "nothing may reach a proxy Windows rejected")
                self.assertEqual((status, stderr), (0, b""), stdout)
                reason = check_failure(stdout)
                self.assertTrue(reason.startswith("certificate rejected by Windows: " + found), reason)


if __name__ == "__main__":
    unittest.main()
