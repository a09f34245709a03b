// The browser test harness for the real dev stack (devstack.mjs), against the real backend, UI
// server, nginx and Chromium: sign-in, the relay, live events and restarts of single programs.
//
//   node tests/browser/devstack_stack.test.mjs <build-dir>
//
// The chat page is loaded with ?baseline=1, which leaves it static: these cases depend only on
// the page's markup, not on the client scripts.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { BASE_PATH, startDevStack, waitFor } from "./devstack.mjs";
import { suiteArguments } from "./harness.mjs";

const [buildDir] = suiteArguments(import.meta.url, "<build-dir>");

const USER_ME = JSON.stringify({ jsonrpc: "2.0", method: "user.me", params: {}, id: 1 });

// In the page: user sockets that keep every frame and answer the server's pings.
function installSocketLog() {
  window.socketLog = [];
  window.openUserSocket = (userId) => {
    const socket = new WebSocket(`ws://${location.host}/apps/collab/ui/ws/user/${userId}`);
    const entry = { socket, frames: [], opened: false, closed: null };
    socket.onopen = () => { entry.opened = true; };
    socket.onclose = (event) => { entry.closed = event.code; };
    socket.onmessage = (event) => {
      const frame = JSON.parse(event.data);
      if (frame.type === "ping") socket.send(JSON.stringify({ type: "pong" }));
      entry.frames.push(frame);
    };
    window.socketLog.push(entry);
    return window.socketLog.length - 1;
  };
}

async function chatPage(stack, user, options) {
  const context = await stack.newContext(user, options);
  await context.addInitScript(installSocketLog);
  const page = await context.newPage();
  const response = await page.goto(`${stack.chatUrl}?baseline=1`);
  assert.equal(response.status(), 200);
  return page;
}

// The relay's answer to a POST from the page: status and body.
function pagePost(page, path, body) {
  return page.evaluate(async ([path, body]) => {
    const response = await fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body });
    return { status: response.status, body: await response.text() };
  }, [path, body]);
}

function pageGet(page, path) {
  return page.evaluate(async (path) => (await fetch(path)).status, path);
}

// Opens a user socket from the page (the only one of the stack) and waits until the UI server
// has attached it to the user's session, counted in /health: from then on every event for the
// user reaches it.
async function openSocket(stack, page, userId) {
  const index = await page.evaluate((id) => window.openUserSocket(id), userId);
  await page.waitForFunction((i) => window.socketLog[i].opened || window.socketLog[i].closed !== null, index);
  assert.deepEqual(await page.evaluate((i) => window.socketLog[i].closed, index), null, "the socket was refused");
  await waitFor(async () => (await stack.uiHealth()).active_ws_connections === 1,
                { what: "the UI server to attach the socket" });
  return index;
}

// Closes the page's socket `index` and waits until the UI server has let go of it.
async function closeSocket(stack, page, index) {
  await page.evaluate((i) => window.socketLog[i].socket.close(), index);
  await waitFor(async () => (await stack.uiHealth()).active_ws_connections === 0,
                { what: "the UI server to let go of the socket" });
}

// Bob posts into a channel; the page's socket `index` gets the message.created event.
async function expectLiveMessage(stack, page, index, channelId, bobId, content) {
  await stack.rpc("message.send", { channel_id: channelId, user_id: bobId, content }, { as: "bob" });
  await page.waitForFunction(([i, text]) => window.socketLog[i].frames.some(
    (frame) => frame.type === "message.created" && frame.message.content === text), [index, content]);
}

async function generalChannel(stack, as) {
  const [acme] = await stack.rpc("workspace.list", {}, { as });
  const ids = await stack.userIds();
  const channels = await stack.rpc("channel.list", { workspace_id: acme.id, member_of: ids[as] }, { as });
  return channels.find((channel) => channel.name === "general").id;
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

describe("signed in through nginx", () => {
  let stack;
  let ids;
  let general;
  let page;  // alice's chat page, kept open across the restarts below as the client's would be

  before(async () => {
    stack = await startDevStack({ buildDir });
    ids = await stack.userIds();
    general = await generalChannel(stack, "alice");
    page = await chatPage(stack, "alice", { theme: "dark" });
  });
  after(async () => {
    await stack?.close();
  });

  test("the chat page loads under the mount prefix", async () => {
    assert.equal(page.url(), `${stack.origin}${BASE_PATH}/?baseline=1`);
    assert.equal(await page.getAttribute('meta[name="base-path"]', "content"), BASE_PATH);
    assert.equal(await page.getAttribute("html", "data-bs-theme"), "dark");
  });

  test("the page's relay reaches the backend as the signed-in user", async () => {
    const bobs = await chatPage(stack, "bob");
    for (const [user, from] of [["alice", page], ["bob", bobs]]) {
      const reply = await pagePost(from, `${BASE_PATH}/rpc`, USER_ME);
      assert.equal(reply.status, 200);
      const { result } = JSON.parse(reply.body);
      assert.deepEqual([result.authenticated, result.user.alias, result.user.id], [true, user, ids[user]]);
    }
    await bobs.context().close();
  });

  test("nginx refuses a wrong password, another user's password and none", async () => {
    for (const [user, password] of [["alice", "wrong"], ["alice", stack.passwords.bob], ["alice", ""],
                                    [undefined, undefined]]) {
      const reply = await stack.request(stack.chatUrl.slice(stack.origin.length), { as: user, password });
      assert.equal(reply.status, 401, `${user}:${password}`);
      assert.equal(reply.headers["www-authenticate"], 'Basic realm="Orvo Collab"');
    }
    assert.equal((await stack.request(`${BASE_PATH}/`, { as: "carol" })).status, 200);

    // Chromium without the password, or with one nginx refuses, never gets the page: depending
    // on how playwright answers the repeated challenge it shows nginx's 401 or gives up.
    for (const [user, password] of [[null, undefined], ["alice", "wrong"]]) {
      const context = await stack.newContext(user, { password });
      const page = await context.newPage();
      const outcome = await page.goto(stack.chatUrl).then((response) => response.status(),
                                                          (error) => error.message.split("\n")[0]);
      assert.match(String(outcome), /^401$|net::ERR_INVALID_AUTH_CREDENTIALS/, `${user}:${password}`);
      await context.close();
    }
  });

  test("live events reach the page's socket; a restarted UI server takes a new one", async () => {
    const first = await openSocket(stack, page, ids.alice);
    await expectLiveMessage(stack, page, first, general, ids.bob, "before the UI server restarts");

    await stack.stopUi();
    await page.waitForFunction((i) => window.socketLog[i].closed !== null, first);
    assert.equal(await pageGet(page, `${BASE_PATH}/health`), 502);

    await stack.startUi();
    assert.equal(await pageGet(page, `${BASE_PATH}/health`), 200);
    const second = await openSocket(stack, page, ids.alice);
    await expectLiveMessage(stack, page, second, general, ids.bob, "after the UI server restarted");
    // The first socket stayed closed and got nothing after it closed.
    assert.equal(await page.evaluate((i) => window.socketLog[i].frames.some(
      (frame) => frame.type === "message.created" && frame.message.content.startsWith("after")), first), false);
    await closeSocket(stack, page, second);
  });

  test("without the backend the UI server answers but its relay fails, until it is back", async () => {
    const socket = await openSocket(stack, page, ids.alice);

    await stack.stopBackend();
    assert.equal(await pageGet(page, `${BASE_PATH}/health`), 200);
    assert.equal((await pagePost(page, `${BASE_PATH}/rpc`, USER_ME)).status, 502);
    await assert.rejects(stack.rpc("system.ping"));

    await stack.startBackend();
    const reply = await pagePost(page, `${BASE_PATH}/rpc`, USER_ME);
    assert.equal(reply.status, 200);
    assert.equal(JSON.parse(reply.body).result.user.id, ids.alice);
    // The socket stayed open, and the UI server subscribed to the new backend's events.
    await expectLiveMessage(stack, page, socket, general, ids.bob, "after the backend restarted");
    await closeSocket(stack, page, socket);
  });

  test("closing stops every program and Chromium and removes the directory", async () => {
    const groups = Object.values(stack.programs).map((program) => program.pid);
    assert.equal(groups.length, 3);
    assert.ok(groups.every(groupAlive));
    await stack.close();
    assert.deepEqual(groups.filter(groupAlive), []);
    assert.equal(stack.browser.isConnected(), false);
    assert.equal(existsSync(stack.dir), false);
    assert.deepEqual(stack.problems, []);
  });
});

describe("first run: users but no workspaces", () => {
  let stack;

  before(async () => {
    stack = await startDevStack({ buildDir, seed: false, browser: false });
  });
  after(async () => {
    await stack?.close();
  });

  test("signed-in users are unknown to the backend until they are created", async () => {
    const relay = () => stack.request(`${BASE_PATH}/rpc`, { method: "POST", as: "alice", body: USER_ME,
                                                           headers: { "content-type": "application/json" } });
    const before = await relay();
    assert.equal(before.status, 200);
    assert.equal(JSON.parse(before.body).error.code, -32001);

    const created = await stack.createUsers();
    assert.deepEqual(Object.keys(created), ["alice", "bob", "carol", "dave"]);
    assert.deepEqual(await stack.userIds(), Object.fromEntries(Object.entries(created).map(([name, user]) => [name, user.id])));
    assert.deepEqual(await stack.rpc("workspace.list"), []);
    assert.equal(JSON.parse((await relay()).body).result.user.id, created.alice.id);

    // A user added later signs in too: the password file grows with them.
    const erin = await stack.createUsers([{ name: "Erin Park", alias: "erin" }]);
    const reply = await stack.request(`${BASE_PATH}/rpc`, { method: "POST", as: "erin", body: USER_ME,
                                                            headers: { "content-type": "application/json" } });
    assert.equal(JSON.parse(reply.body).result.user.id, erin.erin.id);
  });
});

describe("development variant", () => {
  let stack;

  before(async () => {
    stack = await startDevStack({ buildDir, dev: true });
  });
  after(async () => {
    await stack?.close();
  });

  test("needs no credentials, passes no identity and lets anonymous sockets in", async () => {
    const ids = await stack.userIds();
    const page = await chatPage(stack, "alice");
    const reply = JSON.parse((await pagePost(page, `${BASE_PATH}/rpc`, USER_ME)).body);
    assert.deepEqual(reply.result, { authenticated: false, user: null });
    const socket = await openSocket(stack, page, ids.alice);
    await expectLiveMessage(stack, page, socket, await generalChannel(stack, "alice"), ids.bob, "no sign-in");
    await page.context().close();
  });
});

describe("a test process that ends without closing its stack", () => {
  // A child process starts a stack and dies in the given way; nothing of the stack may outlive it.
  async function stackOf(death) {
    const script = `
      import { startDevStack } from ${JSON.stringify(new URL("./devstack.mjs", import.meta.url).href)};
      const stack = await startDevStack({ buildDir: ${JSON.stringify(buildDir)}, browser: false });
      const groups = Object.values(stack.programs).map((program) => program.pid);
      console.log(JSON.stringify({ groups, dir: stack.dir }));
      ${death}`;
    const child = spawn(process.execPath, ["--input-type=module", "-e", script], { stdio: ["ignore", "pipe", "pipe"] });
    let errors = "";
    child.stderr.on("data", (chunk) => { errors += chunk; });
    const ended = new Promise((done) => child.on("exit", (code, signal) => done(signal ?? code)));
    // Its first line, which may still be in the pipe when it has already died.
    const line = await new Promise((done, fail) => {
      let output = "";
      child.stdout.on("data", (chunk) => {
        output += chunk;
        if (output.includes("\n")) done(output.split("\n")[0]);
      });
      child.stdout.on("close", () => fail(new Error(`the child printed no stack: '${output}'\n${errors}`)));
    });
    return { ...JSON.parse(line), ended };
  }

  for (const [name, death, expected] of [
    ["throws", "throw new Error('a failing test');", 1],
    ["is terminated", "process.kill(process.pid, 'SIGTERM'); await new Promise(() => setTimeout(() => {}, 60000));", "SIGTERM"],
    ["is killed", "process.kill(process.pid, 'SIGKILL');", "SIGKILL"],
  ]) {
    test(`it ${name}`, async () => {
      const { groups, dir, ended } = await stackOf(death);
      assert.equal(groups.length, 3);
      assert.equal(await ended, expected);
      // After SIGKILL the kernel sends each program SIGTERM; they need a moment to end.
      await waitFor(() => !groups.some(groupAlive), { what: `the stack's programs to end: ${groups.filter(groupAlive)}` });
      if (expected === "SIGKILL") {
        rmSync(dir, { recursive: true, force: true });  // nobody was left to do it
      } else {
        assert.equal(existsSync(dir), false);
      }
    });
  }
});
