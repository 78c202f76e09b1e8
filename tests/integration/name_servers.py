"""Run inside a private network namespace: two name servers and a web
server on its loopback, then the command after "--", whose output and exit
status become this script's. 127.0.0.1:53 takes every query and never
answers; 127.0.0.2:53 answers the first A query for NAME with 127.0.0.1 (and
the first AAAA query with no address) and every later query with NXDOMAIN,
so a second lookup of the name fails. http://NAME:8080/ answers 200 with
BODY. On exit, the answered lookups go to standard error as one JSON line.

    name_servers.py NAME -- COMMAND...
"""

import http.server
import json
import socket
import struct
import subprocess
import sys
import threading

BODY = b"resolved once"


def question(packet: bytes) -> tuple[str, int, int]:
    """The name, type and the end offset of the one question."""
    labels, offset = [], 12
    while packet[offset]:
        length = packet[offset]
        labels.append(packet[offset + 1:offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length
    qtype = struct.unpack("!H", packet[offset + 1:offset + 3])[0]
    return ".".join(labels).lower(), qtype, offset + 5


def serve_names(name: str, answered: list) -> None:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.2", 53))
    while True:
        packet, peer = sock.recvfrom(512)
        try:
            asked, qtype, end = question(packet)
        except (IndexError, struct.error):
            continue
        first = asked == name and qtype in (1, 28) and qtype not in [kind for _, kind in answered]
        records = b""
        if first:
            answered.append((asked, qtype))
            if qtype == 1:
                records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        flags = 0x8180 if first else 0x8183
        header = packet[:2] + struct.pack("!HHHHH", flags, 1, 1 if records else 0, 0, 0)
        sock.sendto(header + packet[12:end] + records, peer)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def main() -> int:
    name = sys.argv[1].lower()
    command = sys.argv[sys.argv.index("--") + 1:]
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 53))
    answered: list = []
    threading.Thread(target=serve_names, args=(name, answered), daemon=True).start()
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 8080), Handler)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    completed = subprocess.run(command, capture_output=True)
    sys.stdout.buffer.write(completed.stdout)
    sys.stderr.buffer.write(completed.stderr)
    sys.stderr.write(json.dumps({"answered": answered}) + "\n")
    return completed.returncode


if __name__ == "__main__":
    sys.exit(main())
