"""The real backend (orvo_assistance_server) and the server in one temporary socket directory,
with a backend that can be restarted under them, and a chat reader that does what the browser
does with its socket: collects the live messages of a channel and, on every "resume.failed",
fetches the channel's messages after the newest one it holds through /rpc.

Shared by the live-event tests and bench/live_restarts.py."""

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import websockets

import scripted_peers
from scripted_peers import connectable

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVER = os.environ.get("ORVO_UI_BINARY", os.path.join(ROOT, "build-asan", "orvo_assistance_ui"))
BACKEND = os.environ.get("ORVO_BACKEND_BINARY",
                         os.path.join(ROOT, "build-asan", "backend", "orvo_assistance_server"))

CONNECTED = "INFO orvo_assistance_ui::event_subscriber: connected to events.sock path="


def wait_for(predicate, timeout=30.0, what="condition"):
    """As scripted_peers.wait_for, with the longer wait a real backend's start may need."""
    return scripted_peers.wait_for(predicate, timeout, what)


class RealStack:
    def __init__(self, server=SERVER, backend=BACKEND, server_env=None):
        self.dir = tempfile.mkdtemp(prefix="orvo-real-")
        self.sockets = os.path.join(self.dir, "orvo_assistance")
        os.makedirs(self.sockets)
        self.ui_sock = os.path.join(self.sockets, "ui.sock")
        self.backend_binary = backend
        self.env = {"PATH": "/usr/bin:/bin", "ORVO_SOCKET_DIR": self.dir, "HOME": self.dir}
        for passed in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if passed in os.environ:
                self.env[passed] = os.environ[passed]
        self.backend = None
        self.backend_log = open(os.path.join(self.dir, "backend.log"), "ab")
        self.start_backend()
        self.log_path = os.path.join(self.dir, "server.log")
        self.log = open(self.log_path, "wb")
        self.server = subprocess.Popen([server], env=dict(self.env, **(server_env or {})),
                                       stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: connectable(self.ui_sock), what="the server to listen")
        self.wait_subscribed(1)

    def start_backend(self):
        self.backend = subprocess.Popen(
            [self.backend_binary, "--db", os.path.join(self.dir, "collab.db"), "--seed"],
            env=self.env, stdout=self.backend_log, stderr=subprocess.STDOUT)
        wait_for(lambda: all(connectable(os.path.join(self.sockets, name))
                             for name in ("rpc.sock", "events.sock")), what="the backend to listen")

    def stop_backend(self):
        self.backend.send_signal(signal.SIGTERM)
        self.backend.wait(30)

    def output(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def subscriptions(self):
        return self.output().count(CONNECTED)

    def connected(self):
        """True while the server's last word on events.sock is that it connected."""
        output = self.output()
        return output.rfind(CONNECTED) > output.rfind("events.sock reader exited")

    def wait_subscribed(self, count, timeout=60):
        wait_for(lambda: self.subscriptions() >= count, timeout, "the server's connection %d to events.sock" % count)

    def http(self, raw, timeout=30):
        with socket.socket(socket.AF_UNIX) as conn:
            conn.settimeout(timeout)
            conn.connect(self.ui_sock)
            conn.sendall(raw)
            data = b""
            while True:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    return data
                data += chunk

    def rpc(self, user, method, params):
        """The JSON-RPC result of one call through /rpc as `user`; None when the call failed
        (the backend away, an error object)."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()
        head = ("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Orvo-User: %s\r\n"
                "Content-Length: %d\r\nConnection: close\r\n\r\n" % (user, len(body))).encode()
        try:
            reply = self.http(head + body)
        except OSError:
            return None
        head, _, document = reply.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 "):
            return None
        try:
            answer = json.loads(document)
        except ValueError:
            return None
        return answer.get("result") if isinstance(answer, dict) else None

    def connect(self, user_id, user):
        return websockets.unix_connect(self.ui_sock, "ws://localhost/ws/user/%d" % user_id,
                                       extra_headers={"X-Orvo-User": user}, max_size=None,
                                       open_timeout=30)

    def close(self):
        self.server.kill()
        self.server.wait()
        if self.backend.poll() is None:
            self.backend.kill()
            self.backend.wait()
        self.log.close()
        self.backend_log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ChatReader:
    """One browser tab of `user` watching channel `channel_id`: `live` holds the ids of the
    messages that arrived as events, `recovered` those only the catch-up brought, `gaps` the
    reasons of the "resume.failed" frames."""

    def __init__(self, stack, user_id, user, channel_id, catch_up=True):
        self.stack = stack
        self.user_id = user_id
        self.user = user
        self.channel_id = channel_id
        self.catch_up = catch_up
        self.live = set()
        self.recovered = set()
        self.gaps = []
        self.seqs = []
        self.ready = asyncio.Event()

    def held(self):
        return self.live | self.recovered

    async def run(self, stop):
        async with self.stack.connect(self.user_id, self.user) as ws:
            self.ready.set()
            while not stop.is_set():
                try:
                    text = await asyncio.wait_for(ws.recv(), 0.2)
                except asyncio.TimeoutError:
                    continue
                frame = json.loads(text)
                kind = frame.get("type")
                if kind == "ping":
                    await ws.send('{"type":"pong"}')
                elif kind == "resume.failed":
                    self.gaps.append(frame["reason"])
                    if self.catch_up:
                        # The anchor is taken at once, as the browser does, before newer live
                        # events land in the list.
                        anchor = max(self.held(), default=0)
                        await asyncio.to_thread(self.fetch_after, anchor)
                else:
                    self.seqs.append(frame["seq"])
                    message = frame.get("message") or {}
                    if kind == "message.created" and message.get("channel_id") == self.channel_id:
                        self.live.add(message["id"])

    def fetch_after(self, anchor):
        while True:
            page = None
            while page is None:  # the backend may be restarting again
                page = self.stack.rpc(self.user, "message.list",
                                      {"channel_id": self.channel_id, "since_id": anchor, "limit": 100})
                if page is None:
                    time.sleep(0.1)
            ids = [message["id"] for message in page]
            self.recovered.update(set(ids) - self.live)
            if len(ids) < 100:
                return
            anchor = ids[-1]


class Sender(threading.Thread):
    """Posts numbered messages to a channel every `interval` seconds until stopped; `sent`
    holds the ids of the messages whose send was answered."""

    def __init__(self, stack, user, channel_id, interval, text="message"):
        super().__init__(daemon=True)
        self.stack = stack
        self.user = user
        self.user_id = user_id(stack, user)
        self.channel_id = channel_id
        self.interval = interval
        self.text = text
        self.sent = []
        self.failed = 0
        self.stopping = threading.Event()

    def run(self):
        number = 0
        while not self.stopping.is_set():
            number += 1
            result = self.stack.rpc(self.user, "message.send",
                                    {"channel_id": self.channel_id, "user_id": self.user_id,
                                     "content": "%s %d" % (self.text, number)})
            if result is not None and "id" in result:
                self.sent.append(result["id"])
            else:
                self.failed += 1
            self.stopping.wait(self.interval)

    def stop(self):
        self.stopping.set()
        self.join(30)


def channel_id(stack, user, name):
    workspace = stack.rpc(user, "workspace.list", {})[0]["id"]
    for channel in stack.rpc(user, "channel.list", {"workspace_id": workspace}) or []:
        if channel.get("name") == name:
            return channel["id"]
    raise AssertionError("no channel " + name)


def user_id(stack, user):
    return stack.rpc(user, "user.me", {})["user"]["id"]


def sanitizer_report(output):
    return re.search(r"ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:", output)
