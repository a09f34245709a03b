"""The floor under the browser's delivery delay: a bare WebSocket client on the path the browser
takes, run by bench/chat_client_bench.mjs.

One process plays both people. A sender thread posts `message.send` as the sender by HTTP POST to
/apps/collab/ui/rpc through nginx (basic auth, one keep-alive connection) at a steady rate; the
asyncio loop holds the receiver's /apps/collab/ui/ws/user/{id} socket through nginx, answers the
server's pings with {"type":"pong"} and notes when each `message.created` frame arrives. Both ends
read time.monotonic_ns(). Prints one JSON object: per message the send, answer and arrival times
in ms.

Credentials come in BENCH_SENDER_AUTH and BENCH_RECEIVER_AUTH ("name:password"), the message
texts in BENCH_TEMPLATES (a JSON list with "{n}" and "{token}" in them).
"""

import argparse
import asyncio
import base64
import http.client
import json
import os
import re
import sys
import threading
import time

import websockets

TOKEN = re.compile(r"BENCH-([a-z]\d+-\d+)")
WARMUP = 5


def now_ms() -> float:
    return time.monotonic_ns() / 1e6


def basic(credentials: str) -> str:
    return "Basic " + base64.b64encode(credentials.encode()).decode()


class Sender:
    """message.send by HTTP POST through nginx on one keep-alive connection."""

    def __init__(self, port: int, auth: str, channel: int, user: int) -> None:
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.headers = {"Authorization": basic(auth), "Content-Type": "application/json"}
        self.channel = channel
        self.user = user
        self.errors = 0

    def send(self, content: str) -> None:
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "message.send",
                           "params": {"channel_id": self.channel, "user_id": self.user, "content": content}})
        self.connection.request("POST", "/apps/collab/ui/rpc", body=body, headers=self.headers)
        reply = self.connection.getresponse()
        answer = reply.read()
        if reply.status != 200 or b'"error"' in answer:
            self.errors += 1


def send_paced(sender: Sender, samples: list, texts: list, rate: float, started: threading.Event) -> None:
    started.wait()
    start = now_ms() + 20
    for i, (key, content) in enumerate(texts):
        due = start + i * 1000.0 / rate
        wait = due - now_ms()
        if wait > 0:
            time.sleep(wait / 1000)
        sample = {"key": key, "sent": now_ms(), "answered": None, "received": None}
        samples.append(sample)
        sender.send(content)
        sample["answered"] = now_ms()


async def run(args) -> dict:
    templates = json.loads(os.environ["BENCH_TEMPLATES"])

    def text(i: int, token: str) -> str:
        template = templates[(args.offset + i) % len(templates)]
        return template.replace("{n}", str(args.offset + i + 1)).replace("{token}", token, 1)

    warm_tag = "v" + args.tag[1:]
    warmup = [(f"{warm_tag}-{i}", text(i, f"BENCH-{warm_tag}-{i}")) for i in range(WARMUP)]
    measured = [(f"{args.tag}-{i}", text(i, f"BENCH-{args.tag}-{i}")) for i in range(args.count)]
    arrivals: dict = {}
    pings = 0
    url = f"ws://127.0.0.1:{args.port}/apps/collab/ui/ws/user/{args.receiver_id}"
    sender = Sender(args.port, os.environ["BENCH_SENDER_AUTH"], args.channel, args.sender_id)
    async with websockets.connect(url, extra_headers={"Authorization": basic(os.environ["BENCH_RECEIVER_AUTH"])},
                                  ping_interval=None, max_size=None, compression=None) as ws:
        expected = {key for key, _ in warmup} | {key for key, _ in measured}

        async def receive() -> None:
            nonlocal pings
            async for data in ws:
                t = now_ms()
                if not isinstance(data, str):
                    continue
                match = TOKEN.search(data)
                if match:
                    arrivals.setdefault(match.group(1), t)
                    if expected.issubset(arrivals):
                        return
                    continue
                frame = json.loads(data)
                if frame.get("type") == "ping":
                    pings += 1
                    await ws.send('{"type":"pong"}')

        reader = asyncio.create_task(receive())
        loop = asyncio.get_running_loop()
        # Warm-up, unmeasured: the first calls open nginx's and the UI server's connections.
        warm_samples: list = []
        go = threading.Event()
        go.set()
        await loop.run_in_executor(None, send_paced, sender, warm_samples, warmup, 10.0, go)
        samples: list = []
        await asyncio.sleep(0.3)
        started = threading.Event()
        thread = threading.Thread(target=send_paced, args=(sender, samples, measured, args.rate, started))
        begin = now_ms()
        thread.start()
        started.set()
        await loop.run_in_executor(None, thread.join)
        seconds = (now_ms() - begin) / 1000
        try:
            await asyncio.wait_for(reader, timeout=30)
        except asyncio.TimeoutError:
            reader.cancel()
    for sample in samples:
        sample["received"] = arrivals.get(sample["key"])
    return {"samples": samples, "errors": sender.errors, "pings": pings, "seconds": seconds}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True, help="nginx's port on 127.0.0.1")
    parser.add_argument("--channel", type=int, required=True)
    parser.add_argument("--sender-id", type=int, required=True)
    parser.add_argument("--receiver-id", type=int, required=True)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--rate", type=float, default=20.0, help="sends per second")
    parser.add_argument("--tag", default="b1", help="a letter and a number naming the round")
    parser.add_argument("--offset", type=int, default=0, help="which text the first message takes")
    args = parser.parse_args()
    result = asyncio.run(run(args))
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
