// The chat client in headless Chromium against the real dev stack (backend, UI server, nginx;
// tests/browser/devstack.mjs): page loads, channel switches and live delivery, the last next to
// a bare WebSocket client (bench/chat_delivery_bare.py) on the same path through nginx.
//
//   node bench/chat_client_bench.mjs --build-dir build [options]     (bench/chat_client.sh does this)
//
// Options: --loads N (page loads in fresh contexts, and as many in one context, 10), --traces N
// (traced page loads for the breakdown, 3), --switches N (24), --messages N (per delivery round,
// 200), --rate R (sends per second, 20), --rounds N (delivery rounds per side, 2), --low-rate R and
// --low-messages N (one more round per side at a light rate, 5/s and 100; --low-rate 0 skips it),
// --profile (CPU profiles of a page load, a channel switch and a delivery round, on an unminified
// build of web/client), --out FILE (also write the report there).
// The Markdown report goes to standard output, progress to standard error.

/* The parts, in bench/chat_client/: options (the command line), world (users, channels and the
 * message texts), page_probe (what every bench page records), page_loads, switches, delivery
 * (the browser and the bare client), profiles (--profile), machine (how busy the machine was),
 * stats and report (the Markdown). This file runs them in order against one dev stack. */

import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";

import { startDevStack } from "../tests/browser/devstack.mjs";
import { browserRound, bareRound } from "./chat_client/delivery.mjs";
import { MachineMeter } from "./chat_client/machine.mjs";
import { LOADS, log, LOW_MESSAGES, LOW_RATE, MESSAGES, opts, PER_CHANNEL, RATE, ROUNDS, SWITCHES, TRACES } from "./chat_client/options.mjs";
import { pageLoads } from "./chat_client/page_loads.mjs";
import { profileClient } from "./chat_client/profiles.mjs";
import { report } from "./chat_client/report.mjs";
import { ms, percentiles } from "./chat_client/stats.mjs";
import { channelSwitches } from "./chat_client/switches.mjs";
import { setUp, TEMPLATES } from "./chat_client/world.mjs";

if (opts.help) {
  console.log(readFileSync(fileURLToPath(import.meta.url), "utf8").split("\n").filter((l) => l.startsWith("//")).join("\n"));
  process.exit(0);
}

async function main() {
  const started = Date.now();
  const loadBefore = loadavg();
  log(`==> starting the dev stack from ${opts["build-dir"]}`);
  const stack = await startDevStack({ buildDir: opts["build-dir"], seed: false });
  try {
    const chromium = `Chromium ${stack.browser.version()}`;
    const served = await stack.request("/apps/collab/ui/static/js/chat-app.js", { as: "alice" });
    const client = { bytes: Buffer.byteLength(served.body), sha: createHash("sha256").update(served.body).digest("hex").slice(0, 12) };
    log("==> set-up: 4 users, workspace Bench, channels backend and frontend with 100 messages each");
    const world = await setUp(stack);
    const setUpInfo = `4 users; workspace "Bench" (the only one) with channels "backend" (opened on load) and "frontend", ` +
      `${PER_CHANNEL} messages each (${TEMPLATES.length} kinds in turn: four with a fenced code block, cpp, python, none, js; ` +
      `all with Markdown lists, bold, links, inline code; no diagrams; ${Math.round(TEMPLATES.reduce((s, t) => s + t.length, 0) / TEMPLATES.length)} characters on average)`;
    log(`==> 1. page loads (${LOADS} fresh contexts, ${LOADS} in one context, ${TRACES} traced)`);
    let meter = new MachineMeter();
    const loads = await pageLoads(stack);
    const phases = { loads: meter.stop() };
    meter = new MachineMeter();
    log(`==> 2. channel switches (${SWITCHES})`);
    const switches = await channelSwitches(stack, world.channels);
    phases.switches = meter.stop();
    const browser = [];
    const bare = [];
    const lowBrowser = [];
    const lowBare = [];
    const rounds = [];
    for (let round = 1; round <= ROUNDS; round++) rounds.push({ round, rate: RATE, count: MESSAGES, browser, bare });
    if (LOW_RATE > 0) rounds.push({ round: ROUNDS + 1, rate: LOW_RATE, count: LOW_MESSAGES, browser: lowBrowser, bare: lowBare });
    for (const r of rounds) {
      log(`==> 3. delivery into the browser, round ${r.round} (${r.count} at ${r.rate}/s)`);
      r.browser.push({ ...(await browserRound(stack, world, r)), round: r.round });
      const b = percentiles(r.browser.at(-1).delay);
      log(`    p50 ${ms(b.p50)} ms, p99 ${ms(b.p99)} ms`);
      log(`==> 4. delivery to the bare WebSocket client, round ${r.round} (${r.count} at ${r.rate}/s)`);
      r.bare.push({ ...(await bareRound(stack, world, r)), round: r.round });
      const p = percentiles(r.bare.at(-1).delay);
      log(`    p50 ${ms(p.p50)} ms, p99 ${ms(p.p99)} ms`);
    }
    let profiles = null;
    if (opts.profile) {
      log("==> CPU profiles of the client (unminified build of the same sources)");
      profiles = await profileClient(stack, world);
    }
    if (stack.problems.length) log(`devstack problems: ${stack.problems.join("; ")}`);
    const text = report({ started, loadBefore, loadAfter: loadavg(), client, phases, loads, switches, browser, bare, lowBrowser, lowBare, profiles,
                         chromium, setUpInfo });
    process.stdout.write(text + "\n");
    if (opts.out) writeFileSync(opts.out, text + "\n");
  } finally {
    await stack.close();
  }
}

await main();
