"""The real backend behind the real front server: what a browser does, end to end, with clients
written elsewhere (python3-websockets for the live socket, curl for downloads)."""

import asyncio
import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

UI = os.environ.get("ORVO_UI_BINARY", "build-asan/orvo_assistance_ui")
BACKEND = os.environ.get("ORVO_BACKEND_BINARY", "build-asan/backend/orvo_assistance_server")
ALICE, BOB, CAROL = 1, 2, 3
GENERAL, DIRECT = 1, 5


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=20)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(20)
        self.sock.connect(self.path)


class Stack:
    """A seeded backend and the front server in one temporary socket directory."""

    def __init__(self, backend_env=None, hold=None, ui=True):
        """backend_env: variables added to the backend's environment; hold: a method whose calls
        the backend holds until release() (its test hook); ui: start the front server too."""
        self.dir = tempfile.mkdtemp(prefix="orvo-stack-")
        sockets = os.path.join(self.dir, "sockets")
        env = {k: v for k, v in os.environ.items() if k != "ORVO_TRUST_ANONYMOUS"}
        env.update(ORVO_SOCKET_DIR=sockets, ORVO_LOG="warn")
        self.release_path = os.path.join(self.dir, "release")
        args = [BACKEND, "--db", os.path.join(self.dir, "data", "collab.db"), "--seed"]
        if hold:
            args += ["--test-hold", hold + "=" + self.release_path]
        self.backend = subprocess.Popen(args, env=dict(env, **(backend_env or {})), stdout=subprocess.DEVNULL)
        base = os.path.join(sockets, "orvo_assistance")
        self.rpc_sock = os.path.join(base, "rpc.sock")
        self.ui_sock = os.path.join(base, "ui.sock")
        self.wait_for_socket(self.rpc_sock)
        self.wait_for_socket(os.path.join(base, "events.sock"))
        env["ORVO_TEST_WS_HEARTBEAT_MS"] = "60000"
        self.ui = subprocess.Popen([UI], env=env) if ui else None
        if ui:
            self.wait_for_socket(self.ui_sock)

    @staticmethod
    def wait_for_socket(path):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX) as probe:
                    probe.connect(path)
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError(path + " never accepted")

    def request(self, method, path, body=None, headers=None, sock=None):
        connection = UnixHTTPConnection(sock or self.ui_sock)
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, dict((k.lower(), v) for k, v in response.getheaders()), data

    def rpc(self, method, params=None, user=None, sock=None):
        headers = {"Content-Type": "application/json"}
        if user:
            headers["X-Orvo-User"] = user
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params or {}, "id": 1})
        status, _, data = self.request("POST", "/rpc", body, headers, sock)
        reply = json.loads(data)
        if "error" in reply:
            raise RuntimeError(reply["error"]["message"])
        return reply["result"]

    def wait_until_held(self):
        deadline = time.monotonic() + 30
        while not os.path.exists(self.release_path + ".held"):
            if time.monotonic() > deadline:
                raise AssertionError("no call was held")
            time.sleep(0.01)

    def release(self):
        with open(self.release_path, "w"):
            pass

    def close(self):
        self.release()
        for process in (self.ui, self.backend):
            if process is None:
                continue
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class StackCase(unittest.TestCase):
    backend_env = None

    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(cls.backend_env)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def connect(self, user_id, login):
        return websockets.unix_connect(self.stack.ui_sock, "ws://localhost/ws/user/%d" % user_id,
                                       extra_headers={"X-Orvo-User": login})

    async def next_event(self, ws, event_type, timeout=10, **members):
        """The next frame of that type whose members have the given values; others are skipped."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            frame = json.loads(await asyncio.wait_for(ws.recv(), deadline - asyncio.get_running_loop().time()))
            if frame.get("type") == event_type and all(frame.get(k) == v for k, v in members.items()):
                return frame


class LiveChat(StackCase):
    def test_a_message_reaches_the_other_members_live(self):
        async def scenario():
            async with self.connect(CAROL, "carol") as carol, self.connect(ALICE, "alice") as alice:
                # Alice's socket opening marked her online for everyone she shares a channel with.
                presence = await self.next_event(carol, "presence.update", user_id=ALICE)
                self.assertEqual(presence["status"], "online")

                sent = await asyncio.to_thread(self.stack.rpc, "message.send",
                                               {"channel_id": GENERAL, "user_id": BOB, "content": "hello @carol"}, "bob")
                created = await self.next_event(alice, "message.created")
                self.assertEqual(created["message"], sent)
                self.assertIsInstance(created["seq"], int)
                mention = await self.next_event(carol, "mention.created")
                self.assertEqual(mention["mention"]["data"]["message_id"], sent["id"])

                # Typing from a browser socket goes to the other members through typing.relay,
                # under the typing user's own name whatever name the browser offers.
                await carol.send(json.dumps({"type": "typing.start", "channel_id": GENERAL,
                                             "user_name": "Alice Martin"}))
                typing = await self.next_event(alice, "typing.start")
                self.assertEqual((typing["user_id"], typing["user_name"]), (CAROL, "Carol Diaz"))
        asyncio.run(scenario())

    def test_a_direct_message_stays_between_its_two_members(self):
        async def scenario():
            async with self.connect(CAROL, "carol") as carol, self.connect(ALICE, "alice") as alice:
                await asyncio.to_thread(self.stack.rpc, "message.send",
                                        {"channel_id": DIRECT, "user_id": BOB, "content": "just us"}, "bob")
                created = await self.next_event(alice, "message.created")
                self.assertEqual(created["message"]["channel_id"], DIRECT)
                await asyncio.to_thread(self.stack.rpc, "message.send",
                                        {"channel_id": GENERAL, "user_id": BOB, "content": "everyone"}, "bob")
                seen = await self.next_event(carol, "message.created")
                self.assertEqual(seen["message"]["content"], "everyone")  # the direct message never came
        asyncio.run(scenario())

    def test_the_identity_header_decides_who_acts(self):
        with self.assertRaisesRegex(RuntimeError, "is not you"):
            self.stack.rpc("message.send", {"channel_id": GENERAL, "user_id": ALICE, "content": "x"}, "carol")
        with self.assertRaisesRegex(RuntimeError, "no user signs in as 'mallory'"):
            self.stack.rpc("user.list", {}, "mallory")
        self.assertEqual(self.stack.rpc("user.me", {}, "carol")["user"]["id"], CAROL)
        # Without identity (a front proxy that sent none) or with a blank one, nothing runs.
        for headers in ({}, {"X-Orvo-User": ""}, {"X-Orvo-User": " \t "}):
            for sock in (None, self.stack.rpc_sock):
                with self.subTest(headers=headers, sock=sock):
                    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "user.delete", "params": {"id": 4}})
                    status, _, data = self.stack.request("POST", "/rpc", body,
                                                         dict(headers, **{"Content-Type": "application/json"}), sock)
                    error = json.loads(data)["error"]
                    self.assertEqual((status, error["code"]), (200, -32001))
                    self.assertIn("authentication required", error["message"])
        self.assertEqual(self.stack.rpc("user.get", {"id": 4}, "alice")["name"], "Dave Okafor")
        # A login that is not ASCII signs in through the front server, byte for byte.
        jose = self.stack.rpc("user.create", {"name": "José Álvarez", "login": "josé"}, "alice")
        status, _, data = self.stack.request("POST", "/rpc", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "user.me"}),
                                             {"X-Orvo-User": "josé".encode().decode("latin-1")})
        self.assertEqual((status, json.loads(data)["result"]["user"]["id"]), (200, jose["id"]))


class Attachments(StackCase):
    def test_upload_then_download_through_the_front_server_with_curl(self):
        data = bytes(range(256)) * 1000
        stored = self.stack.rpc("attachment.upload", {"filename": 'report "final".pdf',
                                                      "data": base64.b64encode(data).decode(),
                                                      "mime_type": "application/pdf"}, "bob")
        headers_file = os.path.join(self.stack.dir, "headers")
        body_file = os.path.join(self.stack.dir, "body")
        url = "http://localhost/api/attachment/%d" % stored["id"]
        subprocess.run(["curl", "-sS", "--unix-socket", self.stack.ui_sock, "-H", "X-Orvo-User: bob",
                        "-D", headers_file, "-o", body_file, url],
                       check=True)
        with open(body_file, "rb") as body:
            self.assertEqual(body.read(), data)
        with open(headers_file) as raw:
            head = raw.read().lower()
        self.assertIn("content-type: application/pdf", head)
        self.assertIn('content-disposition: attachment; filename="report \\"final\\".pdf"', head)
        etag = [line.split(": ", 1)[1].strip() for line in head.splitlines() if line.startswith("etag:")][0]

        again = subprocess.run(["curl", "-sS", "--unix-socket", self.stack.ui_sock, "-o", "/dev/null",
                                "-w", "%{http_code}", "-H", "X-Orvo-User: bob", "-H", "If-None-Match: " + etag, url],
                               check=True, capture_output=True, text=True)
        self.assertEqual(again.stdout, "304")
        status, _, _ = self.stack.request("GET", "/api/attachment/999999", headers={"X-Orvo-User": "carol"})
        self.assertEqual(status, 404)
        # No file without an identity that names a user, through the front server or not.
        for headers in ({}, {"X-Orvo-User": " "}, {"X-Orvo-User": "mallory"}):
            for sock in (None, self.stack.rpc_sock):
                with self.subTest(headers=headers, sock=sock):
                    status, _, data = self.stack.request("GET", "/api/attachment/%d" % stored["id"],
                                                         headers=headers, sock=sock)
                    self.assertEqual(status, 403)
                    self.assertNotIn(data, (b"", bytes(range(256)) * 1000))

    def curl(self, attachment_id, user, *options):
        """Status and lower-cased headers (name to list of values) of curl's request through the
        front server."""
        headers_file = os.path.join(self.stack.dir, "headers")
        url = "http://localhost/api/attachment/%d" % attachment_id
        subprocess.run(["curl", "-sS", "--unix-socket", self.stack.ui_sock, "-H", "X-Orvo-User: " + user,
                        "-D", headers_file, "-o", "/dev/null", *options, url], check=True)
        with open(headers_file) as raw:
            lines = raw.read().splitlines()
        headers = {}
        for line in lines[1:]:
            if ": " in line:
                name, value = line.split(": ", 1)
                headers.setdefault(name.lower(), []).append(value.strip())
        return int(lines[0].split()[1]), headers

    def test_only_passive_types_are_inline_and_every_answer_is_inert(self):
        inert = {"x-content-type-options": ["nosniff"],
                 "content-security-policy": ["default-src 'none'; sandbox"]}
        svg = b'<svg xmlns="http://www.w3.org/2000/svg"><script>parent.name="ran"</script></svg>'
        cases = [  # declared type, the Content-Type served, the disposition's kind
            ("image/svg+xml;charset=utf-8", "image/svg+xml", "attachment"),
            ("image/svg+xml ; x", "image/svg+xml", "attachment"),
            ("image/svg+xml, text/html", "application/octet-stream", "attachment"),
            ("image/png, text/html", "application/octet-stream", "attachment"),
            ("text/html", "text/html", "attachment"),
            ("IMAGE/PNG", "image/png", "inline"),
            ("text/plain;charset=latin1", "text/plain; charset=utf-8", "inline"),
        ]
        for declared, served, disposition in cases:
            with self.subTest(declared=declared):
                stored = self.stack.rpc("attachment.upload", {"filename": "x.svg", "data": base64.b64encode(svg).decode(),
                                                              "mime_type": declared}, "bob")
                self.stack.rpc("message.send", {"channel_id": DIRECT, "user_id": BOB, "content": "",
                                                "attachment_ids": [stored["id"]]}, "bob")
                for head_only in ([], ["--head"]):
                    status, headers = self.curl(stored["id"], "alice", *head_only)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["content-type"], [served])
                    self.assertTrue(headers["content-disposition"][0].startswith(disposition + ";"), headers)
                    self.assertLessEqual(inert.items(), headers.items())
                status, headers = self.curl(stored["id"], "alice", "-H", "If-None-Match: " + headers["etag"][0])
                self.assertEqual(status, 304)
                self.assertLessEqual(inert.items(), headers.items())
                # Carol is outside the direct message: the file is missing to her, like any unknown id.
                for attachment_id in (stored["id"], 999999):
                    status, headers = self.curl(attachment_id, "carol")
                    self.assertEqual(status, 404)
                    self.assertLessEqual(inert.items(), headers.items())


class Rights(StackCase):
    """The right table with the identity the front server passes on, as a browser's /rpc call."""

    def test_an_ordinary_user_cannot_remove_a_workspace_but_may_own_one(self):
        with self.assertRaisesRegex(RuntimeError, "^Forbidden: workspace_manage needed to delete workspace 1$"):
            self.stack.rpc("workspace.delete", {"id": 1}, "bob")
        self.assertIn(1, [workspace["id"] for workspace in self.stack.rpc("workspace.list", {}, "bob")])
        with self.assertRaisesRegex(RuntimeError, "^Forbidden: group_manage needed to create a group$"):
            self.stack.rpc("group.create", {"name": "Mine"}, "bob")
        with self.assertRaisesRegex(RuntimeError, "^Forbidden: admin needed to create a user$"):
            self.stack.rpc("user.create", {"name": "mallory"}, "bob")

        # Bob's own workspace: he holds workspace_admin for it through its owner group.
        own = self.stack.rpc("workspace.create", {"name": "Bob's lab"}, "bob")
        owners = [group for group in self.stack.rpc("group.list", {}, "bob") if group["owner_of"] == own["id"]]
        self.assertEqual([group["name"] for group in owners], ["Bob's lab owners"])
        self.stack.rpc("workspace.update", {"id": own["id"], "description": "experiments"}, "bob")
        with self.assertRaisesRegex(RuntimeError, "^Forbidden: workspace_manage needed to delete workspace"):
            self.stack.rpc("workspace.delete", {"id": own["id"]}, "carol")
        self.assertIsNone(self.stack.rpc("workspace.delete", {"id": own["id"]}, "bob"))
        # The admin may do either.
        self.stack.rpc("workspace.update", {"id": 1, "description": "The whole company"}, "alice")


class RpcSocket(StackCase):
    """rpc.sock as nginx speaks to it: keep-alive, several requests on one connection."""

    def test_keep_alive_and_the_api_description(self):
        connection = UnixHTTPConnection(self.stack.rpc_sock)
        for index in range(3):
            connection.request("POST", "/rpc", body=json.dumps({"jsonrpc": "2.0", "id": index, "method": "system.ping"}),
                               headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            self.assertEqual(json.loads(response.read())["id"], index)
        connection.request("GET", "/openrpc.json")
        document = json.loads(connection.getresponse().read())
        connection.close()
        names = {method["name"] for method in document["methods"]}
        self.assertTrue({"user.me", "message.send", "rpc.discover", "group.rights.set"} <= names)

    def test_oversized_and_malformed_requests(self):
        status, _, data = self.stack.request("POST", "/rpc", b"{", {"Content-Type": "application/json"},
                                             self.stack.rpc_sock)
        self.assertEqual((status, json.loads(data)["error"]["code"]), (200, -32700))
        # 8 MiB of nesting is refused at level 128, before it is built.
        status, _, data = self.stack.request("POST", "/rpc", b"[" * (8 << 20), {"Content-Type": "application/json"},
                                             self.stack.rpc_sock)
        error = json.loads(data)["error"]
        self.assertEqual((status, error["code"]), (200, -32700))
        self.assertIn("deeper than 127 levels", error["message"])
        status, _, data = self.stack.request(
            "POST", "/rpc", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "message.search",
                                        "params": {"query": "x" * 2001}}), {"X-Orvo-User": "bob"},
            self.stack.rpc_sock)
        error = json.loads(data)["error"]
        self.assertEqual((status, error["code"]), (200, -32602))
        self.assertIn("at most 256 characters", error["message"])
        status, _, _ = self.stack.request("GET", "/rpc", sock=self.stack.rpc_sock)
        self.assertEqual(status, 405)
        status, _, _ = self.stack.request("GET", "/api/attachment/abc", headers={"X-Orvo-User": "bob"},
                                          sock=self.stack.rpc_sock)
        self.assertEqual(status, 400)


class DevelopmentMode(StackCase):
    """The backend started with ORVO_TRUST_ANONYMOUS=1 (or --trust-anonymous): a call without
    identity is trusted as it is; a blank identity is still refused."""

    backend_env = {"ORVO_TRUST_ANONYMOUS": "1"}

    def test_calls_without_identity_are_trusted_blank_ones_refused(self):
        self.assertEqual(self.stack.rpc("user.me")["authenticated"], False)
        self.assertEqual(self.stack.rpc("user.get", {"id": 4})["name"], "Dave Okafor")
        status, _, _ = self.stack.request("GET", "/api/attachment/999999", sock=self.stack.rpc_sock)
        self.assertEqual(status, 404)
        with self.assertRaisesRegex(RuntimeError, "authentication required"):
            self.stack.rpc("user.me", {}, " ")

    def test_the_option_does_what_the_variable_does(self):
        sockets = os.path.join(self.stack.dir, "flag-sockets")
        env = {k: v for k, v in os.environ.items() if k != "ORVO_TRUST_ANONYMOUS"}
        backend = subprocess.Popen([BACKEND, "--db", os.path.join(self.stack.dir, "flag.db"), "--trust-anonymous"],
                                   env=dict(env, ORVO_SOCKET_DIR=sockets, ORVO_LOG="warn"),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            rpc_sock = os.path.join(sockets, "orvo_assistance", "rpc.sock")
            self.stack.wait_for_socket(rpc_sock)
            self.assertEqual(self.stack.rpc("system.ping", sock=rpc_sock)["pong"], True)
        finally:
            backend.terminate()
            output, _ = backend.communicate(timeout=10)
        self.assertIn(b"development mode (--trust-anonymous / ORVO_TRUST_ANONYMOUS)", output)


class Concurrency(unittest.TestCase):
    """One slow call does not hold the others: the backend holds a search inside (its test hook)
    while another user's calls are answered, and answers the search once released."""

    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(hold="message.search", ui=False)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_a_ping_is_answered_while_a_search_is_held(self):
        answered = []
        lock = threading.Lock()
        search_result = []

        def search():
            found = self.stack.rpc("message.search", {"query": "planning doc"}, user="carol", sock=self.stack.rpc_sock)
            search_result.append(found)
            with lock:
                answered.append("search")

        searcher = threading.Thread(target=search)
        searcher.start()
        try:
            self.stack.wait_until_held()
            # Another user on another connection: a reader, then a writer.
            self.assertEqual(self.stack.rpc("system.ping", user="bob", sock=self.stack.rpc_sock), {"pong": True})
            with lock:
                answered.append("ping")
            sent = self.stack.rpc("message.send", {"channel_id": GENERAL, "user_id": BOB, "content": "still here"},
                                  user="bob", sock=self.stack.rpc_sock)
            self.assertEqual(sent["content"], "still here")
            with lock:
                answered.append("send")
                self.assertEqual(answered, ["ping", "send"])
        finally:
            self.stack.release()
            searcher.join(timeout=60)
        self.assertFalse(searcher.is_alive())
        self.assertEqual(answered, ["ping", "send", "search"])
        self.assertEqual([m["content"] for m in search_result[0]],
                         ["Q3 planning doc is in the canvas. Please review by Friday."])


if __name__ == "__main__":
    unittest.main()
