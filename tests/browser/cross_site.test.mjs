// Cross-site requests in Chromium through the dev stack (the real backend, UI server and nginx):
// a person signed in to the chat visits pages of other origins, which try to act in their name
// with what a browser lets any page do (an HTML form posting text/plain, fetch without CORS, an
// image, a WebSocket). Every attempt is refused and nothing reaches the backend; the chat on its
// own origin works as before; a page of an origin in ORVO_ALLOWED_ORIGINS gets through.
//
//   node tests/browser/cross_site.test.mjs <build-dir>

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";

import { BASE_PATH, RPC_PATH, startDevStack, waitFor } from "./devstack.mjs";
import { openChat, suiteArguments } from "./harness.mjs";

const [buildDir] = suiteArguments(import.meta.url, "<build-dir>");

const REFUSAL = "cross-site request refused";
const ATTACHMENT_ROUTE = "/api/attachment/{id}";

// A page of another origin: an empty document.
function startOtherSite() {
  const server = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end('<!doctype html><html lang="en"><title>another site</title></html>');
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

// In the page: a form that posts `body` as text/plain to `action`, the classic way to get JSON
// past a browser without CORS: the body goes out as the field's name, "=" and its value, so the
// body is cut at its last "=".
function postForm([action, body]) {
  const at = body.lastIndexOf("=");
  const form = document.createElement("form");
  form.method = "POST";
  form.enctype = "text/plain";
  form.action = action;
  form.target = "_blank";  // a top-level navigation: the browser sends its credentials
  const field = document.createElement("input");
  field.type = "hidden";
  field.name = body.slice(0, at);
  field.value = body.slice(at + 1);
  form.append(field);
  document.body.append(form);
  form.submit();
}

// In the page: a WebSocket's fate, "open" or "failed".
function trySocket(url) {
  return new Promise((done) => {
    const socket = new WebSocket(url);
    socket.onopen = () => {
      socket.close();
      done("open");
    };
    socket.onerror = () => done("failed");
  });
}

describe("pages of other origins", () => {
  let stack;
  let ids;
  let channel;
  let attachmentId;
  let sameSite;   // another port of the chat's host: same site, another origin
  let crossSite;  // another host name: another site
  let allowed;    // another port, listed in ORVO_ALLOWED_ORIGINS
  const servers = [];

  before(async () => {
    for (let i = 0; i < 3; i++) servers.push(await startOtherSite());
    const [a, b, c] = servers.map((server) => server.address().port);
    sameSite = `http://127.0.0.1:${a}`;
    crossSite = `http://localhost:${b}`;
    allowed = `http://127.0.0.1:${c}`;
    stack = await startDevStack({ buildDir, uiEnv: { ORVO_ALLOWED_ORIGINS: allowed } });
    ids = await stack.userIds();
    channel = (await stack.rpc("channel.list", { workspace_id: 1 })).find((c) => c.name === "general").id;
    attachmentId = (await stack.rpc("attachment.upload", { filename: "note.txt", mime_type: "text/plain",
                                                           data: Buffer.from("secret").toString("base64") },
                                    { as: "alice" })).id;
  });
  after(async () => {
    await stack?.close();
    for (const server of servers) server.close();
  });

  const messagesWith = async (marker) =>
    (await stack.rpc("message.list", { channel_id: channel, limit: 100 }, { as: "alice" }))
      .filter((m) => m.content.includes(marker));

  // The UI server's log lines for refusals of `route` from `origin` ("(none)": without Origin).
  const refusalsLogged = (route, origin) => stack.output("ui").split("\n")
    .filter((line) => line.includes(`${REFUSAL}: ${route} from origin ${origin}`)).length;

  // Alice signs in to the chat (so the browser holds her credentials for the chat's origin),
  // then opens a page of `origin` in the same browser. Every response the browser gets is kept.
  async function aliceVisits(origin) {
    const chat = await openChat(stack, "alice");
    const context = chat.context();
    const statuses = new Map();  // url → the statuses the browser got, in order
    const finished = new Set();
    // The URLs tried carry a query of their own, so the chat's own calls never match them.
    context.on("response", (response) => statuses.set(response.url(), [...(statuses.get(response.url()) ?? []),
                                                                        response.status()]));
    context.on("requestfinished", (request) => finished.add(request.url()));
    context.on("requestfailed", (request) => finished.add(request.url()));
    const page = await context.newPage();
    await page.goto(`${origin}/`);
    await chat.close();
    await waitFor(async () => (await stack.uiHealth()).active_ws_connections === 0,
                  { what: "the chat's socket to close" });
    // The last status the browser got for `url` once it is done with it (a 401 it could answer
    // with the credentials is followed by the answer to that).
    const statusOf = async (url) => {
      await waitFor(() => finished.has(url) && statuses.has(url), { what: `an answer for ${url}`, timeoutMs: 20_000 });
      return statuses.get(url).at(-1);
    };
    return { page, statusOf };
  }

  // A message.send in alice's name; its content ends with the "=" the form puts back.
  const sendBody = (marker) => JSON.stringify({ jsonrpc: "2.0", id: 1, method: "message.send",
                                                params: { channel_id: channel, user_id: ids.alice, content: `${marker} =` } });

  // A page of the same site sends subrequests with the credentials, so they reach the UI server;
  // Chromium sends a cross-site page's subrequests without them, and nginx answers 401 first.
  for (const [name, origin, signedSubrequests] of [["another port of the chat's host (same site)", () => sameSite, true],
                                                   ["another host (cross site)", () => crossSite, false]]) {
    test(`${name}: form posts, fetch, attachment and socket are refused; nothing reaches the backend`, async () => {
      const marker = `forged-${origin().replace(/\W/g, "-")}`;
      const { page, statusOf } = await aliceVisits(origin());
      const logged = (route, from = origin()) => refusalsLogged(route, from);
      const before = { rpc: logged("/rpc"), attachment: logged(ATTACHMENT_ROUTE), image: logged(ATTACHMENT_ROUTE, "(none)"),
                       socket: logged("/ws/user/{user_id}") };
      const uiRpc = `${stack.origin}${BASE_PATH}/rpc`;
      const backendRpc = `${stack.origin}${RPC_PATH}`;
      const attachment = `${stack.origin}${BASE_PATH}/api/attachment/${attachmentId}`;
      const subrequestRefusal = signedSubrequests ? 403 : 401;

      // Top-level form posts carry the credentials from any site.
      await page.evaluate(postForm, [`${uiRpc}?form`, sendBody(`${marker} ui form`)]);
      assert.equal(await statusOf(`${uiRpc}?form`), 403, "the UI server's relay");
      await page.evaluate(postForm, [`${backendRpc}?form`, sendBody(`${marker} backend form`)]);
      assert.equal(await statusOf(`${backendRpc}?form`), 403, "the backend's mount behind nginx");

      const fetched = await page.evaluate(async ([url, body]) => {
        const response = await fetch(url, { method: "POST", mode: "no-cors", credentials: "include",
                                            headers: { "content-type": "text/plain" }, body });
        return response.type;
      }, [`${uiRpc}?fetch`, sendBody(`${marker} fetch`)]);
      assert.equal(fetched, "opaque");
      assert.equal(await statusOf(`${uiRpc}?fetch`), subrequestRefusal);

      if (signedSubrequests) {
        // (A cross-site page's image that got 401 stays pending in Chromium: nothing to observe.)
        await page.evaluate((url) => { const image = new Image(); image.src = url; document.body.append(image); },
                            `${attachment}?img`);
        assert.equal(await statusOf(`${attachment}?img`), 403, "an image (no Origin, Sec-Fetch-Site)");
      }
      // A CORS fetch carries the Origin; the browser keeps any answer from the page.
      assert.equal(await page.evaluate((url) => fetch(url, { credentials: "include" }).then(() => "read", () => "failed"),
                                       `${attachment}?cors`), "failed");

      const socketUrl = `${stack.origin.replace("http:", "ws:")}${BASE_PATH}/ws/user/${ids.alice}`;
      assert.equal(await page.evaluate(trySocket, socketUrl), "failed");
      assert.equal((await stack.uiHealth()).active_ws_connections, 0);

      // The UI server logged each refusal of a request that reached it.
      const extra = signedSubrequests ? 1 : 0;
      await waitFor(() => logged("/rpc") === before.rpc + 1 + extra && logged(ATTACHMENT_ROUTE) === before.attachment + extra &&
                          logged(ATTACHMENT_ROUTE, "(none)") === before.image + extra &&
                          logged("/ws/user/{user_id}") === before.socket + extra,
                    { what: "the refusals in the UI server's log" });
      assert.deepEqual(await messagesWith(marker), []);
      await page.context().close();
    });
  }

  test("a page of an allowed origin gets through the UI server", async () => {
    const marker = "allowed-origin";
    const { page, statusOf } = await aliceVisits(allowed);
    const uiRpc = `${stack.origin}${BASE_PATH}/rpc`;
    await page.evaluate(postForm, [`${uiRpc}?form`, sendBody(`${marker} form`)]);
    assert.equal(await statusOf(`${uiRpc}?form`), 200);
    await waitFor(async () => (await messagesWith(marker)).length === 1, { what: "the allowed page's message" });
    const [message] = await messagesWith(marker);
    assert.equal(message.user_id, ids.alice, "sent with the signed-in person's identity");

    const socketUrl = `${stack.origin.replace("http:", "ws:")}${BASE_PATH}/ws/user/${ids.alice}`;
    assert.equal(await page.evaluate(trySocket, socketUrl), "open");
    // nginx guards the backend's own mount for the chat's origin alone.
    await page.evaluate(postForm, [`${stack.origin}${RPC_PATH}?form`, sendBody(`${marker} backend`)]);
    assert.equal(await statusOf(`${stack.origin}${RPC_PATH}?form`), 403);
    assert.deepEqual(await messagesWith(`${marker} backend`), []);
    await page.context().close();
  });

  test("the chat on its own origin sends, receives live and loads attachments", async () => {
    const alice = await openChat(stack, "alice", { hash: `#/1/${channel}` });
    await alice.fill("#msg-input", "own origin works");
    await alice.press("#msg-input", "Enter");
    await waitFor(async () => (await messagesWith("own origin works")).length === 1, { what: "the sent message" });
    await stack.rpc("message.send", { channel_id: channel, user_id: ids.bob, content: "live from bob" }, { as: "bob" });
    await alice.waitForFunction(() => [...document.querySelectorAll("#messages-container .message .msg-text")]
      .some((e) => e.textContent.includes("live from bob")));
    const file = await alice.evaluate(async (url) => {
      const response = await fetch(url);
      return [response.status, await response.text()];
    }, `${BASE_PATH}/api/attachment/${attachmentId}`);
    assert.deepEqual(file, [200, "secret"]);
    assert.deepEqual(alice.errors, []);
    await alice.context().close();
  });
});
