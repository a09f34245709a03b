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

import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { startDevStack } from "../tests/browser/devstack.mjs";

const HERE = fileURLToPath(new URL(".", import.meta.url));
const BARE_CLIENT = join(HERE, "chat_delivery_bare.py");

const { values: opts } = parseArgs({
  options: {
    "build-dir": { type: "string", default: "build" },
    loads: { type: "string", default: "10" },
    traces: { type: "string", default: "3" },
    switches: { type: "string", default: "24" },
    messages: { type: "string", default: "200" },
    rate: { type: "string", default: "20" },
    rounds: { type: "string", default: "2" },
    "low-rate": { type: "string", default: "5" },
    "low-messages": { type: "string", default: "100" },
    profile: { type: "boolean", default: false },
    out: { type: "string" },
    help: { type: "boolean", default: false },
  },
});
if (opts.help) {
  console.log(readFileSync(fileURLToPath(import.meta.url), "utf8").split("\n").filter((l) => l.startsWith("//")).join("\n"));
  process.exit(0);
}
const LOADS = Number(opts.loads);
const TRACES = Number(opts.traces);
const SWITCHES = Number(opts.switches);
const MESSAGES = Number(opts.messages);
const RATE = Number(opts.rate);
const ROUNDS = Number(opts.rounds);
const LOW_RATE = Number(opts["low-rate"]);
const LOW_MESSAGES = Number(opts["low-messages"]);
const PER_CHANNEL = 100;  // what message.list gives the client (limit 100)

const log = (text) => process.stderr.write(`${text}\n`);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// ---- message text: code blocks and Markdown, no diagrams ----

// {n} numbers the message, {token} lets the delivery rounds find it in the DOM and the frames.
const TEMPLATES = [
  // C++ with a language tag, a list, bold, a link, inline code
  "**Build {n} is green** on `main` {token}\n\n- unit tests: 1,284 passed\n- browser tests: 37 passed\n" +
    "- see [the run](https://ci.example.com/runs/{n})\n\n```cpp\nauto reply = co_await relay.call(\"system.ping\", json::object());\n" +
    "if (!reply.ok()) co_return fail(reply.error());\n```",
  // Python, a numbered list
  "Quick fix for the importer {token}:\n\n```python\ndef load(path):\n    with open(path, encoding=\"utf-8\") as f:\n" +
    "        return [json.loads(line) for line in f if line.strip()]\n```\n\n1. run it on the **staging** dump\n" +
    "2. compare the count with `wc -l`\n3. post the numbers here",
  // a log pasted without a language: highlight.js has to guess (highlightAuto)
  "Seeing this on the CI box {token}, any idea?\n\n```\n$ ctest --output-on-failure -R relay\n[ RUN      ] Relay.KeepsOrder\n" +
    "relay_test.cpp:88: Failure\nExpected: 3, actual: 2\n[  FAILED  ] Relay.KeepsOrder (12 ms)\n```\n\n" +
    "_Only_ on the **Release** build, see `build/Testing/Temporary/LastTest.log`.",
  // JavaScript, long enough to be drawn clipped with "Show more"
  "Here is the retry loop we talked about {token}:\n\n```js\nasync function withRetry(call, attempts = 5) {\n  let delay = 100;\n" +
    "  for (let i = 0; i < attempts; i++) {\n    try {\n      return await call();\n    } catch (error) {\n" +
    "      if (i === attempts - 1) throw error;\n      await new Promise((done) => setTimeout(done, delay));\n" +
    "      delay = Math.min(delay * 2, 5000);\n    }\n  }\n}\n```\nThoughts? The **cap** is `5000` ms.",
  // Markdown only: a task list, bold, a link, inline code
  "**Release checklist** for {n} {token}\n\n- [x] tag the build\n- [ ] update `CHANGELOG.md`\n" +
    "- [ ] announce it in [#general](https://chat.example.com/general)\n\nThe `--seed` flag is **not** for production; " +
    "use `orvo_assistance_server --db /var/lib/orvo/collab.db`.",
];
const TEMPLATE_NAMES = ["cpp block, list, link", "python block, numbered list", "block without language (log)",
                        "js block, 14 lines (clipped)", "Markdown only, task list"];
const messageText = (i, token) => TEMPLATES[i % TEMPLATES.length].replaceAll("{n}", String(i + 1)).replace("{token}", token);

// ---- what every bench page records (a context init script) ----

function benchInit() {
  const now = () => performance.now();
  const wall = () => performance.timeOrigin + performance.now();
  const TOKEN = /BENCH-([a-z]\d+-\d+)/;
  const b = { marks: {}, draws: [], fetches: [], pending: 0, lastNetworkChange: 0, clicks: [], dom: {}, frames: {} };
  window.__bench = b;
  const mark = (name) => { if (!(name in b.marks)) b.marks[name] = now(); };
  // After the rendering steps of the next frame (style, layout, paint on the main thread).
  const afterFrame = (fn) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = fn;
    channel.port2.postMessage(0);
  });

  // chat-app.js ends by assigning window.CollabChat: the moment it has been evaluated.
  let collab;
  Object.defineProperty(window, "CollabChat", {
    configurable: true,
    get: () => collab,
    set: (value) => { collab = value; mark("chatAppEvaluated"); },
  });
  document.addEventListener("DOMContentLoaded", () => mark("dcl"));
  document.addEventListener("click", (event) => {
    if (event.target instanceof Element && event.target.closest("[data-channel-id]")) b.clicks.push(now());
  }, true);

  // Every fetch with its JSON-RPC method; the end is when the answer's headers arrived.
  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    let method = null;
    try {
      if (init && typeof init.body === "string") method = JSON.parse(init.body).method ?? null;
    } catch { /* not JSON */ }
    const entry = { url: String(input), method, start: now(), end: null };
    b.fetches.push(entry);
    b.pending += 1;
    b.lastNetworkChange = entry.start;
    const done = () => { entry.end = now(); b.pending -= 1; b.lastNetworkChange = entry.end; };
    const answer = realFetch.apply(this, arguments);
    answer.then(done, done);
    return answer;
  };

  // The socket: when it opened, and when a frame naming a bench message reached the page.
  const RealSocket = window.WebSocket;
  window.WebSocket = class extends RealSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("open", () => mark("wsOpen"));
      this.addEventListener("message", (event) => {
        const match = typeof event.data === "string" ? TOKEN.exec(event.data) : null;
        if (match && !(match[1] in b.frames)) b.frames[match[1]] = wall();
      });
    }
  };

  // Draws of the message list (a new .messages-inner), the channel view being shown, and each
  // bench message's element arriving in the list.
  let container = null;
  new MutationObserver((records) => {
    const t = now();
    if (!("channelShown" in b.marks)) {
      const view = document.getElementById("channel-view");
      if (view && !view.hidden) mark("channelShown");
    }
    container ??= document.getElementById("messages-container");
    if (!container) return;
    for (const record of records) {
      if (record.type !== "childList" || !container.contains(record.target)) continue;
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        if (node.classList.contains("messages-inner")) {
          const draw = { t, count: node.getElementsByClassName("message").length,
                         channel: window.state?.currentChannel?.id ?? null, frame: null };
          b.draws.push(draw);
          afterFrame(() => { draw.frame = now(); });
        } else if (node.classList.contains("message")) {
          const match = TOKEN.exec(node.textContent);
          if (match && !(match[1] in b.dom)) b.dom[match[1]] = wall();
        }
      }
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["hidden"] });
}

// ---- statistics ----

function sorted(values) {
  return [...values].filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
}
/** Nearest-rank percentile of sorted values. */
function pct(values, p) {
  if (values.length === 0) return NaN;
  return values[Math.min(values.length - 1, Math.max(0, Math.ceil(p * values.length) - 1))];
}
function median(values) {
  const s = sorted(values);
  if (s.length === 0) return NaN;
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}
function ms(value) {
  if (!Number.isFinite(value)) return "–";
  if (Math.abs(value) < 10) return value.toFixed(1);
  return Math.round(value).toLocaleString("en-US");
}
/** "median (min–max)" */
function spread(values) {
  const s = sorted(values);
  if (s.length === 0) return "–";
  return `${ms(median(s))} (${ms(s[0])}–${ms(s[s.length - 1])})`;
}
function percentiles(values) {
  const s = sorted(values);
  return { n: s.length, p50: pct(s, 0.5), p90: pct(s, 0.9), p99: pct(s, 0.99), max: s[s.length - 1], min: s[0] };
}

// ---- the machine ----

function cpuTimes() {
  const line = readFileSync("/proc/stat", "utf8").split("\n")[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = line[3] + line[4];
  return { idle, total: line.reduce((a, b) => a + b, 0) };
}
/** Share of the whole machine (all CPUs) that was busy between two cpuTimes(). */
function busyShare(before, after) {
  const total = after.total - before.total;
  return total > 0 ? 1 - (after.idle - before.idle) / total : NaN;
}

/** CPU ticks per process of the benchmark: this process and every live descendant (Chromium, the
 * stack's programs, the bare client). */
function ownTicks() {
  const parents = new Map();
  const ticks = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const pid = Number(entry);
      parents.set(pid, Number(fields[1]));
      ticks.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch { /* gone meanwhile */ }
  }
  const own = new Map();
  for (const [pid, used] of ticks) {
    for (let at = pid, hops = 0; at > 1 && hops < 64; at = parents.get(at) ?? 0, hops++) {
      if (at === process.pid) {
        own.set(pid, used);
        break;
      }
    }
  }
  return own;
}

/** Machine use over an interval: the share of both CPUs that was busy, and the share that
 * processes other than the benchmark's used. Polls the benchmark's processes twice a second, so
 * that the work of those that end meanwhile (a closed context's renderer) still counts as ours. */
class MachineMeter {
  constructor() {
    this.cpu = cpuTimes();
    this.first = ownTicks();
    this.last = new Map(this.first);
    this.timer = setInterval(() => this.poll(), 500);
  }

  poll() {
    for (const [pid, used] of ownTicks()) this.last.set(pid, used);
  }

  stop() {
    clearInterval(this.timer);
    this.poll();
    const cpu = cpuTimes();
    const total = cpu.total - this.cpu.total;
    let own = 0;
    for (const [pid, used] of this.last) own += Math.max(0, used - (this.first.get(pid) ?? 0));
    const busy = busyShare(this.cpu, cpu);
    return { busy, other: total > 0 ? Math.max(0, busy - own / total) : NaN };
  }
}

// ---- set-up ----

async function setUp(stack) {
  const users = await stack.createUsers([
    { name: "Alice Adams", alias: "alice" }, { name: "Bob Chen", alias: "bob" },
    { name: "Carol Diaz", alias: "carol" }, { name: "Dave Evans", alias: "dave" },
  ]);
  const people = ["alice", "bob", "carol", "dave"].map((login) => users[login]);
  const workspace = await stack.rpc("workspace.create", { name: "Bench", description: "Client benchmark" });
  // channel.list sorts by name: "backend" is the first channel, the one a page load opens.
  const channels = {};
  for (const name of ["backend", "frontend"]) {
    const channel = await stack.rpc("channel.create", { workspace_id: workspace.id, name, kind: "channel", created_by: users.alice.id });
    for (const person of people.slice(1)) {
      await stack.rpc("channel.member.add", { channel_id: channel.id, user_id: person.id, role: "member" });
    }
    channels[name] = channel.id;
    for (let i = 0; i < PER_CHANNEL; i++) {
      const author = people[Math.floor(i / 2) % people.length];  // pairs of messages by one author
      await stack.rpc("message.send", { channel_id: channel.id, user_id: author.id, content: messageText(i, `(#${i + 1})`) }, { as: author.alias });
    }
  }
  return { users, workspace, channels };
}

// A signed-in browser sends the basic-auth credentials with every request (Chromium does so after
// the first 401 for the realm). The context sends the header itself: Playwright's httpCredentials
// would pause every request in this driver process (Fetch.enable on all URLs) and add that round
// trip and its CPU to each call.
async function benchContext(stack, user) {
  const authorization = `Basic ${Buffer.from(`${user}:${stack.passwords[user]}`).toString("base64")}`;
  const context = await stack.newContext(null, { extraHTTPHeaders: { authorization } });
  await context.addInitScript(benchInit);
  return context;
}

// ---- 1. page loads ----

const HEAD = [
  ["HTML (the page)", null],
  ["bootstrap-icons.min.css", "/static/css/bootstrap-icons.min.css"],
  ["bootstrap-icons.woff2 (font)", "/static/css/fonts/bootstrap-icons.woff2"],
  ["github-dark.min.css", "/static/css/github-dark.min.css"],
  ["marked.min.js", "/static/js/marked.min.js"],
  ["purify.min.js", "/static/js/purify.min.js"],
  ["highlight.min.js", "/static/js/highlight.min.js"],
  ["mermaid.min.js", "/static/js/mermaid.min.js"],
  ["livekit-client.min.js (body)", "/static/js/vendor/livekit-client.min.js"],
  ["huddle.js (body)", "/static/js/huddle.js"],
  ["chat-app.js (body, ours)", "/static/js/chat-app.js"],
  ["bootstrap.bundle.min.js (body)", "/static/js/bootstrap.bundle.min.js"],
  ["connection-status.js (body, ours)", "/static/js/connection-status.js"],
];

/** One page load in `context`: times after navigation start, in ms. */
async function oneLoad(stack, context, { trace = null } = {}) {
  const page = await context.newPage();
  try {
    if (trace) await stack.browser.startTracing(page, { path: trace, categories: ["toplevel", "devtools.timeline", "v8"] });
    await page.goto(stack.chatUrl, { waitUntil: "commit" });
    await page.waitForFunction((count) => {
      const b = window.__bench;
      return b && "wsOpen" in b.marks && "channelShown" in b.marks && "dcl" in b.marks &&
        b.draws.some((d) => d.count >= count && d.frame !== null);
    }, PER_CHANNEL, { polling: 100, timeout: 60_000 });
    // Background calls that follow the draw (read.mark, member count) and a possible redraw.
    await page.waitForFunction(() => window.__bench.pending === 0 && performance.now() - window.__bench.lastNetworkChange > 300,
                               null, { polling: 100, timeout: 30_000 });
    if (trace) await stack.browser.stopTracing();
    return await page.evaluate(({ head, count }) => {
      const b = window.__bench;
      const nav = performance.getEntriesByType("navigation")[0];
      const resources = performance.getEntriesByType("resource");
      const res = {};
      for (const [label, path] of head) {
        const entry = path === null ? nav : resources.find((e) => new URL(e.name).pathname.endsWith(path));
        if (entry) res[label] = { start: entry.startTime, requestStart: entry.requestStart, end: entry.responseEnd,
                                  size: entry.encodedBodySize, status: entry.responseStatus ?? null };
      }
      const first = b.draws.find((d) => d.count >= count);
      return {
        html: { requestStart: nav.requestStart, responseEnd: nav.responseEnd },
        dcl: nav.domContentLoadedEventStart, load: nav.loadEventEnd,
        marks: b.marks, res,
        drawn: first.t, frame: first.frame, fullDraws: b.draws.filter((d) => d.count >= count).length,
        fetches: b.fetches.filter((f) => f.method).map((f) => ({ method: f.method, start: f.start, end: f.end })),
        resourceCount: resources.length,
        transferred: resources.reduce((sum, e) => sum + (e.transferSize || 0), nav.transferSize || 0),
      };
    }, { head: HEAD, count: PER_CHANNEL });
  } finally {
    await page.close();
  }
}

function derive(load) {
  const m = load.marks;
  return {
    htmlEnd: load.html.responseEnd,
    scriptsFetched: Math.max(...Object.entries(load.res).filter(([k]) => k.includes(".js")).map(([, r]) => r.end)),
    chatAppFetched: load.res["chat-app.js (body, ours)"]?.end ?? NaN,
    chatAppEvaluated: m.chatAppEvaluated,
    dcl: load.dcl,
    firstRpc: load.fetches[0]?.start ?? NaN,
    messagesAnswered: load.fetches.find((f) => f.method === "message.list")?.end ?? NaN,
    drawn: load.drawn,
    frame: load.frame,
    wsOpen: m.wsOpen,
    interactive: Math.max(m.wsOpen, m.channelShown),
    evaluatedToDrawn: load.drawn - m.chatAppEvaluated,
    dclToDrawn: load.drawn - load.dcl,
    fullDraws: load.fullDraws,
    transferred: load.transferred,
  };
}

// Main-thread work from a trace, between the parser's start and DOMContentLoaded.
function analyseTrace(path) {
  const raw = JSON.parse(readFileSync(path, "utf8"));
  const events = raw.traceEvents ?? raw;
  const evaluations = events.filter((e) => e.name === "EvaluateScript" && e.ph === "X" && e.args?.data?.url);
  const chatApp = evaluations.find((e) => e.args.data.url.includes("/static/js/chat-app.js"));
  if (!chatApp) return null;
  const { pid, tid } = chatApp;
  const main = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === "X");
  const dclEvent = events.find((e) => e.name === "MarkDOMContent" && e.pid === pid);
  const parseStart = Math.min(...main.filter((e) => e.name === "ParseHTML").map((e) => e.ts));
  const end = dclEvent ? dclEvent.ts : chatApp.ts + chatApp.dur;
  const clip = (e) => Math.max(0, Math.min(e.ts + e.dur, end) - Math.max(e.ts, parseStart));
  // Top-level tasks of the main thread (skipping tasks nested in another).
  let busy = 0;
  let coveredUntil = -Infinity;
  const tasks = main.filter((e) => e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask");
  for (const task of tasks.sort((a, b) => a.ts - b.ts)) {
    if (task.ts + task.dur <= coveredUntil) continue;
    busy += clip(task);
    coveredUntil = task.ts + task.dur;
  }
  const evaluate = {};
  for (const e of evaluations.filter((e) => e.pid === pid && e.tid === tid)) {
    const name = new URL(e.args.data.url).pathname.split("/").pop() || "(inline scripts of the page)";
    evaluate[name] = (evaluate[name] ?? 0) + clip(e) / 1000;
  }
  const parse = {};
  for (const e of events.filter((e) => e.name === "v8.parseOnBackground" && e.ph === "X")) {
    const url = e.args?.data?.url ?? e.args?.fileName;
    if (!url) continue;
    const name = new URL(url).pathname.split("/").pop();
    parse[name] = (parse[name] ?? 0) + e.dur / 1000;
  }
  const layout = main.filter((e) => ["Layout", "UpdateLayoutTree", "ParseAuthorStyleSheet"].includes(e.name))
    .reduce((sum, e) => sum + clip(e), 0) / 1000;
  return { window: (end - parseStart) / 1000, busy: busy / 1000, evaluate, parse, layout };
}

async function pageLoads(stack) {
  const cold = [];
  for (let i = 0; i < LOADS; i++) {
    const context = await benchContext(stack, "alice");
    try {
      cold.push(await oneLoad(stack, context));
    } finally {
      await context.close();
    }
    log(`  cold load ${i + 1}/${LOADS}: drawn at ${ms(cold.at(-1).drawn)} ms`);
  }
  const warm = [];
  const context = await benchContext(stack, "alice");
  try {
    await oneLoad(stack, context);  // fills whatever the context keeps: connections, sign-in, caches
    for (let i = 0; i < LOADS; i++) {
      warm.push(await oneLoad(stack, context));
      log(`  warm load ${i + 1}/${LOADS}: drawn at ${ms(warm.at(-1).drawn)} ms`);
    }
  } finally {
    await context.close();
  }
  const traces = [];
  for (let i = 0; i < TRACES; i++) {
    const path = join(tmpdir(), `orvo-chat-bench-trace-${process.pid}-${i}.json`);
    const traced = await benchContext(stack, "alice");
    try {
      const load = await oneLoad(stack, traced, { trace: path });
      const analysis = analyseTrace(path);
      if (analysis) traces.push({ ...analysis, dcl: load.dcl });
    } finally {
      await traced.close();
      rmSync(path, { force: true });
    }
    log(`  traced load ${i + 1}/${TRACES}`);
  }
  return { cold, warm, traces };
}

// ---- 2. channel switches ----

async function channelSwitches(stack, channels) {
  const context = await benchContext(stack, "alice");
  try {
    const page = await context.newPage();
    await page.goto(stack.chatUrl);
    await page.waitForFunction((count) => window.__bench?.draws.some((d) => d.count >= count) && window.state?.ws?.readyState === 1,
                               PER_CHANNEL, { polling: 100, timeout: 60_000 });
    const quiet = () => page.waitForFunction(() => window.__bench.pending === 0 && performance.now() - window.__bench.lastNetworkChange > 200,
                                             null, { polling: 50, timeout: 30_000 });
    await quiet();
    const samples = [];
    for (let k = 0; k < SWITCHES; k++) {
      const target = k % 2 === 0 ? channels.frontend : channels.backend;
      const before = await page.evaluate(() => ({ draws: window.__bench.draws.length, clicks: window.__bench.clicks.length,
                                                  fetches: window.__bench.fetches.length }));
      await page.click(`#channels-list [data-channel-id="${target}"]`);
      await page.waitForFunction(({ before, target, count }) =>
        window.__bench.draws.slice(before.draws).some((d) => d.channel === target && d.count >= count && d.frame !== null),
      { before, target, count: PER_CHANNEL }, { polling: 50, timeout: 30_000 });
      samples.push(await page.evaluate(({ before, target, count }) => {
        const b = window.__bench;
        const click = b.clicks[before.clicks];
        const draw = b.draws.slice(before.draws).find((d) => d.channel === target && d.count >= count);
        const calls = b.fetches.slice(before.fetches).filter((f) => f.method === "message.list" || f.method === "thread.list");
        return { click, drawn: draw.t, frame: draw.frame, answered: Math.max(...calls.map((f) => f.end ?? NaN)),
                 sent: Math.min(...calls.map((f) => f.start)) };
      }, { before, target, count: PER_CHANNEL }));
      await quiet();
    }
    // What drawing one message's text costs, per kind of message: renderMarkdown alone, in this page.
    const markdown = await page.evaluate(({ templates }) => {
      const out = [];
      for (const text of templates) {
        const times = [];
        for (let i = 0; i < 60; i++) {
          const source = text.replaceAll("{n}", String(1000 + i)).replace("{token}", `(#${i})`);
          const t0 = performance.now();
          window.CollabChat.renderMarkdown(source);
          times.push(performance.now() - t0);
        }
        times.sort((a, b) => a - b);
        out.push({ median: times[times.length >> 1], max: times[times.length - 1] });
      }
      return out;
    }, { templates: TEMPLATES });
    return { samples, markdown };
  } finally {
    await context.close();
  }
}

// ---- 3. delivery into the browser ----

// Waits for the first channel drawn, the socket open and the page's calls settled.
async function settled(page) {
  await page.waitForFunction((count) => window.__bench?.draws.some((d) => d.count >= count) && window.state?.ws?.readyState === 1,
                             PER_CHANNEL, { polling: 100, timeout: 60_000 });
  await page.waitForFunction(() => window.__bench.pending === 0 && performance.now() - window.__bench.lastNetworkChange > 300,
                             null, { polling: 100, timeout: 30_000 });
}

async function openViewer(stack, user) {
  const context = await benchContext(stack, user);
  const page = await context.newPage();
  await page.goto(stack.chatUrl);
  await settled(page);
  return { context, page };
}

/** In the sender's page: `count` calls of the page's own rpc('message.send') at `rate` per second. */
function sendFromPage(page, { tag, count, rate, channelId, userId, offset }) {
  return page.evaluate(async ({ tag, count, rate, channelId, userId, offset, templates }) => {
    const sends = [];
    const start = performance.now() + 20;
    for (let i = 0; i < count; i++) {
      const due = start + (i * 1000) / rate;
      const wait = due - performance.now();
      if (wait > 0) await new Promise((done) => setTimeout(done, wait));
      const token = `BENCH-${tag}-${i}`;
      const content = templates[(offset + i) % templates.length].replaceAll("{n}", String(offset + i + 1)).replace("{token}", token);
      const entry = { key: `${tag}-${i}`, sent: performance.timeOrigin + performance.now(), answered: null, error: null };
      sends.push(entry);
      window.rpc("message.send", { channel_id: channelId, user_id: userId, content }).then(
        () => { entry.answered = performance.timeOrigin + performance.now(); },
        (error) => { entry.error = String(error); });
    }
    const deadline = performance.now() + 30_000;
    while (sends.some((s) => s.answered === null && s.error === null) && performance.now() < deadline) {
      await new Promise((done) => setTimeout(done, 20));
    }
    return { sends, seconds: (performance.now() - start) / 1000 };
  }, { tag, count, rate, channelId, userId, offset, templates: TEMPLATES });
}

async function browserRound(stack, { users, channels }, { round, rate, count }) {
  const alice = await openViewer(stack, "alice");
  const bob = await openViewer(stack, "bob");
  try {
    const channelId = channels.backend;
    const common = { channelId, userId: users.alice.id, rate };
    // Warm-up: a few messages that both pages draw before the measured ones.
    await sendFromPage(alice.page, { ...common, tag: `w${round}`, count: 5, rate: 10, offset: 0 });
    await bob.page.waitForFunction((tag) => Object.keys(window.__bench.dom).filter((k) => k.startsWith(tag)).length === 5,
                                   `w${round}-`, { polling: 50, timeout: 30_000 });
    await sleep(300);
    const fetchesBefore = await bob.page.evaluate(() => window.__bench.fetches.length);
    const aliceFetchesBefore = await alice.page.evaluate(() => window.__bench.fetches.length);
    const meter = new MachineMeter();
    const tag = `r${round}`;
    const { sends, seconds } = await sendFromPage(alice.page, { ...common, tag, count, offset: round * 7 });
    await bob.page.waitForFunction(({ tag, count }) => Object.keys(window.__bench.dom).filter((k) => k.startsWith(tag)).length >= count,
                                   { tag: `${tag}-`, count }, { polling: 100, timeout: 60_000 }).catch(() => {});
    const machine = meter.stop();
    const seen = await bob.page.evaluate(({ before }) => {
      const b = window.__bench;
      const calls = {};
      for (const f of b.fetches.slice(before)) calls[f.method ?? f.url] = (calls[f.method ?? f.url] ?? 0) + 1;
      return { dom: b.dom, frames: b.frames, calls, shown: document.querySelectorAll("#messages-container .message").length };
    }, { before: fetchesBefore });
    const aliceCalls = await alice.page.evaluate(({ before }) => {
      const calls = {};
      for (const f of window.__bench.fetches.slice(before)) calls[f.method ?? f.url] = (calls[f.method ?? f.url] ?? 0) + 1;
      return calls;
    }, { before: aliceFetchesBefore });
    const delay = [];
    const toFrame = [];
    const frameToDom = [];
    const answer = [];
    let lost = 0;
    let errors = 0;
    for (const s of sends) {
      if (s.error) errors += 1;
      if (s.answered !== null) answer.push(s.answered - s.sent);
      const dom = seen.dom[s.key];
      const frame = seen.frames[s.key];
      if (dom === undefined) {
        lost += 1;
        continue;
      }
      delay.push(dom - s.sent);
      if (frame !== undefined) {
        toFrame.push(frame - s.sent);
        frameToDom.push(dom - frame);
      }
    }
    return { delay, toFrame, frameToDom, answer, lost, errors, seconds, calls: seen.calls, aliceCalls, count, rate, ...machine };
  } finally {
    await alice.context.close();
    await bob.context.close();
  }
}

// ---- 4. delivery to a bare WebSocket client ----

function bareRound(stack, { users, channels }, { round, rate, count }) {
  return new Promise((done, fail) => {
    const args = [BARE_CLIENT, "--port", String(stack.port), "--channel", String(channels.backend),
                  "--sender-id", String(users.alice.id), "--receiver-id", String(users.bob.id),
                  "--count", String(count), "--rate", String(rate), "--tag", `b${round}`, "--offset", String(round * 7)];
    const env = { ...process.env, BENCH_SENDER_AUTH: `alice:${stack.passwords.alice}`, BENCH_RECEIVER_AUTH: `bob:${stack.passwords.bob}`,
                  BENCH_TEMPLATES: JSON.stringify(TEMPLATES) };
    const child = spawn("/usr/bin/python3", args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => { out += chunk; });
    child.stderr.on("data", (chunk) => { err += chunk; });
    const meter = new MachineMeter();
    child.on("error", (error) => {
      meter.stop();
      fail(error);
    });
    child.on("exit", (code) => {
      const machine = meter.stop();
      if (code !== 0) {
        fail(new Error(`chat_delivery_bare.py exited with ${code}: ${err.trim()}`));
        return;
      }
      const result = JSON.parse(out);
      const delay = [];
      const answer = [];
      let lost = 0;
      for (const s of result.samples) {
        if (s.answered !== null) answer.push(s.answered - s.sent);
        if (s.received === null) lost += 1;
        else delay.push(s.received - s.sent);
      }
      done({ delay, answer, lost, errors: result.errors, seconds: result.seconds, pings: result.pings, count, rate, ...machine });
    });
  });
}

// ---- CPU profiles of the client ----

/** The chat client's sources bundled like chat-app.js but without minifying, so profiles name functions. */
async function unminifiedClient() {
  const requireFromWeb = createRequire(new URL("../web/package.json", import.meta.url));
  const { build } = requireFromWeb("esbuild");
  const dir = mkdtempSync(join(tmpdir(), "orvo-chat-bench-"));
  const outfile = join(dir, "chat-app.js");
  try {
    await build({
      entryPoints: [fileURLToPath(new URL("../web/client/chat/index.js", import.meta.url))], outfile, bundle: true,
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
      const builder = fileURLToPath(new URL("../web/build.mjs", import.meta.url));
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

async function profileClient(stack, { users, channels }) {
  const source = await unminifiedClient();
  const profiles = [];
  profiles.matches = await servedMatchesSources(stack).catch(() => false);
  // Page loads: from navigation until the first channel is drawn and the calls have settled.
  {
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
    profiles.push({ title: `Page load, navigation → 100 messages drawn (${loadsProfiled} loads)`, per: "load", top: topOf(sum, loadsProfiled, 24) });
  }
  // Channel switches.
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
    profiles.push({ title: `Channel switch (${switchesProfiled} switches, alice's page)`, per: "switch", top: topOf(totals, switchesProfiled) });
  } finally {
    await viewer.context.close();
  }
  // Delivery: bob's page while alice's page sends.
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
    profiles.push({ title: `Delivery (${count} messages at ${RATE}/s, bob's page)`, per: "message", top: topOf(totals, count) });
  } finally {
    await alice.context.close();
    await bob.context.close();
  }
  return profiles;
}

// ---- the report ----

function report({ started, loadBefore, loadAfter, client, phases, loads, switches, browser, bare, lowBrowser, lowBare, profiles, chromium, setUpInfo }) {
  const lines = [];
  const out = (text = "") => lines.push(text);
  const cold = loads.cold.map(derive);
  const warm = loads.warm.map(derive);
  const sw = switches.samples;
  const switchDrawn = sw.map((s) => s.drawn - s.click);
  const browserDelay = browser.flatMap((r) => r.delay);
  const bareDelay = bare.flatMap((r) => r.delay);
  const bd = percentiles(browserDelay);
  const bb = percentiles(bareDelay);
  const swp = percentiles(switchDrawn);
  const evalToDrawn = cold.map((d) => d.evaluatedToDrawn);
  const evalToDrawnWarm = warm.map((d) => d.evaluatedToDrawn);
  const medianOf = (rows, key) => median(rows.map((r) => r[key]));
  const maxOf = (rows, key) => Math.max(...rows.map((r) => r[key]));
  const verdict = (typical, worst, aim) => (worst <= aim ? "yes" : typical <= aim ? `median only (max ${ms(worst)})` : "no");

  out("# Chat client in headless Chromium, through the dev stack");
  out();
  out(`- Machine: ${cpus().length} CPUs (${cpus()[0]?.model ?? "?"}); load average ${loadBefore.map((v) => v.toFixed(2)).join(" ")} before, ` +
      `${loadAfter.map((v) => v.toFixed(2)).join(" ")} after; nothing pinned (Chromium, nginx, the UI server, the backend and this script share the CPUs)`);
  out(`- ${chromium}, headless, 1280×800; the real backend, orvo_assistance_ui and nginx (basic auth) from \`${opts["build-dir"]}\`, on 127.0.0.1`);
  out(`- Client: the served chat-app.js, ${(client.bytes / 1024).toFixed(0)} KB, sha256 ${client.sha}…`);
  out(`- Set-up: ${setUpInfo}`);
  out(`- Clock: page times are \`performance.now()\` of the page; delivery uses \`performance.timeOrigin + performance.now()\` in both pages of the one Chromium on this one machine, so sender and receiver read the same clock; the bare client times both ends in one Python process (\`time.monotonic_ns\`)`);
  const share = (x) => `${Math.round(x.busy * 100)} % busy, ${Math.round(x.other * 100)} % by other processes`;
  out(`- Machine use (both CPUs, /proc/stat; "other processes" are not this benchmark's): page loads ${share(phases.loads)}; ` +
      `channel switches ${share(phases.switches)}; delivery rounds in section 3`);
  const disturbed = [["page loads", phases.loads], ["channel switches", phases.switches],
                     ...[...browser, ...lowBrowser].map((r) => [`browser round ${r.round}`, r]),
                     ...[...bare, ...lowBare].map((r) => [`bare round ${r.round}`, r])]
    .filter(([, x]) => x.other > 0.1).map(([name, x]) => `${name} (${Math.round(x.other * 100)} %)`);
  if (disturbed.length) {
    out(`- **Disturbed:** other processes used more than 10 % of the machine during ${disturbed.join(", ")}; ` +
        `those figures are higher and noisier than on a quiet machine`);
  }
  out(`- Whole run ${((Date.now() - started) / 1000).toFixed(0)} s`);
  out();
  out("## Summary");
  out();
  out("| measure | n | p50 (median) | p99 (max for page loads) | aim | met |");
  out("|---|---:|---:|---:|---|---|");
  out(`| page load, fresh context: navigation → 100 messages drawn | ${cold.length} | ${ms(medianOf(cold, "drawn"))} ms | ${ms(maxOf(cold, "drawn"))} ms | | |`);
  out(`| page load, fresh context: chat-app.js evaluated → 100 messages drawn | ${cold.length} | ${ms(median(evalToDrawn))} ms | ${ms(Math.max(...evalToDrawn))} ms | ≤ 300 ms | ${verdict(median(evalToDrawn), Math.max(...evalToDrawn), 300)} |`);
  out(`| page load, fresh context: navigation → interactive | ${cold.length} | ${ms(medianOf(cold, "interactive"))} ms | ${ms(maxOf(cold, "interactive"))} ms | | |`);
  out(`| page load, same context again: navigation → 100 messages drawn | ${warm.length} | ${ms(medianOf(warm, "drawn"))} ms | ${ms(maxOf(warm, "drawn"))} ms | | |`);
  out(`| page load, same context again: chat-app.js evaluated → 100 messages drawn | ${warm.length} | ${ms(median(evalToDrawnWarm))} ms | ${ms(Math.max(...evalToDrawnWarm))} ms | ≤ 300 ms | ${verdict(median(evalToDrawnWarm), Math.max(...evalToDrawnWarm), 300)} |`);
  out(`| channel switch: click → 100 messages drawn | ${swp.n} | ${ms(swp.p50)} ms | ${ms(swp.p99)} ms | ≤ 100 ms | ${verdict(swp.p50, swp.p99, 100)} |`);
  out(`| delivery at ${RATE}/s, message.send in A's page → text in B's DOM | ${bd.n} | ${ms(bd.p50)} ms | ${ms(bd.p99)} ms | p99 ≤ 2 × bare (${ms(2 * bb.p99)} ms) | ${bd.p99 <= 2 * bb.p99 ? "yes" : "no"} (${(bd.p99 / bb.p99).toFixed(1)}×) |`);
  out(`| delivery at ${RATE}/s, HTTP message.send → bare WebSocket client (the floor) | ${bb.n} | ${ms(bb.p50)} ms | ${ms(bb.p99)} ms | | |`);
  if (lowBrowser.length && lowBare.length) {
    const lb = percentiles(lowBrowser.flatMap((r) => r.delay));
    const lf = percentiles(lowBare.flatMap((r) => r.delay));
    out(`| delivery at ${LOW_RATE}/s, browser | ${lb.n} | ${ms(lb.p50)} ms | ${ms(lb.p99)} ms | p99 ≤ 2 × bare (${ms(2 * lf.p99)} ms) | ${lb.p99 <= 2 * lf.p99 ? "yes" : "no"} (${(lb.p99 / lf.p99).toFixed(1)}×) |`);
    out(`| delivery at ${LOW_RATE}/s, bare client | ${lf.n} | ${ms(lf.p50)} ms | ${ms(lf.p99)} ms | | |`);
  }
  out();

  out("## 1. Page loads");
  out();
  out(`${LOADS} loads in a fresh browser context each (empty HTTP cache, no open connections), then ${LOADS} more as new ` +
      `tabs of one context that had loaded the page once. ` +
      `Times in ms after navigation start, median (min–max).`);
  out();
  const rows = [
    ["HTML received", "htmlEnd"],
    ["last script of the page fetched", "scriptsFetched"],
    ["chat-app.js fetched", "chatAppFetched"],
    ["chat-app.js evaluated (CollabChat assigned; init starts)", "chatAppEvaluated"],
    ["DOMContentLoaded", "dcl"],
    ["first RPC sent (user.me)", "firstRpc"],
    ["message.list answered", "messagesAnswered"],
    ["100 messages in #messages-container", "drawn"],
    ["next frame done after them", "frame"],
    ["WebSocket open", "wsOpen"],
    ["interactive (composer shown and socket open)", "interactive"],
    ["chat-app.js evaluated → 100 messages drawn", "evaluatedToDrawn"],
    ["DOMContentLoaded → 100 messages drawn", "dclToDrawn"],
  ];
  out("| point | fresh context | same context again |");
  out("|---|---:|---:|");
  for (const [label, key] of rows) out(`| ${label} | ${spread(cold.map((d) => d[key]))} | ${spread(warm.map((d) => d[key]))} |`);
  out(`| full draws of the 100 messages per load | ${spread(cold.map((d) => d.fullDraws))} | ${spread(warm.map((d) => d.fullDraws))} |`);
  const coldBytes = median(cold.map((d) => d.transferred));
  const warmBytes = median(warm.map((d) => d.transferred));
  out(`| bytes transferred per load (MB) | ${(coldBytes / 1e6).toFixed(2)} | ${(warmBytes / 1e6).toFixed(2)} |`);
  out();
  if (warmBytes > 0.9 * coldBytes) {
    out("The second column fetched (nearly) everything again: the static files come without Cache-Control, ETag or " +
        "Last-Modified, so the HTTP cache keeps nothing between tabs (and V8 keeps no compiled code for them).");
    out();
  }

  out("### Where the navigation time goes");
  out();
  out(`Fetch times from Resource Timing (fresh contexts, ms after navigation start, median); main-thread evaluation and ` +
      `background parsing from ${loads.traces.length} traced loads (Chromium's trace, categories toplevel, devtools.timeline, v8; ` +
      `tracing itself slows the page a little), median. Scripts in the head block the parser in order; the body's scripts too.`);
  out();
  out("| resource | size (KB) | status | fetch start → end | parsed in the background | evaluated on the main thread |");
  out("|---|---:|---:|---:|---:|---:|");
  for (const [label] of HEAD) {
    const entries = loads.cold.map((l) => l.res[label]).filter(Boolean);
    if (entries.length === 0) continue;
    const file = label === "HTML (the page)" ? "(inline scripts of the page)" : label.split(" ")[0];
    const parsed = loads.traces.map((t) => t.parse[file]).filter((v) => v !== undefined);
    const evaluated = loads.traces.map((t) => t.evaluate[file]).filter((v) => v !== undefined);
    out(`| ${label} | ${(median(entries.map((e) => e.size)) / 1024).toFixed(0)} | ${entries[0].status ?? ""} | ` +
        `${ms(median(entries.map((e) => e.start)))} → ${ms(median(entries.map((e) => e.end)))} | ` +
        `${parsed.length ? ms(median(parsed)) : "–"} | ${evaluated.length ? ms(median(evaluated)) : "–"} |`);
  }
  if (loads.traces.length) {
    const t = loads.traces;
    out();
    out(`In the traced loads the main thread had ${ms(median(t.map((x) => x.window)))} ms from the parser's start to DOMContentLoaded ` +
        `and was busy for ${ms(median(t.map((x) => x.busy)))} ms of it (style, layout and style-sheet parsing ${ms(median(t.map((x) => x.layout)))} ms); ` +
        `DOMContentLoaded at ${ms(median(t.map((x) => x.dcl)))} ms after navigation start (untraced: ${ms(medianOf(cold, "dcl"))}).`);
  }
  out();
  out("The client's calls after chat-app.js was evaluated, fresh contexts, ms after navigation start, median sent → answered (headers):");
  out();
  out("| call | sent | answered |");
  out("|---|---:|---:|");
  const byCall = new Map();
  for (const load of loads.cold) {
    const seen = {};
    for (const f of load.fetches) {
      seen[f.method] = (seen[f.method] ?? 0) + 1;
      const key = seen[f.method] > 1 ? `${f.method} (${seen[f.method]})` : f.method;
      if (!byCall.has(key)) byCall.set(key, []);
      byCall.get(key).push(f);
    }
  }
  for (const [key, calls] of [...byCall.entries()].sort((a, b) => median(a[1].map((f) => f.start)) - median(b[1].map((f) => f.start)))) {
    if (calls.length < loads.cold.length / 2) continue;
    out(`| ${key} | ${ms(median(calls.map((f) => f.start)))} | ${ms(median(calls.map((f) => f.end)))} |`);
  }
  out();

  out("## 2. Channel switches");
  out();
  out(`${sw.length} clicks on the other channel's sidebar row (Playwright's click; the time starts at the page's click event), ` +
      `back and forth between two channels of 100 messages, each after the page's calls had settled. ms:`);
  out();
  out("| stage | p50 | p90 | p99 | max |");
  out("|---|---:|---:|---:|---:|");
  const stage = (label, values) => {
    const p = percentiles(values);
    out(`| ${label} | ${ms(p.p50)} | ${ms(p.p90)} | ${ms(p.p99)} | ${ms(p.max)} |`);
  };
  stage("click → message.list and thread.list sent", sw.map((s) => s.sent - s.click));
  stage("click → both answered", sw.map((s) => s.answered - s.click));
  stage("answered → 100 messages in the DOM (drawing)", sw.map((s) => s.drawn - s.answered));
  stage("**click → 100 messages in the DOM**", switchDrawn);
  stage("click → next frame done", sw.map((s) => s.frame - s.click));
  out();
  out("`renderMarkdown` of one message, in the page, median (max) of 60 calls per kind of message, ms:");
  out();
  out("| message | renderMarkdown |");
  out("|---|---:|");
  switches.markdown.forEach((m, i) => out(`| ${TEMPLATE_NAMES[i]} | ${m.median.toFixed(2)} (${m.max.toFixed(2)}) |`));
  out();

  out("## 3 and 4. Delivery");
  out();
  out(`Rounds alternate: browser, bare client, browser, …; ${MESSAGES} messages per round at ${RATE}/s` +
      (LOW_RATE > 0 ? `, then one round of each at ${LOW_RATE}/s (${LOW_MESSAGES} messages)` : "") +
      ` (the same five kinds of text), after 5 unmeasured warm-up messages. Browser: alice's page calls its own ` +
      `\`rpc('message.send')\` on schedule without waiting for answers (fetch through nginx and the UI server to the ` +
      `backend); bob's page, viewing the same channel, records when the message's element enters #messages-container ` +
      `(MutationObserver). Bare: one Python process (python3-websockets) sends \`message.send\` as alice by HTTP POST to ` +
      `/apps/collab/ui/rpc through nginx (one keep-alive connection, one call at a time) and reads bob's ` +
      `/apps/collab/ui/ws/user/{id} through nginx, answering pings. "machine busy" is the share of both CPUs in use ` +
      `during the round (/proc/stat), "other load" the part of it used by processes that are not this benchmark's ` +
      `(not this script, Chromium, the stack's programs or the bare client); above ~10 % the figures are disturbed. ms:`);
  out();
  out("| side | rate | round | n | lost | p50 | p90 | p99 | max | send answered p50 / p99 | machine busy | other load | achieved rate |");
  out("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
  const roundRow = (side, r) => {
    const p = percentiles(r.delay);
    const a = percentiles(r.answer);
    out(`| ${side} | ${r.rate}/s | ${r.round} | ${p.n} | ${r.lost} | ${ms(p.p50)} | ${ms(p.p90)} | ${ms(p.p99)} | ${ms(p.max)} | ` +
        `${ms(a.p50)} / ${ms(a.p99)} | ${Math.round(r.busy * 100)}% | ${Math.round(r.other * 100)}% | ${(r.count / r.seconds).toFixed(1)}/s |`);
  };
  for (const r of [...browser, ...lowBrowser]) roundRow("browser", r);
  for (const r of [...bare, ...lowBare]) roundRow("bare", r);
  const all = (label, rate, values) => {
    const p = percentiles(values);
    out(`| ${label} | ${rate}/s | all | ${p.n} | | ${ms(p.p50)} | ${ms(p.p90)} | ${ms(p.p99)} | ${ms(p.max)} | | | | |`);
  };
  all("**browser**", RATE, browserDelay);
  all("**bare**", RATE, bareDelay);
  out();
  out("Where the browser's delay goes (\"frame\" is when the socket's message event ran in bob's page, so it " +
      "includes time the frame waited for the page's main thread), ms:");
  out();
  out("| stage | rate | p50 | p90 | p99 | max |");
  out("|---|---:|---:|---:|---:|---:|");
  const rateStage = (label, rounds, key) => {
    if (rounds.length === 0) return;
    const p = percentiles(rounds.flatMap((r) => r[key]));
    out(`| ${label} | ${rounds[0].rate}/s | ${ms(p.p50)} | ${ms(p.p90)} | ${ms(p.p99)} | ${ms(p.max)} |`);
  };
  for (const rounds of [browser, lowBrowser]) {
    rateStage("send → frame handled in bob's page", rounds, "toFrame");
    rateStage("frame → element in the DOM (dispatch, Markdown, highlighting, insertion)", rounds, "frameToDom");
    rateStage("send → answer of message.send in alice's page", rounds, "answer");
  }
  out();
  const perMessage = (calls, count) => Object.entries(calls).sort((a, b) => b[1] - a[1])
    .map(([method, n]) => `${method} ${(n / count).toFixed(2)}`).join(", ");
  out(`Calls each page made per delivered message (first browser round): bob ${perMessage(browser[0].calls, browser[0].count)}; ` +
      `alice ${perMessage(browser[0].aliceCalls, browser[0].count)}.`);
  out();
  if (profiles) {
    out("## Where the client's time goes (CPU profiles)");
    out();
    out("Chromium's sampling profiler (100 µs) on an unminified build of the same client sources, served in place of " +
        "chat-app.js for these pages only; the profiler slows the page, so read the shares, not the absolute times. " +
        "Inclusive time per function (a library counts as one), and `(program)`: native work outside JavaScript " +
        "(style, layout, paint, parsing).");
    out();
    out(profiles.matches
      ? "The served chat-app.js is what web/build.mjs makes of the working tree's sources, so the profiles show the measured client."
      : "**The served chat-app.js differs from what web/build.mjs makes of the working tree's sources now** (the server was " +
        "built from other sources): the profiles show the working tree's client, the measurements above the served one.");
    out();
    for (const { title, per, top } of profiles) {
      out(`**${title}**, ms per ${per}:`);
      out();
      out("| function | inclusive |");
      out("|---|---:|");
      for (const [name, value] of top) out(`| \`${name}\` | ${value.toFixed(1)} |`);
      out();
    }
  }
  return lines.join("\n");
}

// ---- main ----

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
