// The connection status dot of the chat page: the real script served by the real server, in
// headless Chromium, with the page's real Bootstrap popover.
//
//   node tests/browser/connection_status.test.mjs <path-to-orvo_assistance_ui> [screenshot-dir]
//
// The front (harness.mjs) mounts the server under /apps/x/ui and answers the page's RPC path
// /apps/x/rpc/rpc itself, the way the backend would; it can also answer the health endpoint with
// an error in place of the server. The chat client is stubbed out so that only the poller talks.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";

import { openChat, startStack, suiteArguments } from "./harness.mjs";

const [serverPath, screenshotDir] = suiteArguments(import.meta.url, "<orvo_assistance_ui> [screenshot-dir]");

const MOUNT = "/apps/x/ui";
const HEALTH = `${MOUNT}/health`;
const BOOTSTRAP_JS = readFileSync(new URL("../../web/node_modules/bootstrap/dist/js/bootstrap.bundle.min.js", import.meta.url), "utf8");

const PONG = { jsonrpc: "2.0", id: 1, result: { pong: true } };
const rpcError = (message) => ({ jsonrpc: "2.0", id: 1, error: { code: -32603, message } });

// What the front does, set per test: the ping's reply, and a status for /health instead of the server's.
let rpcReply;
let healthStatus;
let pings;
let healthHits;

let stack;
before(async () => {
  stack = await startStack(serverPath, {
    mount: MOUNT,
    answer(req) {
      if (req.url === "/apps/x/rpc/rpc") {
        pings += 1;
        return { headers: { "content-type": "application/json" }, body: JSON.stringify(rpcReply) };
      }
      if (req.url === HEALTH) {
        healthHits += 1;
        if (healthStatus) return { status: healthStatus, headers: { "content-type": "application/json" }, body: "{}" };
      }
      return null;
    },
  });
});

after(async () => {
  await stack?.close();
});

beforeEach(() => {
  rpcReply = PONG;
  healthStatus = null;
  pings = 0;
  healthHits = 0;
});

const CLOCK_START = Date.UTC(2026, 11, 15, 9, 30, 0);

/**
 * The chat page (no baseline, so the poller starts) with the chat client stubbed out, once its
 * first check is done. The page's clock stands still: its timers (the poller's interval,
 * Bootstrap's) fire only when a test moves the clock, so no check starts by itself in the middle
 * of a case. The page counts the poller's health requests in window.__healthFetches
 * as they are made.
 */
async function openStatusPage({ theme, bootstrap = true } = {}) {
  const page = await openChat(stack, null, {
    theme,
    async setup(context) {
      await context.addInitScript((health) => {
        const fetch = window.fetch;
        window.__healthFetches = 0;
        window.fetch = function (input, init) {
          if (String(input) === health) window.__healthFetches += 1;
          return fetch.call(this, input, init);
        };
      }, HEALTH);
      await context.route(`**${MOUNT}/static/js/chat-app.js`,
                          (route) => route.fulfill({ contentType: "text/javascript", body: "" }));
      if (!bootstrap) await context.route(`**${MOUNT}/static/js/bootstrap.bundle.min.js`, (route) => route.fulfill({ status: 404 }));
      await context.clock.install({ time: CLOCK_START });
      await context.clock.pauseAt(CLOCK_START + 1000);
    },
    ready: () => window._connectionStatusState !== undefined,
  });
  return { context: page.context(), page };
}

const checkNow = (page) => page.evaluate(() => window._connectionStatusPollNow());

/** What the dot and the label show. */
const display = (page) => page.evaluate(() => {
  const dot = document.getElementById("conn-status-dot");
  const label = document.getElementById("conn-status-label");
  return { state: window._connectionStatusState, classes: dot.className, title: dot.getAttribute("title"),
           label: label.textContent, labelShown: getComputedStyle(label).display !== "none",
           colour: getComputedStyle(dot).backgroundColor };
});

/** The open popover: its title, heading and colour, rows and the time line. */
const popover = (page) => page.evaluate(() => {
  const tip = document.querySelector(".popover.conn-status-popover");
  if (!tip) return null;
  const heading = tip.querySelector(".conn-status-heading");
  return {
    title: tip.querySelector(".popover-header").textContent,
    heading: heading.textContent,
    headingColour: getComputedStyle(heading).color,
    rows: [...tip.querySelectorAll(".conn-status-table tr")].map((row) => row.innerText.replace(/\s+/g, " ").trim()),
    red: [...tip.querySelectorAll(".conn-status-error")].map((e) => [e.textContent, getComputedStyle(e).color]),
    time: tip.querySelector(".conn-status-time").textContent,
    width: tip.querySelector(".conn-status-content").getBoundingClientRect().width,
  };
});

const openPopover = async (page) => {
  await page.click("#conn-status-dot");
  await page.clock.runFor(1);
  await page.waitForFunction(() => {
    const tip = document.querySelector(".popover.conn-status-popover.show");
    return tip && getComputedStyle(tip).opacity === "1";
  });
};

async function screenshot(page, name) {
  if (!screenshotDir) return;
  await page.screenshot({ path: join(screenshotDir, name), clip: { x: 1280 - 380, y: 0, width: 380, height: 280 } });
}

describe("the chat page's connection dot", () => {
  test("shows each state on the dot, the label and the open popover", async () => {
    const RED = "rgb(248, 81, 73)";
    const cases = [
      { name: "connected", set() {},
        display: { state: "connected", classes: "status-dot", title: "Connected — click for details",
                   label: "", labelShown: false, colour: "rgb(25, 135, 84)" },
        heading: "Connected", headingColour: "rgb(63, 185, 80)",
        rows: ["✓ UI Server orvo_assistance v0.5.0", "✓ Backend responding"], red: [] },
      { name: "backend-down", set() { rpcReply = rpcError("Backend unavailable"); },
        display: { state: "backend-down", classes: "status-dot backend-down",
                   title: "Backend unreachable — click for details", label: "backend down", labelShown: true,
                   colour: "rgb(240, 165, 0)" },
        heading: "Backend Down", headingColour: "rgb(240, 165, 0)",
        rows: ["✓ UI Server orvo_assistance v0.5.0", "✗ Backend Backend unavailable"],
        red: [["Backend unavailable", RED]] },
      { name: "disconnected", set() { healthStatus = 503; },
        display: { state: "disconnected", classes: "status-dot disconnected", title: "Disconnected — click for details",
                   label: "disconnected", labelShown: true, colour: "rgb(220, 53, 69)" },
        heading: "Disconnected", headingColour: RED,
        rows: ["✗ UI Server HTTP 503"], red: [["HTTP 503", RED]] },
    ];
    const { context, page } = await openStatusPage();
    assert.equal(await page.evaluate(() => window._connectionStatusState), "connected");
    assert.ok(pings >= 1, "the first check pinged the backend");
    await openPopover(page);
    // Every state after every other one, with the popover open: it is redrawn in place.
    for (const c of [...cases, cases[0], cases[2], cases[1], cases[0]]) {
      rpcReply = PONG;
      healthStatus = null;
      c.set();
      const pingsBefore = pings;
      await checkNow(page);
      assert.deepEqual(await display(page), c.display, c.name);
      const shown = await popover(page);
      assert.deepEqual({ heading: shown.heading, headingColour: shown.headingColour, rows: shown.rows, red: shown.red },
                       { heading: c.heading, headingColour: c.headingColour, rows: c.rows, red: c.red }, c.name);
      assert.equal(shown.title, "Connection Status");
      assert.equal(shown.time, `Last checked: ${new Date(CLOCK_START + 1000).toLocaleTimeString("en-US", { timeZone: "UTC" })}`);
      assert.ok(shown.width >= 220, `popover content ${shown.width}px wide`);
      assert.equal(pings - pingsBefore, c.name === "disconnected" ? 0 : 1, `${c.name}: the backend is pinged only after a healthy server`);
    }
    await context.close();
  });

  test("the popover opens on the dot, rechecks on its button and closes on a click elsewhere", async () => {
    const { context, page } = await openStatusPage();
    assert.equal(await page.evaluate(() => window._connectionStatusState), "connected");
    await openPopover(page);
    const placement = await page.evaluate(() => {
      const dot = document.getElementById("conn-status-dot").getBoundingClientRect();
      const tip = document.querySelector(".conn-status-popover").getBoundingClientRect();
      return { below: tip.top >= dot.bottom, inside: tip.right <= window.innerWidth && tip.left >= 0 };
    });
    assert.deepEqual(placement, { below: true, inside: true });

    // The button checks at once and the popover stays open to show the result.
    rpcReply = rpcError("Backend unavailable");
    const before = await page.evaluate(() => window.__healthFetches);
    await Promise.all([page.waitForRequest((r) => r.url().endsWith("/apps/x/rpc/rpc")),
                       page.click(".conn-status-popover .conn-status-recheck")]);
    await page.waitForFunction(() => window._connectionStatusState === "backend-down");
    assert.equal(await page.evaluate(() => window.__healthFetches), before + 1);
    assert.deepEqual((await popover(page)).red, [["Backend unavailable", "rgb(248, 81, 73)"]]);
    await page.click(".conn-status-popover .conn-status-table");
    assert.notEqual(await popover(page), null, "a click inside the popover keeps it open");

    await page.mouse.click(640, 500);
    await page.waitForSelector(".conn-status-popover", { state: "detached" });
    await openPopover(page);
    await page.click("#conn-status-dot");
    await page.clock.runFor(1);
    await page.waitForSelector(".conn-status-popover", { state: "detached" });
    await context.close();
  });

  test("a hostile error text shows as text", async () => {
    const { context, page } = await openStatusPage();
    rpcReply = rpcError(`<img src=x onerror="window.__injected = 1">`);
    await checkNow(page);
    await openPopover(page);
    const shown = await popover(page);
    assert.deepEqual(shown.red.map(([text]) => text), [`<img src=x onerror="window.__injected = 1">`]);
    assert.equal(await page.evaluate(() => document.querySelectorAll(".conn-status-popover img").length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await context.close();
  });

  test("a hidden tab does not poll and a shown one checks at once", async () => {
    const { context, page } = await openStatusPage();
    assert.equal(await page.evaluate(() => window._connectionStatusState), "connected");
    const setVisibility = (state) => page.evaluate((value) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => value });
      document.dispatchEvent(new Event("visibilitychange"));
      return window.__healthFetches;
    }, state);
    const polled = () => page.evaluate(() => window.__healthFetches);

    const start = await polled();
    await page.clock.runFor(5000);
    assert.equal(await polled(), start + 1, "one check per 5 s while visible");
    assert.equal(await setVisibility("hidden"), start + 1);
    await page.clock.runFor(60000);
    assert.equal(await polled(), start + 1, "no checks while hidden");
    const hitsBefore = healthHits;
    const [request] = await Promise.all([page.waitForRequest((r) => r.url().endsWith(HEALTH)), setVisibility("visible")]);
    assert.equal(await polled(), start + 2, "showing the tab checks at once");
    await request.response();
    assert.ok(healthHits > hitsBefore, "the check reached the front");
    await page.clock.runFor(5000);
    assert.equal(await polled(), start + 3, "and polls again every 5 s");
    await context.close();
  });

  test("without Bootstrap the dot still follows the state and a click on it does nothing", async () => {
    const { context, page } = await openStatusPage({ bootstrap: false });
    assert.equal(await page.evaluate(() => window._connectionStatusState), "connected");
    // Past the 20 tries, 250 ms apart; Bootstrap arriving now is too late.
    await page.clock.runFor(20 * 250 + 1000);
    await page.addScriptTag({ content: BOOTSTRAP_JS });
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => typeof window.bootstrap.Popover), "function");

    healthStatus = 503;
    await checkNow(page);
    assert.deepEqual(await display(page), {
      state: "disconnected", classes: "status-dot disconnected", title: "Disconnected — click for details",
      label: "disconnected", labelShown: true, colour: "rgb(220, 53, 69)" });
    await page.click("#conn-status-dot");
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => document.querySelectorAll(".popover").length), 0);
    healthStatus = null;
    await checkNow(page);
    assert.equal((await display(page)).colour, "rgb(25, 135, 84)");
    await context.close();
  });

  test("Bootstrap loaded late, within the tries, still gets the popover", async () => {
    const { context, page } = await openStatusPage({ bootstrap: false });
    assert.equal(await page.evaluate(() => window._connectionStatusState), "connected");
    await page.clock.runFor(1000);
    await page.addScriptTag({ content: BOOTSTRAP_JS });
    await page.clock.runFor(250);
    await openPopover(page);
    assert.equal((await popover(page)).heading, "Connected");
    await context.close();
  });

  for (const theme of ["dark", "light"]) {
    test(`the open popover in the ${theme} theme`, async () => {
      const { context, page } = await openStatusPage({ theme });
      await openPopover(page);
      const colours = await page.evaluate(() => {
        const tip = getComputedStyle(document.querySelector(".conn-status-popover"));
        const root = getComputedStyle(document.documentElement);
        return { background: tip.backgroundColor, text: tip.color, border: tip.borderTopColor,
                 surface: root.getPropertyValue("--surface").trim(), pageText: root.getPropertyValue("--text").trim() };
      });
      const hex = (rgb) => "#" + rgb.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, "0")).join("");
      assert.deepEqual({ background: hex(colours.background), text: hex(colours.text) },
                       { background: colours.surface, text: colours.pageText }, "the popover follows the page's theme");
      await screenshot(page, `connection-status-connected-${theme}.png`);
      rpcReply = rpcError("Backend unavailable");
      await checkNow(page);
      await screenshot(page, `connection-status-backend-down-${theme}.png`);
      await context.close();
    });
  }
});
