"""What the scripted backends of the Python suites share: reading one request the server sends
to rpc.sock (one request per connection, its length in Content-Length)."""

import re


def read_request(conn):
    """Returns (head, body, user) for one request, user being the X-Orvo-User value or None;
    None when the peer closed the connection first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return None
        body += chunk
    user = re.search(rb"\r\nX-Orvo-User: ([^\r]*)", head)
    return head, body, user.group(1).decode() if user else None
