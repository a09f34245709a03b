#!/usr/bin/python3
"""A stand-in for orvo_assistance_server with the same command line, for the dev stack tests.

    fake_backend.py [--db PATH] [--seed] [--htpasswd FILE]

It listens on $ORVO_SOCKET_DIR/orvo_assistance/rpc.sock (and accepts, then ignores, the UI
server's subscriber on events.sock). Its "database" is a JSON file listing user names: --seed
fills in alice, bob, carol and dave when it lists none. With --htpasswd and no FILE yet, it
gives every user a random password, writes them to FILE as SHA-512 crypt hashes and prints each
"name password" pair once to stdout, before it listens. FAKE_BACKEND_NO_HTPASSWD=1 makes it
ignore --htpasswd, like a backend that cannot write one.

The sockets are the Python suites' stand-in backend (tests/python/stand_in_backend.py), its
rpc.sock answering with request_echo: every HTTP request gets a JSON echo of what arrived,
user.me resolves the seeded names like the real backend, and each JSON-RPC call is logged to
stdout as "rpc METHOD PARAMS", so that a test can see what the UI server sent on its own.
Connections stay open between requests, as nginx's upstream keep-alive expects.
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys

# The stand-in lives beside the suites that import it; run.sh starts this file as a program.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from stand_in_backend import SEEDED_USERS, StandInEvents, StandInRpc, request_echo  # noqa: E402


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
            json.dump({"users": SEEDED_USERS}, out)


def issue_passwords(users, htpasswd):
    if os.path.exists(htpasswd) or not users:
        return
    passwords = {name: secrets.token_urlsafe(12) for name in users}
    with open(htpasswd + ".tmp", "w", encoding="ascii") as out:
        out.writelines("%s:%s\n" % (name, sha512_crypt(passwords[name])) for name in users)
    os.replace(htpasswd + ".tmp", htpasswd)
    for name in users:
        print(name, passwords[name], flush=True)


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
    StandInEvents(os.path.join(sockets, "events.sock"))
    StandInRpc(os.path.join(sockets, "rpc.sock"), request_echo, keep_alive=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
