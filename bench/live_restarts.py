"""Messages lost on open sockets over repeated backend restarts.

The real backend and the server in a temporary socket directory; alice posts to #general at a
steady rate through /rpc while bob, carol and dave watch it through their sockets, doing what
the browser does on "resume.failed" (fetching the channel's newer messages). The backend is
stopped (SIGTERM) for a while and started again, several times. For each reader the script
counts the messages whose send was answered, those that arrived live, and those missing after
the catch-up.

  /usr/bin/python3 bench/live_restarts.py [--server build/orvo_assistance_ui]
      [--backend build/backend/orvo_assistance_server] [--outages 5] [--outage-seconds 2]
      [--between 4] [--rate 20]
"""

import argparse
import asyncio
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))

import real_stack  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(real_stack.ROOT, "build", "orvo_assistance_ui"))
    parser.add_argument("--backend", default=os.path.join(real_stack.ROOT, "build", "backend",
                                                          "orvo_assistance_server"))
    parser.add_argument("--outages", type=int, default=5)
    parser.add_argument("--outage-seconds", type=float, default=2.0)
    parser.add_argument("--between", type=float, default=4.0, help="seconds of service between outages")
    parser.add_argument("--rate", type=float, default=20.0, help="messages per second")
    args = parser.parse_args()

    stack = real_stack.RealStack(args.server, args.backend)
    try:
        general = real_stack.channel_id(stack, "alice", "general")
        readers = [real_stack.ChatReader(stack, real_stack.user_id(stack, name), name, general)
                   for name in ("bob", "carol", "dave")]
        sender = real_stack.Sender(stack, "alice", general, 1.0 / args.rate)

        async def scenario():
            stop = asyncio.Event()
            tasks = [asyncio.create_task(reader.run(stop)) for reader in readers]
            await asyncio.gather(*(reader.ready.wait() for reader in readers))
            await asyncio.sleep(0.5)
            sender.start()
            started = time.monotonic()
            for _ in range(args.outages):
                await asyncio.sleep(args.between)
                await asyncio.to_thread(stack.stop_backend)
                await asyncio.sleep(args.outage_seconds)
                await asyncio.to_thread(stack.start_backend)
            await asyncio.sleep(args.between)
            await asyncio.to_thread(sender.stop)
            sending = time.monotonic() - started
            # Whatever is still on its way, and a subscriber still waiting to reconnect.
            await asyncio.to_thread(real_stack.wait_for, stack.connected, 60, "the subscriber")
            await asyncio.sleep(2.0)
            stop.set()
            await asyncio.gather(*tasks)
            return sending

        sending = asyncio.run(scenario())
        sent = set(sender.sent)
        report = {
            "server": args.server,
            "outages": args.outages,
            "outage_seconds": args.outage_seconds,
            "seconds_sending": round(sending, 1),
            "sent_answered": len(sent),
            "sends_failed": sender.failed,
            "readers": {},
        }
        for reader in readers:
            report["readers"][reader.user] = {
                "received_live": len(sent & reader.live),
                "lost_live": len(sent - reader.live),
                "recovered_by_catch_up": len(sent & reader.recovered),
                "lost_in_the_end": len(sent - reader.held()),
                "gap_notices": len([g for g in reader.gaps if g == "events_gap"]),
            }
        print(json.dumps(report, indent=2))
    finally:
        stack.close()


if __name__ == "__main__":
    main()
