"""How the user socket ends when a browser breaks the protocol or closes with a code no one may
send: a close frame with the status RFC 6455 asks for (1002, 1007, 1009) goes out before the
connection ends. Seen from python3-websockets (a client written elsewhere) and from raw frames
for what that client refuses to send."""

import asyncio
import socket
import struct
import unittest

import websockets

from live_events_test import LiveEventsTest

MASK = b"\x37\xfa\x21\x3d"


def client_frame(first_byte, payload, masked=True):
    """One frame as a browser sends it (masked), or unmasked as no browser may."""
    length = len(payload)
    mask_bit = 0x80 if masked else 0
    if length < 126:
        head = bytes([first_byte, mask_bit | length])
    elif length < 65536:
        head = bytes([first_byte, mask_bit | 126]) + struct.pack(">H", length)
    else:
        head = bytes([first_byte, mask_bit | 127]) + struct.pack(">Q", length)
    if not masked:
        return head + payload
    return head + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


def close_payload(code, reason=b""):
    return struct.pack(">H", code) + reason


class RawSocket:
    """A WebSocket on a plain Unix socket: the handshake, then frames written and read as bytes."""

    def __init__(self, ui_sock, path="/ws/user/5"):
        self.conn = socket.socket(socket.AF_UNIX)
        self.conn.settimeout(10)
        self.conn.connect(ui_sock)
        self.conn.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % path).encode())
        self.received = b""
        while b"\r\n\r\n" not in self.received:
            self.received += self.conn.recv(65536)
        head, self.received = self.received.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, data):
        self.conn.sendall(data)

    def frames_until_end(self):
        """Every frame the server writes until it ends the connection: [(opcode, payload)]."""
        data = self.received
        while True:
            try:
                chunk = self.conn.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        frames = []
        while len(data) >= 2:
            opcode, length = data[0] & 0x0F, data[1] & 0x7F
            offset = 2
            if length == 126:
                length, offset = struct.unpack(">H", data[2:4])[0], 4
            elif length == 127:
                length, offset = struct.unpack(">Q", data[2:10])[0], 10
            frames.append((opcode, data[offset:offset + length]))
            data = data[offset + length:]
        self.assert_whole(data)
        return frames

    @staticmethod
    def assert_whole(rest):
        assert rest == b"", "a frame cut short: %r" % rest

    def close(self):
        self.conn.close()


class CloseFrames(LiveEventsTest):
    def last_frame_of(self, raw):
        frames = raw.frames_until_end()
        self.assertTrue(frames, "the server wrote no frame before ending the connection")
        return frames[-1]

    def test_breaches_and_close_codes_get_their_close_frame_then_the_end(self):
        cases = [
            # (what the browser sends, the close code it gets back)
            ("unmasked frame", client_frame(0x81, b'{"type":"pong"}', masked=False), 1002),
            ("reserved bit", client_frame(0xC1, b"{}"), 1002),
            ("unknown opcode", client_frame(0x83, b"{}"), 1002),
            ("fragmented ping", client_frame(0x09, b"x"), 1002),
            ("continuation out of nowhere", client_frame(0x80, b"{}"), 1002),
            ("new message inside a fragmented one",
             client_frame(0x01, b'{"type":') + client_frame(0x81, b"{}"), 1002),
            ("text that is not UTF-8", client_frame(0x81, b'{"a":"\xff\xfe"}'), 1007),
            ("text cut inside a character",
             client_frame(0x01, b'"\xc3') + client_frame(0x80, b'"'), 1007),
            ("a message over 64 KiB in one frame", client_frame(0x81, b" " * (64 * 1024 + 1)), 1009),
            ("a message over 64 KiB in fragments",
             client_frame(0x01, b" " * 40000) + client_frame(0x80, b" " * 40000), 1009),
            ("close with 999", client_frame(0x88, close_payload(999)), 1002),
            ("close with 1005", client_frame(0x88, close_payload(1005)), 1002),
            ("close with 1006", client_frame(0x88, close_payload(1006)), 1002),
            ("close with 5000", client_frame(0x88, close_payload(5000)), 1002),
            ("close with one byte", client_frame(0x88, b"\x03"), 1002),
            ("close whose reason is not UTF-8", client_frame(0x88, close_payload(1000, b"\xff")), 1007),
        ]
        for name, sent, code in cases:
            with self.subTest(name):
                raw = RawSocket(self.stack.ui_sock)
                try:
                    raw.send(sent)
                    opcode, payload = self.last_frame_of(raw)
                finally:
                    raw.close()
                self.assertEqual((opcode, payload), (0x8, close_payload(code)))
        self.run_async(self.stack.wait_active(0))

    def test_valid_closes_are_echoed(self):
        for sent, answer in [(close_payload(1000, b"bye"), close_payload(1000)),
                             (close_payload(1001), close_payload(1001)),
                             (close_payload(3000, "fin \u00e9".encode()), close_payload(3000)),
                             (close_payload(4999), close_payload(4999)),
                             (b"", b"")]:
            with self.subTest(sent):
                raw = RawSocket(self.stack.ui_sock)
                try:
                    raw.send(client_frame(0x88, sent))
                    self.assertEqual(self.last_frame_of(raw), (0x8, answer))
                finally:
                    raw.close()

    def test_a_real_client_learns_the_code(self):
        async def scenario():
            stack = self.stack
            # Invalid UTF-8 in a text frame: 1007.
            tab = await stack.connect("/ws/user/5")
            await tab.write_frame(True, 0x1, b"\xff\xfe")
            with self.assertRaises(websockets.ConnectionClosedError):
                await asyncio.wait_for(tab.recv(), 10)
            self.assertEqual(tab.close_code, 1007)
            # A message past the limit: 1009.
            big = await stack.connect("/ws/user/5")
            await big.send("x" * (64 * 1024 + 1))
            with self.assertRaises(websockets.ConnectionClosedError):
                await asyncio.wait_for(big.recv(), 10)
            self.assertEqual(big.close_code, 1009)
            # The ordinary closing handshake still ends cleanly.
            plain = await stack.connect("/ws/user/5")
            await plain.close(code=1000, reason="bye")
            self.assertEqual(plain.close_code, 1000)
            await stack.wait_active(0)
            # The events of a connection that stays go on arriving after the others ended.
            stayed = await stack.connect("/ws/user/5")
            await stack.wait_active(1)
            stack.events.send([5], {"type": "message.deleted", "message_id": 1, "channel_id": 3})
            self.assertEqual(await asyncio.wait_for(stayed.recv(), 10),
                             '{"seq":1,"type":"message.deleted","message_id":1,"channel_id":3}')
            await stayed.close()

        self.run_async(scenario())


if __name__ == "__main__":
    unittest.main()
