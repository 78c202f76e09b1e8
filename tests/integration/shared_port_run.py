"""Run inside a private network namespace by test_http2: an HTTP/2 server
redirects to a plain HTTP/1.1 server while the namespace has one ephemeral
port, so both of the binary's connections have the same local address and
port. Prints what the binary printed and what the plain server received, as
JSON on standard output."""

import base64
import json
import sys

from h2_server import H2Reply, H2Server
from harness import ScriptedServer, certificates, http_response, replying, run_speed, speed_env

BODY = b"plain after h2"


def main() -> None:
    env = speed_env(ca_file=certificates().ca_file)
    with ScriptedServer(replying(http_response(200, BODY))) as plain:
        redirect = H2Reply(302, headers=[("location", plain.url("/plain"))])
        with H2Server(lambda request: redirect) as secure:
            # Both servers listen already; from here on every connection the
            # binary makes leaves from this one port.
            with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as ports:
                ports.write("50000 50000")
            status, stdout, stderr = run_speed(["-url", secure.url("/secure")], env=env)
        protocols = secure.protocols
    json.dump(
        {
            "status": status,
            "stdout": base64.b64encode(stdout).decode(),
            "stderr": base64.b64encode(stderr).decode(),
            "protocols": protocols,
            "plain_port": plain.port,
            "plain_requests": [base64.b64encode(request.raw).decode() for request in plain.requests],
        },
        sys.stdout,
    )


if __name__ == "__main__":
    main()
