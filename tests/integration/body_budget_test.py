"""The process-wide budget for request bodies held in memory (--max-request-body-memory), across
HTTP/1.1 and HTTP/2 connections: a body that would pass it is answered 503 "server busy" before
it is read, what fits passes, and every share comes back after its request, also when the client
goes away mid-body. Peers: raw sockets, python3-h2 and curl."""

import json
import socket
import unittest

from http2_test import MIB, SAFETY, ServerCase, status_of
from scripted_peers import wait_for

NO_ERROR = 0
BUDGET = 8 * MIB


class Http1:
    """A raw HTTP/1.1 connection: the head goes first, the body only when the test says so."""

    def __init__(self, ui_sock):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(SAFETY)
        self.sock.connect(ui_sock)
        self.received = b""

    def send(self, data):
        self.sock.sendall(data)

    def send_until_refused(self, data):
        """Sends what the server still reads; True when it stopped reading part-way."""
        try:
            self.sock.sendall(data)
            return False
        except (BrokenPipeError, ConnectionResetError):
            return True

    def _more(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed before a whole answer")
        self.received += chunk

    def answer(self):
        """Status, lowered head and body of the next answer (an interim 100 counts as one)."""
        while b"\r\n\r\n" not in self.received:
            self._more()
        head, self.received = self.received.split(b"\r\n\r\n", 1)
        head = head.decode().lower()
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name == "content-length":
                length = int(value)
        while len(self.received) < length:
            self._more()
        body, self.received = self.received[:length], self.received[length:]
        return int(head.split()[1]), head, body

    def at_end(self):
        """Whether the server ended the connection after what was read."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def post_head(size=None, *fields):
    head = b"POST /rpc HTTP/1.1\r\nHost: x\r\n"
    if size is not None:
        head += b"Content-Length: %d\r\n" % size
    return head + b"".join(field + b"\r\n" for field in fields) + b"\r\n"


def chunked(body, piece=256 * 1024):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[at:at + piece]), body[at:at + piece])
                    for at in range(0, len(body), piece)) + b"0\r\n\r\n"


class BodyBudget(ServerCase):
    server_args = ("--max-request-body-memory", str(BUDGET // MIB))

    def hold(self, protocol, size):
        """Starts a /rpc call of `size` bytes that the backend answers only once released, so that
        the server holds its whole body meanwhile; returns a function that waits for its answer
        as (status, relayed length)."""
        body = b"slow" + b"h" * (size - 4)
        before = self.rpc.count()
        if protocol == "http1":
            conn = Http1(self.ui_sock)
            conn.send(post_head(size) + body)

            def answer():
                status, _, reply = conn.answer()
                conn.close()
                return status, json.loads(reply)["length"]
        else:
            client = self.h2_client()
            stream = client.request("POST", "/rpc", [("content-length", str(size))], body=body)

            def answer():
                response = client.response(stream)
                client.close()
                return status_of(response), json.loads(response["data"])["length"]
        wait_for(lambda: self.rpc.count() == before + 1, SAFETY, "the held body to reach the backend")
        return answer

    def refused_http1(self, size, *fields):
        """A head announcing `size` bytes, and nothing of the body: its answer and whether the
        connection ended after it."""
        conn = Http1(self.ui_sock)
        conn.send(post_head(size, *fields))
        status, head, body = conn.answer()
        ended = conn.at_end()
        conn.close()
        return status, "connection: close" in head, body, ended

    def passes(self, protocol, size, announced=True):
        """Whether a /rpc call of `size` bytes gets through whole."""
        body = b"p" * size
        if protocol == "http1":
            conn = Http1(self.ui_sock)
            conn.send(post_head(size) + body if announced else
                      post_head(None, b"Transfer-Encoding: chunked") + chunked(body))
            status, _, reply = conn.answer()
            conn.close()
        else:
            client = self.h2_client()
            fields = [("content-length", str(size))] if announced else []
            response = client.response(client.request("POST", "/rpc", fields, body=body))
            client.close()
            status, reply = status_of(response), response["data"]
        return status == 200 and json.loads(reply)["length"] == size

    def test_bodies_past_the_budget_are_refused_before_they_are_read(self):
        for holder in ("http1", "http2"):
            with self.subTest(holder=holder):
                self.rpc.release.clear()
                answer = self.hold(holder, 5 * MIB)
                calls = self.rpc.count()

                # HTTP/1.1, with and without Expect: the answer comes before any body byte is
                # sent, and the connection ends (the body is never read as a request).
                for fields in ((), (b"Expect: 100-continue",)):
                    self.assertEqual(self.refused_http1(5 * MIB, *fields),
                                     (503, True, b"server busy", True))
                # HTTP/2: the stream is answered, then reset with NO_ERROR so that the client
                # stops sending; the connection goes on.
                client = self.h2_client()
                stream = client.request("POST", "/rpc", [("content-length", str(5 * MIB))],
                                        end_stream=False)
                response = client.response(stream)
                self.assertEqual((status_of(response), response["data"]), (503, b"server busy"))
                client.pump_until(lambda: client.streams[stream]["reset"] is not None)
                self.assertEqual(client.streams[stream]["reset"], NO_ERROR)
                self.assertEqual(status_of(client.response(client.request("GET", "/health"))), 200)
                client.close()
                # curl, as a front proxy sends an upload (with Expect: 100-continue). Over HTTP/2
                # curl 7.88 takes the reset that follows the answer for a failure of the
                # exchange, so python3-h2 stands for HTTP/2 clients above.
                status, _, body = self.post_file("/rpc", b"c" * (6 * MIB), http2=False)
                self.assertEqual((status, body), (503, b"server busy"))
                self.assertEqual(self.rpc.count(), calls)  # nothing refused reached the backend

                # What fits beside the held body passes: 5 + 3 MiB is the whole budget.
                for protocol in ("http1", "http2"):
                    self.assertTrue(self.passes(protocol, 3 * MIB))
                self.rpc.release.set()
                self.assertEqual(answer(), (200, 5 * MIB))
                # Every share came back: the whole budget less one byte passes on its own.
                for protocol in ("http1", "http2"):
                    self.assertTrue(self.passes(protocol, BUDGET - 1))

    def test_bodies_of_unannounced_size_are_counted_as_they_arrive(self):
        answer = self.hold("http1", 5 * MIB)
        # Chunked on HTTP/1.1: answered once it would pass the budget, the rest never read.
        conn = Http1(self.ui_sock)
        conn.send(post_head(None, b"Transfer-Encoding: chunked"))
        conn.send_until_refused(chunked(b"u" * (4 * MIB)))
        status, head, body = conn.answer()
        self.assertEqual((status, body), (503, b"server busy"))
        self.assertIn("connection: close", head)
        self.assertTrue(conn.at_end())
        conn.close()
        # HTTP/2 without content-length: answered and reset part-way through the DATA.
        client = self.h2_client()
        stream = client.request("POST", "/rpc", end_stream=False)
        client.send_body(stream, b"u" * (4 * MIB), end_stream=False)
        client.pump_until(lambda: client.streams[stream]["reset"] is not None)
        self.assertEqual((status_of(client.streams[stream]), client.streams[stream]["data"]),
                         (503, b"server busy"))
        self.assertEqual(client.streams[stream]["reset"], NO_ERROR)
        client.close()
        # Small ones of unannounced size pass beside the held body.
        for protocol in ("http1", "http2"):
            self.assertTrue(self.passes(protocol, 2 * MIB, announced=False))
        self.rpc.release.set()
        self.assertEqual(answer(), (200, 5 * MIB))
        for protocol in ("http1", "http2"):
            self.assertTrue(self.passes(protocol, BUDGET - 1, announced=False))

    def test_the_share_comes_back_when_the_client_goes_away_mid_body(self):
        def gone_http1():
            conn = Http1(self.ui_sock)
            conn.send(post_head(7 * MIB) + b"g" * MIB)
            return conn

        def gone_http2():
            client = self.h2_client()
            stream = client.request("POST", "/rpc", [("content-length", str(7 * MIB))],
                                    end_stream=False)
            client.send_body(stream, b"g" * MIB, end_stream=False)
            client.ping_round_trip()  # the server has taken the piece
            return client

        def budget_free():
            # Expect: 100-continue asks before sending: 100 when the body fits, 503 while not.
            conn = Http1(self.ui_sock)
            conn.send(post_head(7 * MIB, b"Expect: 100-continue"))
            status, _, _ = conn.answer()
            if status == 100:
                conn.send(b"f" * (7 * MIB))
                status, _, reply = conn.answer()
                self.assertEqual((status, json.loads(reply)["length"]), (200, 7 * MIB))
            conn.close()
            return status == 200

        for name, start in (("http1", gone_http1), ("http2", gone_http2)):
            with self.subTest(name):
                gone = start()
                self.assertEqual(self.refused_http1(2 * MIB)[0], 503)  # 7 + 2 MiB do not fit
                gone.close()
                wait_for(budget_free, SAFETY, "the departed client's share to come back")
        # A body not read to its end is never handled, on either protocol: only the two that
        # fitted reached the backend, whole.
        with self.rpc.lock:
            self.assertEqual(sorted(len(body) for _, body in self.rpc.requests), [7 * MIB, 7 * MIB])

    def test_a_client_still_sending_reads_the_busy_answer(self):
        # The answer goes out before the body is read; what the client still sends is read and
        # dropped until it ends, so that it reads the answer instead of a broken pipe.
        answer = self.hold("http1", 5 * MIB)
        calls = self.rpc.count()
        body = b"s" * (5 * MIB)
        for name, request in (("announced", post_head(5 * MIB) + body),
                              ("chunked", post_head(None, b"Transfer-Encoding: chunked") +
                               chunked(body))):
            with self.subTest(name):
                conn = Http1(self.ui_sock)
                conn.send(request)  # the whole body, without waiting for an answer
                status, head, reply = conn.answer()
                self.assertEqual((status, reply), (503, b"server busy"))
                self.assertIn("connection: close", head)
                self.assertTrue(conn.at_end())
                conn.close()
        # curl sending a large upload at once (no Expect: 100-continue) gets the answer too.
        status, _, reply = self.post_file("/rpc", b"c" * (20 * MIB), "-H", "Expect:", http2=False)
        self.assertEqual((status, reply), (503, b"server busy"))
        self.assertEqual(self.rpc.count(), calls)
        self.rpc.release.set()
        self.assertEqual(answer(), (200, 5 * MIB))

    def test_bodies_over_their_route_limit_are_dropped_and_hold_nothing(self):
        # Other routes keep 10 MiB: a longer body is read and dropped as it comes, so the
        # budget does not refuse it; a shorter one past the budget is refused.
        for size, status in ((10 * MIB + 1, 404), (BUDGET + 1, 503), (BUDGET, 404)):
            with self.subTest(size=size):
                conn = Http1(self.ui_sock)
                conn.send(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
                if status != 503:
                    conn.send(b"d" * size)
                self.assertEqual(conn.answer()[0], status)
                conn.close()


if __name__ == "__main__":
    unittest.main()
