#!/usr/bin/python3
"""A stand-in for orvo_assistance_server with the same command line, for the dev stack tests.

    fake_backend.py [--db PATH] [--seed] [--htpasswd FILE]

It listens on $ORVO_SOCKET_DIR/orvo_assistance/rpc.sock (and accepts, then ignores, the UI
server's subscriber on events.sock). Its "database" is a JSON file listing user names: --seed
fills in alice, bob, carol and dave when it lists none. With --htpasswd and no FILE yet, it
gives every user a random password, writes them to FILE as SHA-512 crypt hashes and prints each
"name password" pair once to stdout, before it listens. FAKE_BACKEND_NO_HTPASSWD=1 makes it
ignore --htpasswd, like a backend that cannot write one.

Every HTTP request is answered with 200 and a JSON echo of what arrived: the HTTP method, the
path, the JSON-RPC method, the X-Orvo-User header (null when absent) and all headers, as the
result of a JSON-RPC reply for POST /rpc and as a plain document otherwise. The one exception
is user.me, which resolves the X-Orvo-User name like the real backend:
{"authenticated":true,"user":{"id":1,"name":"alice"}} for alice (ids 1 to 4 in the order above),
{"authenticated":false} for anyone else. Each JSON-RPC call is also logged to stdout as
"rpc METHOD PARAMS", so that a test can see what the UI server sent on its own.
"""

import argparse
import http.server
import json
import os
import secrets
import shutil
import socket
import socketserver
import subprocess
import sys
import threading

USERS = ["alice", "bob", "carol", "dave"]


def sha512_crypt(password):
    """The "$6$..." hash of password, from openssl when present, else from Python's crypt."""
    if shutil.which("openssl"):
        return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                              capture_output=True, check=True).stdout.strip()
    import crypt  # pylint: disable=import-outside-toplevel,deprecated-module

    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


def load_users(db):
    try:
        with open(db, encoding="ascii") as stored:
            return json.load(stored)["users"]
    except FileNotFoundError:
        return []


def seed(db):
    if not load_users(db):
        with open(db, "w", encoding="ascii") as out:
            json.dump({"users": USERS}, out)


def issue_passwords(users, htpasswd):
    if os.path.exists(htpasswd) or not users:
        return
    passwords = {name: secrets.token_urlsafe(12) for name in users}
    with open(htpasswd + ".tmp", "w", encoding="ascii") as out:
        out.writelines("%s:%s\n" % (name, sha512_crypt(passwords[name])) for name in users)
    os.replace(htpasswd + ".tmp", htpasswd)
    for name in users:
        print(name, passwords[name], flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        user = self.headers.get("X-Orvo-User")
        try:
            request = json.loads(body) if body else {}
        except ValueError:
            request = {}
        if not isinstance(request, dict):
            request = {}
        method = request.get("method")
        if method:
            print("rpc", method, json.dumps(request.get("params"), sort_keys=True), flush=True)
        if method == "user.me":
            if user in USERS:
                result = {"authenticated": True, "user": {"id": USERS.index(user) + 1, "name": user}}
            else:
                result = {"authenticated": False}
        else:
            result = {
                "http_method": self.command,
                "path": self.path,
                "method": method,
                "x_orvo_user": user,
                "headers": {name.lower(): value for name, value in self.headers.items()},
            }
        if self.command == "POST" and self.path == "/rpc":
            document = {"jsonrpc": "2.0", "id": request.get("id"), "result": result}
        else:
            document = result
        reply = json.dumps(document).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_DELETE = _answer

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        pass  # a Unix peer has no address to log


class RpcServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def server_bind(self):
        if os.path.exists(self.server_address):
            os.unlink(self.server_address)
        super().server_bind()


def hold_events(path):
    """Accepts the UI server's subscriber on events.sock and keeps it connected, silent."""
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", default="collab.db")
    parser.add_argument("--seed", action="store_true")
    parser.add_argument("--htpasswd")
    args = parser.parse_args()
    if args.seed:
        seed(args.db)
    if args.htpasswd and os.environ.get("FAKE_BACKEND_NO_HTPASSWD") != "1":
        issue_passwords(load_users(args.db), args.htpasswd)
    sockets = os.path.join(os.environ.get("ORVO_SOCKET_DIR", "/tmp"), "orvo_assistance")
    os.makedirs(sockets, exist_ok=True)
    threading.Thread(target=hold_events, args=(os.path.join(sockets, "events.sock"),),
                     daemon=True).start()
    with RpcServer(os.path.join(sockets, "rpc.sock"), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
