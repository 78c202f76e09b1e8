"""Proxies for the integration tests, all on loopback: tinyproxy and
microsocks from the system, started in a mount namespace of their own where a
private /etc/hosts maps the made-up names to 127.0.0.1, and a scripted HTTP
proxy that records every request head exactly as it arrived.

The binary itself never learns the made-up names, so a report for one of
them proves that the proxy, not the binary, resolved it:

    proxy = tinyproxy()
    proxy.start()  # and proxy.stop() when done
    with ScriptedServer(handler, tls=made_up_tls()) as origin:
        env = speed_env(ca_file=certificates().ca_file, extra={"HTTPS_PROXY": proxy.url()})
        run_speed_without_dns(["-url", origin.url("/x", host=ORIGIN_NAME)], env)
"""

from __future__ import annotations

import atexit
import functools
import os
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from typing import Callable, Optional, Sequence
from urllib.parse import urlsplit

from harness import (
    LOOPBACK,
    Connection,
    Leaf,
    Request,
    ScriptedServer,
    certificates,
    http_response,
    run_launched,
    run_timeout,
    speed_binary,
    speed_launcher,
    tls_server_context,
)

ORIGIN_NAME = "origin.test"
OTHER_NAME = "other.test"
MADE_UP_NAMES = (ORIGIN_NAME, OTHER_NAME)

# ---------------------------------------------------------------------------
# Private name files


@functools.cache
def _name_files() -> tuple[Path, Path]:
    """(hosts file of the proxies, nsswitch.conf that consults files alone)."""
    directory = Path(tempfile.mkdtemp(prefix="speed-tests-names-"))
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    hosts = directory / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n127.0.0.1 {' '.join(MADE_UP_NAMES)}\n")
    nsswitch = directory / "nsswitch.conf"
    # With "files" alone a name missing from the hosts file fails at once and
    # no DNS query leaves the machine, whoever asks.
    nsswitch.write_text("hosts: files\n")
    for path in (directory, hosts, nsswitch):
        path.chmod(0o755 if path.is_dir() else 0o644)
    return hosts, nsswitch


_BIND_AND_EXEC = 'for pair in $BINDS; do mount --bind "${pair%%=*}" "${pair#*=}" || exit 97; done; exec "$@"'


def _with_private_files(argv: Sequence[str], proxy_names: bool) -> tuple[list[str], dict]:
    """argv run in a mount namespace of its own whose resolver reads files
    alone; with proxy_names, its /etc/hosts also maps the made-up names."""
    hosts, nsswitch = _name_files()
    binds = [f"{nsswitch}=/etc/nsswitch.conf"]
    if proxy_names:
        binds.append(f"{hosts}=/etc/hosts")
    return ["unshare", "--mount", "sh", "-c", _BIND_AND_EXEC, "sh", *argv], {"BINDS": " ".join(binds)}


def _run_with_private_files(argv: Sequence[str], proxy_names: bool) -> subprocess.CompletedProcess:
    command, env = _with_private_files(argv, proxy_names)
    return subprocess.run(command, env={**os.environ, **env}, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)


@functools.cache
def _private_files_refusal() -> Optional[str]:
    """Why the private name files can't be used here, or None."""
    if shutil.which("unshare") is None or shutil.which("getent") is None:
        return "the unshare and getent commands are needed"
    try:
        inside = _run_with_private_files(["getent", "hosts", ORIGIN_NAME], proxy_names=True)
        outside = _run_with_private_files(["getent", "hosts", ORIGIN_NAME], proxy_names=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    if inside.returncode != 0 or not inside.stdout.startswith(b"127.0.0.1"):
        detail = (inside.stderr or inside.stdout).decode(errors="replace").strip()
        return f"a private /etc/hosts in a mount namespace (unshare -m, mount --bind) does not work: {detail}"
    if outside.returncode == 0:
        return f"{ORIGIN_NAME} resolves without the private hosts file: {outside.stdout!r}"
    return None


def require_private_files() -> None:
    refusal = _private_files_refusal()
    if refusal is not None:
        raise unittest.SkipTest(refusal)


# ---------------------------------------------------------------------------
# Running the binary


def run_speed_without_dns(args: Sequence[str], env: dict, timeout: float = 30) -> tuple[int, bytes, bytes]:
    """Runs the binary with a resolver that reads files alone and knows none
    of the made-up names, so a binary that wrongly resolves one itself fails
    on the spot instead of asking a DNS server."""
    require_private_files()
    command, private_env = _with_private_files([*speed_launcher(), speed_binary(), *args], proxy_names=False)
    completed = run_launched(
        command,
        env={**env, **private_env},
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=run_timeout(timeout),
    )
    return completed.returncode, completed.stdout, completed.stderr


# ---------------------------------------------------------------------------
# Certificates for the made-up names


@functools.cache
def made_up_leaf() -> Leaf:
    """A server certificate for the made-up names, from the trusted test CA."""
    return certificates().ca.issue("made-up-names", dns_names=MADE_UP_NAMES, ip_addresses=())


def made_up_tls() -> ssl.SSLContext:
    return tls_server_context(made_up_leaf())


# ---------------------------------------------------------------------------
# Proxies from the system


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


class _ExitedEarly(RuntimeError):
    pass


class SystemProxy:
    """A proxy program listening on a loopback port, run in the foreground in
    its own mount namespace with the private hosts file. command gives its
    command line for a port."""

    def __init__(self, name: str, command: Callable[[int], list[str]], scheme: str):
        self.name = name
        self.port = 0
        self.scheme = scheme
        self._command = command
        self._log = tempfile.TemporaryFile()
        self._process: Optional[subprocess.Popen] = None

    def url(self, userinfo: Optional[str] = None, scheme: Optional[str] = None) -> str:
        credentials = f"{userinfo}@" if userinfo is not None else ""
        return f"{scheme or self.scheme}://{credentials}{LOOPBACK}:{self.port}"

    def start(self) -> None:
        require_private_files()
        # The port is free when chosen but may be taken before the proxy
        # binds it; a proxy that can't bind exits, and gets another go.
        for attempt in range(3):
            try:
                self._start_on(_free_port())
                return
            except _ExitedEarly:
                if attempt == 2:
                    raise

    def _start_on(self, port: int) -> None:
        self.port = port
        command, env = _with_private_files(self._command(port), proxy_names=True)
        self._log.seek(0)
        self._log.truncate()
        self._process = subprocess.Popen(
            command, env={**os.environ, **env}, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise _ExitedEarly(f"{self.name} exited with {self._process.returncode}:\n{self.log()}")
            with socket.socket() as probe:
                if probe.connect_ex((LOOPBACK, self.port)) == 0:
                    return
            time.sleep(0.02)
        log = self.log()
        self.stop()
        raise RuntimeError(f"{self.name} did not listen on port {self.port} within 10 s:\n{log}")

    def stop(self) -> None:
        # unshare and sh both exec, so this PID is the proxy itself.
        if self._process is not None and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()

    def __del__(self) -> None:
        self._log.close()

    def log(self) -> str:
        self._log.flush()
        self._log.seek(0)
        return self._log.read().decode(errors="replace")


def tinyproxy(config: Sequence[str] = ()) -> SystemProxy:
    """tinyproxy taking CONNECT to any port and absolute-form requests;
    config adds lines to its configuration (BasicAuth, ...)."""
    if shutil.which("tinyproxy") is None:
        raise unittest.SkipTest("tinyproxy is not installed (scripts/install-deps.sh)")
    directory = Path(tempfile.mkdtemp(prefix="speed-tests-tinyproxy-"))
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    directory.chmod(0o755)
    conf = directory / "tinyproxy.conf"

    def command(port: int) -> list[str]:
        lines = [
            f"Port {port}",
            f"Listen {LOOPBACK}",
            f"Allow {LOOPBACK}",
            # It runs as root here and drops to these after binding.
            "User nobody",
            "Group nogroup",
            "LogLevel Info",
            "Timeout 30",
            "MaxClients 50",
            *config,
        ]
        conf.write_text("\n".join(lines) + "\n")
        conf.chmod(0o644)
        return ["tinyproxy", "-d", "-c", str(conf)]

    return SystemProxy("tinyproxy", command, "http")


def microsocks(user: Optional[str] = None, password: Optional[str] = None) -> SystemProxy:
    """microsocks, a SOCKS5 proxy; with user and password it demands them."""
    if shutil.which("microsocks") is None:
        raise unittest.SkipTest("microsocks is not installed (scripts/install-deps.sh)")
    login = ["-u", user, "-P", password or ""] if user is not None else []
    return SystemProxy("microsocks", lambda port: ["microsocks", "-i", LOOPBACK, "-p", str(port), *login], "socks5")


# ---------------------------------------------------------------------------
# The scripted proxy

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


def _upstream_address(host: str) -> Optional[str]:
    """Where the scripted proxy connects for host: loopback, always."""
    host = host.lower()
    if host in MADE_UP_NAMES or host == "localhost" or host == LOOPBACK:
        return LOOPBACK
    return None


def _split_authority(authority: str, default_port: int) -> tuple[str, int]:
    host, _, port = authority.rpartition(":")
    if not host or not port.isdigit():
        return authority, default_port
    return host, int(port)


class ScriptedProxy:
    """An HTTP proxy on loopback that records every request head it gets,
    CONNECT included, exactly as it arrived.

    A CONNECT is answered with connect_reply; when that is a 2xx, the
    connection becomes a tunnel to the named host. An absolute-form request
    is answered with plain_reply when given, else forwarded in origin form to
    the named host and its response (framed by Content-Length) sent back. The
    made-up names, "localhost" and 127.0.0.1 lead to 127.0.0.1; any other host
    gets a 502, so nothing leaves loopback.
    """

    def __init__(self, connect_reply: bytes = ESTABLISHED, plain_reply: Optional[bytes] = None):
        self.connect_reply = connect_reply
        self.plain_reply = plain_reply
        self._server = ScriptedServer(on_connection=self._serve)

    def __enter__(self) -> "ScriptedProxy":
        self._server.__enter__()
        return self

    def __exit__(self, *exc_info) -> None:
        self._server.__exit__(*exc_info)

    @property
    def port(self) -> int:
        return self._server.port

    def url(self, userinfo: Optional[str] = None) -> str:
        credentials = f"{userinfo}@" if userinfo is not None else ""
        return f"http://{credentials}{LOOPBACK}:{self.port}"

    @property
    def requests(self) -> list[Request]:
        return self._server.requests

    @property
    def connections_accepted(self) -> int:
        return self._server.connections_accepted

    @property
    def errors(self) -> list[Exception]:
        return self._server.errors

    def _serve(self, connection: Connection) -> None:
        while not connection.closed:
            head = connection.read_head()
            if head is None:
                return
            request = Request(head, connection.number)
            self._server.record(request)
            if request.method == "CONNECT":
                self._tunnel(request, connection)
                return
            self._forward(request, connection)

    def _tunnel(self, request: Request, connection: Connection) -> None:
        connection.send(self.connect_reply)
        if not self.connect_reply.split(b" ", 2)[1].startswith(b"2"):
            return
        host, port = _split_authority(request.target, 443)
        address = _upstream_address(host)
        if address is None:
            return
        with socket.create_connection((address, port), timeout=10) as upstream:
            upstream.settimeout(None)
            # Bytes the client sent after the CONNECT head, already read.
            pending = connection._buffer
            connection._buffer = b""
            if pending:
                upstream.sendall(pending)
            relay(connection.sock, upstream)

    def _forward(self, request: Request, connection: Connection) -> None:
        if self.plain_reply is not None:
            connection.send(self.plain_reply)
            return
        target = urlsplit(request.target)
        address = _upstream_address(target.hostname or "") if target.scheme == "http" else None
        if address is None:
            connection.send(http_response(502, b"no such host here"))
            return
        path = (target.path or "/") + (f"?{target.query}" if target.query else "")
        # The proxy's own credentials stop here, as at any proxy.
        lines = request.raw.split(b"\r\n")[1:]
        kept = [line for line in lines if not line.lower().startswith(b"proxy-authorization:")]
        head = f"GET {path} HTTP/1.1\r\n".encode("latin-1") + b"\r\n".join(kept)
        with socket.create_connection((address, target.port or 80), timeout=10) as upstream:
            upstream.sendall(head)
            reply = Connection(upstream, 0)
            response_head = reply.read_head()
            if response_head is None:
                connection.close()
                return
            length = Request(response_head, 0).header("Content-Length")
            body = reply.read_exactly(int(length)) if length is not None else b""
        connection.send(response_head + body)


def relay(client: socket.socket, upstream: socket.socket) -> None:
    """Copies bytes both ways until either side closes. Either may be a TLS
    socket, whose decrypted bytes select cannot see: they are drained too."""
    sockets = [client, upstream]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for source in readable:
            target = upstream if source is client else client
            try:
                data = source.recv(65536)
                if not data:
                    return
                target.sendall(data)
                while getattr(source, "pending", lambda: 0)():
                    target.sendall(source.recv(65536))
            except OSError:
                return
