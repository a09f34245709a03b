"""What the Python suites' scripted peers share: a listening Unix socket served from threads,
reading one request the server sends to rpc.sock, and waiting for a condition."""

import re
import socket
import threading
import time


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def connectable(path):
    """Whether something accepts connections on the Unix socket at path."""
    probe = socket.socket(socket.AF_UNIX)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


class UnixServer:
    """A listening Unix socket whose connections go to on_connection, from a thread of its own."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.on_connection(conn)

    def close(self):
        self.listener.close()


def read_request(conn):
    """Returns (head, body, user) for one request, user being the X-Orvo-User value or None;
    None when the peer closed the connection first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, start = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    body = bytearray(start)  # grows in place: a body of tens of MiB arrives in many pieces
    while len(body) < length:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return None
        body += chunk
    user = re.search(rb"\r\nX-Orvo-User: ([^\r]*)", head)
    return head, bytes(body), user.group(1).decode() if user else None
