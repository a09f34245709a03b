"""A client that goes away while its request waits on the backend: the server abandons the
backend call (closes its rpc.sock connection) instead of holding it for nobody, over HTTP/1.1
and HTTP/2; a client that stays, or sends its next request meanwhile, still gets its answer.
Peers: raw sockets, curl (HTTP/1.1 and HTTP/2) and python3-h2."""

import socket
import subprocess
import unittest

import h2.errors

from http2_test import SAFETY, ServerCase, status_of
from scripted_peers import wait_for

SLOW_CALL = b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nslow call"
HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


class DepartedCase(ServerCase):
    def connect(self):
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(SAFETY)
        sock.connect(self.ui_sock)
        self.addCleanup(sock.close)
        return sock

    def wait_backend_calls(self, count):
        wait_for(lambda: self.rpc.count() >= count, SAFETY, "%d call(s) at the backend" % count)

    def wait_abandoned(self, count):
        wait_for(lambda: self.rpc.abandoned >= count, SAFETY, "%d abandoned call(s)" % count)
        self.assertEqual(self.rpc.abandoned, count)


class Http1(DepartedCase):
    def test_a_client_that_leaves_has_its_backend_call_abandoned(self):
        cases = {
            "closed": lambda sock: sock.close(),
            "half-closed after its request": lambda sock: sock.shutdown(socket.SHUT_WR),
        }
        for number, (name, leave) in enumerate(cases.items(), start=1):
            with self.subTest(name):
                sock = self.connect()
                sock.sendall(SLOW_CALL)
                self.wait_backend_calls(number)
                leave(sock)
                self.wait_abandoned(number)
        self.assertEqual(self.rpc.answered, 0)
        self.assert_still_serving()

    def test_curl_giving_up_abandons_the_call(self):
        for number, http2 in enumerate((False, True), start=1):
            with self.subTest(http2=http2):
                command = ["curl", "-sS", "--max-time", "1", "--unix-socket", self.ui_sock,
                           "--data-binary", "slow call", "http://localhost/rpc"]
                if http2:
                    command.insert(1, "--http2-prior-knowledge")
                result = subprocess.run(command, capture_output=True, timeout=SAFETY)
                self.assertEqual(result.returncode, 28, result.stderr)  # curl's time-out
                self.wait_abandoned(number)
        self.assert_still_serving()

    def test_a_client_that_stays_or_sends_its_next_request_gets_both_answers(self):
        # The next request sent with the first (already read by the server), or sent while
        # the first waits on the backend: neither is a departure.
        for number, together in enumerate((True, False), start=1):
            with self.subTest(together=together):
                self.rpc.release.clear()
                sock = self.connect()
                sock.sendall(SLOW_CALL + HEALTH if together else SLOW_CALL)
                self.wait_backend_calls(number)
                if not together:
                    sock.sendall(HEALTH)
                self.rpc.release.set()
                received = b""
                while received.count(b"HTTP/1.1 200 OK") < 2 or not received.endswith(b"}"):
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk, "the server closed before both answers")
                    received += chunk
                self.assertIn(b'"length": 9', received)
                self.assertIn(b'"status":"ok"', received)
        self.assertEqual(self.rpc.abandoned, 0)


class Http2(DepartedCase):
    def test_closing_the_connection_abandons_every_waiting_call(self):
        client = self.h2_client()
        for _ in range(2):
            client.request("POST", "/rpc", body=b"slow call")
        self.wait_backend_calls(2)
        client.close()
        self.wait_abandoned(2)
        self.assert_still_serving()

    def test_a_reset_abandons_only_its_own_stream(self):
        client = self.h2_client()
        kept = client.request("POST", "/rpc", body=b"slow call one")
        reset = client.request("POST", "/rpc", body=b"slow call two")
        self.wait_backend_calls(2)
        client.conn.reset_stream(reset, h2.errors.ErrorCodes.CANCEL)
        client.flush()
        self.wait_abandoned(1)
        self.rpc.release.set()
        response = client.response(kept)
        self.assertEqual(status_of(response), 200)
        self.assertIn(b'"length": 13', response["data"])
        self.assertEqual(self.rpc.answered, 1)
        client.close()


if __name__ == "__main__":
    unittest.main()
