"""speed.exe trusts the Windows certificate store alone: OpenSSL's
certificate and configuration files, which a user could plant, are never
read, whatever the environment names.

Runs only under Wine (scripts/test-windows.sh sets SPEED_LAUNCHER), where the
tests' trusted CA is in the prefix's root store and the stranger CA is not."""

import ssl
import tempfile
import unittest
from pathlib import Path

from harness import (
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
            self.assertEqual((status, stderr), (0, b""))
            check_report(stdout, len(BODY))
            # A CA named only by the variables is not.
            status, stdout, stderr = self.run_against(certs.untrusted, planted)
            self.assertEqual((status, stderr), (0, b""))
            self.assertIn("certificate", check_failure(stdout).lower())


if __name__ == "__main__":
    unittest.main()
