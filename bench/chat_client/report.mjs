// The Markdown report: the run's circumstances, a summary against the aims, then one section per
// phase (page loads, channel switches, delivery) and, with --profile, the client's CPU profiles.

import { cpus } from "node:os";

import { LOADS, LOW_MESSAGES, LOW_RATE, MESSAGES, opts, RATE } from "./options.mjs";
import { derive, HEAD } from "./page_loads.mjs";
import { median, ms, percentiles, spread } from "./stats.mjs";
import { TEMPLATE_NAMES } from "./world.mjs";

const medianOf = (rows, key) => median(rows.map((r) => r[key]));
const maxOf = (rows, key) => Math.max(...rows.map((r) => r[key]));
const verdict = (typical, worst, aim) => (worst <= aim ? "yes" : typical <= aim ? `median only (max ${ms(worst)})` : "no");

/** The figures more than one section reads, derived once from the run's samples. */
function figures({ loads, switches, browser, bare }) {
  const cold = loads.cold.map(derive);
  const warm = loads.warm.map(derive);
  const sw = switches.samples;
  const switchDrawn = sw.map((s) => s.drawn - s.click);
  const browserDelay = browser.flatMap((r) => r.delay);
  const bareDelay = bare.flatMap((r) => r.delay);
  return { cold, warm, sw, switchDrawn, browserDelay, bareDelay };
}

/**
 * @param {object} run what main() gathered: started, loadBefore, loadAfter, client, phases, loads,
 *   switches, browser, bare, lowBrowser, lowBare, profiles (null without --profile), chromium, setUpInfo
 */
export function report(run) {
  const lines = [];
  const out = (text = "") => lines.push(text);
  const f = figures(run);
  circumstances(out, run);
  summary(out, f, run);
  pageLoads(out, f, run.loads);
  navigation(out, f, run.loads);
  clientCalls(out, run.loads);
  channelSwitches(out, f, run.switches);
  delivery(out, f, run);
  deliveryStages(out, run);
  if (run.profiles) profiles(out, run.profiles);
  return lines.join("\n");
}

/** The title and the run's circumstances: machine, browser, client, set-up, clock, how busy the machine was. */
function circumstances(out, { started, loadBefore, loadAfter, client, phases, browser, bare, lowBrowser, lowBare, chromium, setUpInfo }) {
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
}

/** One row per measure, with its aim where it has one. */
function summary(out, { cold, warm, switchDrawn, browserDelay, bareDelay }, { lowBrowser, lowBare }) {
  const bd = percentiles(browserDelay);
  const bb = percentiles(bareDelay);
  const swp = percentiles(switchDrawn);
  const evalToDrawn = cold.map((d) => d.evaluatedToDrawn);
  const evalToDrawnWarm = warm.map((d) => d.evaluatedToDrawn);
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
}

/** 1. The points of a page load, fresh contexts against one context again. */
function pageLoads(out, { cold, warm }, loads) {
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
}

/** Where the navigation time goes: each resource's fetch, background parse and evaluation. */
function navigation(out, { cold }, loads) {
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
}

/** The client's calls after chat-app.js was evaluated, in the order they were sent. */
function clientCalls(out, loads) {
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
}

/** 2. Channel switches by stage, and renderMarkdown per kind of message. */
function channelSwitches(out, { sw, switchDrawn }, switches) {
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
}

/** 3 and 4. Delivery per round and side, then all rounds of a side together. */
function delivery(out, { browserDelay, bareDelay }, { browser, bare, lowBrowser, lowBare }) {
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
}

/** Where the browser's delay goes, and the calls each page made per delivered message. */
function deliveryStages(out, { browser, lowBrowser }) {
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
}

/** Where the client's time goes: the top functions of each CPU profile. */
function profiles(out, profiles) {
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
