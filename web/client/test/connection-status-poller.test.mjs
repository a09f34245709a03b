// The connection status poller's wiring without a browser: the dot, the label, the timers, page
// visibility and the Bootstrap popover, against small fakes of the document, the timers and
// Bootstrap, with a scripted health endpoint and ping behind them.
//
//   node --test web/client/test/

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { SETUP_RETRIES, SETUP_RETRY_MS } from "../connection-status/popover.js";
import { createConnectionStatus } from "../connection-status/poller.js";
import { STATES } from "../connection-status/states.js";
import { answer, failWith, HEALTHY, pong } from "./connection-status-peers.mjs";

const at = new Date(2026, 11, 15, 9, 30, 5);

class FakeElement {
  constructor(id, classes = []) {
    this.id = id;
    this.classes = new Set(classes);
    this.attributes = new Map();
    this.textContent = "";
    this.innerHTML = "";
    this.parent = null;
    this.children = [];
    this.classList = {
      add: (name) => this.classes.add(name),
      contains: (name) => this.classes.has(name),
      toggle: (name, on) => (on ? this.classes.add(name) : this.classes.delete(name)),
    };
  }
  append(child) {
    child.parent = this;
    this.children.push(child);
    return child;
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  contains(other) {
    for (let node = other; node; node = node.parent) if (node === this) return true;
    return false;
  }
  closest(selector) {
    for (let node = this; node; node = node.parent) if (node.classes.has(selector.slice(1))) return node;
    return null;
  }
  querySelector(selector) {
    for (const child of this.children) {
      if (child.classes.has(selector.slice(1))) return child;
      const found = child.querySelector(selector);
      if (found) return found;
    }
    return null;
  }
}

function fakeDocument() {
  const elements = new Map();
  const listeners = new Map();
  const doc = {
    visibilityState: "visible",
    head: new FakeElement("head"),
    add: (element) => (elements.set(element.id, element), element),
    remove: (id) => elements.delete(id),
    getElementById: (id) => elements.get(id) ?? null,
    createElement: () => new FakeElement(null),
    addEventListener: (type, fn) => listeners.set(type, [...(listeners.get(type) ?? []), fn]),
    removeEventListener: (type, fn) =>
      listeners.set(
        type,
        (listeners.get(type) ?? []).filter((f) => f !== fn),
      ),
    listeners: (type) => (listeners.get(type) ?? []).length,
    dispatch: (type, event = {}) => (listeners.get(type) ?? []).forEach((fn) => fn(event)),
    setVisibility(state) {
      doc.visibilityState = state;
      doc.dispatch("visibilitychange");
    },
  };
  doc.head.appendChild = (child) => doc.add(doc.head.append(child));
  return doc;
}

/** Timers that only move when the test says so. */
function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  const schedule = (fn, ms, every) => (pending.set(nextId, { at: now + ms, fn, every }), nextId++);
  return {
    setTimeout: (fn, ms) => schedule(fn, ms, null),
    setInterval: (fn, ms) => schedule(fn, ms, ms),
    clearTimeout: (id) => pending.delete(id),
    clearInterval: (id) => pending.delete(id),
    pending: () => pending.size,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every) timer.at += timer.every;
        else pending.delete(id);
        timer.fn();
      }
      now = end;
    },
  };
}

/** Enough of bootstrap.Popover: shows its content on toggle, in an element the dot points to. */
function fakeBootstrap(doc) {
  let shown = 0;
  class Popover {
    static instances = [];
    static Default = { allowList: { div: [], span: [], small: [] } };
    static getInstance(dot) {
      return Popover.instances.find((p) => p.dot === dot && !p.disposed) ?? null;
    }
    constructor(dot, config) {
      Object.assign(this, { dot, config, tip: null, disposed: false, hides: 0 });
      Popover.instances.push(this);
    }
    show() {
      const id = `popover${++shown}`;
      this.tip = doc.add(new FakeElement(id, ["popover", this.config.customClass]));
      this.tip.append(new FakeElement(null, ["popover-header"])).textContent = this.config.title;
      this.tip.append(new FakeElement(null, ["popover-body"])).innerHTML = this.config.content();
      this.dot.setAttribute("aria-describedby", id);
    }
    hide() {
      this.hides += 1;
      if (!this.tip) return;
      doc.remove(this.tip.id);
      this.tip = null;
      this.dot.removeAttribute("aria-describedby");
    }
    update() {}
    dispose() {
      this.hide();
      this.disposed = true;
    }
  }
  return { Popover };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

/** A page with a dot and a label, the poller on it, and a scripted server behind its fetch. */
function page({ bootstrap = true, dot = true, label = true } = {}) {
  const doc = fakeDocument();
  const timers = fakeTimers();
  const win = {};
  if (bootstrap) win.bootstrap = fakeBootstrap(doc);
  if (dot) doc.add(new FakeElement("status-dot", ["status-dot"]));
  if (label) doc.add(new FakeElement("status-label"));
  const server = { health: () => answer(200, HEALTHY), fetches: 0 };
  const warnings = [];
  const announced = [];
  const poller = createConnectionStatus({
    window: win,
    document: doc,
    timers,
    now: () => at,
    warn: (text) => warnings.push(text),
    announce: (state) => announced.push(state),
    fetch: async () => {
      server.fetches += 1;
      return server.health();
    },
  });
  const shown = () => {
    const d = doc.getElementById("status-dot");
    return {
      state: win._connectionStatusState,
      classes: d && [...d.classes].sort().join(" "),
      title: d && d.getAttribute("title"),
      label: doc.getElementById("status-label")?.textContent,
    };
  };
  return { doc, timers, win, server, poller, shown, warnings, announced };
}

describe("the poller", () => {
  test("shows each state on the dot and the label and tells the page", async () => {
    const cases = [
      {
        health: () => answer(200, HEALTHY),
        ping: pong,
        state: "connected",
        detail: undefined,
        classes: "status-dot",
        label: "",
      },
      {
        health: () => answer(200, HEALTHY),
        ping: failWith(new Error("Backend unavailable")),
        state: "backend-down",
        detail: "Backend unavailable",
        classes: "backend-down status-dot",
        label: "backend down",
      },
      {
        health: () => answer(503),
        ping: pong,
        state: "disconnected",
        detail: "HTTP 503",
        classes: "disconnected status-dot",
        label: "disconnected",
      },
    ];
    const { server, poller, shown, timers } = page();
    const told = [];
    let ping = pong;
    poller.start({ healthUrl: "/health", pingFn: () => ping(), onStateChange: (...args) => told.push(args) });
    await flush();
    // Each state follows whatever came before it, so every class is also taken away again.
    for (const c of [...cases, ...cases.slice().reverse()]) {
      server.health = c.health;
      ping = c.ping;
      timers.advance(5000);
      await flush();
      assert.deepEqual(shown(), { state: c.state, classes: c.classes, title: STATES[c.state].tooltip, label: c.label });
      assert.deepEqual(told.at(-1), [c.state, c.detail]);
    }
  });

  test("a failing onStateChange changes nothing", async () => {
    const { server, poller, shown, timers } = page();
    poller.start({
      healthUrl: "/health",
      onStateChange: () => {
        throw new Error("page bug");
      },
    });
    await flush();
    assert.equal(shown().state, "connected");
    server.health = () => answer(500);
    timers.advance(5000);
    await flush();
    assert.equal(shown().state, "disconnected");
    await poller.pollNow();
    assert.equal(server.fetches, 3);
  });

  test("polls at once and every interval, not while hidden, and at once on return", async () => {
    const { doc, server, poller, timers } = page();
    doc.visibilityState = "hidden";
    poller.start({ healthUrl: "/health", intervalMs: 1000 });
    timers.advance(3000);
    assert.equal(server.fetches, 0, "a hidden page does not poll");
    doc.setVisibility("visible");
    assert.equal(server.fetches, 1, "becoming visible checks at once");
    timers.advance(2000);
    assert.equal(server.fetches, 3);
    doc.setVisibility("hidden");
    timers.advance(10000);
    assert.equal(server.fetches, 3);
    doc.setVisibility("visible");
    assert.equal(server.fetches, 4);
    timers.advance(999);
    assert.equal(server.fetches, 4, "the interval starts again from the return");
    timers.advance(1);
    assert.equal(server.fetches, 5);
  });

  test("starting again stops the earlier polling, clears the state and drops its late checks", async () => {
    const { doc, server, poller, win, timers } = page();
    let release;
    poller.start({
      healthUrl: "/health",
      pingFn: () =>
        new Promise((resolve, reject) => {
          release = reject;
        }),
    });
    await flush();
    poller.start({ healthUrl: "/health", intervalMs: 1000 });
    assert.equal(win._connectionStatusState, undefined);
    await flush();
    assert.equal(win._connectionStatusState, "connected");
    release(new Error("late"));
    await flush();
    assert.equal(win._connectionStatusState, "connected", "a check of the earlier start does not count");
    assert.equal(doc.listeners("visibilitychange"), 1);
    assert.equal(doc.listeners("click"), 1);
    const before = server.fetches;
    timers.advance(5000);
    assert.equal(server.fetches - before, 5, "only the new interval runs");
    assert.equal(win.bootstrap.Popover.instances.filter((p) => !p.disposed).length, 1);
    assert.deepEqual(
      doc.head.children.map((child) => child.id),
      ["conn-status-style"],
      "one style sheet",
    );
  });

  test("each change of the published state is announced, the reset of a new start too", async () => {
    const { server, poller, win, announced } = page();
    let pingFails = false;
    poller.start({
      healthUrl: "/health",
      pingFn: async () => {
        if (pingFails) throw new Error("down");
      },
    });
    await flush();
    await poller.pollNow();
    assert.deepEqual(announced, ["connected"], "a repeated state is not announced again");
    pingFails = true;
    await poller.pollNow();
    server.health = () => answer(503, "");
    await poller.pollNow();
    poller.start({ healthUrl: "/health" });
    assert.deepEqual(announced, ["connected", "backend-down", "disconnected", undefined]);
    assert.equal(win._connectionStatusState, undefined, "the global follows the same state");
  });

  test("a failing listener of the announcement does not stop the check", async () => {
    const doc = fakeDocument();
    doc.add(new FakeElement("status-dot", ["status-dot"]));
    const win = {};
    const poller = createConnectionStatus({
      window: win,
      document: doc,
      timers: fakeTimers(),
      now: () => at,
      fetch: async () => answer(200, HEALTHY),
      announce: () => {
        throw new Error("listener");
      },
    });
    poller.start({ healthUrl: "/health" });
    await flush();
    assert.equal(win._connectionStatusState, "connected");
    assert.equal(doc.getElementById("status-dot").getAttribute("title"), STATES.connected.tooltip);
  });

  test("overlapping checks are not serialised: the last to finish decides", async () => {
    const { poller, win } = page();
    const pings = [];
    poller.start({
      healthUrl: "/health",
      pingFn: () => new Promise((resolve, reject) => pings.push({ resolve, reject })),
    });
    const second = poller.pollNow();
    await flush();
    pings[1].resolve();
    await second;
    assert.equal(win._connectionStatusState, "connected");
    pings[0].reject(new Error("slow and down"));
    await flush();
    assert.equal(win._connectionStatusState, "backend-down");
  });

  test("options: defaults, a bad interval and a missing health URL", async () => {
    const { server, poller, timers, warnings, win } = page();
    poller.start({ healthUrl: "/health", intervalMs: 0, dotId: undefined });
    timers.advance(4999);
    assert.equal(server.fetches, 1);
    timers.advance(1);
    assert.equal(server.fetches, 2);
    poller.start({ intervalMs: 1000 });
    timers.advance(10000);
    await poller.pollNow();
    assert.equal(server.fetches, 2);
    assert.equal(win._connectionStatusState, undefined);
    assert.deepEqual(warnings, ["startConnectionStatusPoller: healthUrl is required"]);
  });

  test("a page without the dot or the label still polls and publishes its state", async () => {
    const { poller, win } = page({ dot: false, label: false });
    poller.start({ healthUrl: "/health" });
    await flush();
    assert.equal(win._connectionStatusState, "connected");
  });
});

describe("the details popover", () => {
  const open = (doc) => doc.getElementById(doc.getElementById("status-dot").getAttribute("aria-describedby"));

  test("is set up on the dot, shows the last check and redraws while open", async () => {
    const { doc, server, poller, win, timers } = page();
    poller.start({ healthUrl: "/health", pingFn: pong });
    const [popover] = win.bootstrap.Popover.instances;
    const { trigger, placement, html: isHtml, title, customClass, allowList } = popover.config;
    assert.deepEqual(
      { trigger, placement, isHtml, title },
      { trigger: "click", placement: "bottom", isHtml: true, title: "Connection Status" },
    );
    assert.deepEqual(
      [allowList.table, allowList.tr, allowList.td, allowList.button, allowList.div],
      [[], [], [], ["type"], []],
    );
    await flush();
    popover.show();
    assert.ok(open(doc).classes.has(customClass));
    assert.match(
      open(doc).querySelector(".popover-body").innerHTML,
      /^<div class="conn-status-content"><div class="conn-status-heading conn-status-heading-connected"/,
    );
    server.health = () => answer(503);
    timers.advance(5000);
    await flush();
    assert.match(open(doc).querySelector(".popover-body").innerHTML, /conn-status-heading-disconnected.*HTTP 503/);
  });

  test("its recheck button checks at once; clicks outside the dot and the popover close it", async () => {
    const { doc, server, poller, win } = page();
    poller.start({ healthUrl: "/health" });
    const [popover] = win.bootstrap.Popover.instances;
    popover.show();
    const button = open(doc)
      .querySelector(".popover-body")
      .append(new FakeElement(null, ["conn-status-recheck"]));
    const fetches = server.fetches;
    doc.dispatch("click", { target: button });
    assert.equal(server.fetches, fetches + 1);
    doc.dispatch("click", { target: open(doc).querySelector(".popover-body") });
    doc.dispatch("click", { target: doc.getElementById("status-dot") });
    assert.equal(popover.hides, 0);
    doc.dispatch("click", { target: doc.getElementById("status-label") });
    assert.equal(popover.hides, 1);
    assert.equal(open(doc), null);
    await flush();
  });

  test("waits for Bootstrap 20 times 250 ms, then gives up while the dot keeps working", async () => {
    for (const arrivesAfter of [3, SETUP_RETRIES, SETUP_RETRIES + 1]) {
      const { doc, poller, win, timers, shown } = page({ bootstrap: false });
      poller.start({ healthUrl: "/health", intervalMs: 60000 });
      timers.advance(arrivesAfter * SETUP_RETRY_MS - 1);
      win.bootstrap = fakeBootstrap(doc);
      timers.advance(1);
      const made = win.bootstrap.Popover.instances.length;
      assert.equal(made, arrivesAfter <= SETUP_RETRIES ? 1 : 0, `Bootstrap after ${arrivesAfter} retries`);
      timers.advance(60000);
      assert.equal(win.bootstrap.Popover.instances.length, made, "no set-up after giving up");
      assert.equal(timers.pending(), 1, "only the polling interval is left");
      await flush();
      assert.equal(shown().classes, "status-dot");
      doc.dispatch("click", { target: doc.getElementById("status-dot") });
    }
  });
});
