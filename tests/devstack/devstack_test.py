"""The dev stack end to end: devstack/run.sh starts the real nginx, the real UI server and the
stand-in backend (fake_backend.py), or the real backend where the test needs what it stores;
http.client and python3-websockets talk to nginx the way a browser does."""

import asyncio
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RUN = os.path.join(ROOT, "devstack", "run.sh")
RENDER = os.path.join(ROOT, "devstack", "render-nginx-conf.sh")
FAKE_BACKEND = os.path.join(HERE, "fake_backend.py")
UI_BINARY = os.environ.get("ORVO_UI_BINARY", os.path.join(ROOT, "build-asan", "orvo_assistance_ui"))
BACKEND_BINARY = os.environ.get("ORVO_BACKEND_BINARY",
                                os.path.join(ROOT, "build-asan", "backend", "orvo_assistance_server"))
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)

READY_LINE = "Ctrl-C stops everything."


def setUpModule():
    if NGINX is None:
        raise unittest.SkipTest("nginx is not installed (apt-get install nginx; scripts/install-deps.sh does)")


def wait_for(predicate, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def processes():
    """(pid, parent pid, process group, command line) of every live process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if fields[0] != "Z":
            found.append((int(entry), int(fields[1]), int(fields[2]), command))
    return found


class Launcher:
    """One devstack/run.sh in a process group of its own, its output in a file."""

    def __init__(self, workdir, *options, dev=False, backend=FAKE_BACKEND, env=None,
                 data_dir=None, socket_dir=None, port=None):
        self.port = port or free_port()
        self.data_dir = data_dir or os.path.join(workdir, "data")
        self.socket_dir = socket_dir or os.path.join(workdir, "s")
        args = ["bash", RUN, "--port", str(self.port), "--socket-dir", self.socket_dir,
                "--data-dir", self.data_dir, "--backend-binary", backend, "--ui-binary", UI_BINARY]
        if dev:
            args.append("--dev")
        args.extend(options)
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("COLLAB_AUTH_MODE", "ORVO_SOCKET_DIR")}
        environment["PATH"] = environment.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
        environment.update(env or {})
        self.seen_groups = set()  # every component group ever seen, for kill()
        self.log_path = tempfile.mkstemp(prefix="launcher-", suffix=".log", dir=workdir)[1]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, env=environment,
                                            start_new_session=True)

    def output(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def wait_ready(self):
        def ready():
            if self.process.poll() is not None:
                raise AssertionError("the launcher exited with %s:\n%s"
                                     % (self.process.returncode, self.output()))
            return READY_LINE in self.output()

        wait_for(ready, what="the stack to start")
        self.components()
        return self

    def wait_exit(self, timeout=60):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the launcher is still running:\n" + self.output()) from None

    def passwords(self):
        return dict(re.findall(r"^ *(alice|bob|carol|dave) +(\S+)$", self.output(), re.M))

    def components(self):
        """{command line: pid} of the programs the launcher started; each leads its own
        process group."""
        found = {command: pid for pid, parent, _, command in processes() if parent == self.process.pid}
        self.seen_groups.update(found.values())
        return found

    def component(self, marker):
        pids = [pid for command, pid in self.components().items() if marker in command]
        assert len(pids) == 1, (marker, self.components())
        return pids[0]

    def leftovers(self, groups):
        """What still runs in the launcher's process group or in any of groups, or names the
        data directory on its command line (the backend, nginx)."""
        groups = {self.process.pid, *groups}
        return [(pid, command) for pid, _, pgrp, command in processes()
                if pgrp in groups or self.data_dir in command]

    def stop(self, signum=signal.SIGINT):
        """Delivers signum the way a terminal does (to the whole group); returns the status."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signum)
        return self.wait_exit()

    def kill(self):
        """Stops the launcher whatever state it is in, and anything it left running."""
        self.components()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        for pgid in (self.process.pid, *self.seen_groups):
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()

    def request(self, method, path, auth=None, headers=None, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            sent = dict(headers or {})
            if auth:
                sent["Authorization"] = basic(*auth)
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def rpc_echo(self, auth, headers=None, path="/apps/collab/rpc/rpc"):
        body = json.dumps({"jsonrpc": "2.0", "id": 5, "method": "channel.list", "params": {}})
        status, _, reply = self.request("POST", path, auth, headers, body)
        assert status == 200, (status, reply)
        return json.loads(reply)["result"]

    def ws_connect(self, path, auth=None, headers=None):
        sent = dict(headers or {})
        if auth:
            sent["Authorization"] = basic(*auth)
        return websockets.connect("ws://127.0.0.1:%d%s" % (self.port, path), extra_headers=sent,
                                  open_timeout=30)


def ui_sock_get(socket_dir, path):
    """GET path straight from the UI server's socket, without nginx: the body."""
    with socket.socket(socket.AF_UNIX) as conn:
        conn.connect(os.path.join(socket_dir, "orvo_assistance", "ui.sock"))
        conn.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    return data.split(b"\r\n\r\n", 1)[1]


FORGED = {
    "X-Orvo-User": "mallory",
    "X-Orvo-Context": "forged-context",
    "X-Orvo-Claims": "forged-claims",
    "X-Proxy-Auth-Method": "forged-method",
    "X-Forwarded-Prefix": "/evil",
}


class StackTest(unittest.TestCase):
    """One running stack shared by the class's tests."""

    dev = False
    backend = FAKE_BACKEND
    env = {"ORVO_TEST_WS_HEARTBEAT_MS": "200,10000"}  # pings fast enough to watch one pass

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="orvo-devstack-")
        cls.stack = Launcher(cls.workdir, dev=cls.dev, backend=cls.backend, env=cls.env)
        try:
            cls.stack.wait_ready()
        except BaseException:
            cls.stack.kill()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.kill()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, 60))


class SignedIn(StackTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.users = cls.stack.passwords()
        assert sorted(cls.users) == ["alice", "bob", "carol", "dave"], cls.stack.output()

    def auth(self, user):
        return (user, self.users[user])

    def test_redirects_to_the_chat(self):
        for path, status, location in (
            ("/", 302, "/apps/collab/ui/"),
            ("/apps/collab/ui", 301, "/apps/collab/ui/"),
            ("/apps/collab/ui?channel=3", 301, "/apps/collab/ui/?channel=3"),
            ("/apps/collab/rpc", 301, "/apps/collab/rpc/"),
        ):
            with self.subTest(path=path):
                got, headers, _ = self.stack.request("GET", path)
                self.assertEqual((got, headers["Location"]), (status, location))

    def test_every_mounted_path_wants_a_valid_password(self):
        alice = self.users["alice"]
        for path in ("/apps/collab/ui/", "/apps/collab/ui/health", "/apps/collab/ui/admin",
                     "/apps/collab/ui/static/css/bootstrap.min.css", "/apps/collab/rpc/rpc",
                     "/apps/collab/rpc/openrpc.json"):
            for auth in (None, ("alice", alice + "x"), ("alice", ""), ("mallory", alice)):
                with self.subTest(path=path, auth=auth):
                    status, headers, _ = self.stack.request("GET", path, auth, FORGED)
                    self.assertEqual(status, 401)
                    self.assertEqual(headers["WWW-Authenticate"], 'Basic realm="Orvo Collab"')

    def test_unmounted_paths_are_not_found(self):
        for path in ("/apps/collab/", "/health", "/rpc", "/static/css/bootstrap.min.css"):
            with self.subTest(path=path):
                self.assertEqual(self.stack.request("GET", path, self.auth("alice"))[0], 404)

    def test_ui_server_answers_under_the_mount_prefix(self):
        status, headers, body = self.stack.request("GET", "/apps/collab/ui/health", self.auth("alice"))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["service"], "orvo_assistance")

        for path in ("/apps/collab/ui/", "/apps/collab/ui/admin", "/apps/collab/ui/editor?id=4"):
            with self.subTest(path=path):
                # A prefix the browser makes up never reaches the pages.
                status, _, page = self.stack.request("GET", path, self.auth("bob"), FORGED)
                self.assertEqual(status, 200)
                page = page.decode()
                self.assertIn('<meta name="base-path" content="/apps/collab/ui">', page)
                self.assertIn('<meta name="rpc-path" content="/apps/collab/rpc/rpc">', page)
                self.assertNotIn("/evil", page)

        path = "/static/css/bootstrap.min.css"
        status, headers, css = self.stack.request("GET", "/apps/collab/ui" + path, self.auth("carol"))
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/css"), headers["Content-Type"])
        self.assertEqual(css, ui_sock_get(self.stack.socket_dir, path))

    def test_backend_sees_the_signed_in_user_and_nothing_the_browser_forged(self):
        body = json.dumps({"jsonrpc": "2.0", "id": 5, "method": "channel.list", "params": {}})
        for method, path, backend_path, prefix in (
            ("POST", "/apps/collab/rpc/rpc", "/rpc", "/apps/collab/rpc"),
            ("GET", "/apps/collab/rpc/openrpc.json", "/openrpc.json", "/apps/collab/rpc"),
            ("GET", "/apps/collab/rpc/api/attachment/7", "/api/attachment/7", "/apps/collab/rpc"),
            # Through the UI server's relay: nginx's identity, passed on by the UI server.
            ("POST", "/apps/collab/ui/rpc", "/rpc", None),
        ):
            with self.subTest(path=path):
                status, _, reply = self.stack.request(method, path, self.auth("bob"), FORGED,
                                                      body if method == "POST" else None)
                self.assertEqual(status, 200, reply)
                echo = json.loads(reply)
                echo = echo["result"] if backend_path == "/rpc" else echo
                self.assertEqual((echo["http_method"], echo["path"]), ("POST" if method == "POST" else "GET", backend_path))
                self.assertEqual(echo["x_orvo_user"], "bob")
                seen = echo["headers"]
                for forged in ("x-orvo-context", "x-orvo-claims", "x-proxy-auth-method", "authorization"):
                    self.assertNotIn(forged, seen)
                if prefix:
                    self.assertEqual(seen["x-forwarded-prefix"], prefix)
                if method == "POST":
                    self.assertEqual(echo["method"], "channel.list")

    def test_pages_of_other_origins_are_refused_on_both_mounts(self):
        own = "http://127.0.0.1:%d" % self.stack.port
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "message.send", "params": {"content": "forged"}})
        cases = [  # (headers the browser sends, refused)
            ({"Origin": own}, False),
            ({"Origin": own.upper()}, False),
            ({"Origin": own.replace("127.0.0.1", "localhost")}, True),
            ({"Origin": "http://127.0.0.1:%d" % (self.stack.port + 1)}, True),
            ({"Origin": "null"}, True),
            ({"Origin": own + " " + own}, True),
            ({"Sec-Fetch-Site": "cross-site"}, True),
            ({"Sec-Fetch-Site": "same-site"}, True),
            ({"Sec-Fetch-Site": "same-origin"}, False),
            ({"X-Forwarded-Host": "evil.example", "Origin": "http://evil.example"}, True),
            ({}, False),
        ]
        for path in ("/apps/collab/ui/rpc", "/apps/collab/rpc/rpc"):
            for headers, refused in cases:
                with self.subTest(path=path, headers=headers):
                    calls = self.stack.output().count("rpc message.send")
                    status, _, reply = self.stack.request("POST", path, self.auth("alice"),
                                                          {"Content-Type": "text/plain", **headers}, body)
                    if refused:
                        self.assertEqual((status, reply.decode().strip()), (403, "cross-site request refused"))
                        self.assertEqual(self.stack.output().count("rpc message.send"), calls)
                    else:
                        self.assertEqual(status, 200, reply)
                        if path.startswith("/apps/collab/rpc/"):
                            # What nginx passes both servers to compare the Origin with; the
                            # browser's own value is replaced.
                            seen = json.loads(reply)["result"]["headers"]
                            self.assertEqual(seen["x-forwarded-host"], "127.0.0.1:%d" % self.stack.port)

    def test_request_bodies_up_to_a_base64_attachment_of_25_mib(self):
        data = base64.b64encode(b"\xa5" * (25 << 20)).decode()
        for size, status in ((len(data), 200), (41 << 20, 413)):
            body = json.dumps({"jsonrpc": "2.0", "id": 9, "method": "attachment.upload",
                               "params": {"data": data[:size] + "A" * (size - len(data))}})
            with self.subTest(size=size):
                got, _, reply = self.stack.request("POST", "/apps/collab/rpc/rpc", self.auth("dave"),
                                                   {"Content-Type": "application/json"}, body)
                self.assertEqual(got, status)
                if status == 200:
                    self.assertEqual(json.loads(reply)["result"]["headers"]["content-length"], str(len(body)))

    def test_websocket_through_the_proxy(self):
        async def scenario():
            async with self.stack.ws_connect("/apps/collab/ui/ws/user/1", self.auth("alice"),
                                             {"X-Orvo-User": "bob"}) as tab:
                def active_sockets():
                    health = self.stack.request("GET", "/apps/collab/ui/health", self.auth("alice"))[2]
                    return json.loads(health)["active_ws_connections"] == 1

                wait_for(active_sockets, timeout=30, what="the UI server to count the socket")
                # Frames pass both ways: the server's ping reaches the browser, and the
                # browser's typing notice reaches the backend as the UI server's relay, under the
                # name the backend gave for the signed-in user, never the one the browser sent.
                while json.loads(await tab.recv())["type"] != "ping":
                    pass
                await tab.send(json.dumps({"type": "pong"}))
                await tab.send(json.dumps({"type": "typing.start", "channel_id": 9, "user_name": "Ann"}))
                relay = 'rpc typing.relay {"caller_id": 1, "channel_id": 9, "kind": "start", "user_name": "alice"}'
                wait_for(lambda: relay in self.stack.output(), timeout=30, what="the typing relay")

            for path, auth, headers, status in (
                ("/apps/collab/ui/ws/user/2", ("alice", self.users["alice"]), {}, 403),
                ("/apps/collab/ui/ws/user/1", ("bob", self.users["bob"]), {"X-Orvo-User": "alice"}, 403),
                ("/apps/collab/ui/ws/user/1", None, {"X-Orvo-User": "alice"}, 401),
            ):
                with self.subTest(path=path, auth=auth and auth[0]):
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                        async with self.stack.ws_connect(path, auth, headers):
                            pass
                    self.assertEqual(refused.exception.status_code, status)

        self.run_async(scenario())


class DevVariant(StackTest):
    dev = True

    def test_no_sign_in_and_no_identity_reaches_the_servers(self):
        for path in ("/apps/collab/ui/", "/apps/collab/ui/health", "/apps/collab/ui/admin",
                     "/apps/collab/ui/static/css/bootstrap.min.css"):
            with self.subTest(path=path):
                self.assertEqual(self.stack.request("GET", path, headers=FORGED)[0], 200)

        for path in ("/apps/collab/rpc/rpc", "/apps/collab/ui/rpc"):
            for auth in (None, ("alice", "whatever")):
                with self.subTest(path=path, auth=auth):
                    echo = self.stack.rpc_echo(auth, FORGED, path)
                    self.assertIsNone(echo["x_orvo_user"])
                    self.assertFalse({"x-orvo-user", "x-orvo-context", "x-orvo-claims",
                                      "x-proxy-auth-method", "authorization"} & set(echo["headers"]))

        self.assertIn("No sign-in (--dev)", self.stack.output())

    def test_websocket_opens_without_identity(self):
        # Only the UI server's development identity mode lets an anonymous socket in.
        async def scenario():
            async with self.stack.ws_connect("/apps/collab/ui/ws/user/3", headers={"X-Orvo-User": "carol"}) as tab:
                while json.loads(await tab.recv())["type"] != "ping":
                    pass

        self.run_async(scenario())


class RealBackend(StackTest):
    """The stack with the real backend program, as devstack/run.sh starts it by default."""

    backend = BACKEND_BINARY

    def call(self, auth, method, params):
        """The JSON-RPC answer (result or error) of one call through the UI server's relay."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        status, _, reply = self.stack.request("POST", "/apps/collab/ui/rpc", auth,
                                              {"Content-Type": "application/json"}, body)
        self.assertEqual(status, 200, reply[:300])
        return json.loads(reply)

    def rpc(self, auth, method, params):
        """The result of one JSON-RPC call through the UI server's relay."""
        answer = self.call(auth, method, params)
        self.assertNotIn("error", answer)
        return answer["result"]

    def signs_in(self, login, password):
        """Adds a line for login to the stack's password file (nginx reads it on every request)."""
        with open(os.path.join(self.stack.data_dir, "htpasswd"), "a", encoding="utf-8") as htpasswd:
            htpasswd.write("%s:{PLAIN}%s\n" % (login, password))
        return (login, password)

    def test_a_login_that_is_not_ascii_signs_in_as_itself_and_no_more(self):
        alice = ("alice", self.stack.passwords()["alice"])
        jose = self.rpc(alice, "user.create", {"name": "José Álvarez", "login": "josé"})
        auth = self.signs_in("josé", "pw-josé")
        me = self.rpc(auth, "user.me", {})
        self.assertEqual((me["authenticated"], me["user"]["id"]), (True, jose["id"]))
        admins = [group["id"] for group in self.rpc(alice, "group.list", {}) if group["name"] == "Admins"]
        refused = self.call(auth, "group.member.add", {"group_id": admins[0], "member_id": jose["id"]})
        self.assertEqual(refused.get("error", {}).get("code"), -32003, refused)
        self.assertNotIn(jose["id"], [member["member_id"] for member in
                                      self.rpc(alice, "group.member.list", {"group_id": admins[0]})])

        async def scenario():
            async with self.stack.ws_connect("/apps/collab/ui/ws/user/%d" % jose["id"], auth) as socket:
                while json.loads(await socket.recv())["type"] != "ping":
                    pass
            # Another user's socket is not his.
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with self.stack.ws_connect("/apps/collab/ui/ws/user/1", auth):
                    pass
            self.assertEqual(refused.exception.status_code, 403)

        self.run_async(scenario())

    def test_a_user_cannot_take_another_users_login(self):
        alice = ("alice", self.stack.passwords()["alice"])
        bob = ("bob", self.stack.passwords()["bob"])
        for field, value in (("name", "alice"), ("name", "ALICE"), ("alias", "alice"),
                             ("name", "alice@example.com"), ("alias", "erin")):
            with self.subTest(field=field, value=value):
                refused = self.call(bob, "user.update", {"id": 2, field: value})
                self.assertEqual(refused.get("error", {}).get("code"), -32009, refused)
        self.assertEqual(self.rpc(alice, "user.me", {})["user"]["id"], 1)
        self.assertEqual(self.rpc(bob, "user.me", {})["user"]["id"], 2)

        async def scenario():
            async with self.stack.ws_connect("/apps/collab/ui/ws/user/1", alice) as socket:
                while json.loads(await socket.recv())["type"] != "ping":
                    pass

        self.run_async(scenario())

    def test_a_25_mib_attachment_goes_up_in_one_call_and_comes_back_whole(self):
        # As the browser uploads: the file base64-encoded inside the JSON-RPC body (34 MiB).
        auth = ("dave", self.stack.passwords()["dave"])
        data = os.urandom(25 << 20)
        stored = self.rpc(auth, "attachment.upload",
                          {"filename": "field-recording.bin", "mime_type": "application/octet-stream",
                           "data": base64.b64encode(data).decode()})
        self.assertEqual((stored["size_bytes"], stored["filename"]), (len(data), "field-recording.bin"))
        fetched = self.rpc(auth, "attachment.get", {"id": stored["id"], "include_data": True})
        returned = base64.b64decode(fetched["data"], validate=True)
        self.assertEqual(len(returned), len(data))
        self.assertTrue(returned == data, "the attachment came back with other bytes")


class DevRealBackend(StackTest):
    """--dev with the real backend: nobody signs in, and the backend trusts calls without
    identity because run.sh started it with ORVO_TRUST_ANONYMOUS=1."""

    dev = True
    backend = BACKEND_BINARY

    def test_calls_without_identity_are_trusted(self):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "user.me", "params": {}})
        status, _, reply = self.stack.request("POST", "/apps/collab/ui/rpc", None,
                                              {"Content-Type": "application/json"}, body)
        self.assertEqual(status, 200, reply[:300])
        self.assertEqual(json.loads(reply)["result"]["authenticated"], False)
        self.assertIn("development mode (--trust-anonymous / ORVO_TRUST_ANONYMOUS)", self.stack.output())


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="orvo-devstack-")
        self.launchers = []

    def tearDown(self):
        for launcher in self.launchers:
            launcher.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def launch(self, *options, **keywords):
        launcher = Launcher(self.workdir, *options, **keywords)
        self.launchers.append(launcher)
        return launcher

    def assert_all_gone(self, launcher, groups):
        launcher.wait_exit()
        self.assertEqual(launcher.leftovers(groups), [])

    def test_refuses_to_start_without_what_it_needs(self):
        empty_build = os.path.join(self.workdir, "empty-build")
        os.makedirs(empty_build)
        missing = os.path.join(self.workdir, "nowhere", "orvo_assistance_ui")
        for options, message in (
            (("--backend-binary", os.path.join(empty_build, "backend", "orvo_assistance_server")),
             "the backend program is missing: %s/backend/orvo_assistance_server" % empty_build),
            (("--ui-binary", missing), "the UI server program is missing: " + missing),
            (("--port", "0"), "--port must be 1-65535"),
            (("--port", "http"), "--port must be 1-65535"),
            (("--socket-dir", "/tmp/" + "s" * 90), "--socket-dir is too long for Unix socket paths"),
            (("--verbose",), "unknown argument: --verbose"),
        ):
            with self.subTest(options=options):
                launcher = self.launch(*options)
                self.assertEqual(launcher.wait_exit(), 1)
                self.assertIn("devstack: " + message, launcher.output())
                self.assertNotIn("Starting", launcher.output())

    def test_stopping_leaves_nothing_behind_and_a_restart_reuses_the_data(self):
        first = self.launch().wait_ready()
        passwords = first.passwords()
        self.assertEqual(sorted(passwords), ["alice", "bob", "carol", "dave"])
        self.assertIn("Their passwords are printed above by the backend", first.output())
        data_dir, socket_dir = first.data_dir, first.socket_dir
        launcher = first
        # SIGKILL gives the launcher no chance to clean up: the kernel stops the programs.
        for signum, status, message in ((signal.SIGINT, 0, "Stopping (interrupted)"),
                                        (signal.SIGTERM, 0, "Stopping (terminated)"),
                                        (signal.SIGHUP, 0, "Stopping (hung up)"),
                                        (signal.SIGKILL, -signal.SIGKILL, "")):
            with self.subTest(signal=signum.name):
                groups = launcher.components().values()
                for marker in (FAKE_BACKEND, UI_BINARY, "nginx: master"):
                    launcher.component(marker)
                # run.sh, backend, UI server, nginx master and worker
                self.assertEqual(len(launcher.leftovers(groups)), 5)
                self.assertEqual(launcher.stop(signum), status)
                self.assertIn(message, launcher.output())
                wait_for(lambda: not launcher.leftovers(groups), timeout=30,
                         what="every program to stop: %s" % launcher.leftovers(groups))

                launcher = self.launch(data_dir=data_dir, socket_dir=socket_dir).wait_ready()
                self.assertEqual(launcher.passwords(), {})
                self.assertIn("Their passwords were printed once, when that file was written", launcher.output())
                auth = ("alice", passwords["alice"])
                self.assertEqual(launcher.request("GET", "/apps/collab/ui/health", auth)[0], 200)

    def test_one_component_ending_stops_the_others(self):
        for name, marker in (("backend", FAKE_BACKEND), ("ui", UI_BINARY), ("nginx", "nginx: master")):
            with self.subTest(component=name):
                launcher = self.launch(data_dir=os.path.join(self.workdir, name)).wait_ready()
                groups = launcher.components().values()
                os.kill(launcher.component(marker), signal.SIGKILL)
                self.assertEqual(launcher.wait_exit(), 1)
                self.assertIn("devstack: %s exited with status 137; stopping the others" % name,
                              launcher.output())
                self.assert_all_gone(launcher, groups)

    def test_a_backend_that_fails_at_start(self):
        launcher = self.launch(backend="/bin/false")
        self.assertEqual(launcher.wait_exit(), 1)
        self.assertIn("devstack: backend exited with status 1", launcher.output())
        self.assertNotIn("Starting the UI server", launcher.output())
        self.assert_all_gone(launcher, [])

    def test_a_backend_that_writes_no_password_file(self):
        launcher = self.launch(env={"FAKE_BACKEND_NO_HTPASSWD": "1"})
        self.assertEqual(launcher.wait_exit(), 1)
        self.assertIn("there is no password file at %s/htpasswd" % launcher.data_dir, launcher.output())
        self.assertNotIn("Starting the UI server", launcher.output())
        self.assert_all_gone(launcher, [])
        # The development variant needs none.
        dev = self.launch("--dev", env={"FAKE_BACKEND_NO_HTPASSWD": "1"}).wait_ready()
        self.assertEqual(dev.request("GET", "/apps/collab/ui/health")[0], 200)

    def test_a_running_stack_is_left_alone(self):
        running = self.launch().wait_ready()
        for keywords, message in (
            ({"data_dir": running.data_dir}, "another dev stack is already running with the data directory"),
            ({"socket_dir": running.socket_dir, "data_dir": os.path.join(self.workdir, "d2")},
             "something is already serving %s/orvo_assistance/rpc.sock" % running.socket_dir),
            ({"port": running.port, "data_dir": os.path.join(self.workdir, "d3"),
              "socket_dir": os.path.join(self.workdir, "s3")},
             "port %d on 127.0.0.1 is already in use" % running.port),
        ):
            with self.subTest(message=message):
                other = self.launch(**keywords)
                self.assertEqual(other.wait_exit(), 1)
                self.assertIn("devstack: " + message, other.output())
        # Still serving after all that.
        self.assertEqual(running.request("GET", "/")[0], 302)
        self.assertIsNone(running.process.poll())


class RenderingFixture(unittest.TestCase):
    """A scratch directory and the nginx configuration renderer, for the rendering suites."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="orvo-render-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def render(self, *args):
        return subprocess.run(["bash", RENDER, *args], capture_output=True, text=True)


class Rendering(RenderingFixture):

    def test_both_variants_are_valid_nginx_configurations(self):
        htpasswd = os.path.join(self.workdir, "htpasswd")
        for variant in ("auth", "dev"):
            with self.subTest(variant=variant):
                prefix = os.path.join(self.workdir, variant)
                done = self.render("--variant", variant, "--port", "8099", "--prefix-dir", prefix,
                                   "--socket-dir", "/run/orvo-test", "--htpasswd", htpasswd)
                self.assertEqual(done.returncode, 0, done.stderr)
                checked = subprocess.run([NGINX, "-t", "-p", prefix, "-c", prefix + "/nginx.conf", "-e", "stderr"],
                                         capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                with open(os.path.join(prefix, "nginx.conf"), encoding="utf-8") as conf:
                    text = conf.read()
                self.assertNotRegex(text, r"@[A-Z_]+@|#@(auth|dev)")
                self.assertIn("listen 127.0.0.1:8099;", text)
                self.assertIn("server unix:/run/orvo-test/orvo_assistance/ui.sock;", text)
                self.assertIn("server unix:/run/orvo-test/orvo_assistance/rpc.sock;", text)
                # Idle WebSockets must outlive the server's 25-second ping interval.
                self.assertGreater(int(re.search(r"proxy_read_timeout (\d+)s;", text).group(1)), 25)
                if variant == "auth":
                    self.assertEqual(text.count("auth_basic_user_file %s;" % htpasswd), 2)
                    self.assertIn("proxy_set_header X-Orvo-User $remote_user;", text)
                else:
                    self.assertNotIn("auth_basic", text)
                    self.assertNotIn("$remote_user", text)

    def test_refuses_what_nginx_would_misread(self):
        base = {"--variant": "auth", "--port": "8099", "--prefix-dir": self.workdir + "/p",
                "--socket-dir": "/run/x", "--htpasswd": "/run/x/htpasswd"}
        for changes, message in (
            ({"--variant": "open"}, "--variant must be 'auth' or 'dev'"),
            ({"--port": "65536"}, "--port must be 1-65535"),
            ({"--socket-dir": "/run/my sockets"}, "--socket-dir must be an absolute path"),
            ({"--socket-dir": "/run/a:b"}, "--socket-dir must be an absolute path"),
            ({"--prefix-dir": "relative/dir"}, "--prefix-dir must be an absolute path"),
            ({"--htpasswd": "/run/x/pw;evil"}, "--htpasswd must be an absolute path"),
            ({"--htpasswd": None}, "--htpasswd is required"),
        ):
            with self.subTest(changes=changes):
                options = {**base, **changes}
                args = [part for key, value in options.items() if value is not None for part in (key, value)]
                done = self.render(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(self.workdir + "/p/nginx.conf"))


if __name__ == "__main__":
    unittest.main()
