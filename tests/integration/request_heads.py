"""The request heads the binary must send over HTTP/1.1, built from their
parts, for tests that compare the bytes a server received."""

import base64
import functools
from typing import Optional

from harness import ScriptedServer, http_response, replying, run_speed


def expected_request(
    target: str,
    host: str,
    user_agent: str,
    credentials: Optional[str] = None,
    referer: Optional[str] = None,
) -> bytes:
    """The whole head of one request; credentials is "user:password" as it
    goes into Basic authorization, before Base64."""
    lines = [f"GET {target} HTTP/1.1", f"Host: {host}", f"User-Agent: {user_agent}"]
    if credentials is not None:
        lines.append("Authorization: Basic " + base64.b64encode(credentials.encode()).decode())
    if referer is not None:
        lines.append(f"Referer: {referer}")
    lines.append("Accept-Encoding: gzip")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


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
