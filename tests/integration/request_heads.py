"""The request heads the binary must send over HTTP/1.1, built from their
parts, for tests that compare the bytes a server received."""

import base64
from typing import Optional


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
