"""Several UI server instances behind one nginx (devstack/run.sh --instances 2) in front of the
real backend: each user's sockets all land on one instance, each instance delivers the events
of the users it holds, and when one instance ends the stack goes on with the other, where the
users it held reconnect. Raw WebSockets from python3-websockets, signed in through nginx."""

import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import websockets

from devstack_test import BACKEND_BINARY, NGINX, RENDER, Launcher, RenderingFixture, basic, processes, wait_for

INSTANCES = 2
# Users made for the test: enough that some land on each instance whatever the ring looks like
# (the ring depends on the socket paths, so on the temporary directory).
CANDIDATES = ["member%02d" % n for n in range(1, 25)]


def setUpModule():
    if NGINX is None:
        raise unittest.SkipTest("nginx is not installed (apt-get install nginx; scripts/install-deps.sh does)")


def unix_request(path, method, target, headers=None, body=b""):
    """One HTTP/1.1 request on the Unix socket at path: (status, body)."""
    head = "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: %d\r\n" % (
        method, target, len(body))
    for name, value in (headers or {}).items():
        head += "%s: %s\r\n" % (name, value)
    with socket.socket(socket.AF_UNIX) as conn:
        conn.settimeout(30)
        conn.connect(path)
        conn.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    status_line, _, rest = data.partition(b"\r\n")
    return int(status_line.split()[1]), rest.split(b"\r\n\r\n", 1)[1]


class Stack:
    """run.sh --instances 2 with the real backend, and what the tests ask of it."""

    def __init__(self, workdir, dev):
        self.dev = dev
        self.launcher = Launcher(workdir, "--instances", str(INSTANCES), dev=dev, backend=BACKEND_BINARY,
                                 env={"ORVO_LOG": "warn"})
        try:
            self.launcher.wait_ready()
        except BaseException:
            self.launcher.kill()
            raise
        self.passwords = self.launcher.passwords()
        socket_dir = self.launcher.socket_dir
        self.rpc_sock = os.path.join(socket_dir, "orvo_assistance", "rpc.sock")
        self.ui_socks = [os.path.join(socket_dir, "ui-%d" % k, "orvo_assistance", "ui.sock")
                         for k in range(1, INSTANCES + 1)]

    def rpc(self, method, params, user=None):
        """A call straight to the backend (as user, else without identity): its result."""
        headers = {"Content-Type": "application/json"}
        if user:
            headers["X-Orvo-User"] = user
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()
        status, reply = unix_request(self.rpc_sock, "POST", "/rpc", headers, body)
        answer = json.loads(reply)
        assert status == 200 and "error" not in answer, (method, status, answer)
        return answer["result"]

    def create_users(self, names):
        """name -> id of new users, who may sign in at nginx."""
        ids = {name: self.rpc("user.create", {"name": name}, "alice")["id"] for name in names}
        with open(os.path.join(self.launcher.data_dir, "htpasswd"), "a", encoding="utf-8") as htpasswd:
            for name in names:
                self.passwords[name] = "pw-" + name
                htpasswd.write("%s:{PLAIN}pw-%s\n" % (name, name))
        return ids

    def open_sockets(self):
        """active_ws_connections of each instance, from its own ui.sock (0 for one that has
        ended)."""
        counts = []
        for sock in self.ui_socks:
            try:
                counts.append(json.loads(unix_request(sock, "GET", "/health")[1])["active_ws_connections"])
            except (ConnectionRefusedError, FileNotFoundError):
                counts.append(0)
        return counts

    def connect(self, name, user_id, query="", spelling="%d"):
        """A user's socket through nginx, as the chat page opens it (the id written as spelling
        says: the server reads "007" and "+7" as 7 too)."""
        headers = {} if self.dev else {"Authorization": basic(name, self.passwords[name])}
        return self.launcher.ws_connect("/apps/collab/ui/ws/user/%s%s" % (spelling % user_id, query), headers=headers)

    async def connect_counted(self, name, user_id, query="", spelling="%d"):
        """(the open socket, the number of the instance that took it)."""
        before = self.open_sockets()
        ws = await self.connect(name, user_id, query, spelling)
        after = await asyncio.to_thread(wait_for, lambda: self._gained(before), 30, "an instance to count the socket")
        return ws, after

    def _gained(self, before):
        now = self.open_sockets()
        if sum(now) != sum(before) + 1:
            return None
        changed = [k for k in range(INSTANCES) if now[k] != before[k]]
        return changed[0] + 1 if len(changed) == 1 else None  # the instance number, from 1

    async def one_user_per_instance(self, ids):
        """{instance number: (name, id, open socket)} for the first users that land on each."""
        placed = {}
        for name in CANDIDATES:
            ws, instance = await self.connect_counted(name, ids[name])
            if instance in placed:
                before = self.open_sockets()
                await ws.close()
                await asyncio.to_thread(wait_for, lambda b=before: sum(self.open_sockets()) == sum(b) - 1, 30,
                                        "the extra socket to close")
                continue
            placed[instance] = (name, ids[name], ws)
            if len(placed) == INSTANCES:
                return placed
        raise AssertionError("%d users all landed on instances %s" % (len(CANDIDATES), sorted(placed)))


async def messages_until(ws, last_content):
    """The message.created frames of the socket, up to the one with last_content."""
    seen = []
    while True:
        frame = json.loads(await ws.recv())
        if frame.get("type") == "message.created":
            seen.append(frame)
            if frame["message"]["content"] == last_content:
                return seen


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


class Routing(unittest.TestCase):
    """One stack for the scenario; the development variant (no sign-in) hashes on the user id of
    the socket's path instead of the signed-in name."""

    def scenario(self, dev):
        workdir = tempfile.mkdtemp(prefix="orvo-instances-")
        self.addCleanup(shutil.rmtree, workdir, True)
        stack = Stack(workdir, dev)
        self.addCleanup(stack.launcher.kill)
        ids = stack.create_users(CANDIDATES)

        async def scenario():
            placed = await stack.one_user_per_instance(ids)
            tabs = {}
            # Every further tab of a user lands where the user's first one is (two in a row,
            # which a rotation over the instances would split), however its path writes the id.
            for instance, (name, user_id, first) in placed.items():
                tabs[name] = [first]
                for spelling in ("00%d", "+%d"):
                    ws, where = await stack.connect_counted(name, user_id, spelling=spelling)
                    self.assertEqual(where, instance, name)
                    tabs[name].append(ws)
            self.assertEqual(stack.open_sockets(), [3, 3])
            a, b = placed[1][0], placed[2][0]
            b_id = placed[2][1]

            # A channel of a alone and one of both: each instance delivers every event of the
            # users it holds to each of their sockets, once, and nothing of anyone else's.
            workspace = stack.rpc("workspace.list", {}, a)[0]["id"]
            alone = stack.rpc("channel.create", {"workspace_id": workspace, "name": "only-a"}, a)["id"]
            both = stack.rpc("channel.create", {"workspace_id": workspace, "name": "a-and-b"}, a)["id"]
            stack.rpc("channel.member.add", {"channel_id": both, "user_id": b_id}, a)
            for channel, author, content in ((alone, a, "for a alone"), (both, b, "for both"),
                                             (alone, a, "a again"), (both, a, "last")):
                stack.rpc("message.send", {"channel_id": channel, "content": content,
                                           "user_id": ids[author]}, author)
            for name, expected in ((a, ["for a alone", "for both", "a again", "last"]), (b, ["for both", "last"])):
                got = [await messages_until(ws, "last") for ws in tabs[name]]
                self.assertEqual([frame["message"]["content"] for frame in got[0]], expected, name)
                # All tabs of one user share one event sequence.
                numbered = [[(frame["seq"], frame["message"]["id"]) for frame in frames] for frames in got]
                self.assertEqual(numbered, [numbered[0]] * len(numbered), name)
            for ws in tabs[a] + tabs[b]:
                await ws.close()

        run(scenario())

    def test_each_user_on_one_instance_with_sign_in(self):
        self.scenario(dev=False)

    def test_each_user_on_one_instance_without_sign_in(self):
        self.scenario(dev=True)


class FailOver(unittest.TestCase):
    def setUp(self):
        workdir = tempfile.mkdtemp(prefix="orvo-instances-")
        self.addCleanup(shutil.rmtree, workdir, True)
        self.stack = Stack(workdir, dev=False)
        self.addCleanup(self.stack.launcher.kill)

    def test_an_instance_ending_moves_its_users_and_the_last_one_stops_the_stack(self):
        stack, launcher = self.stack, self.stack.launcher
        ids = stack.create_users(CANDIDATES)
        # Each instance runs with ORVO_SOCKET_DIR=SOCKETS/ui-K.
        instance_pids = {}
        for pid, parent, _, _ in processes():
            if parent == launcher.process.pid:
                with open("/proc/%d/environ" % pid, "rb") as environ:
                    for k in range(1, INSTANCES + 1):
                        marker = "ORVO_SOCKET_DIR=%s/ui-%d" % (launcher.socket_dir, k)
                        if marker.encode() in environ.read().split(b"\0"):
                            instance_pids[k] = pid
                        environ.seek(0)
        self.assertEqual(sorted(instance_pids), list(range(1, INSTANCES + 1)), processes())
        groups = [pid for pid, parent, _, _ in processes() if parent == launcher.process.pid]

        async def scenario():
            placed = await stack.one_user_per_instance(ids)
            (moved, moved_id, moved_ws), (kept, kept_id, kept_ws) = placed[1], placed[2]
            workspace = stack.rpc("workspace.list", {}, moved)[0]["id"]
            channel = stack.rpc("channel.create", {"workspace_id": workspace, "name": "both"}, moved)["id"]
            stack.rpc("channel.member.add", {"channel_id": channel, "user_id": kept_id}, moved)

            def send(content):
                stack.rpc("message.send", {"channel_id": channel, "content": content, "user_id": kept_id}, kept)

            send("before")
            last_seq = (await messages_until(moved_ws, "before"))[-1]["seq"]

            # The instance ends without a word (SIGKILL leaves its socket file behind).
            os.kill(instance_pids[1], signal.SIGKILL)
            await asyncio.to_thread(wait_for, lambda: "devstack: warning: UI server instance ui-1 exited"
                                    in launcher.output(), 30, "the launcher's warning")
            with self.assertRaises(websockets.exceptions.ConnectionClosed):  # it ends with the instance
                while True:
                    await moved_ws.recv()
            send("while away")  # no instance holds this user now: a gap to catch up on

            # The browser reconnects through nginx, which sends it to the other instance. That
            # one numbers the user's events afresh and cannot resume from the old cursor: it
            # says so with "no_buffer" (also when the user's own presence event reached the new
            # session first), nothing of the old numbering is replayed, and the browser catches up.
            ws, where = await stack.connect_counted(moved, moved_id, "?resume_from=%d" % last_seq)
            self.assertEqual(where, 2)
            first = json.loads(await ws.recv())
            self.assertEqual(first, {"reason": "no_buffer", "type": "resume.failed"})
            send("after")
            # Live on the new instance from there on; the kept user's socket saw everything.
            self.assertEqual([f["message"]["content"] for f in await messages_until(ws, "after")], ["after"])
            self.assertEqual([f["message"]["content"] for f in await messages_until(kept_ws, "after")],
                             ["before", "while away", "after"])
            # What the browser's catch-up reads: the message of the gap is there.
            history = stack.rpc("message.list", {"channel_id": channel}, moved)
            self.assertEqual([m["content"] for m in history][-3:], ["before", "while away", "after"])
            await ws.close()
            await kept_ws.close()

        run(scenario())
        self.assertIsNone(launcher.process.poll(), launcher.output())
        self.assertEqual(launcher.request("GET", "/apps/collab/ui/health", ("alice", stack.passwords["alice"]))[0], 200)

        # The last instance ending stops everything.
        os.kill(instance_pids[2], signal.SIGKILL)
        self.assertEqual(launcher.wait_exit(), 1)
        self.assertIn("devstack: ui-2 exited with status 137; stopping the others", launcher.output())
        wait_for(lambda: not launcher.leftovers(groups), timeout=30,
                 what="every program to stop: %s" % launcher.leftovers(groups))


class Rendering(RenderingFixture):

    def test_an_upstream_of_several_instances_hashed_on_the_user(self):
        htpasswd = os.path.join(self.workdir, "htpasswd")
        for variant, key in (("auth", "$remote_user"), ("dev", "$orvo_instance_key")):
            with self.subTest(variant=variant):
                prefix = os.path.join(self.workdir, variant)
                done = self.render("--variant", variant, "--port", "8099", "--prefix-dir", prefix,
                                   "--socket-dir", "/run/orvo-test", "--htpasswd", htpasswd, "--instances", "3")
                self.assertEqual(done.returncode, 0, done.stderr)
                checked = subprocess.run([NGINX, "-t", "-p", prefix, "-c", prefix + "/nginx.conf", "-e", "stderr"],
                                         capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                with open(os.path.join(prefix, "nginx.conf"), encoding="utf-8") as conf:
                    text = conf.read()
                upstream = text.split("upstream orvo_ui {", 1)[1].split("}", 1)[0]
                self.assertEqual([line.strip() for line in upstream.strip().splitlines()], [
                    "hash %s consistent;" % key,
                    *("server unix:/run/orvo-test/ui-%d/orvo_assistance/ui.sock max_fails=1 fail_timeout=10s;" % k
                      for k in (1, 2, 3)),
                    "keepalive 32;",
                ])
                self.assertIn("server unix:/run/orvo-test/orvo_assistance/rpc.sock;", text)

    def test_refuses_a_count_of_instances_it_cannot_take(self):
        for value in ("0", "-1", "two", "100", ""):
            with self.subTest(instances=value):
                done = self.render("--variant", "dev", "--port", "8099", "--prefix-dir", self.workdir + "/p",
                                   "--socket-dir", "/run/x", "--instances", value)
                self.assertEqual(done.returncode, 2)
                self.assertIn("--instances must be 1-99", done.stderr)
                self.assertFalse(os.path.exists(self.workdir + "/p/nginx.conf"))


if __name__ == "__main__":
    unittest.main()
