// The chat and dashboard pages, served by the real server, in headless Chromium.
//
//   node tests/browser/pages.test.mjs <path-to-orvo_assistance_ui> [screenshot-dir]
//
// The front (harness.mjs) mounts the server under /apps/x/ui as a front proxy would, and answers
// the pages' RPC path /apps/x/rpc/rpc itself. The client scripts that come later are stubbed
// with page.route where a case needs them.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { collectFailures, startStack, suiteArguments } from "./harness.mjs";

const [serverPath, screenshotDir] = suiteArguments(import.meta.url, "<orvo_assistance_ui> [screenshot-dir]");

const MOUNT = "/apps/x/ui";
let stack;
let rpcReply = { jsonrpc: "2.0", id: 1, result: { pong: true } };
const rpcCalls = [];

before(async () => {
  stack = await startStack(serverPath, {
    mount: MOUNT,
    answer(req, body) {
      if (req.url !== "/apps/x/rpc/rpc") return null;
      rpcCalls.push(JSON.parse(body.toString()));
      return { headers: { "content-type": "application/json" }, body: JSON.stringify(rpcReply) };
    },
  });
});

after(async () => {
  await stack?.close();
});

async function newContext({ theme } = {}) {
  const context = await stack.browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (theme) await context.addInitScript((value) => localStorage.setItem("theme", value), theme);
  return context;
}

// huddle.js is not ours to serve.
const NOT_YET_SERVED = ["/static/js/huddle.js"];
const unexpected = (failed) => failed.filter((url) => !NOT_YET_SERVED.some((name) => url.endsWith(MOUNT + name)));

describe("chat page", () => {
  for (const theme of ["dark", "light"]) {
    test(`loads in its static state (${theme})`, async () => {
      const context = await newContext({ theme });
      const failed = collectFailures(context);
      const page = await context.newPage();
      await page.goto(`${stack.origin}${MOUNT}/?baseline=1`, { waitUntil: "networkidle" });

      assert.deepEqual(unexpected(failed), []);
      assert.equal(await page.getAttribute("html", "data-bs-theme"), theme);
      assert.equal(await page.evaluate(() => window.__orvoCollabTheme), theme);
      assert.equal(await page.getAttribute('meta[name="base-path"]', "content"), MOUNT);
      assert.equal(await page.getAttribute('meta[name="rpc-path"]', "content"), "/apps/x/rpc/rpc");
      assert.equal(await page.isVisible("#welcome-screen"), true);
      assert.equal(await page.isHidden("#channel-view"), true);
      assert.equal(await page.isHidden("#conn-status-label"), true);
      const style = await page.evaluate(() => {
        const dot = getComputedStyle(document.getElementById("conn-status-dot"));
        const list = getComputedStyle(document.getElementById("messages-container"));
        return { dot: dot.backgroundColor, pulse: dot.animationName, reverse: list.flexDirection,
                 bg: getComputedStyle(document.body).backgroundColor, mermaid: typeof window.mermaid };
      });
      assert.deepEqual(style, { dot: "rgb(25, 135, 84)", pulse: "conn-pulse", reverse: "column-reverse",
                                bg: theme === "dark" ? "rgb(26, 26, 46)" : "rgb(255, 255, 255)",
                                mermaid: "object" });
      if (screenshotDir) await page.screenshot({ path: join(screenshotDir, `chat-${theme}.png`) });
      await context.close();
    });
  }

  test("the baseline parameter decides whether the client and the poller start", async () => {
    const cases = [
      { query: "", starts: true },
      { query: "?baseline=1", starts: false },
      { query: "?x=1&baseline=1", starts: false },
      { query: "?baseline=1&x=1", starts: false },
      { query: "?baseline=10", starts: true },
      { query: "?mybaseline=1", starts: true },
      { query: "?x=baseline=1", starts: true },
    ];
    const context = await newContext();
    await context.route(`**${MOUNT}/static/js/chat-app.js`, (route) => route.fulfill({
      contentType: "text/javascript",
      body: "window.CollabChat = { init() { window.__inits = (window.__inits || 0) + 1; } };",
    }));
    await context.route(`**${MOUNT}/static/js/connection-status.js`, (route) => route.fulfill({
      contentType: "text/javascript",
      body: "window.startConnectionStatusPoller = function (options) { window.__poller = options; };",
    }));
    const page = await context.newPage();
    for (const { query, starts } of cases) {
      await page.goto(`${stack.origin}${MOUNT}/${query}`, { waitUntil: "load" });
      const started = await page.evaluate(() => ({ inits: window.__inits || 0, poller: !!window.__poller }));
      assert.deepEqual(started, { inits: starts ? 1 : 0, poller: starts }, `query "${query}"`);
    }

    const options = await page.evaluate(() => {
      const { pingFn, ...rest } = window.__poller;
      return rest;
    });
    assert.deepEqual(options, { healthUrl: `${MOUNT}/health`, dotId: "conn-status-dot",
                                labelId: "conn-status-label", intervalMs: 5000 });
    const ping = () => page.evaluate(() => window.__poller.pingFn().then(() => "ok", (e) => "failed: " + e.message));
    assert.equal(await ping(), "ok");
    assert.deepEqual(rpcCalls.at(-1), { jsonrpc: "2.0", id: 1, method: "system.ping", params: {} });
    rpcReply = { jsonrpc: "2.0", id: 1, error: { code: -32603, message: "Backend unavailable" } };
    assert.equal(await ping(), "failed: Backend unavailable");
    rpcReply = { jsonrpc: "2.0", id: 1, result: { pong: true } };
    await context.close();
  });

  test("css/chat.css applies only inside #app, light unless the root is dark", async () => {
    const context = await newContext();
    const page = await context.newPage();
    await page.goto(`${stack.origin}${MOUNT}/health`);
    const probe = (rootTheme) => page.evaluate(async ([href, rootTheme]) => {
      document.documentElement.innerHTML = `<head><link rel="stylesheet" href="${href}"></head>
        <body><div id="app" class="app"><div class="sidebar">x</div></div><div class="sidebar" id="outside">y</div></body>`;
      if (rootTheme) document.documentElement.setAttribute("data-bs-theme", rootTheme);
      else document.documentElement.removeAttribute("data-bs-theme");
      await new Promise((resolve) => {
        const link = document.querySelector("link");
        if (link.sheet) resolve(); else link.onload = resolve;
      });
      const app = getComputedStyle(document.getElementById("app"));
      return { bg: app.getPropertyValue("--bg").trim(), display: app.display,
               outside: getComputedStyle(document.getElementById("outside")).display };
    }, [`${MOUNT}/static/css/chat.css`, rootTheme]);
    assert.deepEqual(await probe(null), { bg: "#ffffff", display: "grid", outside: "block" });
    assert.deepEqual(await probe("light"), { bg: "#ffffff", display: "grid", outside: "block" });
    assert.deepEqual(await probe("dark"), { bg: "#1a1a2e", display: "grid", outside: "block" });
    await context.close();
  });
});

describe("dashboard page", () => {
  test("publishes the base path, follows the host's theme messages and says it is ready", async () => {
    const context = await newContext();
    const failed = collectFailures(context);
    const page = await context.newPage();
    await page.goto(`${stack.origin}${MOUNT}/admin`, { waitUntil: "networkidle" });
    assert.deepEqual(unexpected(failed).filter((url) => !url.endsWith("/orvo-bootstrap-bridge.css")), []);
    assert.equal(await page.evaluate(() => window.__basePath), `${MOUNT}/`);
    assert.equal(await page.getAttribute("html", "data-bs-theme"), "dark");
    assert.equal(await page.evaluate(() => document.getElementById("hljs-theme-light").disabled), true);

    await page.evaluate(() => window.postMessage({ type: "orvo:theme", mode: "light",
                                                   vars: { "--bs-body-bg": "#fafafa", color: "red" } }, "*"));
    await page.waitForFunction(() => document.documentElement.getAttribute("data-bs-theme") === "light");
    const root = await page.evaluate(() => ({
      bg: document.documentElement.style.getPropertyValue("--bs-body-bg"),
      color: document.documentElement.style.color,
    }));
    assert.deepEqual(root, { bg: "#fafafa", color: "" });
    if (screenshotDir) await page.screenshot({ path: join(screenshotDir, "dashboard-light.png") });

    // Framed by a host shell, the page tells its parent once that it is ready.
    await page.goto(`${stack.origin}${MOUNT}/health`);
    const ready = await page.evaluate((src) => new Promise((resolve) => {
      window.addEventListener("message", (event) => resolve(event.data));
      const frame = document.createElement("iframe");
      frame.src = src;
      document.body.appendChild(frame);
    }), `${MOUNT}/admin`);
    assert.deepEqual(ready, { type: "orvo:theme-ready" });
    await context.close();
  });

  test("/admin/ at the root is the same document with an empty base path", async () => {
    const context = await newContext();
    const page = await context.newPage();
    await page.goto(`${stack.origin}/admin/`, { waitUntil: "load" });
    assert.equal(await page.evaluate(() => window.__basePath), "");
    assert.equal(await page.getAttribute('meta[name="rpc-path"]', "content"), "/rpc");
    if (screenshotDir) await page.screenshot({ path: join(screenshotDir, "dashboard-dark.png") });
    await context.close();
  });
});
