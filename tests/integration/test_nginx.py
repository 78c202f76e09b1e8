"""A real HTTPS server: nginx on loopback with TLS and HTTP/2, serving a file
with a certificate from the tests' trusted CA, and another with one from a
CA the binary does not trust."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import LOOPBACK, certificates, check_failure, check_report, run_speed, speed_env

NGINX = "/usr/sbin/nginx"
FILE_SIZE = 3 * 1024 * 1024 + 17


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


@unittest.skipUnless(os.access(NGINX, os.X_OK), "needs nginx")
class NginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        certs = certificates()
        cls.work = Path(tempfile.mkdtemp(prefix="speed-tests-nginx-"))
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        www = cls.work / "www"
        www.mkdir()
        (www / "file.bin").write_bytes(os.urandom(FILE_SIZE))
        for path in (cls.work, www, www / "file.bin"):
            path.chmod(0o755 if path.is_dir() else 0o644)
        cls.trusted_port, cls.untrusted_port = free_port(), free_port()
        servers = "".join(
            f"""
  server {{
    listen {LOOPBACK}:{port} ssl http2;
    ssl_certificate {leaf.cert_file};
    ssl_certificate_key {leaf.key_file};
    root {www};
  }}"""
            for port, leaf in ((cls.trusted_port, certs.good), (cls.untrusted_port, certs.untrusted))
        )
        temp = cls.work / "tmp"
        temp.mkdir()
        (cls.work / "nginx.conf").write_text(
            f"""worker_processes 1;
error_log {cls.work}/error.log warn;
pid {cls.work}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  log_format protocol "$server_protocol";
  access_log {cls.work}/access.log protocol;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  types {{ application/octet-stream bin; }}
{servers}
}}
"""
        )
        cls.nginx = subprocess.Popen(
            [NGINX, "-p", str(cls.work), "-c", str(cls.work / "nginx.conf"), "-g", "daemon off;"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        cls.addClassCleanup(cls._stop)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((LOOPBACK, cls.untrusted_port), 0.2).close()
                socket.create_connection((LOOPBACK, cls.trusted_port), 0.2).close()
                break
            except OSError:
                if cls.nginx.poll() is not None or time.monotonic() > deadline:
                    cls.nginx.kill()
                    raise RuntimeError(f"nginx did not start: {cls.nginx.stderr.read().decode(errors='replace')}")
                time.sleep(0.1)

    @classmethod
    def _stop(cls):
        cls.nginx.terminate()
        try:
            cls.nginx.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.nginx.kill()
            cls.nginx.wait(timeout=10)
        cls.nginx.stderr.close()

    def test_https_download_over_http2(self):
        env = speed_env(ca_file=certificates().ca_file)
        status, stdout, stderr = run_speed(["-url", f"https://localhost:{self.trusted_port}/file.bin"], env=env)
        self.assertEqual((status, stderr), (0, b""), stdout)
        check_report(stdout, FILE_SIZE)
        self.assertEqual((self.work / "access.log").read_text().split(), ["HTTP/2.0"])

    def test_untrusted_certificate_is_refused(self):
        env = speed_env(ca_file=certificates().ca_file)
        status, stdout, stderr = run_speed(["-url", f"https://localhost:{self.untrusted_port}/file.bin"], env=env)
        self.assertEqual((status, stderr), (0, b""), stdout)
        reason = check_failure(stdout)
        self.assertIn("certificate", reason.lower())


if __name__ == "__main__":
    unittest.main()
