// 3. Delivery into the browser (alice's page sends, bob's page draws) and 4. delivery to a bare
// WebSocket client (bench/chat_delivery_bare.py) on the same path through nginx.

import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

import { MachineMeter } from "./machine.mjs";
import { sleep } from "./options.mjs";
import { openViewer } from "./page_probe.mjs";
import { TEMPLATES } from "./world.mjs";

const BARE_CLIENT = fileURLToPath(new URL("../chat_delivery_bare.py", import.meta.url));

/** In the sender's page: `count` calls of the page's own rpc('message.send') at `rate` per second. */
export function sendFromPage(page, { tag, count, rate, channelId, userId, offset }) {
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

export async function browserRound(stack, { users, channels }, { round, rate, count }) {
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

export function bareRound(stack, { users, channels }, { round, rate, count }) {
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
