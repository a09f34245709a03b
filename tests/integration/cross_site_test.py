"""Cross-site browser requests: /rpc, /api/attachment/{id} and the /ws/user/{id} upgrade refuse a
page of another origin with 403 before any backend call, over HTTP/1.1 (raw requests,
python3-websockets) and HTTP/2 (curl); programs that send neither Origin nor Sec-Fetch-Site
(curl) pass as before; --allowed-origin and ORVO_ALLOWED_ORIGINS add origins."""

import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import websockets

from scripted_peers import connectable, wait_for
from stand_in_backend import StandInEvents, StandInRpc, identity_answers

SERVER = os.environ.get("ORVO_UI_BINARY", "build-asan/orvo_assistance_ui")

REFUSAL = "cross-site request refused"
ALLOWED = "https://portal.example.com"


class Stack:
    """The real server with the stand-in backend: every call is answered "relayed", alice is
    user 1, and events.sock stays silent."""

    def __init__(self, args=(), env_extra=None):
        self.dir = tempfile.mkdtemp(prefix="orvo-xsite-")
        sockets = os.path.join(self.dir, "orvo_assistance")
        os.makedirs(sockets)
        self.ui_sock = os.path.join(sockets, "ui.sock")
        self.backend = StandInRpc(os.path.join(sockets, "rpc.sock"), identity_answers('"relayed"'))
        self.backend.identities = {"alice": "1"}
        self.events = StandInEvents(os.path.join(sockets, "events.sock"))
        env = {"PATH": "/usr/bin:/bin", "ORVO_SOCKET_DIR": self.dir, "HOME": self.dir}
        for passed in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if passed in os.environ:
                env[passed] = os.environ[passed]
        env.update(env_extra or {})
        self.log_path = os.path.join(self.dir, "server.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([SERVER, *args], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(self._listening, what="the server to listen")

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("the server ended:\n" + self.output())
        return connectable(self.ui_sock)

    def output(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def raw(self, request):
        """One raw HTTP/1.1 exchange on its own connection: (status, body)."""
        with socket.socket(socket.AF_UNIX) as conn:
            conn.connect(self.ui_sock)
            conn.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    raise AssertionError("no answer: %r" % data)
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            status = int(head.split(b" ")[1])
            if status == 101:
                return status, ""
            length = int(head.lower().split(b"content-length: ", 1)[1].split(b"\r\n", 1)[0])
            while len(body) < length:
                body += conn.recv(65536)
            return status, body.decode()

    def curl(self, path, *options):
        """curl on ui.sock: (status, body)."""
        done = subprocess.run(["curl", "-sS", "--max-time", "20", "--unix-socket", self.ui_sock,
                               "-w", "\n%{http_code}", *options, "http://chat.example.com" + path],
                              capture_output=True, text=True, check=True)
        body, status = done.stdout.rsplit("\n", 1)
        return int(status), body

    def close(self):
        self.process.kill()
        self.process.wait()
        self.log.close()
        self.backend.close()
        self.events.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def request_bytes(route, headers):
    """A raw request for one of the three guarded routes with `headers` (a list of pairs)."""
    lines = []
    if route == "rpc":
        body = b'{"jsonrpc":"2.0","id":1,"method":"message.send","params":{}}'
        lines.append("POST /rpc HTTP/1.1")
        extra = [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))]
    elif route == "attachment":
        body = b""
        lines.append("GET /api/attachment/5 HTTP/1.1")
        extra = []
    else:
        body = b""
        lines.append("GET /ws/user/1 HTTP/1.1")
        extra = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
                 ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")]
    for name, value in [*headers, ("X-Orvo-User", "alice"), *extra]:
        lines.append("%s: %s" % (name, value))
    if route != "ws":
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


PASSED = {"rpc": 200, "attachment": 200, "ws": 101}

# (what, headers, refused) over all three routes, the server run with --allowed-origin ALLOWED.
CASES = [
    ("a program: no Origin, no Sec-Fetch-Site", [("Host", "chat.example.com")], False),
    ("same origin", [("Host", "chat.example.com"), ("Origin", "http://chat.example.com")], False),
    ("same origin, https on its default port",
     [("Host", "chat.example.com"), ("Origin", "https://chat.example.com")], False),
    ("same origin through a proxy: X-Forwarded-Host with its port",
     [("Host", "localhost"), ("X-Forwarded-Host", "127.0.0.1:8080"), ("Origin", "http://127.0.0.1:8080")], False),
    ("an allowed origin", [("Host", "chat.example.com"), ("Origin", ALLOWED)], False),
    ("a typed address or bookmark", [("Host", "chat.example.com"), ("Sec-Fetch-Site", "none")], False),
    ("same origin without Origin", [("Host", "chat.example.com"), ("Sec-Fetch-Site", "same-origin")], False),
    ("another site", [("Host", "chat.example.com"), ("Origin", "https://evil.example")], True),
    ("another port of the same host",
     [("Host", "127.0.0.1:8080"), ("Origin", "http://127.0.0.1:9090")], True),
    ("another host of the same site",
     [("Host", "chat.example.com"), ("Origin", "http://files.example.com")], True),
    ("Host matches but X-Forwarded-Host does not",
     [("Host", "evil.example"), ("X-Forwarded-Host", "chat.example.com"), ("Origin", "http://evil.example")], True),
    ("null origin (sandboxed frame)", [("Host", "chat.example.com"), ("Origin", "null")], True),
    ("no Origin, Sec-Fetch-Site cross-site",
     [("Host", "chat.example.com"), ("Sec-Fetch-Site", "cross-site")], True),
    ("no Origin, Sec-Fetch-Site same-site (another port or host of the site)",
     [("Host", "chat.example.com"), ("Sec-Fetch-Site", "same-site")], True),
    ("an Origin but no Host", [("Origin", "http://chat.example.com")], True),
]


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(args=["--allowed-origin", ALLOWED])

    @classmethod
    def tearDownClass(cls):
        output = cls.stack.output()
        cls.stack.close()
        for marker in ("ERROR: AddressSanitizer", "runtime error:"):
            assert marker not in output, output[-4000:]

    def test_table_over_the_three_routes(self):
        for route in ("rpc", "attachment", "ws"):
            for what, headers, refused in CASES:
                with self.subTest(route=route, case=what):
                    before = self.stack.backend.count()
                    marks = self.stack.backend.count_of("presence.mark_connection")
                    status, body = self.stack.raw(request_bytes(route, headers))
                    if refused:
                        self.assertEqual((status, body), (403, REFUSAL))
                        self.assertEqual(self.stack.backend.count(), before, "the backend was called")
                    else:
                        self.assertEqual(status, PASSED[route], body)
                        wait_for(lambda: self.stack.backend.count() > before, what="the backend call")
                    if status == 101:
                        # The socket closed: online, then offline; nothing may follow later.
                        wait_for(lambda: self.stack.backend.count_of("presence.mark_connection") == marks + 2,
                                 what="the socket's presence marks")

    def test_refused_before_method_and_parameter_checks(self):
        # A foreign page gets the same answer whatever it sends, and nothing reaches the backend.
        foreign = [("Host", "chat.example.com"), ("Origin", "https://evil.example")]
        before = self.stack.backend.count()
        for line in ("DELETE /api/attachment/5 HTTP/1.1", "GET /api/attachment/x HTTP/1.1",
                     "GET /ws/user/1?resume_from=x HTTP/1.1", "OPTIONS /rpc HTTP/1.1"):
            with self.subTest(line=line):
                raw = "\r\n".join([line, *("%s: %s" % h for h in foreign), "Connection: close"])
                self.assertEqual(self.stack.raw((raw + "\r\n\r\n").encode()), (403, REFUSAL))
        self.assertEqual(self.stack.backend.count(), before)

    def test_other_routes_are_not_guarded(self):
        foreign = ["Host: chat.example.com", "Origin: https://evil.example", "Connection: close"]
        for path in ("/health", "/", "/static/favicon.svg", "/manifest"):
            with self.subTest(path=path):
                raw = "\r\n".join(["GET %s HTTP/1.1" % path, *foreign])
                status, _ = self.stack.raw((raw + "\r\n\r\n").encode())
                self.assertEqual(status, 200)

    def test_curl_without_browser_headers_passes(self):
        status, body = self.stack.curl("/rpc", "-H", "Content-Type: text/plain",
                                       "--data", '{"jsonrpc":"2.0","id":1,"method":"system.ping"}')
        self.assertEqual((status, json.loads(body)["result"]), (200, "relayed"))
        self.assertEqual(self.stack.curl("/api/attachment/7"), (200, "file"))

    def test_http2_alike(self):
        for origin, expected in (("https://evil.example", (403, REFUSAL)),
                                 ("http://chat.example.com", (200, "file")),
                                 (ALLOWED, (200, "file"))):
            with self.subTest(origin=origin):
                before = self.stack.backend.count()
                self.assertEqual(self.stack.curl("/api/attachment/7", "--http2-prior-knowledge",
                                                 "-H", "Origin: " + origin), expected)
                self.assertEqual(self.stack.backend.count() > before, expected[0] == 200)
        status, body = self.stack.curl("/rpc", "--http2-prior-knowledge", "-H", "Sec-Fetch-Site: cross-site",
                                       "--data", "{}")
        self.assertEqual((status, body), (403, REFUSAL))

    def test_websocket_client_with_origin(self):
        async def attempt(origin):
            try:
                async with websockets.unix_connect(self.stack.ui_sock, "ws://chat.example.com/ws/user/1",
                                                   origin=origin, extra_headers={"X-Orvo-User": "alice"}):
                    return 101
            except websockets.exceptions.InvalidStatusCode as refused:
                return refused.status_code

        for origin, status in (("https://evil.example", 403), ("http://chat.example.com", 101), (ALLOWED, 101)):
            with self.subTest(origin=origin):
                self.assertEqual(asyncio.run(attempt(origin)), status)

    def test_refusal_is_logged(self):
        self.stack.raw(request_bytes("rpc", [("Host", "chat.example.com"), ("Origin", "https://logged.example")]))
        wait_for(lambda: "https://logged.example" in self.stack.output(), what="the log line")
        self.assertIn("cross-site request refused", self.stack.output())


class Settings(unittest.TestCase):
    def run_with(self, args=(), env=None):
        stack = Stack(args=args, env_extra=env)
        self.addCleanup(stack.close)
        return stack

    def status_for(self, stack, origin):
        return stack.raw(request_bytes("attachment", [("Host", "chat.example.com"), ("Origin", origin)]))[0]

    def test_environment_list(self):
        stack = self.run_with(env={"ORVO_ALLOWED_ORIGINS": "https://a.example,HTTP://B.example:80"})
        self.assertEqual([self.status_for(stack, o) for o in ("https://a.example", "http://b.example",
                                                              "http://a.example", "https://c.example")],
                         [200, 200, 403, 403])

    def test_command_line_repeated_and_comma_separated_replaces_environment(self):
        stack = self.run_with(args=["--allowed-origin", "https://a.example,https://b.example",
                                    "--allowed-origin", "http://[::1]:8443"],
                              env={"ORVO_ALLOWED_ORIGINS": "https://c.example"})
        self.assertEqual([self.status_for(stack, o) for o in ("https://a.example", "https://b.example",
                                                              "http://[::1]:8443", "https://c.example")],
                         [200, 200, 200, 403])

    def test_without_setting_only_the_own_origin(self):
        stack = self.run_with()
        self.assertEqual([self.status_for(stack, o) for o in ("http://chat.example.com", ALLOWED)], [200, 403])

    def test_bad_values_are_command_line_errors(self):
        for args, env in ((["--allowed-origin", "null"], {}), (["--allowed-origin", "https://a.example/path"], {}),
                          (["--allowed-origin", "a.example"], {}), ([], {"ORVO_ALLOWED_ORIGINS": "*"}),
                          (["--allowed-origin", ""], {})):
            with self.subTest(args=args, env=env):
                done = subprocess.run([SERVER, *args], env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                                                            "ORVO_SOCKET_DIR": "/nonexistent", **env},
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("--allowed-origin", done.stderr)


if __name__ == "__main__":
    unittest.main()
