// Shared set-up of the browser tests: the real server in a temporary socket directory, a small
// TCP front in front of ui.sock (Chromium speaks TCP) that can answer chosen paths itself the way
// the backend behind the front proxy would, and Debian's Chromium driven by playwright-core.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, request } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";

// playwright-core is a devDependency of web/, not of the repository root.
const requireFromWeb = createRequire(new URL("../../web/package.json", import.meta.url));
const { chromium } = requireFromWeb("playwright-core");

export const CHROMIUM = "/usr/bin/chromium";
const AXE = requireFromWeb.resolve("axe-core/axe.min.js");

/**
 * The arguments of the suite run as `node tests/browser/<suite> <usage>`, in the order `usage`
 * names them: `<name>` must be given, `[name]` may be. A missing one ends the run with the usage
 * line (exit status 2, as CTest reports it). A given `[screenshot-dir]` is created.
 * @param {string} suiteUrl the suite's `import.meta.url`
 * @param {string} usage for example "<build-dir> [screenshot-dir]"
 * @returns {string[]}
 */
export function suiteArguments(suiteUrl, usage) {
  const names = usage.match(/<[^>]+>|\[[^\]]+\]/g) ?? [];
  const given = process.argv.slice(2);
  const required = names.filter((name) => name.startsWith("<")).length;
  if (given.length < required) {
    console.error(`usage: node tests/browser/${basename(fileURLToPath(suiteUrl))} ${usage}`);
    process.exit(2);
  }
  const screenshots = names.findIndex((name) => name.slice(1, -1) === "screenshot-dir");
  if (screenshots >= 0 && given[screenshots]) mkdirSync(given[screenshots], { recursive: true });
  return given;
}

/**
 * The serious and critical axe violations on `page`, once its animations have settled (see
 * animationsSettled), each as "rule: the first three elements". `include` limits the scan to the
 * elements of the selectors it lists (axe's include form, e.g. [["#channel-view"], ["#dialog"]]);
 * without it, the whole document is scanned. axe is loaded into the page on the first scan.
 * @param {import("playwright-core").Page} page
 * @param {string[][] | null} [include]
 * @returns {Promise<string[]>}
 */
export async function axeViolations(page, include = null) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: AXE });
  await page.evaluate(animationsSettled);
  return page.evaluate(async (include) => {
    const result = await axe.run(include ? { include } : document, { resultTypes: ["violations"] });
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
  }, include);
}

// Run in the page (`page.evaluate(animationsSettled)`): resolves once the animations under way
// have ended, those that end at all. A tab or dialog caught in its fade-in reads to axe as poor
// contrast. Two frames first, so that an animation just asked for has started.
export async function animationsSettled() {
  await new Promise((frame) => requestAnimationFrame(() => requestAnimationFrame(frame)));
  await Promise.all(document.getAnimations()
    .filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
    .map((animation) => animation.finished.catch(() => {})));
}

/**
 * Waits for a still chat page, for a screenshot or a scan: the "Signed in as …" toast (which
 * RECORD_TOASTS records) has been shown and has gone, and the animations have settled.
 * @param {import("playwright-core").Page} page
 */
export async function chatSettled(page) {
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith("Signed in as")) &&
                                   !document.querySelector(".toast"));
  await page.evaluate(animationsSettled);
}

// The conversation the chat's sidebar marks as open (aria-current): a channel or a direct message.
const OPEN_ROW = '[data-channel-id][aria-current="page"]';

/**
 * The conversation the chat's sidebar marks as open, or null.
 * @param {import("playwright-core").Page} page
 * @returns {Promise<{ id: number, name: string, dm: boolean } | null>}
 */
export function openRow(page) {
  return page.evaluate((selector) => {
    const row = document.querySelector(selector);
    return row && { id: Number(row.dataset.channelId), name: row.querySelector(".ch-name")?.textContent ?? "",
                    dm: row.classList.contains("dm-item") };
  }, OPEN_ROW);
}

/**
 * Waits until the chat's sidebar marks `channelId` (null: any) as the open conversation; with
 * `dm`, a direct message; with `name`, one of that name; with `first`, its first row.
 * @param {import("playwright-core").Page} page
 * @param {number|string|null} channelId
 * @param {{ dm?: boolean, name?: string, first?: boolean }} [also]
 */
export function waitForOpenRow(page, channelId, { dm = false, name = null, first = false } = {}) {
  return page.waitForFunction(([selector, id, dm, name, first]) => {
    const row = document.querySelector(selector);
    return row && (id === null || row.dataset.channelId === id) && (!dm || row.classList.contains("dm-item")) &&
           (name === null || row.querySelector(".ch-name")?.textContent === name) &&
           (!first || row === document.querySelector(".channel-item, .dm-item"));
  }, [OPEN_ROW, channelId === null ? null : String(channelId), dm, name, first]);
}

export function launchChromium() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: apt-get install -y chromium`);
  // launch() gives every run a fresh, temporary user-data directory.
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

function waitForSocket(socketPath) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + 20000;
    const probe = () => {
      const req = request({ socketPath, path: "/health" }, (res) => { res.resume(); resolve(); });
      req.on("error", () => (Date.now() > deadline ? reject(new Error("server did not start")) : setTimeout(probe, 50)));
      req.end();
    };
    probe();
  });
}

// `answer(req, body)` may return { status, headers, body } to answer a request in the front
// itself; anything else goes on to ui.sock. Like a front proxy that mounts the UI under a prefix,
// requests under `mount` (for example "/apps/x/ui") lose that prefix and carry it in
// X-Forwarded-Prefix; the rest are forwarded as they are.
export async function startStack(serverPath, { answer = () => null, mount = null } = {}) {
  const socketDir = mkdtempSync(join(tmpdir(), "orvo-browser-"));
  const uiSock = join(socketDir, "orvo_assistance", "ui.sock");
  const server = spawn(serverPath, [], {
    env: { ...process.env, ORVO_SOCKET_DIR: socketDir, ORVO_LOG: "warn" },
    stdio: "inherit",
  });
  await waitForSocket(uiSock);
  const front = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const own = answer(req, body);
      if (own) {
        res.writeHead(own.status ?? 200, own.headers ?? {});
        res.end(own.body ?? "");
        return;
      }
      let path = req.url;
      const headers = { ...req.headers };
      if (mount && (path === mount || path.startsWith(mount + "/") || path.startsWith(mount + "?"))) {
        path = path.slice(mount.length) || "/";
        if (path.startsWith("?")) path = "/" + path;
        headers["x-forwarded-prefix"] = mount;
      }
      const upstream = request(
        { socketPath: uiSock, path, method: req.method, headers },
        (reply) => { res.writeHead(reply.statusCode, reply.headers); reply.pipe(res); });
      upstream.on("error", () => { res.writeHead(502); res.end(); });
      upstream.end(body);
    });
  });
  await new Promise((resolve) => front.listen(0, "127.0.0.1", resolve));
  const browser = await launchChromium();
  const origin = `http://127.0.0.1:${front.address().port}`;
  return {
    origin,
    browser,
    chatUrl: `${origin}${mount ?? ""}/`,
    /** A fresh context like the dev stack's (there is no sign-in here: `user` is ignored). */
    async newContext(user, { theme, viewport = { width: 1280, height: 800 }, ...rest } = {}) {
      const context = await browser.newContext({ viewport, locale: "en-US", timezoneId: "UTC", ...rest });
      if (theme) await context.addInitScript((value) => localStorage.setItem("theme", value), theme);
      return context;
    },
    async close() {
      await browser.close();
      front.close();
      server.kill("SIGKILL");
      rmSync(socketDir, { recursive: true, force: true });
    },
  };
}

/** Toasts come and go within 2.3 s; this init script makes the page record every one it shows. */
export const RECORD_TOASTS = () => {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.classList && node.classList.contains("toast")) window.__toasts.push(node.textContent);
      }
    }
  }).observe(document, { childList: true, subtree: true });
};

/**
 * Opens the chat as `user` and waits until the page is `ready`: by default until a channel is
 * drawn and the socket is open. The page records its toasts (RECORD_TOASTS), its dialogs
 * (answered with `dialogs`: "dismiss" or "accept") and its uncaught errors. `setup(context)`
 * runs before the page opens (routes, init scripts, the clock).
 * @param {{ newContext: Function, chatUrl: string }} stack a dev stack (devstack.mjs) or startStack's
 * @param {string|null} user
 * @param {{ theme?: string, hash?: string, setup?: (context: any) => Promise<void>, viewport?: object,
 *           dialogs?: "accept"|"dismiss", ready?: () => any }} [options]
 */
export async function openChat(stack, user, { theme, hash = "", setup, viewport, dialogs = "dismiss", ready = chatReady } = {}) {
  const context = await stack.newContext(user, { theme, ...(viewport ? { viewport } : {}) });
  await context.addInitScript(RECORD_TOASTS);
  if (setup) await setup(context);
  const page = await context.newPage();
  page.dialogs = [];
  page.errors = [];
  page.on("dialog", (dialog) => {
    page.dialogs.push(dialog.message());
    (dialogs === "accept" ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  page.on("pageerror", (error) => page.errors.push(error.message));
  await page.goto(stack.chatUrl + hash);
  await page.waitForFunction(ready);
  return page;
}

// In the page: the chat client has drawn a channel and its socket is open.
function chatReady() {
  return window.state && state.currentChannel && state.ws && state.ws.readyState === 1 &&
         document.getElementById("messages-container").childElementCount > 0;
}

// Every request of a browser context that failed or was answered with an error status.
export function collectFailures(context) {
  const failed = [];
  context.on("requestfailed", (r) => failed.push(r.url()));
  context.on("response", (r) => { if (r.status() >= 400) failed.push(r.url()); });
  return failed;
}
