// CPU profiles of the client (--profile): a page load, channel switches and bob's page during a
// delivery round, on an unminified build of the same sources served in place of chat-app.js.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { PER_CHANNEL, RATE } from "./options.mjs";
import { sendFromPage } from "./delivery.mjs";
import { benchContext, settled } from "./page_probe.mjs";

/** The chat client's sources bundled like chat-app.js but without minifying, so profiles name functions. */
async function unminifiedClient() {
  const requireFromWeb = createRequire(new URL("../../web/package.json", import.meta.url));
  const { build } = requireFromWeb("esbuild");
  const dir = mkdtempSync(join(tmpdir(), "orvo-chat-bench-"));
  const outfile = join(dir, "chat-app.js");
  try {
    await build({
      entryPoints: [fileURLToPath(new URL("../../web/client/chat/index.js", import.meta.url))], outfile, bundle: true,
      format: "iife", platform: "browser", target: ["es2020", "chrome100", "firefox100", "safari15"], minify: false,
      banner: { js: '"use strict";' }, logLevel: "warning",
    });
    return readFileSync(outfile, "utf8");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Inclusive time per function from a CPU profile, in µs; a library file counts as one function. */
function inclusiveTimes(profile) {
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const child of n.children ?? []) parent.set(child, n.id);
  const self = new Map();
  profile.samples.forEach((id, i) => self.set(id, (self.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
  const name = (frame) => {
    const file = frame.url.split("/").pop();
    if (file.endsWith(".min.js")) return file;
    if (file === "chat-app.js") return `${frame.functionName || "(anonymous)"}`;
    return frame.url ? `${frame.functionName || "(anonymous)"} (${file || "the page"})` : frame.functionName || "(anonymous)";
  };
  const totals = {};
  for (const [id, time] of self) {
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const key = name(nodes.get(at).callFrame);
      if (seen.has(key)) continue;
      seen.add(key);
      totals[key] = (totals[key] ?? 0) + time;
    }
  }
  delete totals["(root)"];
  delete totals["(idle)"];
  return totals;
}

async function profiledPage(stack, user, source) {
  const context = await benchContext(stack, user);
  await context.route("**/static/js/chat-app.js", (route) => route.fulfill({ contentType: "text/javascript", body: source }));
  const page = await context.newPage();
  await page.goto(stack.chatUrl);
  await settled(page);
  return { context, page };
}

async function withProfiler(page, work) {
  const session = await page.context().newCDPSession(page);
  await session.send("Profiler.enable");
  await session.send("Profiler.setSamplingInterval", { interval: 100 });
  await session.send("Profiler.start");
  await work();
  const { profile } = await session.send("Profiler.stop");
  await session.detach();
  return inclusiveTimes(profile);
}

const topOf = (totals, divisor, n = 18) =>
  Object.entries(totals).map(([k, v]) => [k, v / 1000 / divisor]).sort((a, b) => b[1] - a[1]).slice(0, n);

/** Whether the server serves what web/build.mjs makes of the working tree's sources now. */
async function servedMatchesSources(stack) {
  const dir = mkdtempSync(join(tmpdir(), "orvo-chat-bench-"));
  try {
    await new Promise((done, fail) => {
      const builder = fileURLToPath(new URL("../../web/build.mjs", import.meta.url));
      const child = spawn(process.execPath, [builder, dir, "js/chat-app.js"], { stdio: "inherit" });
      child.on("error", fail);
      child.on("exit", (code) => (code === 0 ? done() : fail(new Error(`web/build.mjs exited with ${code}`))));
    });
    const served = await stack.request("/apps/collab/ui/static/js/chat-app.js", { as: "alice" });
    return served.body === readFileSync(join(dir, "js", "chat-app.js"), "utf8");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Page loads: from navigation until the first channel is drawn. */
async function profileLoads(stack, source) {
  const loadsProfiled = 3;
  const sum = {};
  for (let i = 0; i < loadsProfiled; i++) {
    const context = await benchContext(stack, "alice");
    try {
      await context.route("**/static/js/chat-app.js", (route) => route.fulfill({ contentType: "text/javascript", body: source }));
      const page = await context.newPage();
      // A page of the same origin first, so that the navigation stays in the profiled renderer.
      await page.goto(`${stack.origin}/apps/collab/ui/health`);
      const totals = await withProfiler(page, async () => {
        await page.goto(stack.chatUrl, { waitUntil: "commit" });
        await page.waitForFunction((count) => window.__bench?.draws.some((d) => d.count >= count && d.frame !== null),
                                   PER_CHANNEL, { polling: 100, timeout: 60_000 });
      });
      for (const [k, v] of Object.entries(totals)) sum[k] = (sum[k] ?? 0) + v;
    } finally {
      await context.close();
    }
  }
  return { title: `Page load, navigation → 100 messages drawn (${loadsProfiled} loads)`, per: "load", top: topOf(sum, loadsProfiled, 24) };
}

/** Channel switches in alice's page, back and forth. */
async function profileSwitches(stack, source, channels) {
  const viewer = await profiledPage(stack, "alice", source);
  try {
    const { page } = viewer;
    const switchesProfiled = 10;
    const totals = await withProfiler(page, async () => {
      for (let k = 0; k < switchesProfiled; k++) {
        const target = k % 2 === 0 ? channels.frontend : channels.backend;
        const before = await page.evaluate(() => window.__bench.draws.length);
        await page.click(`#channels-list [data-channel-id="${target}"]`);
        await page.waitForFunction(({ before, target }) => window.__bench.draws.slice(before).some((d) => d.channel === target && d.frame !== null),
                                   { before, target }, { polling: 50, timeout: 30_000 });
        await page.waitForFunction(() => window.__bench.pending === 0 && performance.now() - window.__bench.lastNetworkChange > 200,
                                   null, { polling: 50, timeout: 30_000 });
      }
    });
    return { title: `Channel switch (${switchesProfiled} switches, alice's page)`, per: "switch", top: topOf(totals, switchesProfiled) };
  } finally {
    await viewer.context.close();
  }
}

/** Delivery: bob's page while alice's page sends. */
async function profileDelivery(stack, source, { users, channels }) {
  const alice = await profiledPage(stack, "alice", source);
  const bob = await profiledPage(stack, "bob", source);
  try {
    const count = 100;
    const totals = await withProfiler(bob.page, async () => {
      await sendFromPage(alice.page, { tag: "p1", count, rate: RATE, channelId: channels.backend, userId: users.alice.id, offset: 0 });
      await bob.page.waitForFunction((count) => Object.keys(window.__bench.dom).filter((k) => k.startsWith("p1-")).length >= count,
                                     count, { polling: 100, timeout: 60_000 }).catch(() => {});
      await bob.page.waitForFunction(() => window.__bench.pending === 0 && performance.now() - window.__bench.lastNetworkChange > 300,
                                     null, { polling: 100, timeout: 30_000 });
    });
    return { title: `Delivery (${count} messages at ${RATE}/s, bob's page)`, per: "message", top: topOf(totals, count) };
  } finally {
    await alice.context.close();
    await bob.context.close();
  }
}

/** The three profiles, and whether the served chat-app.js is what the sources make now. */
export async function profileClient(stack, world) {
  const source = await unminifiedClient();
  const profiles = [];
  profiles.matches = await servedMatchesSources(stack).catch(() => false);
  profiles.push(await profileLoads(stack, source));
  profiles.push(await profileSwitches(stack, source, world.channels));
  profiles.push(await profileDelivery(stack, source, world));
  return profiles;
}
