"""The server's memory while one member of a busy channel posts large messages.

The real backend and the server in a temporary socket directory; 20 members of #general (the
four demo users and 16 created for the run) each keep one socket open and read it as fast as
they can, while alice posts 1,600 messages of 39 KB through /rpc. The script samples the
server's resident memory (VmRSS) every 50 ms and reports its value before the run, its peak
(VmHWM), and its value once every socket has been sent everything.

  /usr/bin/python3 bench/live_memory.py [--server build/orvo_assistance_ui]
      [--backend build/backend/orvo_assistance_server] [--members 20] [--messages 1600]
      [--size 39000]
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))

import real_stack  # noqa: E402


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class RawReader(threading.Thread):
    """One member's socket, read and thrown away as fast as it comes; counts the bytes."""

    def __init__(self, stack, user_id, user):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(stack.ui_sock)
        self.sock.sendall(("GET /ws/user/%d HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nX-Orvo-User: %s\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % (user_id, user)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101 "), head
        self.received = 0
        self.start()

    def run(self):
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                return
            if not chunk:
                return
            self.received += len(chunk)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(real_stack.ROOT, "build", "orvo_assistance_ui"))
    parser.add_argument("--backend", default=os.path.join(real_stack.ROOT, "build", "backend",
                                                          "orvo_assistance_server"))
    parser.add_argument("--members", type=int, default=20)
    parser.add_argument("--messages", type=int, default=1600)
    parser.add_argument("--size", type=int, default=39000)
    args = parser.parse_args()

    # No pings: the readers do not answer them and the run may outlast a heartbeat.
    stack = real_stack.RealStack(args.server, args.backend,
                                 server_env={"ORVO_TEST_WS_HEARTBEAT_MS": "3600000,3600000"})
    readers = []
    try:
        general = real_stack.channel_id(stack, "alice", "general")
        names = ["alice", "bob", "carol", "dave"]
        for number in range(args.members - len(names)):
            name = "member%02d" % number
            created = stack.rpc("alice", "user.create", {"name": name})
            stack.rpc("alice", "channel.member.add", {"channel_id": general, "user_id": created["id"]})
            names.append(name)
        pid = stack.server.pid
        for name in names:
            readers.append(RawReader(stack, real_stack.user_id(stack, name), name))
        real_stack.wait_for(lambda: json.loads(stack.http(
            b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").split(b"\r\n\r\n", 1)[1])
            ["active_ws_connections"] == len(readers), what="the sockets")
        before = status_kib(pid, "VmRSS")

        samples = []
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                samples.append(status_kib(pid, "VmRSS"))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        alice = real_stack.user_id(stack, "alice")
        body = "x" * args.size
        started = time.monotonic()
        for number in range(args.messages):
            result = stack.rpc("alice", "message.send",
                               {"channel_id": general, "user_id": alice, "content": "%d %s" % (number, body)})
            assert result is not None, "message.send failed"
        posted = time.monotonic() - started
        # Every socket has been sent what it will get once the server's writes go quiet.
        last = None
        while True:
            time.sleep(0.5)
            now = sum(reader.received for reader in readers)
            if now == last:
                break
            last = now
        drained = time.monotonic() - started
        after = status_kib(pid, "VmRSS")
        sampling.set()
        sampler.join()
        report = {
            "server": args.server,
            "members": len(readers),
            "messages": args.messages,
            "message_bytes": args.size,
            "seconds_posting": round(posted, 1),
            "seconds_until_sockets_quiet": round(drained, 1),
            "rss_before_mib": round(before / 1024, 1),
            "rss_peak_mib": round(max(samples + [status_kib(pid, "VmHWM")]) / 1024, 1),
            "rss_after_mib": round(after / 1024, 1),
            "mib_received_per_socket": round(min(r.received for r in readers) / 2 ** 20, 1),
        }
        print(json.dumps(report, indent=2))
    finally:
        for reader in readers:
            reader.close()
        stack.close()


if __name__ == "__main__":
    main()
