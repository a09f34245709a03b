// 1. Page loads: fresh contexts, one context again, and traced loads for the breakdown.

import { readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { LOADS, log, PER_CHANNEL, TRACES } from "./options.mjs";
import { benchContext } from "./page_probe.mjs";
import { ms } from "./stats.mjs";

export const HEAD = [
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
export async function oneLoad(stack, context, { trace = null } = {}) {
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

export function derive(load) {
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
export function analyseTrace(path) {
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

export async function pageLoads(stack) {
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
