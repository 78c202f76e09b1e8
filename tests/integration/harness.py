"""Shared pieces of the integration tests: a scripted HTTP server on loopback,
throwaway certificates, a runner for the speed binary, and an oracle for the
report it prints.

A test scripts the server with a handler, a function called once per request
with the request and the connection it came on; the handler writes whatever
raw bytes it likes back:

    def handler(request, connection):
        connection.send(http_response(200, b"hello"))

    with ScriptedServer(handler) as server:
        status, stdout, stderr = run_speed(["-url", server.url("/x")])
    check_report(stdout, data_size=5)
    server.requests[0].raw   # the request head exactly as it arrived
"""

from __future__ import annotations

import atexit
import base64
import contextlib
import ctypes
import functools
import hashlib
import http
import math
import os
import re
import secrets
import shlex
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from decimal import ROUND_FLOOR, Decimal, localcontext
from pathlib import Path
from typing import Callable, Iterable, Optional, Sequence

LOOPBACK = "127.0.0.1"
LOOPBACK_V6 = "::1"

# ---------------------------------------------------------------------------
# Running the binary


def speed_binary() -> str:
    """The binary under test: $SPEED_BINARY as ctest sets it, else the build tree."""
    binary = os.environ.get("SPEED_BINARY")
    if binary:
        return binary
    return str(Path(__file__).resolve().parents[2] / "build" / "speed")


def _emulator() -> list[str]:
    return shlex.split(os.environ.get("SPEED_LAUNCHER", ""))


def without_libraries() -> bool:
    """True when every run of the binary goes where no shared library can be
    loaded ($SPEED_WITHOUT_LIBRARIES set, for a static build)."""
    return bool(os.environ.get("SPEED_WITHOUT_LIBRARIES"))


def speed_launcher() -> list[str]:
    """The program that runs the binary, from $SPEED_LAUNCHER: nothing for a
    native binary, "wine" (or a path to it) for the Windows build, qemu-user
    (qemu-aarch64-static) for a build for another processor; in front of it
    without_libraries.py when without_libraries() holds. Like qemu-user, the
    launcher then takes -0 and the program path the binary is to see."""
    covering = [sys.executable, str(Path(__file__).with_name("without_libraries.py"))] if without_libraries() else []
    return [*covering, *_emulator()]


def _launcher_name() -> str:
    launcher = _emulator()
    return Path(launcher[0]).name if launcher else ""


def under_wine() -> bool:
    return _launcher_name().startswith("wine")


def pinned_engine() -> bool:
    """True for the builds that carry their own curl, built with the
    project's recorded changes (packaging/linux/curl-*.patch): speed.exe and
    the static builds for any Linux. The package runs Debian's libcurl."""
    return under_wine() or without_libraries()


def under_emulation() -> bool:
    """True when qemu-user runs a binary built for another processor."""
    return _launcher_name().startswith("qemu-")


def emulated_cpu() -> Optional[str]:
    """The core that $SPEED_LAUNCHER has qemu-user emulate (its -cpu), or
    None for qemu-user's default, the most capable core it has."""
    launcher = _emulator()
    if under_emulation() and "-cpu" in launcher[:-1]:
        return launcher[launcher.index("-cpu") + 1]
    return None


# How much longer a run may take under qemu-user, which translates every
# instruction: decoding a large gzip body takes several times as long there.
EMULATION_SLOWDOWN = 5


def run_timeout(seconds: float) -> float:
    """A run's time limit: the given one for a native binary, stretched under
    emulation. The tool's own time limits are measured inside it and stay."""
    return seconds * EMULATION_SLOWDOWN if under_emulation() else seconds


def path_for_binary(path: os.PathLike | str) -> str:
    """A file name as the binary under test spells it (a Windows one under Wine)."""
    if not under_wine():
        return str(path)
    completed = run_launched([*speed_launcher(), "winepath", "-w", str(path)], capture_output=True, timeout=60)
    completed.check_returncode()
    return completed.stdout.decode().strip()


@functools.cache
def program_path() -> str:
    """The program path the binary sees as its first argument when run_speed
    starts it: the binary's own path, or under Wine its Windows form."""
    return path_for_binary(speed_binary())


def skip_under_wine(reason: str) -> None:
    """Skips the calling test (or subtest) when the binary runs under Wine."""
    if under_wine():
        raise unittest.SkipTest(f"not under Wine: {reason}")


# The libcurl of each Debian release the suites run on: Debian 12 (make
# check), Debian 13 and unstable (make check-releases, in a root of each).
# An outcome that differs by libcurl is tied to the first of these it holds
# for (by_libcurl), and the release table of docs/releases.md names the same
# versions.
LIBCURL_DEBIAN_12 = (7, 88)
LIBCURL_DEBIAN_13 = (8, 14)
LIBCURL_UNSTABLE = (8, 23)


def by_libcurl(outcomes: dict):
    """The entry of outcomes that holds for the libcurl under test. Each key,
    a (major, minor) version, is the first libcurl its entry holds for, up to
    the next key: {LIBCURL_DEBIAN_12: a, LIBCURL_UNSTABLE: b} gives a from
    7.88 up to 8.22 and b from 8.23 on. A libcurl older than every key has no
    known outcome: the test fails rather than guess."""
    version = libcurl_version()
    held = [first for first in outcomes if first <= version]
    if not held:
        raise AssertionError(f"no outcome known for libcurl {version[0]}.{version[1]}")
    return outcomes[max(held)]


def skip_on_libcurl(first: tuple[int, int], reason: str, before: Optional[tuple[int, int]] = None) -> None:
    """Skips the calling test (or subtest) on libcurl `first` and later, up
    to but not including `before` when given."""
    version = libcurl_version()
    if first <= version and (before is None or version < before):
        span = f"{first[0]}.{first[1]}" + (f" and later, before {before[0]}.{before[1]}" if before else " and later")
        raise unittest.SkipTest(f"not on libcurl {span}: {reason}")


def speed_env(ca_file: Optional[os.PathLike] = None, extra: Optional[dict] = None) -> dict:
    """An environment for the binary that the machine's settings can't leak into.

    Proxy variables and REQUEST_METHOD are dropped, and so are the trust-store
    variables; ca_file, when given, becomes the only extra trusted CA through
    SSL_CERT_FILE. extra is applied last (a proxy test sets HTTPS_PROXY there).
    """
    dropped = {"REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}
    env = {
        name: value
        for name, value in os.environ.items()
        if name not in dropped and not name.lower().endswith("_proxy")
    }
    if ca_file is not None:
        env["SSL_CERT_FILE"] = str(ca_file)
    if extra:
        env.update(extra)
    return env


def _wine_failed_to_start(status: int, stdout: bytes, stderr: bytes) -> bool:
    """Whether a run under Wine ended before any code of the binary ran.

    About one start in two thousand under Wine ends at once with a non-zero
    status (1 and 66 seen) and no output at all; a program that does nothing
    but print a word does the same. The binary never ends that way itself:
    every run of it writes a line, and a crash under Wine writes Wine's
    report of it.
    """
    return under_wine() and status != 0 and not stdout and not stderr


def run_launched(command: Sequence[str], **options) -> subprocess.CompletedProcess:
    """subprocess.run for a command that starts a program through the
    launcher: the binary under test, or under Wine one of Wine's programs. A
    start that Wine failed is tried again, at most twice."""
    for _ in range(3):
        completed = subprocess.run(command, **options)
        if not _wine_failed_to_start(completed.returncode, completed.stdout, completed.stderr):
            break
    return completed


def run_speed(
    args: Sequence[str],
    env: Optional[dict] = None,
    timeout: float = 30,
    argv0: Optional[str] = None,
) -> tuple[int, bytes, bytes]:
    """Runs the binary with args; returns (exit status, stdout, stderr).

    argv0 replaces the program path the binary sees as its first argument.
    """
    binary = speed_binary()
    if argv0 is not None and argv0 != binary:
        skip_under_wine("Wine makes the program path from the binary's own")
    if under_wine():
        command = [*speed_launcher(), binary, *args]
    elif speed_launcher():
        # qemu-user, and without_libraries.py, hand the binary the program
        # path their -0 option names.
        command = [*speed_launcher(), *(["-0", argv0] if argv0 is not None else []), binary, *args]
    else:
        command = [argv0 if argv0 is not None else binary, *args]
    completed = run_launched(
        command,
        executable=None if speed_launcher() else binary,
        env=speed_env() if env is None else env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=run_timeout(timeout),
    )
    return completed.returncode, completed.stdout, completed.stderr


@functools.cache
def libcurl_version() -> tuple[int, int]:
    """(major, minor) of the libcurl the binary under test runs with: the one
    the dynamic loader picks for it in the test environment (LD_LIBRARY_PATH
    included). speed.exe, and a build for another processor run by qemu-user,
    link libcurl from the same Debian release as the system's, so there the
    system's version stands for it. A static build has its libcurl inside,
    and the test runner names its version in $SPEED_LIBCURL_VERSION."""
    pinned = os.environ.get("SPEED_LIBCURL_VERSION")
    if pinned:
        found = re.match(r"(\d+)\.(\d+)", pinned)
        if not found:
            raise AssertionError(f"SPEED_LIBCURL_VERSION is no version: {pinned!r}")
        return int(found.group(1)), int(found.group(2))
    path = "libcurl.so.4"
    if not under_wine() and not under_emulation():
        listed = subprocess.run(
            ["ldd", speed_binary()], env=speed_env(), capture_output=True, text=True, timeout=30, check=True
        ).stdout
        found = re.search(r"libcurl\S*\.so\S* => (\S+)", listed)
        if found:
            path = found.group(1)
    library = ctypes.CDLL(path)
    library.curl_version.restype = ctypes.c_char_p
    found = re.match(rb"libcurl/(\d+)\.(\d+)", library.curl_version())
    if not found:
        raise AssertionError(f"cannot tell the libcurl version of {path}")
    return int(found.group(1)), int(found.group(2))


@dataclass(frozen=True)
class MeasuredRun:
    status: int
    stdout: bytes
    stderr: bytes
    peak_kib: int  # the binary's own peak resident set (VmHWM), 0 when never seen


def _peak_kib(pid: int) -> Optional[int]:
    try:
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def run_speed_measured(args: Sequence[str], env: Optional[dict] = None, timeout: float = 30) -> MeasuredRun:
    """Like run_speed, and samples the binary's peak memory while it runs.

    The peak is read from /proc/PID/status (VmHWM) every few milliseconds;
    it only grows, so the last reading before the exit is the run's peak.
    Unlike the children's ru_maxrss it is the binary's alone, not the
    largest of everything this test process ever started.
    """
    for _ in range(3):
        run = _run_measured_once(args, env, timeout)
        if not _wine_failed_to_start(run.status, run.stdout, run.stderr):
            break
    return run


def _run_measured_once(args: Sequence[str], env: Optional[dict], timeout: float) -> MeasuredRun:
    binary = speed_binary()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        # Under Wine the sampled process is the loader that runs speed.exe,
        # so the peak includes Wine's own share; the tests compare peaks
        # of one launcher with each other.
        process = subprocess.Popen(
            [*speed_launcher(), binary, *args],
            env=speed_env() if env is None else env,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=err,
        )
        peak = 0
        deadline = time.monotonic() + run_timeout(timeout)
        try:
            while process.poll() is None:
                if time.monotonic() > deadline:
                    raise subprocess.TimeoutExpired([binary, *args], timeout)
                peak = max(peak, _peak_kib(process.pid) or 0)
                time.sleep(0.005)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        out.seek(0)
        err.seek(0)
        return MeasuredRun(process.returncode, out.read(), err.read(), peak)


# The built-in addresses are public; only a namespace whose one interface is
# loopback makes it safe to let the binary try them.
_OFFLINE_SCRIPT = 'ip link set lo up && exec $SPEED_LAUNCHER "$SPEED_BINARY" "$@"'
# A made-up name resolves to loopback when the binary sees a hosts file of
# ours in place of /etc/hosts, in a mount namespace of its own.
_PRIVATE_HOSTS_SCRIPT = 'mount --bind "$1" /etc/hosts && shift && exec $SPEED_LAUNCHER "$SPEED_BINARY" "$@"'


@functools.cache
def namespace_refusal(kind: str) -> Optional[str]:
    """Why `unshare --net` or `unshare --mount` can't be used here, or None."""
    tool, probe = {"net": ("ip", "ip link set lo up"), "mount": ("mount", "mount --bind /etc/hosts /etc/hosts")}[kind]
    if shutil.which("unshare") is None or shutil.which(tool) is None:
        return f"the unshare and {tool} commands are needed"
    try:
        result = subprocess.run(["unshare", f"--{kind}", "sh", "-c", probe], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    if result.returncode != 0:
        return result.stderr.decode(errors="replace").strip() or f"exit status {result.returncode}"
    return None


# Root without its power to read and search any file whatever its mode, so
# that a file of mode 000 cannot be read: setpriv takes the two
# capabilities out of every program it starts.
WITHOUT_READ_OVERRIDE = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]


def _run_in_namespace(kind: str, script: str, script_args: Sequence[str], env: Optional[dict], timeout: float,
                      prefix: Sequence[str] = ()):
    refusal = namespace_refusal(kind)
    if refusal is not None:
        raise unittest.SkipTest(f"no private {kind} namespace (unshare --{kind}): {refusal}")
    completed = run_launched(
        [*prefix, "unshare", f"--{kind}", "sh", "-c", script, "sh", *script_args],
        env={
            **(speed_env() if env is None else env),
            "SPEED_BINARY": speed_binary(),
            "SPEED_LAUNCHER": shlex.join(speed_launcher()),
        },
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=run_timeout(timeout),
    )
    return completed.returncode, completed.stdout, completed.stderr


def run_speed_offline(
    args: Sequence[str], timeout: float = 30, env: Optional[dict] = None
) -> tuple[int, bytes, bytes]:
    """Like run_speed, but inside a private network namespace with only lo up.

    Skips the calling test when the namespace can't be made, for the binary
    must never reach its built-in public addresses, nor look up a made-up
    name anywhere but here.
    """
    return _run_in_namespace("net", _OFFLINE_SCRIPT, args, env, timeout)


def run_speed_with_hosts(
    args: Sequence[str], hosts: str, timeout: float = 30, env: Optional[dict] = None
) -> tuple[int, bytes, bytes]:
    """Like run_speed, with `hosts` as the binary's /etc/hosts."""
    with tempfile.TemporaryDirectory(prefix="speed-tests-hosts-") as directory:
        hosts_file = Path(directory) / "hosts"
        hosts_file.write_text(hosts, encoding="utf-8")
        return _run_in_namespace("mount", _PRIVATE_HOSTS_SCRIPT, [str(hosts_file), *args], env, timeout)


_MOUNTS_SCRIPT = (
    'while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 125; shift 2; done; shift; '
    'exec $SPEED_LAUNCHER "$SPEED_BINARY" "$@"'
)


def run_speed_with_mounts(
    mounts: Sequence[tuple[os.PathLike | str, str]], args: Sequence[str], timeout: float = 30,
    env: Optional[dict] = None, prefix: Sequence[str] = (),
) -> tuple[int, bytes, bytes]:
    """Like run_speed, in a mount namespace of its own where each (source,
    target) of mounts puts the file or directory source in place of target,
    in that order. prefix (WITHOUT_READ_OVERRIDE) goes in front of it all."""
    bound = [str(part) for mount in mounts for part in mount]
    return _run_in_namespace("mount", _MOUNTS_SCRIPT, [*bound, "--", *args], env, timeout, prefix)


# A name server that takes every query and never answers: a UDP socket on
# 127.0.0.1:53 that the binary inherits and nobody reads. The resolver
# configuration names it, and it waits timeout:30 for each of 3 attempts.
_SILENT_RESOLVER_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n"
_SILENT_NAME_SERVER = (
    "import os, socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind(('127.0.0.1', 53))\n"
    "os.set_inheritable(s.fileno(), True)\n"
    "os.execvp(sys.argv[1], sys.argv[1:])\n"
)
_SILENT_RESOLVER_SCRIPT = (
    'ip link set lo up && mount --bind "$1" /etc/resolv.conf && shift && '
    'exec "$PYTHON" -c "$NAME_SERVER" $SPEED_LAUNCHER "$SPEED_BINARY" "$@"'
)


def _run_with_resolver_conf(resolver_conf: str, script: str, args: Sequence[str], env: dict, timeout: float):
    """Runs `script` under sh in a private network and mount namespace, with
    the path of a file holding resolver_conf as $1 and args after it."""
    for kind in ("net", "mount"):
        refusal = namespace_refusal(kind)
        if refusal is not None:
            raise unittest.SkipTest(f"no private {kind} namespace (unshare --{kind}): {refusal}")
    with tempfile.TemporaryDirectory(prefix="speed-tests-resolver-") as directory:
        conf = Path(directory) / "resolv.conf"
        conf.write_text(resolver_conf, encoding="ascii")
        completed = run_launched(
            ["unshare", "--net", "--mount", "sh", "-c", script, "sh", str(conf), *args],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
        )
    return completed.returncode, completed.stdout, completed.stderr


def run_speed_with_silent_name_server(args: Sequence[str], timeout: float = 30) -> tuple[int, bytes, bytes]:
    """Like run_speed_offline, with a resolver configuration of its own that
    names a silent name server on loopback: every lookup of a name that no
    hosts file knows hangs for 90 s."""
    env = {
        **speed_env(),
        "SPEED_BINARY": speed_binary(),
        "SPEED_LAUNCHER": shlex.join(speed_launcher()),
        "PYTHON": sys.executable,
        "NAME_SERVER": _SILENT_NAME_SERVER,
    }
    return _run_with_resolver_conf(_SILENT_RESOLVER_CONF, _SILENT_RESOLVER_SCRIPT, args, env, timeout)


_NAME_SERVERS_SCRIPT = (
    'ip link set lo up && mount --bind "$1" /etc/resolv.conf && '
    'shift && exec "$PYTHON" "$NAME_SERVERS" "$@"'
)


def run_speed_with_name_servers(
    name: str, resolver_conf: str, args: Sequence[str], timeout: float = 30
) -> tuple[int, bytes, bytes]:
    """Runs the binary in a private network and mount namespace whose
    /etc/resolv.conf is resolver_conf, beside the name servers and the web
    server of name_servers.py (127.0.0.1 silent, 127.0.0.2 answering `name`
    once, http://name:8080/). stderr ends with the JSON line of the answered
    lookups."""
    env = {
        **speed_env(),
        "PYTHON": sys.executable,
        "NAME_SERVERS": str(Path(__file__).resolve().parent / "name_servers.py"),
    }
    command = [name, "--", *speed_launcher(), speed_binary(), *args]
    return _run_with_resolver_conf(resolver_conf, _NAME_SERVERS_SCRIPT, command, env, run_timeout(timeout))


@functools.cache
def user_agent() -> str:
    """The binary's User-Agent, taken from a request it sent; the version part
    moves with every release, so it is read rather than written down."""
    with ScriptedServer(replying(http_response(200, b"agent"))) as server:
        run_speed(["-url", server.url("/")])
    agent = server.requests[0].header("User-Agent") if server.requests else None
    if agent is None or not agent.startswith("speed/") or len(agent) == len("speed/"):
        raise AssertionError(f"expected a User-Agent of speed/<version>, got {agent!r}")
    return agent


# ---------------------------------------------------------------------------
# The scripted server


@dataclass(frozen=True)
class Request:
    """One request head as it arrived, up to and including the blank line."""

    raw: bytes
    connection: int  # 0 for the server's first accepted connection, 1 for the next, ...

    @property
    def request_line(self) -> str:
        return self.raw.split(b"\r\n", 1)[0].decode("latin-1")

    @property
    def method(self) -> str:
        return self.request_line.split(" ")[0]

    @property
    def target(self) -> str:
        parts = self.request_line.split(" ")
        return parts[1] if len(parts) > 1 else ""

    @property
    def headers(self) -> list[tuple[str, str]]:
        """(name, value) pairs in order, names as sent."""
        pairs = []
        for line in self.raw.decode("latin-1").split("\r\n")[1:]:
            if not line:
                break
            name, _, value = line.partition(":")
            pairs.append((name, value.strip()))
        return pairs

    def header(self, name: str) -> Optional[str]:
        """The first value of a header, its name compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class Connection:
    """One accepted connection, as a handler sees it."""

    def __init__(self, sock: socket.socket, number: int):
        self.sock = sock
        self.number = number
        self.alpn: Optional[str] = None  # the protocol ALPN chose, on TLS
        self.closed = False
        self._buffer = b""

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def read_head(self, limit: int = 1 << 20) -> Optional[bytes]:
        """Reads up to and including the next blank line; None when the peer
        closed first. Bytes read beyond it stay for the next read."""
        while b"\r\n\r\n" not in self._buffer:
            if len(self._buffer) > limit:
                raise ValueError(f"no end of head in {limit} bytes")
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self._buffer += chunk
        end = self._buffer.index(b"\r\n\r\n") + 4
        head, self._buffer = self._buffer[:end], self._buffer[end:]
        return head

    def read_exactly(self, count: int) -> bytes:
        while len(self._buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"peer closed after {len(self._buffer)} of {count} bytes")
            self._buffer += chunk
        data, self._buffer = self._buffer[:count], self._buffer[count:]
        return data

    def close(self) -> None:
        """An orderly close: close_notify on TLS, then FIN."""
        if self.closed:
            return
        self.closed = True
        if isinstance(self.sock, ssl.SSLSocket):
            try:
                # unwrap waits for the peer's close_notify; the client may
                # never send one.
                self.sock.settimeout(2)
                self.sock.unwrap()
            except (OSError, ValueError):
                pass
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def reset(self) -> None:
        """An abortive close: the peer gets a TCP reset, not an end of stream."""
        if self.closed:
            return
        self.closed = True
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


Handler = Callable[[Request, Connection], None]


class ScriptedServer:
    """An HTTP/1.1 server on loopback whose every answer is scripted.

    For each request head read, the handler is called with the Request and
    the Connection; after it returns the server reads the next request on the
    same connection (keep-alive) unless the handler closed it. on_connection,
    when given, replaces that loop and takes the whole Connection (for
    HTTP/2, tunnels, or a server that never answers). With tls, each
    connection is a TLS server connection made with that context.

    Every request head is recorded, in arrival order, with the number of the
    connection it came on. Use it as a context manager.
    """

    def __init__(
        self,
        handler: Optional[Handler] = None,
        *,
        tls: Optional[ssl.SSLContext] = None,
        host: str = LOOPBACK,
        on_connection: Optional[Callable[[Connection], None]] = None,
    ):
        if (handler is None) == (on_connection is None):
            raise ValueError("give exactly one of handler and on_connection")
        self.host = host
        self._handler = handler
        self._on_connection = on_connection or self._serve_requests
        self._tls = tls
        self._lock = threading.Lock()
        self._requests: list[Request] = []
        self._live: dict[int, socket.socket] = {}
        self._accepted = 0
        self.tls_failures: list[Exception] = []  # handshakes that failed
        self.errors: list[Exception] = []  # handlers that raised
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._server = _TCPServer((host, 0), family, self)
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )

    def __enter__(self) -> "ScriptedServer":
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def stop(self) -> None:
        self._server.shutdown()
        with self._lock:
            live = list(self._live.values())
        for sock in live:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()  # joins the connection threads
        self._thread.join()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    def url(self, path: str = "/", host: Optional[str] = None, scheme: Optional[str] = None) -> str:
        host = host or self.host
        if ":" in host:
            host = f"[{host}]"
        scheme = scheme or ("https" if self._tls else "http")
        return f"{scheme}://{host}:{self.port}{path}"

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    @property
    def connections_accepted(self) -> int:
        with self._lock:
            return self._accepted

    def record(self, request: Request) -> None:
        """Adds a request to the record; for on_connection scripts that read their own."""
        with self._lock:
            self._requests.append(request)

    def _serve_requests(self, connection: Connection) -> None:
        while not connection.closed:
            head = connection.read_head()
            if head is None:
                return
            request = Request(head, connection.number)
            self.record(request)
            self._handler(request, connection)

    def _serve(self, sock: socket.socket) -> None:
        with self._lock:
            number = self._accepted
            self._accepted += 1
            self._live[number] = sock
        connection = Connection(sock, number)
        try:
            if self._tls is not None:
                sock.settimeout(10)
                try:
                    sock = self._tls.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    with self._lock:
                        self.tls_failures.append(error)
                    return
                sock.settimeout(None)
                with self._lock:
                    self._live[number] = sock
                connection = Connection(sock, number)
                connection.alpn = sock.selected_alpn_protocol()
            self._on_connection(connection)
        except (ConnectionError, TimeoutError, ssl.SSLError):
            pass  # the client went away; what it saw is the test's business
        except Exception as error:
            with self._lock:
                self.errors.append(error)
            raise
        finally:
            connection.close()
            with self._lock:
                self._live.pop(number, None)


class _TCPServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    block_on_close = True

    def __init__(self, address, family, owner: ScriptedServer):
        self.address_family = family
        self.owner = owner
        super().__init__(address, _ConnectionHandler)


class _ConnectionHandler(socketserver.BaseRequestHandler):
    def handle(self) -> None:
        self.server.owner._serve(self.request)


def silent_listener(stack: contextlib.ExitStack, host: str, port: int = 0) -> int:
    """A listener on host:port (0: any free port, which it returns) whose
    accept queue is full, so the kernel drops every further SYN to it
    without an answer: from outside it looks like a host that is gone.
    Loopback needs no packet filter for this. Closed with the stack."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = stack.enter_context(socket.socket(family))
    listener.bind((host, port))
    listener.listen(0)
    port = listener.getsockname()[1]
    # One connection that is never accepted fills a queue of length 0.
    filler = stack.enter_context(socket.socket(family))
    filler.connect((host, port))
    return port


class closed_port:
    """A loopback port that refuses connections: bound, never listening, held
    for the duration of the with block so nothing else can take it."""

    def __init__(self, host: str = LOOPBACK):
        self._sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self._sock.bind((host, 0))

    def __enter__(self) -> int:
        return self._sock.getsockname()[1]

    def __exit__(self, *exc_info) -> None:
        self._sock.close()


# ---------------------------------------------------------------------------
# Building responses


def http_response(
    status: "int | str" = 200,
    body: bytes = b"",
    headers: Iterable[tuple[str, str]] = (),
    *,
    content_length: bool = True,
) -> bytes:
    """A response as raw bytes.

    status is a code (sent with its usual phrase) or a whole status line sent
    as it stands. Content-Length is added after the given headers unless
    content_length is False.
    """
    if isinstance(status, int):
        status = f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}"
    lines = [status, *(f"{name}: {value}" for name, value in headers)]
    if content_length:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def chunked(pieces: Iterable[bytes], trailers: Iterable[tuple[str, str]] = ()) -> bytes:
    """A body in chunked transfer coding, one chunk per piece, then the last chunk."""
    out = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces if piece)
    out += b"0\r\n" + b"".join(f"{n}: {v}\r\n".encode("latin-1") for n, v in trailers) + b"\r\n"
    return out


def replying(data: bytes, *, then: str = "keep") -> Handler:
    """A handler that sends data to every request, then keeps the connection
    open ("keep"), closes it ("close") or resets it ("reset")."""
    if then not in ("keep", "close", "reset"):
        raise ValueError(then)

    def handler(request: Request, connection: Connection) -> None:
        connection.send(data)
        if then == "close":
            connection.close()
        elif then == "reset":
            connection.reset()

    return handler


# ---------------------------------------------------------------------------
# Certificates


@dataclass(frozen=True)
class Leaf:
    cert_file: Path
    key_file: Path


def _openssl(*args: str) -> None:
    completed = subprocess.run(["openssl", *args], capture_output=True, timeout=30)
    if completed.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{completed.stderr.decode(errors='replace')}")


def _der_children(content: bytes) -> list[tuple[int, bytes]]:
    """The (tag, content) of each DER element in content, in order."""
    children = []
    offset = 0
    while offset < len(content):
        tag, length = content[offset], content[offset + 1]
        offset += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(content[offset : offset + count], "big")
            offset += count
        children.append((tag, content[offset : offset + length]))
        offset += length
    return children


def _pem_der(path: Path) -> bytes:
    """The DER bytes of the one PEM block in path, whatever its label."""
    lines = path.read_text().strip().splitlines()
    return base64.b64decode("".join(line for line in lines if not line.startswith("-----")))


def _signature_is_full_length(signed: bytes) -> bool:
    """Whether both r and s of the P-256 signature of this certificate or
    revocation list (DER) take all 32 bytes."""
    _, body = _der_children(signed)[0]
    _, bits = _der_children(body)[2]
    _, pair = _der_children(bits[1:])[0]  # after the bit string's unused-bits byte
    return all(int.from_bytes(value, "big").bit_length() > 248 for _, value in _der_children(pair))


def _sign_until_wine_reads_it(sign: Callable[[], None], signed: Path) -> None:
    """Runs sign, which signs the file signed with a P-256 key, again until
    Wine can check the signature.

    Wine's crypt32 calls an ECDSA signature invalid when its r or s is shorter
    than the curve's 32 bytes, which one random signature in about 64 is; a
    good chain is then rejected with "invalid signature". Windows and OpenSSL
    take such signatures, and the tests are not about Wine's defect.
    """
    for _ in range(64):
        sign()
        if not under_wine() or _signature_is_full_length(_pem_der(signed)):
            return
    raise RuntimeError(f"no full-length signature for {signed} in 64 tries")


class CertificateAuthority:
    """A throwaway CA, with its key, in directory: a root, or an intermediate
    CA when issuer is given."""

    def __init__(self, directory: Path, name: str, issuer: Optional["CertificateAuthority"] = None):
        self.directory = directory
        self.name = name
        self.cert_file = directory / f"{name}-ca.crt"
        self.key_file = directory / f"{name}-ca.key"
        self.intermediate = issuer is not None
        config = directory / f"{name}-ca.cnf"
        config.write_text(
            "[req]\ndistinguished_name = dn\nprompt = no\n"
            # Each test process has CAs of its own, and under Wine they all land
            # in one root store: a name of their own keeps the chain engine from
            # taking another process's CA of the same name as the issuer.
            f"[dn]\nCN = speed tests {name} CA {directory.name}\n"
            "[ext]\nbasicConstraints = critical, CA:TRUE\n"
            "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"
            + ("authorityKeyIdentifier = keyid\n" if issuer else "")
        )
        new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(self.key_file)]
        if issuer is None:
            _sign_until_wine_reads_it(
                lambda: _openssl("req", "-x509", "-config", str(config), "-extensions", "ext", *new_key,
                                 "-out", str(self.cert_file), "-days", "2"),
                self.cert_file,
            )
        else:
            csr = directory / f"{name}-ca.csr"
            _openssl("req", "-new", "-config", str(config), *new_key, "-out", str(csr))
            issuer.sign(csr, config, self.cert_file, days=2)

    def sign(self, csr: Path, config: Path, out: Path, days: int) -> None:
        """Signs csr with the extensions of config's [ext]; valid from now for
        days (a negative count gives a certificate that has expired)."""
        _sign_until_wine_reads_it(
            lambda: _openssl(
                "x509", "-req", "-in", str(csr), "-CA", str(self.cert_file), "-CAkey", str(self.key_file),
                "-set_serial", str(secrets.randbits(63)), "-days", str(days),
                "-extfile", str(config), "-extensions", "ext", "-out", str(out),
            ),
            out,
        )

    def issue(
        self,
        name: str,
        dns_names: Sequence[str] = ("localhost",),
        ip_addresses: Sequence[str] = (LOOPBACK, LOOPBACK_V6),
        days: int = 2,
        crl_url: Optional[str] = None,
    ) -> Leaf:
        """A server certificate for exactly these names and addresses, valid
        for days from now, naming crl_url as where its revocation list is;
        its file holds this CA's certificate after the leaf's when the CA is
        an intermediate, as a server sends them."""
        config = self.directory / f"{name}.cnf"
        csr = self.directory / f"{name}.csr"
        leaf = Leaf(self.directory / f"{name}.crt", self.directory / f"{name}.key")
        alt_names = [f"DNS:{dns}" for dns in dns_names] + [f"IP:{ip}" for ip in ip_addresses]
        config.write_text(
            "[req]\ndistinguished_name = dn\nprompt = no\n"
            f"[dn]\nCN = {(list(dns_names) + list(ip_addresses))[0]}\n"
            "[ext]\nbasicConstraints = critical, CA:FALSE\n"
            "keyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\n"
            f"subjectAltName = {', '.join(alt_names)}\n"
            "authorityKeyIdentifier = keyid\n"
            + (f"crlDistributionPoints = URI:{crl_url}\n" if crl_url else "")
        )
        _openssl(
            "req", "-new", "-config", str(config),
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", str(leaf.key_file), "-out", str(csr),
        )
        self.sign(csr, config, leaf.cert_file, days)
        if self.intermediate:
            with leaf.cert_file.open("a") as chain:
                chain.write(self.cert_file.read_text())
        return leaf

    def revocation_list(self, revoked: Sequence[Leaf]) -> bytes:
        """A CRL of this CA (DER) that lists these leaves as revoked."""
        now = time.strftime("%y%m%d%H%M%SZ", time.gmtime())
        lines = []
        for leaf in revoked:
            serial = subprocess.run(
                ["openssl", "x509", "-noout", "-serial", "-in", str(leaf.cert_file)],
                capture_output=True, timeout=30, check=True,
            ).stdout.decode().strip().split("=", 1)[1]
            lines.append(f"R\t301231000000Z\t{now}\t{serial}\tunknown\t/CN=revoked\n")
        database = self.directory / f"{self.name}-crl-index.txt"
        database.write_text("".join(lines))
        config = self.directory / f"{self.name}-crl.cnf"
        config.write_text(
            f"[ca]\ndefault_ca = this\n[this]\ndatabase = {database}\n"
            "default_md = sha256\ndefault_crl_days = 2\n"
        )
        pem = self.directory / f"{self.name}.crl"
        _sign_until_wine_reads_it(
            lambda: _openssl("ca", "-gencrl", "-config", str(config), "-keyfile", str(self.key_file),
                             "-cert", str(self.cert_file), "-out", str(pem)),
            pem,
        )
        return _pem_der(pem)


@dataclass(frozen=True)
class Certificates:
    ca_file: Path  # the CA that speed_env(ca_file=...) makes the binary trust
    ca: CertificateAuthority
    good: Leaf  # localhost, 127.0.0.1 and ::1, from the trusted CA
    untrusted: Leaf  # the same names, from a CA the binary does not trust
    wrong_name: Leaf  # from the trusted CA, for another host only


@functools.cache
def certificates() -> Certificates:
    """The throwaway PKI of this test process, made on first use."""
    directory = Path(tempfile.mkdtemp(prefix="speed-tests-pki-"))
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    trusted = CertificateAuthority(directory, "trusted")
    stranger = CertificateAuthority(directory, "stranger")
    if under_wine():
        _trust_in_windows_store(trusted.cert_file)
    return Certificates(
        ca_file=trusted.cert_file,
        ca=trusted,
        good=trusted.issue("good"),
        untrusted=stranger.issue("untrusted"),
        wrong_name=trusted.issue("wrong-name", dns_names=("elsewhere.invalid",), ip_addresses=()),
    )


def _trust_in_windows_store(cert_file: Path) -> None:
    """Adds the CA to the machine's root store of Wine's prefix: the Windows
    build trusts that store alone, and SSL_CERT_FILE means nothing to it.

    The registry value is the store's serialised form of the certificate: one
    element of id 32 (the certificate itself), encoding 1, length, DER bytes.
    """
    der = _pem_der(cert_file)
    blob = struct.pack("<III", 32, 1, len(der)) + der
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    key = f"HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\{thumbprint}"
    run_launched(
        [*speed_launcher(), "reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"],
        capture_output=True,
        timeout=60,
    ).check_returncode()


def subject_hash(cert_file: os.PathLike | str) -> str:
    """The name OpenSSL looks a CA up under in a hashed directory, but its ".0"."""
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(cert_file)], capture_output=True,
                          text=True, timeout=30, check=True).stdout.strip()


def tls_server_context(leaf: Leaf, alpn: Sequence[str] = ("http/1.1",)) -> ssl.SSLContext:
    """A server context presenting leaf; alpn lists the protocols it may select."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(leaf.cert_file, leaf.key_file)
    if alpn:
        context.set_alpn_protocols(list(alpn))
    return context


# ---------------------------------------------------------------------------
# What the binary prints

START_LINE = b"Starting to download file....\n"
FAILURE_LABEL = "Error reading Web resource: "


def failure_output(status_text: str) -> bytes:
    """The three lines of a failed request whose response had this status text."""
    return f"{FAILURE_LABEL} {status_text}\nCould not download resource\nExiting!\n".encode()


def check_failure(stdout: bytes) -> str:
    """Asserts stdout is the three failure lines with some non-empty reason
    after the label; returns that reason."""
    text = stdout.decode("utf-8", errors="replace")
    lines = text.split("\n")
    prefix = FAILURE_LABEL + " "
    if (
        len(lines) != 4
        or lines[3] != ""
        or not lines[0].startswith(prefix)
        or lines[1:3] != ["Could not download resource", "Exiting!"]
    ):
        raise AssertionError(f"expected the three failure lines, got {stdout!r}")
    reason = lines[0][len(prefix):]
    if not reason.strip():
        raise AssertionError(f"expected a reason after the failure label, got {lines[0]!r}")
    return reason


def f32(value: float) -> float:
    """value rounded to single precision, ties to even."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def _f32_from_bits(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def _shortest_digits(value: float) -> tuple[str, int]:
    """(digits, x) with value == d1.d2...dn x 10^x read back in single
    precision: the shortest such digits, the nearest of that length, ties to
    an even last digit."""
    bits = struct.unpack("<I", struct.pack("<f", value))[0]
    with localcontext() as context:
        context.prec = 400
        exact = Decimal(value)
        below = Decimal(_f32_from_bits(bits - 1))
        above = Decimal(2) ** 128 if bits + 1 == 0x7F800000 else Decimal(_f32_from_bits(bits + 1))
        low, high = (below + exact) / 2, (exact + above) / 2
        # A value with an even significand keeps the halfway points.
        inclusive = bits % 2 == 0

        def reads_back(candidate: Decimal) -> bool:
            return low < candidate < high or (inclusive and candidate in (low, high))

        for length in range(1, 10):
            scale = Decimal(10) ** (exact.adjusted() - length + 1)
            floor = (exact / scale).to_integral_value(rounding=ROUND_FLOOR)
            fitting = [n for n in (floor, floor + 1) if reads_back(n * scale)]
            if fitting:
                best = min(fitting, key=lambda n: (abs(n * scale - exact), int(n) % 2))
                digits = str(int(best))
                exponent = (exact.adjusted() - length + 1) + len(digits) - 1
                return digits.rstrip("0"), exponent
    raise AssertionError(f"no shortest form for {value!r}")


def float32_text(value: float) -> str:
    """The report's text form of a single-precision number."""
    value = f32(value)
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    if value == 0:
        return "-0" if math.copysign(1, value) < 0 else "0"
    if value < 0:
        return "-" + float32_text(-value)
    digits, x = _shortest_digits(value)
    if x < -4 or x >= 6:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{mantissa}e{'+' if x >= 0 else '-'}{abs(x):02d}"
    if x < 0:
        return "0." + "0" * (-x - 1) + digits
    whole = digits[: x + 1].ljust(x + 1, "0")
    rest = digits[x + 1:]
    return whole + ("." + rest if rest else "")


def duration_text(nanoseconds: int) -> str:
    """The report's text form of a duration."""
    if nanoseconds < 0:
        return "-" + duration_text(-nanoseconds)
    if nanoseconds == 0:
        return "0s"

    def fraction(remainder: int, width: int) -> str:
        return "." + str(remainder).rjust(width, "0").rstrip("0") if remainder else ""

    if nanoseconds < 1000:
        return f"{nanoseconds}ns"
    if nanoseconds < 1_000_000:
        return f"{nanoseconds // 1000}{fraction(nanoseconds % 1000, 3)}\u00b5s"
    if nanoseconds < 1_000_000_000:
        return f"{nanoseconds // 1_000_000}{fraction(nanoseconds % 1_000_000, 6)}ms"
    seconds, nanos = divmod(nanoseconds, 1_000_000_000)
    hours, seconds = divmod(seconds, 3600)
    minutes, seconds = divmod(seconds, 60)
    text = f"{hours}h" if hours else ""
    text += f"{minutes}m" if hours or minutes else ""
    return text + f"{seconds}{fraction(nanos, 9)}s"


_FRACTION_WIDTH = {"ns": 0, "\u00b5s": 3, "ms": 6, "s": 9}


def parse_duration(text: str) -> int:
    """Nanoseconds of a duration in its exact text form; ValueError for any
    other text (trailing zeros, a wrong unit, a missing 0m, ...)."""
    short = re.fullmatch(r"(\d+)(?:\.(\d+))?(ns|\u00b5s|ms)", text)
    long = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?(\d+)(?:\.(\d+))?(s)", text)
    if short:
        whole, fraction, unit = short.groups()
        whole = int(whole)
    elif long:
        hours, minutes, seconds, fraction, unit = long.groups()
        whole = (int(hours or 0) * 60 + int(minutes or 0)) * 60 + int(seconds)
    else:
        raise ValueError(f"not a well-formed duration: {text!r}")
    width = _FRACTION_WIDTH[unit]
    fraction = fraction or ""
    if len(fraction) > width:
        raise ValueError(f"not a well-formed duration: {text!r}")
    nanoseconds = whole * 10**width + int(fraction.ljust(width, "0") or 0)
    if duration_text(nanoseconds) != text:
        raise ValueError(f"not a well-formed duration: {text!r}")
    return nanoseconds


def expected_speeds(get_time_ns: int, data_size: int) -> tuple[str, str]:
    """Texts of the megabit and megabyte figures, computed in single
    precision from the whole milliseconds of the read time."""
    size = f32(data_size)
    seconds = f32(f32(get_time_ns // 1_000_000) / 1000)

    def per_second(megas: float) -> float:
        return math.inf if seconds == 0 else f32(megas / seconds)

    megabits = per_second(f32(f32(data_size * 8) / 2**20))
    megabytes = per_second(f32(size / 2**20))
    return float32_text(megabits), float32_text(megabytes)


@dataclass(frozen=True)
class Report:
    open_time_ns: int
    get_time_ns: int


REPORT_RULE = "-" * 52


def report_text(open_time: str, get_time: str, data_size: int) -> str:
    """The eleven report lines for these duration texts and byte count."""
    megabits, megabytes = expected_speeds(parse_duration(get_time), data_size)
    lines = [
        REPORT_RULE,
        "Network download speed test by Larkwell",
        REPORT_RULE,
        "",
        f"Time for connection:  {open_time}",
        f"Time to get file:  {get_time}",
        f"Total data downloaded:  {float32_text(f32(data_size) / 1024)} KiloBytes",
        "Your network speed is:",
        "=" * 21,
        f"{megabits} Mega-Bits/second or  {megabytes} Mega-Bytes/second",
        "",
    ]
    return "".join(line + "\n" for line in lines)


def check_report(stdout: bytes, data_size: int) -> Report:
    """Asserts stdout is the start line and then the report of a body of
    data_size bytes; returns the two measured times.

    The times themselves can't be known in advance: their lines must hold
    well-formed durations, and the speeds must be those that follow from the
    printed read time and data_size.
    """
    text = stdout.decode("utf-8", errors="replace")
    lines = text.split("\n")
    times = []
    for index, label in ((5, "Time for connection:  "), (6, "Time to get file:  ")):
        line = lines[index] if len(lines) > index else ""
        if not line.startswith(label):
            raise AssertionError(f"report line {index}: expected {label!r} and a duration, got:\n{text}")
        try:
            times.append(parse_duration(line[len(label):]))
        except ValueError as error:
            raise AssertionError(f"report line {index}: {error}; whole output:\n{text}") from None
    open_time, get_time = (line.split(":  ", 1)[1] for line in lines[5:7])
    expected = START_LINE.decode() + report_text(open_time, get_time, data_size)
    if text != expected:
        raise AssertionError(f"report for {data_size} bytes\nexpected:\n{expected}\nactual:\n{text}")
    if times[0] <= 0:
        raise AssertionError(f"time for connection must be positive, got {open_time}")
    return Report(*times)
