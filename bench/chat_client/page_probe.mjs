// What every bench page records (a context init script: marks, fetches, socket frames, draws of the
// message list), the browser context that carries it, and waiting until a page has settled.

import { PER_CHANNEL } from "./options.mjs";

export function benchInit() {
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

// A signed-in browser sends the basic-auth credentials with every request (Chromium does so after
// the first 401 for the realm). The context sends the header itself: Playwright's httpCredentials
// would pause every request in this driver process (Fetch.enable on all URLs) and add that round
// trip and its CPU to each call.
export async function benchContext(stack, user) {
  const authorization = `Basic ${Buffer.from(`${user}:${stack.passwords[user]}`).toString("base64")}`;
  const context = await stack.newContext(null, { extraHTTPHeaders: { authorization } });
  await context.addInitScript(benchInit);
  return context;
}

// Waits for the first channel drawn, the socket open and the page's calls settled.
export async function settled(page) {
  await page.waitForFunction((count) => window.__bench?.draws.some((d) => d.count >= count) && window.state?.ws?.readyState === 1,
                             PER_CHANNEL, { polling: 100, timeout: 60_000 });
  await page.waitForFunction(() => window.__bench.pending === 0 && performance.now() - window.__bench.lastNetworkChange > 300,
                             null, { polling: 100, timeout: 30_000 });
}

export async function openViewer(stack, user) {
  const context = await benchContext(stack, user);
  const page = await context.newPage();
  await page.goto(stack.chatUrl);
  await settled(page);
  return { context, page };
}
