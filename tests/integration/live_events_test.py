"""Live events end to end: the real server, a scripted events.sock writer and rpc.sock backend,
and browser-side WebSockets from python3-websockets (a client written elsewhere)."""

import asyncio
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

from scripted_peers import connectable, wait_for
from stand_in_backend import StandInEvents, StandInRpc, identity_answers
import real_stack

SERVER = os.environ.get("ORVO_UI_BINARY", "build-asan/orvo_assistance_ui")


def deleted(message_id):
    return {"type": "message.deleted", "message_id": message_id, "channel_id": 3}


class Stack:
    def __init__(self, dev=False, heartbeat_ms=None, backend_call_ms=None):
        self.dir = tempfile.mkdtemp(prefix="orvo-live-")
        sockets = os.path.join(self.dir, "orvo_assistance")
        os.makedirs(sockets)
        self.ui_sock = os.path.join(sockets, "ui.sock")
        self.rpc = StandInRpc(os.path.join(sockets, "rpc.sock"), identity_answers())
        self.events = StandInEvents(os.path.join(sockets, "events.sock"))
        env = {"PATH": "/usr/bin:/bin", "ORVO_SOCKET_DIR": self.dir, "HOME": self.dir}
        for passed in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if passed in os.environ:
                env[passed] = os.environ[passed]
        if dev:
            env["COLLAB_AUTH_MODE"] = "dev"
        if heartbeat_ms:
            env["ORVO_TEST_WS_HEARTBEAT_MS"] = heartbeat_ms
        if backend_call_ms:
            env["ORVO_TEST_BACKEND_CALL_MS"] = str(backend_call_ms)
        self.log_path = os.path.join(self.dir, "server.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([SERVER], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(self._listening, what="the server to listen")
        self.events.wait_connections(1)
        self.wait_subscribed(1)

    def wait_subscribed(self, count):
        """Waits until the server has logged its `count`th connection to events.sock, which it
        does once the sessions open at that moment have their gap marker."""
        connected = "INFO orvo_assistance_ui::event_subscriber: connected to events.sock path="
        return wait_for(lambda: self.output() if self.output().count(connected) >= count else None,
                        what="the server's connection %d to events.sock" % count)

    def _listening(self):
        return connectable(self.ui_sock)

    def output(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def http(self, raw):
        with socket.socket(socket.AF_UNIX) as conn:
            conn.connect(self.ui_sock)
            conn.sendall(raw)
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return data
                data += chunk

    def active_connections(self):
        reply = self.http(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return json.loads(reply.split(b"\r\n\r\n", 1)[1])["active_ws_connections"]

    async def wait_active(self, count):
        for _ in range(1000):
            if self.active_connections() == count:
                return
            await asyncio.sleep(0.01)
        raise AssertionError("active_ws_connections never reached %d" % count)

    def connect(self, path, user=None, **options):
        headers = {"X-Orvo-User": user} if user is not None else {}
        return websockets.unix_connect(self.ui_sock, "ws://localhost" + path, extra_headers=headers,
                                       **options)

    def handshake(self, path, user=None):
        """The raw answer to an upgrade request: (status, body)."""
        raw = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" % path)
        if user is not None:
            raw += "X-Orvo-User: %s\r\n" % user
        with socket.socket(socket.AF_UNIX) as conn:
            conn.connect(self.ui_sock)
            conn.sendall((raw + "\r\n").encode())
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, body = data.split(b"\r\n\r\n", 1)
            status = int(head.split(b" ")[1])
            length = re.search(rb"content-length: (\d+)", head)
            if length:
                while len(body) < int(length.group(1)):
                    body += conn.recv(65536)
            return status, body.decode()

    def close(self):
        self.process.kill()
        self.process.wait()
        self.log.close()
        self.rpc.close()
        self.events.close()
        shutil.rmtree(self.dir, ignore_errors=True)


async def receive_json(ws, timeout=5):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def receive_event(ws, timeout=5):
    """The next frame that is not a ping; a ping is answered."""
    while True:
        frame = await receive_json(ws, timeout)
        if frame.get("type") != "ping":
            return frame
        await ws.send('{"type":"pong"}')


class LiveEventsTest(unittest.TestCase):
    dev = True
    heartbeat_ms = None
    backend_call_ms = None

    def setUp(self):
        self.stack = Stack(dev=self.dev, heartbeat_ms=self.heartbeat_ms, backend_call_ms=self.backend_call_ms)
        self.addCleanup(self.stack.close)
        self.addCleanup(self.assert_no_sanitizer_report)

    def assert_no_sanitizer_report(self):
        output = self.stack.output()
        for marker in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"):
            self.assertNotIn(marker, output)
        self.assertIsNone(self.stack.process.poll(), "the server ended by itself:\n" + output[-4000:])

    def run_async(self, coroutine):
        asyncio.run(asyncio.wait_for(coroutine, 60))


class SessionsAndReplay(LiveEventsTest):
    def test_two_tabs_share_one_session_and_presence_edges(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/5") as first, stack.connect("/ws/user/5") as second:
                await stack.wait_active(2)
                stack.events.send([5, 6], deleted(42))
                stack.events.send([5], deleted(43))
                for tab in (first, second):
                    self.assertEqual(await receive_json(tab), {"seq": 1, "type": "message.deleted",
                                                               "message_id": 42, "channel_id": 3})
                    self.assertEqual((await receive_json(tab))["seq"], 2)
                await first.close()
                await stack.wait_active(1)
                self.assertEqual(len(stack.rpc.calls_of("presence.mark_connection")), 1)
            await stack.wait_active(0)
            marks = wait_for(lambda: len(stack.rpc.calls_of("presence.mark_connection")) == 2 and
                             stack.rpc.calls_of("presence.mark_connection"), what="offline mark")
            self.assertEqual(marks, [({"caller_id": 5, "online": True, "user_id": 5}, None),
                                     ({"caller_id": 5, "online": False, "user_id": 5}, None)])

        self.run_async(scenario())

    def test_resume_gets_exactly_the_newer_events_then_live_ones(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/5") as keeper:
                await stack.wait_active(1)
                for message in range(1, 6):
                    stack.events.send([5], deleted(message))
                for seq in range(1, 6):
                    self.assertEqual((await receive_json(keeper))["seq"], seq)
                async with stack.connect("/ws/user/5?resume_from=3") as resumed:
                    self.assertEqual([(await receive_json(resumed))["seq"] for _ in range(2)], [4, 5])
                    await stack.wait_active(2)
                    stack.events.send([5], deleted(6))
                    self.assertEqual((await receive_json(resumed))["seq"], 6)
                async with stack.connect("/ws/user/5?resume_from=0&other=x") as everything:
                    self.assertEqual([(await receive_json(everything))["seq"] for _ in range(6)],
                                     [1, 2, 3, 4, 5, 6])
                async with stack.connect("/ws/user/5?resume_from=18446744073709551615") as wrapped:
                    self.assertEqual(await receive_json(wrapped),
                                     {"reason": "too_old", "type": "resume.failed"})

        self.run_async(scenario())

    def test_no_buffer_after_every_tab_closed(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/9") as witness:
                async with stack.connect("/ws/user/5") as tab:
                    await stack.wait_active(2)
                    stack.events.send([5], deleted(1))
                    await receive_json(tab)
                wait_for(lambda: len(stack.rpc.calls_of("presence.mark_connection")) == 3,
                         what="user 5 going offline")
                # User 5 has no session now: this event is lost for them. The witness shows that
                # the subscriber handled it before user 5 comes back.
                stack.events.send([5, 9], deleted(2))
                self.assertEqual((await receive_json(witness))["message_id"], 2)
                async with stack.connect("/ws/user/5?resume_from=1") as tab:
                    self.assertEqual(await receive_json(tab), {"reason": "no_buffer", "type": "resume.failed"})
                    await stack.wait_active(2)
                    stack.events.send([5], deleted(3))
                    event = await receive_json(tab)
                    self.assertEqual((event["seq"], event["message_id"]), (1, 3))
            online = [params["online"] for params, _ in stack.rpc.calls_of("presence.mark_connection")
                      if params["user_id"] == 5]
            self.assertEqual(online[:3], [True, False, True])

    def test_a_resume_from_another_numbering_is_refused(self):
        """A tab that comes back after a server restart, or to another server instance after a
        fail-over, names a seq of the old numbering: it must be told to catch up, even when an
        event reached the new session first (the user's own presence, announced while the
        server waited for the backend to record the connection) or another tab made the
        session and it has numbered a few events since."""
        async def scenario():
            stack = self.stack
            answer = stack.rpc.answer

            def event_while_going_online(rpc, request):
                if request.method == "presence.mark_connection" and request.params.get("online"):
                    stack.events.send([5], deleted(1))
                    time.sleep(0.3)  # the event reaches the session before this answer
                return answer(rpc, request)

            stack.rpc.answer = event_while_going_online
            refused = {"reason": "no_buffer", "type": "resume.failed"}
            async with stack.connect("/ws/user/5?resume_from=1") as first_back:
                self.assertEqual(await receive_json(first_back), refused)
                self.assertEqual((await receive_json(first_back))["seq"], 1)
                stack.rpc.answer = answer
                for seq_of_old_numbering in ("2", "40"):
                    async with stack.connect("/ws/user/5?resume_from=" + seq_of_old_numbering) as later:
                        self.assertEqual(await receive_json(later), refused)
                # The seq this numbering has reached is still resumed, with nothing to replay.
                async with stack.connect("/ws/user/5?resume_from=1") as current:
                    await stack.wait_active(2)
                    stack.events.send([5], deleted(2))
                    self.assertEqual((await receive_json(current))["seq"], 2)

        self.run_async(scenario())

    def test_too_old_when_the_buffer_moved_on(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/5", max_size=None) as keeper:
                await stack.wait_active(1)
                for message in range(1, 502):
                    stack.events.send([5], deleted(message))
                for seq in range(1, 502):
                    self.assertEqual((await receive_json(keeper))["seq"], seq)
                async with stack.connect("/ws/user/5?resume_from=0") as late:
                    self.assertEqual(await receive_json(late), {"reason": "too_old", "type": "resume.failed"})
                async with stack.connect("/ws/user/5?resume_from=1") as in_time:
                    self.assertEqual([(await receive_json(in_time))["seq"] for _ in range(500)],
                                     list(range(2, 502)))

        self.run_async(scenario())

    def test_the_replay_buffer_keeps_at_most_4_mib(self):
        async def scenario():
            stack = self.stack
            text = "x" * 40000  # about a hundred of these fill the buffer, far below 500
            # The keeper holds user 5's session without reading; the witness shows when the
            # subscriber has handled every event before its own.
            async with stack.connect("/ws/user/5", max_size=None), stack.connect("/ws/user/9") as witness:
                await stack.wait_active(2)
                for message in range(1, 201):
                    stack.events.send([5], {"type": "message.created", "message": {"id": message, "text": text}})
                stack.events.send([9], deleted(1))
                self.assertEqual((await receive_event(witness, 30))["message_id"], 1)
                async with stack.connect("/ws/user/5?resume_from=50", max_size=None) as late:
                    self.assertEqual(await receive_event(late), {"reason": "too_old", "type": "resume.failed"})
                async with stack.connect("/ws/user/5?resume_from=150", max_size=None) as in_time:
                    replayed = [await receive_event(in_time) for _ in range(50)]
                    self.assertEqual([frame["seq"] for frame in replayed], list(range(151, 201)))
                    self.assertEqual(replayed[-1]["message"], {"id": 200, "text": text})

        self.run_async(scenario())

    def test_lagging_connection_is_told_to_catch_up_and_continues_in_order(self):
        async def scenario():
            stack = self.stack
            padding = "x" * 4000
            # A reader that stops reading: its socket, the outbound queue and then the ring fill up.
            async with stack.connect("/ws/user/5", max_queue=1, read_limit=2 ** 12,
                                     max_size=None) as slow:
                await stack.wait_active(1)
                total = 3000
                for message in range(1, total + 1):
                    stack.events.send([5], {"type": "message.created",
                                            "message": {"id": message, "text": padding}})
                await asyncio.sleep(1.0)
                last = 0
                told = False
                while last < total:
                    frame = await receive_json(slow)
                    if frame.get("type") == "ping":  # a slow run outlasts the heartbeat
                        await slow.send(json.dumps({"type": "pong"}))
                        continue
                    if frame.get("type") == "resume.failed":
                        self.assertEqual(frame["reason"], "too_old")
                        told = True
                        continue
                    self.assertGreater(frame["seq"], last)
                    if not told:
                        self.assertEqual(frame["seq"], last + 1, "a gap without a resume.failed frame")
                    last = frame["seq"]
                self.assertTrue(told)

        self.run_async(scenario())

    def test_health_counts_open_sockets(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/1"), stack.connect("/ws/user/1"):
                async with stack.connect("/ws/user/2"):
                    await stack.wait_active(3)
                await stack.wait_active(2)
            await stack.wait_active(0)

        self.run_async(scenario())


class Subscriber(LiveEventsTest):
    def test_bad_frames_are_skipped_and_the_connection_stays(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/5") as tab:
                await stack.wait_active(1)
                stack.events.send_raw(struct.pack(">I", 0))
                stack.events.send_raw(struct.pack(">I", 3) + b"{x}")
                stack.events.send([5], {"type": "no.such.event"})
                body = json.dumps({"recipients": [5], "event": deleted(7)}).encode()
                body += b" " * (1048576 - len(body))  # exactly the largest envelope
                stack.events.send_raw(struct.pack(">I", len(body)) + body)
                event = await receive_json(tab)
                self.assertEqual((event["seq"], event["message_id"]), (1, 7))
            output = stack.output()
            self.assertEqual(output.count(
                "WARN orvo_assistance_ui::event_subscriber: malformed envelope on events.sock; dropping error="), 3)
            self.assertEqual(len(stack.events.connections), 1)

        self.run_async(scenario())

    def test_oversized_frame_and_end_of_stream_reconnect(self):
        stack = self.stack
        stack.events.send_raw(struct.pack(">I", 1048577))
        stack.events.wait_connections(2)  # after the 1 s delay
        stack.events.connections[-1].close()
        stack.events.wait_connections(3)  # after the 2 s delay
        # The peer sees the connection before the server has logged it.
        output = stack.wait_subscribed(3)
        self.assertIn("WARN orvo_assistance_ui::event_subscriber: events.sock reader exited, reconnecting "
                      "error=envelope size 1048577 exceeds MAX_ENVELOPE_SIZE 1048576 retry_in=1s", output)
        self.assertIn("events.sock reader exited, reconnecting error=unexpected end of file retry_in=2s",
                      output)
        self.assertEqual(output.count("connected to events.sock path="), 3)

    def test_a_connection_that_delivered_resets_the_retry_delay(self):
        stack = self.stack
        exits = []
        for connection, frames in ((1, 1), (2, 0), (3, 2), (4, 0)):
            stack.events.wait_connections(connection)
            stack.wait_subscribed(connection)
            for message in range(frames):
                stack.events.send([99], deleted(message))  # nobody listens; still a frame
            stack.events.connections[-1].close()
            exits.append(wait_for(lambda: re.findall(r"reconnecting error=.* retry_in=(\d+)s", stack.output())
                                  if len(re.findall("retry_in=", stack.output())) >= connection else None,
                                  what="reader exit %d" % connection)[-1])
        # Frames, none (doubled), frames again, none: never the 4 s that doubling alone gives.
        self.assertEqual(exits, ["1", "2", "1", "2"])

    def test_every_open_socket_learns_of_the_gap_before_the_next_event(self):
        async def scenario():
            stack = self.stack
            gap = {"reason": "events_gap", "type": "resume.failed"}
            async with stack.connect("/ws/user/5") as first, stack.connect("/ws/user/5") as second, \
                    stack.connect("/ws/user/6") as other:
                await stack.wait_active(3)
                stack.events.send([5], deleted(1))
                for tab in (first, second):
                    self.assertEqual((await receive_json(tab))["seq"], 1)
                # The backend goes away: whatever it writes meanwhile is lost to the server.
                stack.events.connections[-1].close()
                stack.events.wait_connections(2)
                stack.wait_subscribed(2)
                stack.events.send([5, 6], deleted(2))
                for tab, seq in ((first, 2), (second, 2), (other, 1)):
                    self.assertEqual(await receive_json(tab), gap)
                    event = await receive_json(tab)
                    self.assertEqual((event["seq"], event["message_id"]), (seq, 2))
                # A tab that saw seq 1 and comes back is told too; one that saw seq 2 is not.
                async with stack.connect("/ws/user/5?resume_from=1") as back:
                    self.assertEqual(await receive_json(back), gap)
                    self.assertEqual((await receive_json(back))["seq"], 2)
                async with stack.connect("/ws/user/5?resume_from=2") as current:
                    await stack.wait_active(4)
                    stack.events.send([5], deleted(3))
                    self.assertEqual((await receive_json(current))["seq"], 3)
                    self.assertEqual((await receive_json(first))["seq"], 3)
                # Two reconnects with no event between them: one notice is enough.
                for connection in (3, 4):
                    stack.events.connections[-1].close()
                    stack.events.wait_connections(connection)
                    stack.wait_subscribed(connection)
                stack.events.send([5, 6], deleted(4))
                for tab, seq in ((first, 4), (other, 2)):
                    self.assertEqual(await receive_json(tab), gap)
                    self.assertEqual((await receive_json(tab))["seq"], seq)

        self.run_async(scenario())


class Identity(LiveEventsTest):
    dev = False

    def test_identity_table(self):
        stack = self.stack
        stack.rpc.identities = {"alice": "5", "bob": "6", "weird": '"5"', "negative": "-5", "": "5"}
        cases = [
            (None, 403, "authentication required"),
            ("bob", 403, "user_id mismatch"),
            ("nobody", 403, "cannot resolve identity"),
            ("weird", 403, "cannot resolve identity"),
            ("negative", 403, "cannot resolve identity"),
            ("alice", 101, ""),
            ("", 101, ""),
        ]
        for user, status, body in cases:
            with self.subTest(user=user):
                got_status, got_body = stack.handshake("/ws/user/5", user)
                self.assertEqual(got_status, status)
                if status != 101:
                    self.assertEqual(got_body, body)
        output = stack.output()
        self.assertIn("WARN orvo_assistance_ui::routes: User WS rejected: identity mismatch "
                      "(path user_id=5, orvo_user=bob)", output)
        self.assertIn("WARN orvo_assistance_ui::routes: User WS rejected: cannot resolve identity "
                      "for user=nobody", output)
        self.assertEqual([user for _, user in stack.rpc.calls_of("user.me")],
                         ["bob", "nobody", "weird", "negative", "alice", ""])

    def test_bad_inputs_are_refused_before_any_backend_call(self):
        stack = self.stack
        for path in ("/ws/user/abc", "/ws/user/5?resume_from=abc", "/ws/user/5?resume_from=1&resume_from=2",
                     "/ws/user/5?resume_from=-1", "/ws/user/18446744073709551616"):
            with self.subTest(path=path):
                self.assertEqual(stack.handshake(path, "alice")[0], 400)
        reply = stack.http(b"GET /ws/user/5 HTTP/1.1\r\nHost: x\r\nX-Orvo-User: alice\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 426 "), reply)
        self.assertEqual(stack.rpc.calls_of("user.me"), [])
        self.assertEqual(stack.active_connections(), 0)


    def test_a_backend_outage_is_answered_503_not_refused(self):
        """Only the backend's own answer refuses an identity (403); a backend that cannot answer
        says nothing about it, and 503 makes the browser try again."""
        stack = self.stack
        stack.rpc.identities = {"alice": "5"}
        unavailable = "WARN orvo_assistance_ui::routes: User WS rejected: backend unavailable " \
                      "for the identity check of user=alice"
        bad_replies = [
            b"HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/html\r\n\r\n<html>down</html>",
            b"HTTP/1.1 200 OK\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1}",
            b"HTTP/1.1 200 OK\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"res",
            b"",
        ]
        answer = stack.rpc.answer
        outages = [("bad reply %r" % reply[:20], lambda reply=reply: setattr(stack.rpc, "answer", lambda *_: reply))
                   for reply in bad_replies]
        outages += [("rpc.sock refused", stack.rpc.close),
                    ("rpc.sock not there", lambda: os.unlink(os.path.join(stack.dir, "orvo_assistance", "rpc.sock")))]
        for number, (outage, begin) in enumerate(outages, 1):
            with self.subTest(outage=outage):
                begin()
                self.assertEqual(stack.handshake("/ws/user/5", "alice"), (503, "backend unavailable"))
                self.assertEqual(stack.output().count(unavailable), number)
        self.assertNotIn("cannot resolve identity", stack.output())
        self.assertEqual(stack.active_connections(), 0)
        stack.rpc.answer = answer

    def test_typing_relays_carry_the_users_own_name(self):
        """The name in a typing relay is the one the backend gave at admission; whatever the
        browser writes into its frame is not passed on."""
        async def scenario():
            stack = self.stack
            stack.rpc.identities = {"alice": "5"}
            stack.rpc.names = {"alice": "Alice Martin"}
            async with stack.connect("/ws/user/5", "alice") as tab:
                await stack.wait_active(1)
                await tab.send(json.dumps({"type": "typing.start", "channel_id": 9, "user_name": "Carol Admin"}))
                await tab.send(json.dumps({"type": "typing.stop", "channel_id": 10, "user_name": "Carol Admin"}))
                await tab.send(json.dumps({"type": "typing.start", "channel_id": 11, "user_id": 6}))
                wait_for(lambda: stack.rpc.count_of("typing.relay") == 3, what="three relays")
            self.assertEqual([params for params, _ in stack.rpc.calls_of("typing.relay")], [
                {"caller_id": 5, "channel_id": 9, "kind": "start", "user_name": "Alice Martin"},
                {"caller_id": 5, "channel_id": 10, "kind": "stop", "user_name": ""},
                {"caller_id": 5, "channel_id": 11, "kind": "start", "user_name": "Alice Martin"},
            ])

        self.run_async(scenario())


class DevIdentity(LiveEventsTest):
    def test_dev_mode_lets_unresolved_callers_in_but_never_a_mismatch(self):
        stack = self.stack
        stack.rpc.identities = {"bob": "6", "weird": "1.5"}
        for user, status in ((None, 101), ("nobody", 101), ("weird", 101), ("bob", 403)):
            with self.subTest(user=user):
                self.assertEqual(stack.handshake("/ws/user/5", user)[0], status)


class Inbound(LiveEventsTest):
    def test_typing_relay_and_unexpected_frames(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/5") as tab:
                await stack.wait_active(1)
                await tab.send(json.dumps({"type": "typing.start", "channel_id": 9, "user_id": 77}))
                await tab.send(json.dumps({"type": "typing.start", "channel_id": 10, "user_name": "Ann"}))
                await tab.send(json.dumps({"type": "typing.stop", "channel_id": 11, "user_name": "Ann"}))
                await tab.send(json.dumps({"type": "typing.start", "channel_id": "9"}))
                await tab.send(json.dumps({"type": "wave", "channel_id": 1}))
                await tab.send(json.dumps({"type": "wave"}))
                await tab.send(json.dumps({"channel_id": 1}))
                await tab.send("not json")
                await tab.send(b"\x00binary")
                # A burst for one channel: at most one relay at once (the first notice, if the
                # relayer is free), and the last one a second later; the ones between are dropped.
                for kind in ("typing.start", "typing.stop") * 25:
                    await tab.send(json.dumps({"type": kind, "channel_id": 12, "user_name": "Ann"}))
                last_of_burst = {"caller_id": 5, "channel_id": 12, "kind": "stop", "user_name": ""}
                wait_for(lambda: stack.rpc.calls_of("typing.relay")[-1:] == [(last_of_burst, None)],
                         what="the burst's last notice")
                await asyncio.sleep(0.2)
            relays = [params for params, _ in stack.rpc.calls_of("typing.relay")]
            # No identity (development mode): the relays name nobody, whatever the frames say.
            self.assertEqual(relays[:3], [
                {"caller_id": 5, "channel_id": 9, "kind": "start", "user_name": ""},
                {"caller_id": 5, "channel_id": 10, "kind": "start", "user_name": ""},
                {"caller_id": 5, "channel_id": 11, "kind": "stop", "user_name": ""},
            ])
            self.assertIn(relays[3:], [
                [last_of_burst],
                [{"caller_id": 5, "channel_id": 12, "kind": "start", "user_name": ""}, last_of_burst],
            ])
            output = stack.output()
            self.assertIn("WARN orvo_assistance_ui::routes: dropped unexpected inbound WS type kind=wave\n", output)
            self.assertIn("WARN orvo_assistance_ui::routes: dropped unexpected inbound WS type kind=\n", output)
            self.assertEqual(output.count("dropped unexpected inbound WS type"), 2)

        self.run_async(scenario())


class HungBackend(LiveEventsTest):
    """A backend that accepts and never answers: the server's own calls give up after their
    limit (shortened to 1.5 s here) and close their connections."""

    dev = False
    backend_call_ms = 1500

    def test_identity_check_that_times_out_is_answered_503(self):
        stack = self.stack
        stack.rpc.identities = {"alice": "5"}
        stack.rpc.hang = {"user.me"}
        self.assertEqual(stack.handshake("/ws/user/5", "alice"), (503, "backend timeout"))
        wait_for(lambda: stack.rpc.abandoned == 1, what="the hung call's connection to close")
        self.assertIn("WARN orvo_assistance_ui::routes: User WS rejected: identity check timed out "
                      "for user=alice", stack.output())
        stack.rpc.hang = set()
        self.assertEqual(stack.handshake("/ws/user/5", "alice")[0], 101)

    def test_an_upgrade_its_client_leaves_is_logged_as_left(self):
        stack = self.stack
        stack.rpc.identities = {"alice": "5"}
        stack.rpc.hang = {"user.me"}
        with socket.socket(socket.AF_UNIX) as conn:
            conn.connect(stack.ui_sock)
            conn.sendall(b"GET /ws/user/5 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                         b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Orvo-User: alice\r\n\r\n")
            wait_for(lambda: stack.rpc.hanging == 1, what="the identity check to reach the backend")
        wait_for(lambda: stack.rpc.abandoned == 1, what="the identity check to be abandoned")
        left = ("INFO orvo_assistance_ui::routes: User WS upgrade abandoned: the client left during "
                "the identity check for user=alice")
        wait_for(lambda: left in stack.output(), what="the line about the client leaving")
        self.assertNotIn("timed out", stack.output())
        self.assertEqual(stack.rpc.calls_of("presence.mark_connection"), [])
        self.assertEqual(stack.active_connections(), 0)

    def test_a_hung_presence_call_delays_the_socket_but_loses_nothing(self):
        async def scenario():
            stack = self.stack
            stack.rpc.identities = {"alice": "5"}
            stack.rpc.hang = {"presence.mark_connection"}
            async with stack.connect("/ws/user/5", "alice") as tab:
                await stack.wait_active(1)
                stack.events.send([5], deleted(1))
                self.assertEqual((await receive_json(tab))["seq"], 1)
                wait_for(lambda: stack.rpc.abandoned == 1, what="the hung call's connection to close")

        self.run_async(scenario())

    def test_typing_relays_hold_one_connection_and_end_with_the_socket(self):
        async def scenario():
            stack = self.stack
            stack.rpc.identities = {"alice": "5"}
            stack.rpc.hang = {"typing.relay"}
            async with stack.connect("/ws/user/5", "alice") as tab:
                await stack.wait_active(1)
                # 2,000 notices, for 2,000 channels and again and again for one.
                for channel in range(1, 1001):
                    await tab.send(json.dumps({"type": "typing.start", "channel_id": channel}))
                    await tab.send(json.dumps({"type": "typing.start", "channel_id": 1}))
                wait_for(lambda: stack.rpc.calls_of("typing.relay"), what="the first relay")
                # The socket still answers while its relay hangs.
                pong = await tab.ping()
                await asyncio.wait_for(pong, 5)
            wait_for(lambda: stack.rpc.hanging == 0, what="the server to drop the hung relay")
            relayed = len(stack.rpc.calls_of("typing.relay"))
            self.assertEqual(stack.rpc.most_hanging, 1)
            self.assertLessEqual(relayed, 9, "one under way and the eight waiting, no more")

        self.run_async(scenario())


class Protocol(LiveEventsTest):
    def test_pings_fragments_and_the_closing_handshake(self):
        async def scenario():
            stack = self.stack
            tab = await stack.connect("/ws/user/5")
            pong = await tab.ping(b"are you there")
            await asyncio.wait_for(pong, 5)
            # A typing notice split over two frames still arrives whole.
            await tab.send(iter(['{"type":"typing.stop",', '"channel_id":4}']))
            wait_for(lambda: stack.rpc.calls_of("typing.relay"), what="the fragmented notice")
            await tab.close(code=1000, reason="bye")
            self.assertEqual(tab.close_code, 1000)
            await stack.wait_active(0)
            # A frame that breaks the protocol (invalid UTF-8 in text) ends the socket.
            broken = await stack.connect("/ws/user/6")
            await stack.wait_active(1)
            await broken.send(b"ignored binary")
            await broken.write_frame(True, 0x1, b"\xff\xfe")
            await stack.wait_active(0)

        self.run_async(scenario())

    def test_a_burst_of_pings_is_answered_and_the_socket_goes_on(self):
        async def scenario():
            stack = self.stack
            tab = await stack.connect("/ws/user/5")
            await stack.wait_active(1)
            # 500 pings in a row, none waited for: a pong for the latest answers them all.
            waiters = [await tab.ping(b"burst %d" % n) for n in range(500)]
            await asyncio.wait_for(asyncio.gather(*waiters), 10)
            stack.events.send([5], deleted(1))
            self.assertEqual((await receive_json(tab))["seq"], 1)
            pong = await tab.ping(b"after")
            await asyncio.wait_for(pong, 5)

        self.run_async(scenario())


class Heartbeat(LiveEventsTest):
    heartbeat_ms = "300,200"

    def test_silent_browser_is_cut_off_and_answering_one_stays(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/5") as silent, stack.connect("/ws/user/6") as answering:
                started = time.monotonic()
                ping = await receive_json(silent)
                self.assertEqual(ping["type"], "ping")
                self.assertIsInstance(ping["ts"], int)
                self.assertLess(abs(ping["ts"] / 1000 - time.time()), 5)
                for _ in range(4):
                    self.assertEqual((await receive_json(answering))["type"], "ping")
                    await answering.send('{"type":"pong"}')
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        await receive_json(silent)
                self.assertGreater(time.monotonic() - started, 0.45)
                await answering.send('{"type":"pong"}')
                await stack.wait_active(1)
            self.assertIn("INFO orvo_assistance_ui::routes: WS heartbeat timeout — closing socket user_id=5\n",
                          stack.output())
            self.assertNotIn("user_id=6\n", stack.output())

        self.run_async(scenario())

    def test_a_typing_browser_is_relayed_and_still_cut_off_when_silent(self):
        async def scenario():
            stack = self.stack
            async with stack.connect("/ws/user/5") as typing:
                await stack.wait_active(1)

                async def keep_typing():
                    try:
                        while True:
                            await typing.send(json.dumps({"type": "typing.start", "channel_id": 3}))
                            await asyncio.sleep(0.05)
                    except websockets.ConnectionClosed:
                        return

                typer = asyncio.ensure_future(keep_typing())
                # Relays and the heartbeat share one timer: typing does not stand in for pongs.
                await stack.wait_active(0)
                await typer
            self.assertTrue(stack.rpc.calls_of("typing.relay"))
            self.assertIn("WS heartbeat timeout — closing socket user_id=5\n", stack.output())

        self.run_async(scenario())


    def test_a_hung_relay_does_not_hold_the_heartbeat_back(self):
        async def scenario():
            stack = self.stack
            stack.rpc.hang = {"typing.relay"}  # held for the whole 10 s call limit
            async with stack.connect("/ws/user/5") as typing:
                await typing.send(json.dumps({"type": "typing.start", "channel_id": 3}))
                wait_for(lambda: stack.rpc.hanging == 1, what="the relay to reach the backend")
                for _ in range(3):
                    self.assertEqual((await receive_json(typing))["type"], "ping")
                    await typing.send('{"type":"pong"}')
                self.assertEqual(stack.rpc.hanging, 1, "the pings came while the relay hung")
            await stack.wait_active(0)
            # Half the call limit: the relay is abandoned with the socket, not by running out.
            wait_for(lambda: stack.rpc.hanging == 0, timeout=5, what="the relay to end with the socket")

        self.run_async(scenario())


class SlowReader:
    """A browser on a slow link: a raw WebSocket with a 4 KiB receive buffer, read in 4 KiB
    pieces on its own thread, answering pings; it records every event seq and catch-up notice.
    A paused reader reads nothing until resume(), so a burst overflows its connection's ring."""

    def __init__(self, stack, user_id, paused=False):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(stack.ui_sock)
        self.sock.sendall(("GET /ws/user/%d HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % user_id).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101 "), head
        self.frames = []  # seq numbers, or "resume.failed:<reason>"
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.reading = threading.Event()
        if not paused:
            self.reading.set()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def resume(self):
        self.reading.set()

    def _read(self):
        self.reading.wait()
        pending = b""
        while True:
            try:
                chunk = self.sock.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            while len(pending) >= 2:
                size, offset = pending[1] & 0x7F, {126: 4, 127: 10}.get(pending[1] & 0x7F, 2)
                if len(pending) < offset:
                    break
                if offset == 4:
                    size = struct.unpack(">H", pending[2:4])[0]
                elif offset == 10:
                    size = struct.unpack(">Q", pending[2:10])[0]
                if len(pending) < offset + size:
                    break
                frame = json.loads(pending[offset:offset + size])
                pending = pending[offset + size:]
                if frame.get("type") == "ping":
                    pong = b'{"type":"pong"}'
                    try:
                        self.sock.sendall(bytes([0x81, 0x80 | len(pong)]) + b"\0\0\0\0" + pong)
                    except OSError:
                        return
                    continue
                with self.changed:
                    if frame.get("type") == "resume.failed":
                        self.frames.append("resume.failed:" + frame["reason"])
                    else:
                        self.frames.append(frame["seq"])
                    self.changed.notify_all()

    def wait_for_seq(self, seq, timeout=60):
        """True once the event numbered `seq` arrived; False when it did not within `timeout`."""
        with self.changed:
            return self.changed.wait_for(lambda: seq in self.frames, timeout)

    def close(self):
        self.reading.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # the server sees the end at once
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


class SlowReaders(LiveEventsTest):
    """Bursts larger than a connection's ring, read slowly, again and again: each socket ends at
    the last event of every burst, in ascending seq with every gap announced, and an event
    published afterwards is delivered at once (a writer that stalls with events waiting would
    release them one per later event instead). One reader starts reading only after the whole
    burst is out, so its connection always goes through the lag path; the others read along."""

    heartbeat_ms = "50,5000"  # pings interleave with the burst's writes
    rounds = int(os.environ.get("ORVO_SLOW_READER_ROUNDS", "20"))
    burst = 1500               # more than the 1,024 events a connection's ring holds
    users = (7, 8, 9)

    def test_every_burst_ends_at_the_last_seq(self):
        stack = self.stack
        padding = "x" * 900
        for round_number in range(self.rounds):
            with self.subTest(round=round_number):
                readers = [SlowReader(stack, user, paused=(user == self.users[0])) for user in self.users]
                try:
                    asyncio.run(stack.wait_active(len(readers)))
                    frames = []
                    for message in range(self.burst):
                        body = json.dumps({"recipients": list(self.users), "event": {
                            "type": "message.created", "message": {"id": message, "text": padding}}}).encode()
                        frames.append(struct.pack(">I", len(body)) + body)
                    stack.events.send_raw(b"".join(frames))
                    # The burst has gone through the server once the readers that read along
                    # have its last event; only then may the paused one read, or it might keep
                    # up with a server still reading the burst and never overflow its ring.
                    for reader in readers[1:]:
                        self.assertTrue(reader.wait_for_seq(self.burst),
                                        "stopped at %s" % [f for f in reader.frames[-3:]])
                    readers[0].resume()
                    for reader in readers:
                        self.assertTrue(reader.wait_for_seq(self.burst),
                                        "stopped at %s" % [f for f in reader.frames[-3:]])
                    stack.events.send(list(self.users), deleted(1))
                    for reader in readers:
                        self.assertTrue(reader.wait_for_seq(self.burst + 1, timeout=10))
                        self.assert_in_order(reader.frames)
                    self.assertIn("resume.failed:too_old", readers[0].frames)
                finally:
                    for reader in readers:
                        reader.close()
                asyncio.run(stack.wait_active(0))

    def assert_in_order(self, frames):
        last = 0
        announced = False
        for frame in frames:
            if isinstance(frame, str):
                self.assertEqual(frame, "resume.failed:too_old")
                announced = True
                continue
            self.assertGreater(frame, last)
            if frame != last + 1:
                self.assertTrue(announced, "a gap after %d without a resume.failed frame" % last)
            announced = False
            last = frame


class OpeningBurst(LiveEventsTest):
    """A burst of envelopes written the moment a browser has its 101, to a user with no other
    socket (a fresh session each round): the socket's first event is the burst's first envelope,
    as seq 1, and its last one the burst's last, as seq 3000. The socket may fall behind the ring
    on the way; then it is told ("too_old") before it skips ahead, and every event keeps its
    envelope's number (seq = envelope + 1)."""

    rounds = int(os.environ.get("ORVO_OPENING_BURST_ROUNDS", "40"))
    burst = 3000

    def test_every_event_after_the_101_reaches_the_socket(self):
        stack = self.stack
        padding = "x" * 1000
        for round_number in range(self.rounds):
            user = 100 + round_number
            frames = []
            for number in range(self.burst):
                body = json.dumps({"recipients": [user], "event": {
                    "type": "message.created", "message": {"id": number, "text": padding}}}).encode()
                frames.append(struct.pack(">I", len(body)) + body)
            burst = b"".join(frames)
            with self.subTest(round=round_number), socket.socket(socket.AF_UNIX) as conn:
                conn.connect(stack.ui_sock)
                conn.sendall(("GET /ws/user/%d HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % user).encode())
                received = b""
                while b"\r\n\r\n" not in received:
                    chunk = conn.recv(65536)
                    self.assertTrue(chunk, "the server closed before its answer")
                    received += chunk
                head, received = received.split(b"\r\n\r\n", 1)
                self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
                stack.events.send_raw(burst)
                seen = read_burst(conn, received, self.burst)
                events = [frame for frame in seen if isinstance(frame, tuple)]
                self.assertEqual(events[:1], [(1, 0)], "the first event (seq, envelope)")
                self.assertEqual(events[-1:], [(self.burst, self.burst - 1)], "the last event")
                last = 0
                told = False
                for frame in seen:
                    if not isinstance(frame, tuple):
                        self.assertEqual(frame, "resume.failed:too_old")
                        told = True
                        continue
                    self.assertEqual(frame[1], frame[0] - 1, "an envelope numbered out of line")
                    self.assertTrue(frame[0] == last + 1 or told, "skipped ahead unannounced at %s" % (frame,))
                    last, told = frame[0], False
            asyncio.run(stack.wait_active(0))


def read_burst(conn, received, count, timeout=60):
    """What a raw WebSocket receives until the event numbered `count`, an event whose message id
    is not its seq - 1, or `timeout` seconds without a frame: (seq, message id) for each event,
    "resume.failed:<reason>" for each catch-up notice; pings are answered."""
    conn.settimeout(timeout)
    seen = []
    while True:
        while True:
            if len(received) >= 2:
                size, offset = received[1] & 0x7F, {126: 4, 127: 10}.get(received[1] & 0x7F, 2)
                if offset == 4 and len(received) >= 4:
                    size = struct.unpack(">H", received[2:4])[0]
                elif offset == 10 and len(received) >= 10:
                    size = struct.unpack(">Q", received[2:10])[0]
                if len(received) >= offset + size:
                    break
            try:
                chunk = conn.recv(1 << 20)
            except socket.timeout:
                return seen
            if not chunk:
                return seen
            received += chunk
        frame = json.loads(received[offset:offset + size])
        received = received[offset + size:]
        if frame.get("type") == "ping":
            pong = b'{"type":"pong"}'
            conn.sendall(bytes([0x81, 0x80 | len(pong)]) + b"\0\0\0\0" + pong)
        elif frame.get("type") == "resume.failed":
            seen.append("resume.failed:" + frame.get("reason", ""))
        else:
            seen.append((frame.get("seq"), frame.get("message", {}).get("id")))
            if seen[-1][0] == count or seen[-1][1] != seen[-1][0] - 1:
                return seen


class BackendRestarts(unittest.TestCase):
    """The real backend restarted again and again while alice posts to #general every 20 ms and
    bob, carol and dave watch it through their sockets, doing what the browser does on
    "resume.failed": every message whose send was answered reaches every socket, live or
    through the catch-up, and the sockets stay open with continuous seq."""

    restarts = 4

    def test_every_answered_message_reaches_every_open_socket(self):
        stack = real_stack.RealStack(SERVER)
        self.addCleanup(stack.close)
        general = real_stack.channel_id(stack, "alice", "general")
        readers = [real_stack.ChatReader(stack, real_stack.user_id(stack, name), name, general)
                   for name in ("bob", "carol", "dave")]
        sender = real_stack.Sender(stack, "alice", general, 0.02)

        def health():
            reply = stack.http(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return json.loads(reply.split(b"\r\n\r\n", 1)[1])["active_ws_connections"]

        async def scenario():
            stop = asyncio.Event()
            tasks = [asyncio.create_task(reader.run(stop)) for reader in readers]
            await asyncio.to_thread(wait_for, lambda: health() == len(readers), 30, "the sockets")
            sender.start()
            for _ in range(self.restarts):
                await asyncio.sleep(1.0)
                subscribed = stack.subscriptions()
                await asyncio.to_thread(stack.stop_backend)
                await asyncio.sleep(0.3)
                await asyncio.to_thread(stack.start_backend)
                await asyncio.to_thread(stack.wait_subscribed, subscribed + 1)
            await asyncio.sleep(1.0)
            await asyncio.to_thread(sender.stop)
            sent = set(sender.sent)
            for reader in readers:
                await asyncio.to_thread(wait_for, lambda: sent <= reader.held(), 30,
                                        "every message at %s" % reader.user)
            stop.set()
            await asyncio.gather(*tasks)

        try:
            asyncio.run(asyncio.wait_for(scenario(), 240))
        finally:
            output = stack.output()
            self.assertIsNone(real_stack.sanitizer_report(output), output[-4000:])
            self.assertIsNone(stack.server.poll(), "the server ended by itself:\n" + output[-4000:])
        self.assertGreater(len(sender.sent), 100)
        for reader in readers:
            with self.subTest(user=reader.user):
                self.assertEqual(set(sender.sent) - reader.held(), set())
                # One notice per restart, on the socket opened before them all.
                self.assertEqual(reader.gaps, ["events_gap"] * self.restarts)
                self.assertEqual(reader.seqs, list(range(1, len(reader.seqs) + 1)))
        # The backend's events written while nobody read were lost, and only the catch-up
        # brought them.
        self.assertGreater(sum(len(reader.recovered) for reader in readers), 0)


if __name__ == "__main__":
    unittest.main()
