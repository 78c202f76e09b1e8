"""An HTTP/2 server over TLS for the integration tests, built on h2.

It rides on the harness's ScriptedServer for the listening socket, TLS and
ALPN, and speaks HTTP/2 on every connection where ALPN chose "h2". Each
request goes to a responder, a function that takes the H2Request and returns
the H2Reply to send:

    def responder(request):
        return H2Reply(200, body=b"hello")

    with H2Server(responder) as server:
        run_speed(["-url", server.url("/x")], env=speed_env(ca_file=...))
    server.requests[0].headers   # the header list exactly as it arrived

Everything the client said that a test may look at is recorded: each
request's header list in order, the client's SETTINGS, and its WINDOW_UPDATE
frames.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

import h2.config
import h2.connection
import h2.errors
import h2.events

from harness import Connection, Leaf, ScriptedServer, certificates, tls_server_context

SETTINGS_ENABLE_PUSH = 0x2


@dataclass(frozen=True)
class H2Request:
    """One request's header block, exactly as it arrived."""

    headers: list[tuple[str, str]]  # (name, value) in order, pseudo-header fields included
    connection: int  # the harness's number of the connection it came on
    stream_id: int

    @property
    def pseudo(self) -> dict[str, str]:
        return {name: value for name, value in self.headers if name.startswith(":")}

    @property
    def regular(self) -> list[tuple[str, str]]:
        """The fields after the pseudo-header fields, in order."""
        return [(name, value) for name, value in self.headers if not name.startswith(":")]

    @property
    def path(self) -> str:
        return self.pseudo.get(":path", "")


@dataclass(frozen=True)
class H2Reply:
    """What to answer. content-length is sent after headers unless
    content_length is False; with reset_after, the stream is reset with
    reset_code (INTERNAL_ERROR unless given) once that many body bytes went
    out (0: right after the head); with reset_before_head, it is reset with
    no answer at all. trailers, when given, end the stream after the body."""

    status: int = 200
    body: bytes = b""
    headers: Sequence[tuple[str, str]] = ()
    content_length: bool = True
    reset_after: Optional[int] = None
    reset_code: int = h2.errors.ErrorCodes.INTERNAL_ERROR
    reset_before_head: bool = False
    trailers: Sequence[tuple[str, str]] = ()


@dataclass(frozen=True)
class WindowUpdate:
    connection: int
    stream_id: int  # 0 for the connection's own window
    increment: int


Responder = Callable[[H2Request], H2Reply]


@dataclass
class _Outgoing:
    data: bytes
    reset_after: Optional[int]
    reset_code: int
    trailers: Sequence[tuple[str, str]] = ()
    sent: int = 0


@dataclass
class _Record:
    requests: list[H2Request] = field(default_factory=list)
    settings: list[dict[int, int]] = field(default_factory=list)
    window_updates: list[WindowUpdate] = field(default_factory=list)
    protocols: list[Optional[str]] = field(default_factory=list)


class H2Server:
    """An HTTPS server that selects "h2" by ALPN (alpn may offer more, for a
    server that lets the client choose) and answers through the responder.
    A connection on which ALPN chose anything else is recorded and closed."""

    def __init__(
        self,
        responder: Responder,
        *,
        leaf: Optional[Leaf] = None,
        alpn: Sequence[str] = ("h2",),
        host: str = "127.0.0.1",
    ):
        self._responder = responder
        self._lock = threading.Lock()
        self._record = _Record()
        context = tls_server_context(leaf or certificates().good, alpn)
        self._server = ScriptedServer(on_connection=self._serve, tls=context, host=host)

    def __enter__(self) -> "H2Server":
        self._server.__enter__()
        return self

    def __exit__(self, *exc_info) -> None:
        self._server.__exit__(*exc_info)

    @property
    def port(self) -> int:
        return self._server.port

    def url(self, path: str = "/", host: Optional[str] = None) -> str:
        return self._server.url(path, host=host)

    @property
    def requests(self) -> list[H2Request]:
        with self._lock:
            return list(self._record.requests)

    @property
    def settings(self) -> list[dict[int, int]]:
        """Each SETTINGS frame the client sent (not its ACKs), in order."""
        with self._lock:
            return list(self._record.settings)

    @property
    def window_updates(self) -> list[WindowUpdate]:
        with self._lock:
            return list(self._record.window_updates)

    @property
    def protocols(self) -> list[Optional[str]]:
        """The protocol ALPN chose on each connection, in order of arrival."""
        with self._lock:
            return list(self._record.protocols)

    @property
    def errors(self) -> list[Exception]:
        """Faults of the server itself (a responder that raised, say)."""
        return self._server.errors

    @property
    def tls_failures(self) -> list[Exception]:
        return self._server.tls_failures

    def _serve(self, connection: Connection) -> None:
        with self._lock:
            self._record.protocols.append(connection.alpn)
        if connection.alpn != "h2":
            return
        config = h2.config.H2Configuration(
            client_side=False,
            header_encoding=None,
            # Record the client's header block as it came, faults included;
            # judging it is the tests' job.
            validate_inbound_headers=False,
            normalize_inbound_headers=False,
        )
        h2conn = h2.connection.H2Connection(config=config)
        h2conn.initiate_connection()
        sock = connection.sock
        sock.sendall(h2conn.data_to_send())
        outgoing: dict[int, _Outgoing] = {}
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for event in h2conn.receive_data(data):
                if not self._handle(event, h2conn, connection.number, outgoing):
                    sock.sendall(h2conn.data_to_send())
                    return
            self._pump(h2conn, outgoing)
            sock.sendall(h2conn.data_to_send())

    def _handle(self, event, h2conn, number: int, outgoing: dict[int, _Outgoing]) -> bool:
        """Acts on one event; False when the connection is over."""
        if isinstance(event, h2.events.RemoteSettingsChanged):
            settings = {int(code): change.new_value for code, change in event.changed_settings.items()}
            with self._lock:
                self._record.settings.append(settings)
        elif isinstance(event, h2.events.WindowUpdated):
            with self._lock:
                self._record.window_updates.append(WindowUpdate(number, event.stream_id, event.delta))
        elif isinstance(event, h2.events.RequestReceived):
            headers = [(name.decode("latin-1"), value.decode("latin-1")) for name, value in event.headers]
            request = H2Request(headers, number, event.stream_id)
            with self._lock:
                self._record.requests.append(request)
            self._answer(h2conn, request, self._responder(request), outgoing)
        elif isinstance(event, h2.events.StreamReset):
            outgoing.pop(event.stream_id, None)
        elif isinstance(event, h2.events.ConnectionTerminated):
            return False
        return True

    @staticmethod
    def _answer(h2conn, request: H2Request, reply: H2Reply, outgoing: dict[int, _Outgoing]) -> None:
        stream_id = request.stream_id
        if reply.reset_before_head:
            h2conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
            return
        headers = [(":status", str(reply.status)), *reply.headers]
        if reply.content_length:
            headers.append(("content-length", str(len(reply.body))))
        ends_here = not reply.body and reply.reset_after is None
        h2conn.send_headers(stream_id, headers, end_stream=ends_here)
        if not ends_here:
            outgoing[stream_id] = _Outgoing(reply.body, reply.reset_after, reply.reset_code, reply.trailers)

    @staticmethod
    def _pump(h2conn, outgoing: dict[int, _Outgoing]) -> None:
        """Sends what flow control allows of each pending body; the rest waits
        for the client's WINDOW_UPDATEs."""
        for stream_id in list(outgoing):
            pending = outgoing[stream_id]
            while True:
                limit = len(pending.data) if pending.reset_after is None else pending.reset_after
                if pending.sent >= limit:
                    if pending.reset_after is None and pending.trailers:
                        h2conn.send_headers(stream_id, list(pending.trailers), end_stream=True)
                    elif pending.reset_after is None:
                        h2conn.end_stream(stream_id)
                    else:
                        h2conn.reset_stream(stream_id, pending.reset_code)
                    del outgoing[stream_id]
                    break
                size = min(
                    limit - pending.sent,
                    h2conn.local_flow_control_window(stream_id),
                    h2conn.max_outbound_frame_size,
                )
                if size <= 0:
                    break
                h2conn.send_data(stream_id, pending.data[pending.sent : pending.sent + size])
                pending.sent += size
