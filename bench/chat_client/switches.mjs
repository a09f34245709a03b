// 2. Channel switches: clicks on the other channel's sidebar row, and renderMarkdown per kind of
// message.

import { PER_CHANNEL, SWITCHES } from "./options.mjs";
import { benchContext } from "./page_probe.mjs";
import { TEMPLATES } from "./world.mjs";

export async function channelSwitches(stack, channels) {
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
