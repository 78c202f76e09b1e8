"""Where the binary on Linux finds the CA certificates it trusts, and what
it says when they are unusable: SSL_CERT_FILE and SSL_CERT_DIR each name
one part of the store (a bundle, directories of hashed certificates), and
the system's store stands for a part no variable names. The same table runs
with the package and with each static build, which look in different
places by default and must come to the same outcome on the same files.

Each case runs with an /etc/ssl of its own holding only the files named,
and as root without its power to read any file, so that a file of mode 000
is unreadable. (Windows, whose own store judges every certificate, reads
neither variable: tests/windows/test_trust_store.py.)
"""

import os
import tempfile
import unittest
from pathlib import Path

from harness import (
    WITHOUT_READ_OVERRIDE,
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    http_response,
    replying,
    run_speed_with_mounts,
    speed_env,
    subject_hash,
    tls_server_context,
    under_wine,
    without_libraries,
)

BODY = b"trusted"

# A bundle's contents: the test's CA, certificates of another CA, and blocks
# that are no certificate.
BAD_BLOCK = b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
COMMENTS = b"# Trusted CA certificates, one PEM block each\n# (none yet)\n"


def defaults() -> tuple[str, str]:
    """The bundle and hashed directory each build reads where no variable
    names one: the static builds' search finds Debian's bundle in /etc/ssl;
    the package has the system's OpenSSL's, which Debian links into it."""
    if without_libraries():
        return "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"
    return "/usr/lib/ssl/cert.pem", "/usr/lib/ssl/certs"


HINT = "set SSL_CERT_FILE to a file of trusted CA certificates, or SSL_CERT_DIR to a directory of them"
NO_HASHED = "holds no certificate under its subject's hash (as openssl rehash names them)"
BAD_PEM = "holds a block that is no certificate OpenSSL can read"


def setUpModule():
    if under_wine():
        raise unittest.SkipTest("Windows' own store judges the certificates there")
    bundle, directory = defaults()
    if not without_libraries() and not (os.path.realpath(bundle) == "/etc/ssl/certs/ca-certificates.crt"
                                        and os.path.realpath(directory) == "/etc/ssl/certs"):
        raise unittest.SkipTest(f"the system's OpenSSL reads {bundle} and {directory}, not Debian's links into /etc/ssl")


class TrustStoreTest(unittest.TestCase):
    def test_each_place_that_gives_no_certificate_is_named_and_the_other_still_serves(self):
        ca = Path(certificates().ca_file).read_bytes()
        stranger = Path(certificates().untrusted.cert_file).read_bytes()
        hashed = f"certs/{subject_hash(certificates().ca_file)}.0"
        bundle, directory = defaults()
        debian = "certs/ca-certificates.crt"
        nothing_usable = {
            # Where no bundle is found at all, the static builds name where
            # they looked; the package always has one to name.
            True: ("no trusted CA certificates found (looked for /etc/ssl/certs/ca-certificates.crt, "
                   "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem, and "
                   f"certificates in /etc/ssl/certs): {HINT}"),
            False: f"no trusted CA certificates found ({bundle} does not exist, {directory} {NO_HASHED}): {HINT}",
        }[without_libraries()]
        cases = [
            # name, files in /etc/ssl (contents, ("link", target), or under
            # "mode" a file's name and its mode), variables, report or failure
            ("the system's bundle", {debian: ca}, {}, None),
            ("the system's hashed directory", {hashed: ca}, {}, None),
            ("a bad block after good ones in the bundle, the CA hashed beside it",
             {debian: stranger + ca + BAD_BLOCK, hashed: ca}, {}, None),
            ("an empty bundle, the CA hashed beside it", {debian: b"", hashed: ca}, {}, None),
            ("a bundle of comments alone, the CA hashed beside it", {debian: COMMENTS, hashed: ca}, {}, None),
            ("an unreadable bundle, the CA hashed beside it", {debian: ca, "mode": (debian, 0), hashed: ca}, {},
             None),
            ("a broken hashed link beside a good one", {"certs/0badf00d.0": ("link", "gone.pem"), hashed: ca}, {},
             None),
            ("a broken hashed link alone", {"certs/0badf00d.0": ("link", "gone.pem")}, {}, nothing_usable),
            ("a bad bundle and nothing hashed beside it", {debian: stranger + BAD_BLOCK}, {},
             f"no trusted CA certificates found ({bundle} {BAD_PEM}, {directory} {NO_HASHED}): {HINT}"),
            ("an empty SSL_CERT_FILE and SSL_CERT_DIR are unset ones", {debian: ca},
             {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, None),
            ("SSL_CERT_FILE", {"ca.pem": ca}, {"SSL_CERT_FILE": "/etc/ssl/ca.pem"}, None),
            ("SSL_CERT_DIR", {"ca/" + hashed.split("/")[1]: ca}, {"SSL_CERT_DIR": "/etc/ssl/ca"}, None),
            ("SSL_CERT_DIR naming a list, one of it nothing there", {"ca/" + hashed.split("/")[1]: ca},
             {"SSL_CERT_DIR": "/etc/ssl/none:/etc/ssl/ca"}, "SSL_CERT_DIR names /etc/ssl/none, which does not exist"),
            # A place a variable names must serve, though the system's beside
            # it would.
            ("SSL_CERT_FILE naming nothing there", {hashed: ca}, {"SSL_CERT_FILE": "/etc/ssl/ca.pem"},
             "SSL_CERT_FILE names /etc/ssl/ca.pem, which does not exist"),
            ("SSL_CERT_FILE naming an empty file", {"ca.pem": b"", hashed: ca}, {"SSL_CERT_FILE": "/etc/ssl/ca.pem"},
             "SSL_CERT_FILE names /etc/ssl/ca.pem, which holds no certificate"),
            ("SSL_CERT_FILE naming comments alone", {"ca.pem": COMMENTS, hashed: ca},
             {"SSL_CERT_FILE": "/etc/ssl/ca.pem"}, "SSL_CERT_FILE names /etc/ssl/ca.pem, which holds no certificate"),
            ("SSL_CERT_FILE naming a bad block after good ones", {"ca.pem": ca + BAD_BLOCK, hashed: ca},
             {"SSL_CERT_FILE": "/etc/ssl/ca.pem"}, f"SSL_CERT_FILE names /etc/ssl/ca.pem, which {BAD_PEM}"),
            ("SSL_CERT_FILE naming an unreadable file", {"ca.pem": ca, "mode": ("ca.pem", 0), hashed: ca},
             {"SSL_CERT_FILE": "/etc/ssl/ca.pem"},
             "SSL_CERT_FILE names /etc/ssl/ca.pem, which cannot be read: Permission denied"),
            ("SSL_CERT_FILE naming a directory", {hashed: ca}, {"SSL_CERT_FILE": "/etc/ssl/certs"},
             "SSL_CERT_FILE names /etc/ssl/certs, which is a directory, not a file of certificates"),
            ("SSL_CERT_DIR naming nothing there", {debian: ca}, {"SSL_CERT_DIR": "/etc/ssl/ca"},
             "SSL_CERT_DIR names /etc/ssl/ca, which does not exist"),
            ("SSL_CERT_DIR naming a file", {debian: ca}, {"SSL_CERT_DIR": "/etc/ssl/certs/ca-certificates.crt"},
             "SSL_CERT_DIR names /etc/ssl/certs/ca-certificates.crt, which is not a directory"),
            ("SSL_CERT_DIR naming a directory with no hashed name", {debian: ca, "ca/ca.pem": ca},
             {"SSL_CERT_DIR": "/etc/ssl/ca"}, f"SSL_CERT_DIR names /etc/ssl/ca, which {NO_HASHED}"),
            ("SSL_CERT_DIR naming an unreadable directory", {debian: ca, hashed.replace("certs", "ca"): ca,
                                                            "mode": ("ca", 0)},
             {"SSL_CERT_DIR": "/etc/ssl/ca"}, "SSL_CERT_DIR names /etc/ssl/ca, which cannot be read: Permission denied"),
            ("both naming nothing there", {debian: ca, hashed: ca},
             {"SSL_CERT_FILE": "/etc/ssl/ca.pem", "SSL_CERT_DIR": "/etc/ssl/ca"},
             "SSL_CERT_FILE names /etc/ssl/ca.pem, which does not exist; "
             "SSL_CERT_DIR names /etc/ssl/ca, which does not exist"),
        ]
        with ScriptedServer(replying(http_response(200, BODY)), tls=tls_server_context(certificates().good)) as server:
            for name, files, variables, failure in cases:
                with self.subTest(name), tempfile.TemporaryDirectory(prefix="speed-tests-ssl-") as ssl:
                    for relative, content in files.items():
                        if relative == "mode":
                            continue
                        path = Path(ssl) / relative
                        path.parent.mkdir(parents=True, exist_ok=True)
                        if isinstance(content, tuple):
                            path.symlink_to(content[1])
                        else:
                            path.write_bytes(content)
                    if "mode" in files:
                        target, mode = files["mode"]
                        os.chmod(Path(ssl) / target, mode)
                    status, stdout, stderr = run_speed_with_mounts(
                        [(ssl, "/etc/ssl")], ["-url", server.url("/ca")], env=speed_env(extra=variables),
                        prefix=WITHOUT_READ_OVERRIDE)
                    self.assertEqual((status, stderr), (0, b""), stdout)
                    if failure is None:
                        check_report(stdout, len(BODY))
                    else:
                        self.assertEqual(check_failure(stdout), failure)


if __name__ == "__main__":
    unittest.main()
