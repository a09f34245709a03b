"""The stand-in for orvo_assistance_server that every Python suite runs the UI server against:
rpc.sock (HTTP/1.1 requests, JSON-RPC on POST /rpc) and events.sock (length-prefixed event
envelopes) under $ORVO_SOCKET_DIR/orvo_assistance/.

StandInRpc reads each request by its Content-Length, records it, and answers it with the bytes
its answer function returns. The answers the suites use are here too:
- identity_answers: user.me from a table of identities, one fixed result for every other call,
  "file" for an attachment download (the live-event and cross-site suites);
- digest_echo: the body's length and SHA-256 and the caller, so that a test sees that a body of
  tens of MiB arrived whole (the HTTP/2, body budget and departed client suites);
- request_echo: the request as it arrived, and user.me like the real backend resolves the seeded
  users (the dev stack's stand-in program, tests/devstack/fake_backend.py).
A request can be held unanswered (see StandInRpc) to see what the server does while it waits and
whether it gives up the connection.

StandInEvents accepts the server's subscriber, keeps every connection open, and writes envelopes
to the newest one when the test says so."""

import hashlib
import json
import os
import re
import select
import socket
import struct
import threading
import time

HOLD_LIMIT = 30  # seconds a held request waits at most, so a forgotten one ends its thread


class UnixServer:
    """A listening Unix socket whose connections go to on_connection, from a thread of its own.
    A socket file left at the path by an earlier run is replaced."""

    def __init__(self, path):
        if os.path.exists(path):
            os.unlink(path)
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


class Request:
    """One request as it arrived on rpc.sock."""

    def __init__(self, head, body):
        self.head = head  # bytes, up to the blank line, which it leaves out
        self.body = body
        lines = head.decode("latin-1").split("\r\n")
        self.line = lines[0]
        self.verb, self.target, self.version = (self.line.split(" ", 2) + ["", ""])[:3]
        self.headers = []  # (name, value) in order, names as sent
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name, value.strip(" \t")))
        self.user = self.header("X-Orvo-User")
        self.call = parse_call(body)  # the JSON-RPC object of the body, {} when it holds none
        self.method = self.call.get("method")
        self.params = self.call.get("params")

    def header(self, name):
        found = [value for field, value in self.headers if field.lower() == name.lower()]
        return found[0] if found else None

    def keeps_connection(self):
        return self.version == "HTTP/1.1" and (self.header("Connection") or "").lower() != "close"


def parse_call(body):
    try:
        call = json.loads(body) if body else {}
    except ValueError:
        return {}
    return call if isinstance(call, dict) else {}


class RequestReader:
    """Reads the requests of one connection, each framed by its head's Content-Length (none
    means no body); what follows a request stays for the next one."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = bytearray()  # grows in place: a body of tens of MiB arrives in many pieces

    def next(self):
        """The next request; None when the peer closed the connection before a whole one."""
        while b"\r\n\r\n" not in self.buffer:
            if not self._more(65536):
                return None
        end = self.buffer.index(b"\r\n\r\n")
        head = bytes(self.buffer[:end])
        length = re.search(rb"\r\ncontent-length:[ \t]*(\d+)", head, re.IGNORECASE)
        length = int(length.group(1)) if length else 0
        start = end + 4
        while len(self.buffer) < start + length:
            if not self._more(1 << 20):
                return None
        body = bytes(self.buffer[start:start + length])
        del self.buffer[:start + length]
        return Request(head, body)

    def _more(self, size):
        try:
            chunk = self.conn.recv(size)
        except OSError:
            return False
        self.buffer += chunk
        return bool(chunk)


class StandInRpc(UnixServer):
    """rpc.sock. Each request is recorded, then answered with answer(self, request) and the
    connection closed, so a reply needs no Content-Length; with keep_alive, a connection that
    HTTP/1.1 keeps open carries on with its next request (nginx's upstream keep-alive).

    A request whose JSON-RPC method is in `hang`, or whose body starts with b"slow", is held
    unanswered until `release` is set; if the server closes the connection first, it counts as
    abandoned and is never answered."""

    def __init__(self, path, answer, keep_alive=False):
        self.answer = answer
        self.keep_alive = keep_alive
        self.requests = []  # (head, body) of every request, in arrival order
        self.calls = []  # (method, params, X-Orvo-User) of those that carried a JSON-RPC method
        self.identities = {}  # X-Orvo-User value -> the JSON text of user.id, for identity_answers
        self.names = {}  # X-Orvo-User value -> the user.name identity_answers gives, if any
        self.hang = set()
        self.release = threading.Event()
        self.hanging = 0  # requests held now
        self.most_hanging = 0
        self.abandoned = 0
        self.answered = 0
        self.lock = threading.Lock()
        super().__init__(path)

    def on_connection(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            reader = RequestReader(conn)
            while True:
                request = reader.next()
                if request is None:
                    return
                with self.lock:
                    self.requests.append((request.head, request.body))
                    if request.method is not None:
                        self.calls.append((request.method, request.params, request.user))
                if self._holds(request) and not self._released(conn):
                    return
                try:
                    conn.sendall(self.answer(self, request))
                except OSError:
                    return
                with self.lock:
                    self.answered += 1
                if not (self.keep_alive and request.keeps_connection()):
                    return

    def _holds(self, request):
        return request.method in self.hang or request.body.startswith(b"slow")

    def _released(self, conn):
        """Waits for `release`; False, counted as abandoned, when the server closed the
        connection first."""
        with self.lock:
            self.hanging += 1
            self.most_hanging = max(self.most_hanging, self.hanging)
        deadline = time.monotonic() + HOLD_LIMIT
        closed = False
        while not self.release.wait(0.01) and time.monotonic() < deadline:
            if select.select([conn], [], [], 0)[0]:
                try:
                    closed = not conn.recv(1, socket.MSG_PEEK)
                except OSError:
                    closed = True
                if closed:
                    break
        with self.lock:
            self.hanging -= 1
            self.abandoned += int(closed)
        return not closed

    def count(self):
        with self.lock:
            return len(self.requests)

    def calls_of(self, method):
        with self.lock:
            return [(params, user) for name, params, user in self.calls if name == method]

    def count_of(self, method):
        return len(self.calls_of(method))

    def close(self):
        self.release.set()
        super().close()


class StandInEvents(UnixServer):
    """events.sock: accepts the server's subscriber, keeps every connection open, and writes
    envelopes (a 4-byte big-endian length, then the JSON) to the newest one."""

    def __init__(self, path):
        self.connections = []
        self.changed = threading.Condition()
        super().__init__(path)

    def on_connection(self, conn):
        with self.changed:
            self.connections.append(conn)
            self.changed.notify_all()

    def wait_connections(self, count, timeout=10.0):
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.connections) >= count, timeout):
                raise AssertionError("timed out waiting for %d subscriber connection(s)" % count)

    def send_raw(self, data):
        self.connections[-1].sendall(data)

    def send(self, recipients, event):
        body = json.dumps({"recipients": recipients, "event": event}).encode()
        self.send_raw(struct.pack(">I", len(body)) + body)

    def close(self):
        super().close()
        for conn in self.connections:
            conn.close()


# --- answers ---

def identity_answers(result="null"):
    """user.me resolves X-Orvo-User through the stand-in's `identities` ({"user":{"id":...}}, with
    the "name" of `names` when it has one), or is the error -32001 for anyone not in it; every other call gets `result` (JSON text); an
    attachment download gets the four bytes "file"."""

    def answer(rpc, request):
        if request.line.startswith("GET /api/attachment/"):
            return b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 4\r\n\r\nfile"
        reply = result
        if request.method == "user.me":
            if request.user not in rpc.identities:
                return (b"HTTP/1.1 200 OK\r\n\r\n"
                        b'{"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"unknown"}}')
            reply = '{"user":{"id":%s}}' % rpc.identities[request.user]
            if request.user in rpc.names:
                reply = '{"user":{"id":%s,"name":%s}}' % (rpc.identities[request.user],
                                                         json.dumps(rpc.names[request.user]))
        return b'HTTP/1.1 200 OK\r\n\r\n{"jsonrpc":"2.0","id":1,"result":%s}' % reply.encode()

    return answer


def digest_echo(_rpc, request):
    """The body's length and SHA-256 and the caller's X-Orvo-User, as a JSON document."""
    reply = {
        "length": len(request.body),
        "sha256": hashlib.sha256(request.body).hexdigest(),
        "user": request.user,
    }
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + json.dumps(reply).encode()


SEEDED_USERS = ["alice", "bob", "carol", "dave"]  # ids 1 to 4, as the real backend seeds them


def request_echo(_rpc, request):
    """Every request is answered with 200 and a JSON echo of what arrived: the HTTP method, the
    path, the JSON-RPC method, the X-Orvo-User header (null when absent) and all headers, as the
    result of a JSON-RPC reply for POST /rpc and as a plain document otherwise. The one exception
    is user.me, which resolves the X-Orvo-User name like the real backend:
    {"authenticated":true,"user":{"id":1,"name":"alice"}} for alice (ids 1 to 4 in the order of
    SEEDED_USERS), {"authenticated":false} for anyone else. Each JSON-RPC call is also logged
    to stdout as "rpc METHOD PARAMS", so that a test can see what the UI server sent on its own.
    HEAD gets an empty 200; methods besides GET, POST, PUT and DELETE get 501."""
    if request.verb == "HEAD":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
    if request.verb not in ("GET", "POST", "PUT", "DELETE"):
        return b"HTTP/1.1 501 Unsupported method\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    user = request.user
    if request.method:
        print("rpc", request.method, json.dumps(request.params, sort_keys=True), flush=True)
    if request.method == "user.me":
        if user in SEEDED_USERS:
            result = {"authenticated": True, "user": {"id": SEEDED_USERS.index(user) + 1, "name": user}}
        else:
            result = {"authenticated": False}
    else:
        result = {
            "http_method": request.verb,
            "path": request.target,
            "method": request.method,
            "x_orvo_user": user,
            "headers": {name.lower(): value for name, value in request.headers},
        }
    if request.verb == "POST" and request.target == "/rpc":
        document = {"jsonrpc": "2.0", "id": request.call.get("id"), "result": result}
    else:
        document = result
    body = json.dumps(document).encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body
