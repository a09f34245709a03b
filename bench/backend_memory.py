"""The backend's memory for one large /rpc body sent straight to rpc.sock.

Starts the backend alone (seeded, in a temporary socket directory), sends one body, and reports
its resident memory before (VmRSS), its peak while the body was read and answered (VmHWM), and
its resident memory 2 s and 12 s after the answer. Bodies:

  nested: 40 MiB of "[" (arrays nested 40 million deep: the JSON tree a parser would build)
  flat:   "[[],[],...]" of 40 MiB (13 million empty arrays side by side)
  upload: an attachment.upload of 25 MiB (about 34 MiB of base 64), the largest sound call

  /usr/bin/python3 bench/backend_memory.py [--backend build/backend/orvo_assistance_server]
      [--body nested|flat|upload] [--mib 40]
"""

import argparse
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def body_of(kind, mib):
    size = mib << 20
    if kind == "nested":
        return b"[" * size
    if kind == "flat":
        return b"[" + b"[]," * (size // 3 - 1) + b"[]]"
    data = base64.b64encode(os.urandom(25 << 20)).decode()
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "attachment.upload",
                       "params": {"filename": "big.bin", "mime_type": "application/octet-stream",
                                  "data": data, "workspace_id": 1}}).encode()


def post(path, body):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(300)
        sock.connect(path)
        sock.sendall(b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"X-Orvo-User: alice\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
        reply = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            reply += piece
    head, _, answer = reply.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), answer[:200].decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--backend", default="build/backend/orvo_assistance_server")
    parser.add_argument("--body", choices=["nested", "flat", "upload"], default="nested")
    parser.add_argument("--mib", type=int, default=40)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="orvo-backend-memory-")
    sockets = os.path.join(work, "sockets")
    env = dict(os.environ, ORVO_SOCKET_DIR=sockets, ORVO_LOG="warn")
    backend = subprocess.Popen([args.backend, "--db", os.path.join(work, "collab.db"), "--seed"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rpc = os.path.join(sockets, "orvo_assistance", "rpc.sock")
    try:
        for _ in range(1000):
            if os.path.exists(rpc):
                break
            time.sleep(0.02)
        body = body_of(args.body, args.mib)
        time.sleep(0.5)
        before = status_kib(backend.pid, "VmRSS")
        started = time.monotonic()
        status, answer = post(rpc, body)
        took = time.monotonic() - started
        peak = status_kib(backend.pid, "VmHWM")
        time.sleep(2)
        after2 = status_kib(backend.pid, "VmRSS")
        time.sleep(10)
        after12 = status_kib(backend.pid, "VmRSS")
        print("body: %s, %.1f MiB; answer: %s %s (%.2f s)" % (args.body, len(body) / 2**20, status,
                                                              answer, took))
        print("| body | before | peak | after 2 s | after 12 s |")
        print("|---|---:|---:|---:|---:|")
        print("| %s %.0f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB |" % (
            args.body, len(body) / 2**20, before / 1024, peak / 1024, after2 / 1024, after12 / 1024))
    finally:
        backend.terminate()
        backend.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
