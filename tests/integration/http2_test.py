"""HTTP/2 on ui.sock as clients written elsewhere see it: curl and h2load (Debian's
nghttp2-client) for what browsers' front proxies send, and Debian's python3-h2 (its state
machine, and hand-built frames) for multiplexing, flow control and what a well-behaved client
never sends. The real server runs against a fake rpc.sock backend."""

import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import hpack

from scripted_peers import wait_for
from stand_in_backend import StandInRpc, digest_echo

SERVER = os.environ.get("ORVO_UI_BINARY", "build-asan/orvo_assistance_ui")
SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MIB = 1024 * 1024
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SAFETY = 30  # seconds before a hung exchange fails the test; never a measured figure

# Frame types and error codes (RFC 9113).
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR = 0, 1, 3, 6
REFUSED_STREAM, COMPRESSION_ERROR = 7, 9


def vendor_sha256(served_name):
    with open(os.path.join(SOURCE_DIR, "web", "vendor-assets.txt")) as listing:
        for line in listing:
            fields = line.split()
            if fields and not line.startswith("#") and fields[0] == served_name:
                return fields[2]
    raise AssertionError(served_name + " is not in web/vendor-assets.txt")


class ServerCase(unittest.TestCase):
    """Each test gets its own server, socket directory and fake backend; afterwards the server
    must still be running and its sanitizers must have said nothing."""

    server_args = ()  # the command line after the program's name

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-h2-")
        sockets = os.path.join(self.dir, "orvo_assistance")
        os.makedirs(sockets)
        self.ui_sock = os.path.join(sockets, "ui.sock")
        self.rpc = StandInRpc(os.path.join(sockets, "rpc.sock"), digest_echo)
        env = {"PATH": "/usr/bin:/bin", "ORVO_SOCKET_DIR": self.dir, "HOME": self.dir}
        for passed in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if passed in os.environ:
                env[passed] = os.environ[passed]
        self.stdout = open(os.path.join(self.dir, "stdout"), "w+")
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+")
        self.process = subprocess.Popen([SERVER, *self.server_args], env=env, cwd=self.dir, stdout=self.stdout,
                                        stderr=self.stderr)
        wait_for(self._listening, SAFETY, "the server to listen")

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("server exited: " + self._stderr_text())
        with open(self.stdout.name) as out:
            return "RPC calls are routed" in out.read()

    def _stderr_text(self):
        with open(self.stderr.name) as err:
            return err.read()

    def tearDown(self):
        alive = self.process.poll() is None
        self.process.kill()
        self.process.wait()
        self.rpc.close()
        stderr = self._stderr_text()
        self.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.assertTrue(alive, "the server died: " + stderr)
        for report in ("AddressSanitizer", "runtime error:", "ThreadSanitizer", "LeakSanitizer"):
            self.assertNotIn(report, stderr)

    # --- curl and h2load ---

    def curl(self, *args, http2=True):
        command = ["curl", "-sS", "--max-time", str(SAFETY), "--unix-socket", self.ui_sock]
        if http2:
            command.append("--http2-prior-knowledge")
        result = subprocess.run(command + list(args), capture_output=True, check=True)
        return result.stdout

    def curl_response(self, *args, http2=True):
        """Status, lowered header fields and body of one exchange through curl, over HTTP/2
        unless told otherwise; an interim 100 (Continue) is left out."""
        raw = self.curl("-i", *args, http2=http2)
        head, _, body = raw.partition(b"\r\n\r\n")
        while head.split(b" ", 2)[1:2] == [b"100"]:
            head, _, body = body.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        self.assertTrue(lines[0].startswith("HTTP/2 " if http2 else "HTTP/1.1 "), lines[0])
        fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        return int(lines[0].split()[1]), [(name.lower(), value) for name, value in fields], body

    def h2load(self, *args):
        result = subprocess.run(["h2load", "-B", "unix:" + self.ui_sock] + list(args),
                                capture_output=True, text=True, timeout=SAFETY * 2)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    # --- python3-h2 ---

    def h2_client(self, settings=None):
        return H2Client(self.ui_sock, settings or {})

    def raw(self):
        return RawConnection(self.ui_sock)

    def post_file(self, path, body, *args, http2=True):
        """POSTs body through curl, from a file as a browser's upload would come."""
        name = os.path.join(self.dir, "body")
        with open(name, "wb") as out:
            out.write(body)
        return self.curl_response(*args, "--data-binary", "@" + name, "http://localhost" + path,
                                  http2=http2)

    def dropped_bodies(self, limit, path):
        """How many bodies the server's log says it dropped on path for being over limit."""
        with open(self.stdout.name) as out:
            return out.read().count("request body over the route's limit of %d bytes dropped; "
                                    "the handler sees it empty path=%s\n" % (limit, path))

    def assert_still_serving(self):
        status, _, body = self.curl_response("http://localhost/health")
        self.assertEqual(status, 200)
        self.assertIn(b'"status":"ok"', body)


class H2Client:
    """One HTTP/2 connection driven by the h2 state machine; collects what each stream got."""

    def __init__(self, path, settings):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(SAFETY)
        self.sock.connect(path)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.local_settings = h2.settings.Settings(client=True, initial_values=settings)
        self.conn.initiate_connection()
        self.streams = {}
        self.server_settings = {}
        self.auto_ack = True
        self.pongs = 0
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def request(self, method, path, headers=(), body=None, end_stream=True):
        stream_id = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "http"), (":authority", "localhost"),
                  (":path", path)] + list(headers)
        self.streams[stream_id] = {"informational": [], "headers": None, "data": b"",
                                   "ended": False, "reset": None}
        self.conn.send_headers(stream_id, fields, end_stream=end_stream and body is None)
        if body is not None:
            self.send_body(stream_id, body, end_stream)
        self.flush()
        return stream_id

    def send_body(self, stream_id, body, end_stream=True):
        body = memoryview(body)  # pieces are cut without copying what remains
        sent = 0
        while sent < len(body):
            if self.streams[stream_id]["reset"] is not None:
                return  # the server refused the stream while we waited for window
            size = min(self.conn.max_outbound_frame_size,
                       self.conn.local_flow_control_window(stream_id), len(body) - sent)
            if size == 0:
                self.pump()
                continue
            self.conn.send_data(stream_id, bytes(body[sent:sent + size]))
            sent += size
            self.flush()
        if end_stream:
            self.conn.end_stream(stream_id)
        self.flush()

    def pump(self):
        """Reads once and files the events; returns them."""
        data = self.sock.recv(1 << 16)
        if not data:
            raise ConnectionError("the server closed the connection")
        events = self.conn.receive_data(data)
        for event in events:
            stream = self.streams.get(getattr(event, "stream_id", None))
            if isinstance(event, h2.events.RemoteSettingsChanged):
                self.server_settings.update({code: value.new_value
                                             for code, value in event.changed_settings.items()})
            elif isinstance(event, h2.events.InformationalResponseReceived):
                stream["informational"].append(dict(event.headers))
            elif isinstance(event, h2.events.ResponseReceived):
                stream["headers"] = event.headers
            elif isinstance(event, h2.events.DataReceived):
                stream["data"] += event.data
                if self.auto_ack:
                    self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                        event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                stream["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                stream["reset"] = event.error_code
            elif isinstance(event, h2.events.PingAckReceived):
                self.pongs += 1
        self.flush()
        return events

    def pump_until(self, predicate):
        while not predicate():
            self.pump()

    def response(self, stream_id):
        self.pump_until(lambda: self.streams[stream_id]["ended"] or self.streams[stream_id]["reset"] is not None)
        return self.streams[stream_id]

    def ping_round_trip(self):
        """Returns once the server answered a PING: it has read everything sent before it."""
        pongs = self.pongs
        self.conn.ping(b"orvo-h2!")
        self.flush()
        self.pump_until(lambda: self.pongs > pongs)

    def close(self):
        self.sock.close()


def status_of(stream):
    return int(dict(stream["headers"])[":status"])


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


class RawConnection:
    """A socket speaking hand-built frames; splits what the server sends into frames."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(SAFETY)
        self.sock.connect(path)
        self.frames = []  # (type, flags, stream id, payload), all received so far
        self.closed = False
        self._buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, predicate):
        """Reads until `predicate(self.frames)` holds or the server closes the connection."""
        while not predicate(self.frames):
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                self.closed = True
                return
            self._buffer += chunk
            while len(self._buffer) >= 9:
                length = int.from_bytes(self._buffer[:3], "big")
                if len(self._buffer) < 9 + length:
                    break
                header, self._buffer = self._buffer[:9 + length], self._buffer[9 + length:]
                stream_id = int.from_bytes(header[5:9], "big") & 0x7FFFFFFF
                self.frames.append((header[3], header[4], stream_id, header[9:]))

    def read_to_end(self):
        self.read_until(lambda frames: False)

    def close(self):
        self.sock.close()


def goaway_code(frames):
    for kind, _, _, payload in frames:
        if kind == GOAWAY:
            return int.from_bytes(payload[4:8], "big")
    return None


def request_block(path="/health", method="GET", extra=()):
    return hpack.Encoder().encode([(":method", method), (":scheme", "http"),
                                   (":authority", "localhost"), (":path", path)] + list(extra))


class RealClients(ServerCase):
    """curl and h2load, over HTTP/2 with prior knowledge on the Unix socket."""

    def test_routes_head_405_and_fallback(self):
        cases = [
            # (curl arguments, status, expected fields, body)
            (["http://localhost/health"], 200, [("content-type", "application/json")], b'"status":"ok"'),
            (["-I", "http://localhost/manifest"], 200, [("content-type", "application/json")], b""),
            (["-X", "POST", "http://localhost/health"], 405, [("allow", "GET,HEAD"), ("content-length", "0")], b""),
            (["http://localhost/no/such/page"], 404, [("content-length", "16")], b"no route matched"),
            (["http://localhost/api/attachment/x"], 400, [], b"not an unsigned 64-bit integer"),
        ]
        for args, status, fields, body in cases:
            with self.subTest(args=args):
                got_status, got_fields, got_body = self.curl_response(*args)
                self.assertEqual(got_status, status)
                for field in fields:
                    self.assertIn(field, got_fields)
                self.assertIn(body, got_body)
                for name, _ in got_fields:
                    self.assertNotIn(name, ("connection", "keep-alive", "transfer-encoding", "upgrade"))

    def test_head_has_the_length_of_get_and_no_body(self):
        _, get_fields, get_body = self.curl_response("http://localhost/static/css/github.min.css")
        status, head_fields, head_body = self.curl_response("-I", "http://localhost/static/css/github.min.css")
        self.assertEqual(status, 200)
        self.assertEqual(head_body, b"")
        self.assertIn(("content-length", str(len(get_body))), head_fields)
        self.assertEqual(dict(head_fields)["content-type"], dict(get_fields)["content-type"])

    def test_large_static_file_is_byte_exact(self):
        body = self.curl("http://localhost/static/js/mermaid.min.js")
        self.assertEqual(hashlib.sha256(body).hexdigest(), vendor_sha256("js/mermaid.min.js"))

    def test_forwarded_prefix_reaches_the_chat_page(self):
        status, _, body = self.curl_response("-H", "X-Forwarded-Prefix: /apps/collab/ui/", "http://localhost/")
        self.assertEqual(status, 200)
        self.assertIn(b'<meta name="base-path" content="/apps/collab/ui">', body)

    def test_websocket_route_refuses_http2_in_plain_text(self):
        status, fields, body = self.curl_response(
            "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Sec-WebSocket-Version: 13",
            "http://localhost/ws/user/7")
        self.assertEqual(status, 426)
        self.assertIn(("content-type", "text/plain; charset=utf-8"), fields)
        self.assertIn(b"WebSocket connections need HTTP/1.1", body)
        self.assertNotIn("upgrade", dict(fields))
        self.assertEqual(self.rpc.count(), 0)  # refused before any identity check

    def test_rpc_relay_bodies_up_to_the_limit(self):
        # /rpc takes 40 MiB, inclusive: uploads come base64-encoded inside its JSON. A longer
        # body is read and dropped, and the backend gets an empty one.
        cases = [(0, 0), (1, 1), (40 * MIB, 40 * MIB), (40 * MIB + 1, 0)]  # sent, relayed
        dropped = 0
        for http2 in (False, True):
            for sent, relayed in cases:
                with self.subTest(http2=http2, sent=sent):
                    body = os.urandom(sent)
                    status, fields, reply = self.post_file(
                        "/rpc", body, "-H", "X-Orvo-User: carol", "-H",
                        "Content-Type: application/json", http2=http2)
                    self.assertEqual(status, 200)
                    self.assertIn(("content-type", "application/json"), fields)
                    relayed_body = body if relayed else b""
                    self.assertEqual(json.loads(reply),
                                     {"length": relayed,
                                      "sha256": hashlib.sha256(relayed_body).hexdigest(),
                                      "user": "carol"})
                    dropped += relayed < sent
                    self.assertEqual(self.dropped_bodies(40 * MIB, "/rpc"), dropped)

    def test_other_routes_keep_the_10_mib_body_limit(self):
        # No handler but /rpc reads a body, so the log tells what the handler would have seen.
        cases = [("/health", 10 * MIB, 405), ("/health", 10 * MIB + 1, 405),
                 ("/nowhere", 10 * MIB, 404), ("/nowhere", 10 * MIB + 1, 404)]
        for http2 in (False, True):
            for path, sent, expected_status in cases:
                with self.subTest(http2=http2, path=path, sent=sent):
                    before = self.dropped_bodies(10 * MIB, path)
                    status, _, _ = self.post_file(path, b"b" * sent, http2=http2)
                    self.assertEqual(status, expected_status)
                    self.assertEqual(self.dropped_bodies(10 * MIB, path) - before,
                                     int(sent > 10 * MIB))
        self.assertEqual(self.rpc.count(), 0)

    def test_h2load_multiplexes_on_one_connection(self):
        output = self.h2load("-n", "40", "-c", "1", "-m", "10", "http://localhost/health",
                             "http://localhost/static/css/github.min.css")
        self.assertIn("requests: 40 total, 40 started, 40 done, 40 succeeded, 0 failed", output)
        self.assertIn("status codes: 40 2xx", output)

    def test_http1_and_http2_on_the_same_listener(self):
        for protocol in (["--h1"], []):
            with self.subTest(protocol=protocol):
                output = self.h2load(*protocol, "-n", "20", "-c", "2", "http://localhost/static/js/mermaid.min.js")
                self.assertIn("20 succeeded, 0 failed", output)
        self.assertEqual(self.curl("http://localhost/health", http2=False),
                         self.curl("http://localhost/health"))

    def test_short_http1_request_is_answered_without_more_bytes(self):
        connection = self.raw()
        connection.send(b"GET / HTTP/1.0\r\n\r\n")  # 18 bytes, fewer than the HTTP/2 preface
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = connection.sock.recv(65536)
            self.assertTrue(chunk, "closed without an answer")
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        connection.close()


class Streams(ServerCase):
    """Streams of one connection, driven by python3-h2."""

    def test_slow_rpc_does_not_hold_a_parallel_static_request(self):
        client = self.h2_client()
        slow = client.request("POST", "/rpc", [("x-orvo-user", "dave")], body=b"slow call")
        wait_for(lambda: self.rpc.count() == 1, SAFETY, "the backend to receive the slow call")
        static = client.request("GET", "/static/css/github.min.css")
        response = client.response(static)
        self.assertEqual(status_of(response), 200)
        self.assertEqual(hashlib.sha256(response["data"]).hexdigest(), vendor_sha256("css/github.min.css"))
        self.assertFalse(client.streams[slow]["ended"], "the slow call finished before the static file")
        self.rpc.release.set()
        slow_response = client.response(slow)
        self.assertEqual(status_of(slow_response), 200)
        self.assertEqual(json.loads(slow_response["data"])["user"], "dave")
        client.close()

    def test_many_requests_at_once_each_get_their_own_answer(self):
        client = self.h2_client()
        paths = ["/health", "/manifest", "/static/css/github.min.css", "/nowhere", "/admin"] * 10
        streams = {client.request("GET", path): path for path in paths}
        expected = {"/health": 200, "/manifest": 200, "/static/css/github.min.css": 200,
                    "/nowhere": 404, "/admin": 200}
        for stream_id, path in streams.items():
            with self.subTest(stream=stream_id, path=path):
                self.assertEqual(status_of(client.response(stream_id)), expected[path])
        client.close()

    def test_head_sends_headers_only(self):
        client = self.h2_client()
        stream = client.response(client.request("HEAD", "/static/js/mermaid.min.js"))
        get_length = len(self.curl("http://localhost/static/js/mermaid.min.js"))
        self.assertEqual(dict(stream["headers"])["content-length"], str(get_length))
        self.assertEqual(stream["data"], b"")
        client.close()

    def test_small_windows_bound_what_the_server_sends(self):
        window = 16384
        client = self.h2_client({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        client.auto_ack = False
        stream_id = client.request("GET", "/static/js/mermaid.min.js")
        stream = client.streams[stream_id]
        client.pump_until(lambda: len(stream["data"]) >= window)
        client.ping_round_trip()  # the server answers in order: no DATA is still on its way
        # python3-h2 would have raised FlowControlError had the server sent past the window.
        self.assertEqual(len(stream["data"]), window)
        self.assertFalse(stream["ended"])
        client.conn.acknowledge_received_data(window, stream_id)
        client.auto_ack = True
        client.flush()
        client.response(stream_id)
        self.assertEqual(hashlib.sha256(stream["data"]).hexdigest(), vendor_sha256("js/mermaid.min.js"))
        client.close()

    def test_reset_streams_leave_the_connection_serving(self):
        client = self.h2_client({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16384})
        # A handler still waiting on the backend, and a response held back by flow control.
        slow = client.request("POST", "/rpc", body=b"slow call")
        wait_for(lambda: self.rpc.count() == 1, SAFETY, "the backend to receive the slow call")
        client.auto_ack = False
        large = client.request("GET", "/static/js/mermaid.min.js")
        client.pump_until(lambda: len(client.streams[large]["data"]) > 0)
        for stream_id in (slow, large):
            client.conn.reset_stream(stream_id, h2.errors.ErrorCodes.CANCEL)
        client.flush()
        # The reset stream's handler is cancelled, and with it its backend call.
        wait_for(lambda: self.rpc.abandoned == 1, SAFETY, "the slow call to be abandoned")
        client.auto_ack = True
        for _ in range(3):
            self.assertEqual(status_of(client.response(client.request("GET", "/health"))), 200)
        client.close()

    def test_bodies_that_fail_are_never_handled(self):
        # A stream is handled only once its body ended as announced: one reset mid-body, one
        # that ends short of its content-length, one that runs past it, and one whose connection
        # ends mid-body reach no handler.
        client = self.h2_client()
        reset = client.request("POST", "/rpc", [("content-length", "100")], end_stream=False)
        client.send_body(reset, b"{" * 10, end_stream=False)
        client.conn.reset_stream(reset, h2.errors.ErrorCodes.CANCEL)
        client.flush()
        short = client.request("POST", "/rpc", [("content-length", "100")], body=b"{" * 10)
        long = client.request("POST", "/rpc", [("content-length", "5")], body=b"{" * 10)
        for stream_id in (short, long):
            with self.subTest(stream=stream_id):
                stream = client.response(stream_id)
                self.assertEqual((stream["headers"], stream["reset"]), (None, PROTOCOL_ERROR))
        cut = self.h2_client()
        cut_stream = cut.request("POST", "/rpc", [("content-length", "100")], end_stream=False)
        cut.send_body(cut_stream, b"{" * 10, end_stream=False)
        cut.ping_round_trip()  # the server has taken the piece
        cut.close()
        # A whole body after them is handled, and is the only call the backend received.
        whole = client.response(client.request("POST", "/rpc", body=b"{}"))
        self.assertEqual((status_of(whole), json.loads(whole["data"])["length"]), (200, 2))
        self.assertEqual(self.rpc.count(), 1)
        client.close()

    def test_request_bodies_held_by_one_connection_are_bounded(self):
        # The connection holds 64 MiB of request bodies at once: an upload at the full 40 MiB
        # of /rpc and two 12 MiB bodies beside it fill it exactly. One byte more on another
        # stream is refused; the connection goes on, and the upload arrives whole.
        client = self.h2_client({})
        upload = os.urandom(40 * MIB)
        held = [client.request("POST", "/rpc", end_stream=False) for _ in range(3)]
        for stream_id, body in zip(held, (upload, b"x" * (12 * MIB), b"x" * (12 * MIB))):
            client.send_body(stream_id, body, end_stream=False)
        client.ping_round_trip()
        self.assertEqual([client.streams[stream_id]["reset"] for stream_id in held], [None] * 3)

        refused = client.request("POST", "/rpc", end_stream=False)
        client.send_body(refused, b"y", end_stream=False)
        client.pump_until(lambda: client.streams[refused]["reset"] is not None)
        self.assertEqual(client.streams[refused]["reset"], REFUSED_STREAM)

        client.conn.end_stream(held[0])
        client.flush()
        self.assertEqual(json.loads(client.response(held[0])["data"]),
                         {"length": 40 * MIB, "sha256": hashlib.sha256(upload).hexdigest(),
                          "user": None})
        self.assertEqual(status_of(client.response(client.request("GET", "/health"))), 200)
        client.close()

    def test_expect_continue_gets_an_interim_answer(self):
        client = self.h2_client()
        stream_id = client.request("POST", "/rpc", [("expect", "100-continue")], end_stream=False)
        client.pump_until(lambda: client.streams[stream_id]["informational"])
        self.assertEqual(client.streams[stream_id]["informational"][0][":status"], "100")
        client.send_body(stream_id, b'{"id":1}')
        self.assertEqual(json.loads(client.response(stream_id)["data"])["length"], 8)
        client.close()

    def test_header_list_limit(self):
        # :method GET, :scheme http, :authority localhost, :path /health cost 180 bytes,
        # x-filler 40 plus its value: the limit is 65536.
        for filler, status in ((65536 - 220, 200), (65536 - 220 + 1, 431)):
            with self.subTest(filler=filler):
                client = self.h2_client()
                stream = client.response(client.request("GET", "/health", [("x-filler", "a" * filler)]))
                self.assertEqual(status_of(stream), status)
                client.close()

    def test_settings_we_announce(self):
        client = self.h2_client()
        client.pump_until(lambda: client.server_settings)
        codes = h2.settings.SettingCodes
        self.assertEqual(client.server_settings.get(codes.MAX_CONCURRENT_STREAMS), 100)
        self.assertEqual(client.server_settings.get(codes.INITIAL_WINDOW_SIZE), 1 << 20)
        self.assertEqual(client.server_settings.get(codes.MAX_HEADER_LIST_SIZE), 65536)
        self.assertNotIn(codes.ENABLE_CONNECT_PROTOCOL, client.server_settings)
        client.ping_round_trip()  # the connection's WINDOW_UPDATE follows the SETTINGS
        self.assertEqual(client.conn.outbound_flow_control_window, 16 * MIB)
        client.close()


class Violations(ServerCase):
    """Hand-built frames: the server answers with RST_STREAM or GOAWAY, never a crash, and
    keeps serving other connections."""

    def test_streams_past_the_limit_are_refused(self):
        connection = self.raw()
        # 110 requests whose bodies have not arrived yet, sent before our SETTINGS could be
        # acknowledged: libnghttp2 refuses the ones past 100 and keeps the connection.
        opened = [frame(HEADERS, END_HEADERS, 2 * i + 1, request_block("/rpc", "POST")) for i in range(110)]
        connection.send(PREFACE + frame(SETTINGS, 0, 0) + b"".join(opened))

        def refused(frames):
            return sorted(stream for kind, _, stream, payload in frames
                          if kind == RST_STREAM and int.from_bytes(payload, "big") == REFUSED_STREAM)

        connection.read_until(lambda frames: len(refused(frames)) == 10)
        self.assertFalse(connection.closed)
        self.assertEqual(refused(connection.frames), [2 * i + 1 for i in range(100, 110)])
        # An admitted stream still gets its answer.
        connection.send(frame(SETTINGS, ACK, 0) + frame(DATA, END_STREAM, 1, b"{}"))
        connection.read_until(lambda frames: any(kind == DATA and stream == 1 and flags & END_STREAM
                                                 for kind, flags, stream, _ in frames))
        self.assertFalse(connection.closed)
        self.assertIsNone(goaway_code(connection.frames))
        connection.close()
        self.assert_still_serving()

    def test_streams_past_an_acknowledged_limit_end_the_connection(self):
        connection = self.raw()
        connection.send(PREFACE + frame(SETTINGS, 0, 0))
        connection.read_until(lambda frames: any(kind == SETTINGS and not flags & ACK
                                                 for kind, flags, _, _ in frames))
        opened = [frame(HEADERS, END_HEADERS, 2 * i + 1, request_block("/rpc", "POST")) for i in range(101)]
        connection.send(frame(SETTINGS, ACK, 0) + b"".join(opened))
        connection.read_to_end()
        # RFC 9113 allows a stream error here; libnghttp2 ends a connection that ignores a limit
        # it has acknowledged.
        self.assertEqual(goaway_code(connection.frames), PROTOCOL_ERROR)
        connection.close()
        self.assert_still_serving()

    def test_broken_frames_get_goaway_and_the_connection_ends(self):
        settings = frame(SETTINGS, 0, 0)
        cases = [
            ("garbage after the preface", b"this is not an HTTP/2 frame at all\r\n\r\n", PROTOCOL_ERROR),
            ("DATA on stream 0", settings + frame(DATA, 0, 0, b"x"), PROTOCOL_ERROR),
            ("HEADERS on a server stream id",
             settings + frame(HEADERS, END_HEADERS | END_STREAM, 2, request_block()), PROTOCOL_ERROR),
            ("CONTINUATION without HEADERS",
             settings + frame(CONTINUATION, END_HEADERS, 1, request_block()), PROTOCOL_ERROR),
            ("window increment of 0",
             settings + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0)), PROTOCOL_ERROR),
            ("initial window past 2^31-1",
             frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1 << 31)), FLOW_CONTROL_ERROR),
            ("PING of 7 bytes", settings + frame(PING, 0, 0, b"1234567"), FRAME_SIZE_ERROR),
            ("frame over MAX_FRAME_SIZE",
             settings + frame(HEADERS, END_HEADERS, 1, b"\x00" * 20000), FRAME_SIZE_ERROR),
            ("undecodable header block",
             settings + frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xff\xff\xff\xff"), COMPRESSION_ERROR),
        ]
        for name, after_preface, code in cases:
            with self.subTest(name):
                connection = self.raw()
                connection.send(PREFACE + after_preface)
                connection.read_to_end()
                self.assertEqual(goaway_code(connection.frames), code)
                connection.close()
        self.assert_still_serving()

    def test_extended_connect_for_a_websocket_is_reset(self):
        connection = self.raw()
        connect = hpack.Encoder().encode([(":method", "CONNECT"), (":protocol", "websocket"),
                                          (":scheme", "http"), (":authority", "localhost"),
                                          (":path", "/ws/user/7"), ("sec-websocket-version", "13")])
        connection.send(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_HEADERS, 1, connect) +
                        frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block()))
        connection.read_until(lambda frames: any(kind == DATA and stream == 3 and flags & END_STREAM
                                                 for kind, flags, stream, _ in frames))
        self.assertFalse(connection.closed)
        resets = [(stream, int.from_bytes(payload, "big"))
                  for kind, _, stream, payload in connection.frames if kind == RST_STREAM]
        self.assertEqual(resets, [(1, PROTOCOL_ERROR)])  # SETTINGS_ENABLE_CONNECT_PROTOCOL is not on
        self.assertIsNone(goaway_code(connection.frames))
        self.assertEqual(self.rpc.count(), 0)
        connection.close()


if __name__ == "__main__":
    unittest.main()
