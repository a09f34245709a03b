// The connection status checks without a browser: one check against scripted health answers and
// pings, and the popover body built from its record. The poller's wiring (dot, label, timers, page
// visibility, the Bootstrap popover) is in connection-status-poller.test.mjs.
//
//   node --test web/client/test/

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { emptyRecord, runCheck } from "../connection-status/check.js";
import { buildPopoverContent } from "../connection-status/popover-content.js";
import { STATES } from "../connection-status/states.js";
import { answer, failWith, HEALTHY, pong } from "./connection-status-peers.mjs";

/** Runs one check; records the fetches, pings and what the popover showed at its last redraw. */
async function check({ fetch = async () => answer(200, HEALTHY), ping, extraInfo, timeoutSignal } = {}) {
  const record = emptyRecord();
  const fetches = [];
  let pings = 0;
  let drawn = null;
  const outcome = await runCheck(record, {
    healthUrl: "/apps/x/ui/health",
    fetch: (url, init) => {
      fetches.push({ url, init });
      return fetch(url, init);
    },
    ping:
      ping &&
      (() => {
        pings += 1;
        return ping();
      }),
    extraInfo,
    timeoutSignal,
    now: () => new Date(2026, 11, 15, 9, 30, 5),
    redraw: () => {
      drawn = structuredClone(record);
    },
  });
  return { outcome, record, fetches, pings, drawn };
}

// ---- one check ------------------------------------------------------------------------------

describe("a check", () => {
  const cases = [
    {
      name: "health answers 503",
      fetch: async () => answer(503, { status: "down" }),
      ping: pong,
      state: "disconnected",
      detail: "HTTP 503",
      pinged: 0,
      record: { uiOk: false, error: "HTTP 503", backendOk: null },
    },
    {
      name: "health is unreachable",
      fetch: failWith(new TypeError("Failed to fetch")),
      ping: pong,
      state: "disconnected",
      detail: "Failed to fetch",
      pinged: 0,
      record: { uiOk: false, error: "Failed to fetch", backendOk: null },
    },
    {
      name: "health answers 200 with a body that is not JSON",
      fetch: async () => answer(200, "<h1>ok</h1>"),
      ping: pong,
      state: "connected",
      detail: undefined,
      pinged: 1,
      record: { uiOk: true, uiDetail: "orvo_proc_ui", backendOk: true, backendDetail: "responding" },
    },
    {
      name: "health names service and version",
      ping: pong,
      state: "connected",
      detail: undefined,
      pinged: 1,
      record: { uiOk: true, uiDetail: "orvo_assistance v0.5.0", error: null },
    },
    {
      name: "health has a version but no service",
      fetch: async () => answer(200, { version: "0.5.0" }),
      state: "connected",
      detail: undefined,
      pinged: 0,
      record: { uiDetail: "orvo_proc_ui v0.5.0" },
    },
    {
      name: "health answers JSON null",
      fetch: async () => answer(200, "null"),
      state: "connected",
      detail: undefined,
      pinged: 0,
      record: { uiDetail: "orvo_proc_ui" },
    },
    {
      name: "the ping fails",
      ping: failWith(new Error("Backend unavailable")),
      state: "backend-down",
      detail: "Backend unavailable",
      pinged: 1,
      record: { uiOk: true, backendOk: false, backendError: "Backend unavailable", backendDetail: null },
    },
    {
      name: "the ping rejects with a JSON-RPC error object",
      ping: failWith({ code: -32603, message: "No route" }),
      state: "backend-down",
      detail: "No route",
      pinged: 1,
      record: { backendError: "No route" },
    },
    {
      name: "the ping throws before returning a promise",
      ping: () => {
        throw new Error("not wired");
      },
      state: "backend-down",
      detail: "not wired",
      pinged: 1,
      record: { backendOk: false },
    },
    {
      name: "the ping rejects without a reason",
      ping: failWith(undefined),
      state: "backend-down",
      detail: "",
      pinged: 1,
      record: { backendOk: false, backendError: "" },
    },
    {
      name: "no ping is given",
      state: "connected",
      detail: undefined,
      pinged: 0,
      record: { uiOk: true, backendOk: null },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { outcome, record, fetches, pings, drawn } = await check({ fetch: c.fetch, ping: c.ping });
      assert.deepEqual(outcome, { state: c.state, detail: c.detail });
      assert.equal(pings, c.pinged);
      for (const [field, value] of Object.entries(c.record)) assert.deepEqual(record[field], value, field);
      assert.deepEqual(record.time, new Date(2026, 11, 15, 9, 30, 5));
      // The popover was last drawn from the finished record.
      assert.deepEqual(drawn, structuredClone(record));
      assert.equal(fetches.length, 1);
      assert.equal(fetches[0].url, "/apps/x/ui/health");
      assert.equal(fetches[0].init.method, "GET");
    });
  }

  test("the health request is bounded by a 3000 ms time-out signal and its expiry disconnects", async () => {
    const controller = new AbortController();
    const asked = [];
    const pending = check({
      timeoutSignal: (ms) => {
        asked.push(ms);
        return controller.signal;
      },
      fetch: (url, init) =>
        new Promise((resolve, reject) => {
          init.signal.addEventListener("abort", () => reject(init.signal.reason));
        }),
      ping: pong,
    });
    controller.abort(new DOMException("signal timed out", "TimeoutError"));
    const { outcome, record, pings } = await pending;
    assert.deepEqual(asked, [3000]);
    assert.deepEqual(outcome, { state: "disconnected", detail: "signal timed out" });
    assert.equal(record.uiOk, false);
    assert.equal(pings, 0);
  });

  test("without time-out signals the request goes out without one", async () => {
    const { fetches } = await check();
    assert.equal("signal" in fetches[0].init, false);
  });

  test("extra rows come from the page's function; its failure leaves them out", async () => {
    const rows = [{ label: "Socket", value: "ui.sock" }, ["Clients", 3], null, "stray"];
    const given = await check({ ping: pong, extraInfo: async () => rows });
    assert.equal(given.outcome.state, "connected");
    assert.deepEqual(given.record.extraInfo, [
      { label: "Socket", value: "ui.sock" },
      { label: "Clients", value: "3" },
    ]);
    const failed = await check({ ping: pong, extraInfo: failWith(new Error("no stats")) });
    assert.deepEqual([failed.outcome.state, failed.record.extraInfo], ["connected", null]);
    // A failed backend ends the check before the extra rows are asked for.
    let asked = false;
    await check({
      ping: failWith(new Error("down")),
      extraInfo: async () => {
        asked = true;
        return rows;
      },
    });
    assert.equal(asked, false);
  });

  test("a new check forgets what the previous one found", async () => {
    const record = emptyRecord();
    const deps = {
      healthUrl: "/health",
      now: () => new Date(),
      redraw() {},
      extraInfo: async () => [["Clients", 1]],
      ping: pong,
      fetch: async () => answer(200, HEALTHY),
    };
    await runCheck(record, deps);
    await runCheck(record, { ...deps, fetch: async () => answer(502) });
    assert.deepEqual({ ...record, time: null }, { ...emptyRecord(), uiOk: false, error: "HTTP 502" });
  });
});

// ---- popover body ---------------------------------------------------------------------------

const at = new Date(2026, 11, 15, 9, 30, 5);
const record = (fields) => ({ ...emptyRecord(), time: at, ...fields });
const textOf = (markup) => markup.text.replace(/<[^>]*>/g, "");

describe("the popover body", () => {
  test("a failed server shows its error in red and no backend row", () => {
    const markup = buildPopoverContent(record({ uiOk: false, error: "HTTP 503" }), "disconnected").text;
    assert.match(markup, /<small class="conn-status-error">HTTP 503<\/small>/);
    assert.match(markup, /conn-status-heading-disconnected/);
    assert.doesNotMatch(markup, /Backend/);
  });

  test("a failed backend shows its error in red under a working server", () => {
    const markup = buildPopoverContent(
      record({ uiOk: true, uiDetail: "orvo_assistance v0.5.0", backendOk: false, backendError: "Backend unavailable" }),
      "backend-down",
    ).text;
    assert.match(
      markup,
      /UI Server<\/td><td class="conn-status-value"><small class="conn-status-secondary">orvo_assistance v0\.5\.0</,
    );
    assert.match(
      markup,
      /Backend<\/td><td class="conn-status-value"><small class="conn-status-error">Backend unavailable</,
    );
    assert.match(textOf(buildPopoverContent(record({}), "backend-down")), /^Backend Down/);
  });

  test("the heading follows the state; before the first check it is that of a lost connection", () => {
    for (const [state, heading] of [
      ["connected", "Connected"],
      ["backend-down", "Backend Down"],
      ["disconnected", "Disconnected"],
      [undefined, "Disconnected"],
    ]) {
      const markup = buildPopoverContent(emptyRecord(), state);
      assert.ok(textOf(markup).startsWith(heading), `${state}`);
      assert.match(markup.text, new RegExp(`conn-status-heading-${state ?? "disconnected"}"`));
    }
    assert.equal(new Set(Object.values(STATES).map((look) => look.color)).size, 3);
  });

  test("rows still unknown say Checking…; before any check the time is a dash", () => {
    const text = textOf(buildPopoverContent(emptyRecord(), undefined));
    assert.equal(text, "Disconnected• UI ServerChecking…• BackendChecking…Last checked: —↺ Recheck now");
  });

  test("missing texts fall back to ok and unreachable; a page without a ping has no backend row", () => {
    const text = textOf(buildPopoverContent(record({ uiOk: true, backendOk: false }), "backend-down"));
    assert.match(text, /UI Serverok.*Backendunreachable/);
    const noBackend = textOf(buildPopoverContent(record({ uiOk: true }), "connected", { withBackend: false }));
    assert.doesNotMatch(noBackend, /Backend/);
  });

  test("extra rows follow the checks, label then value", () => {
    const markup = buildPopoverContent(
      record({ uiOk: true, backendOk: true, extraInfo: [{ label: "Clients", value: "3" }] }),
      "connected",
      { formatTime: () => "09:30:05" },
    );
    assert.match(
      markup.text,
      /<small class="conn-status-secondary">Clients<\/small><\/td><td class="conn-status-value"><small class="conn-status-strong">3<\/small>/,
    );
    assert.match(textOf(markup), /Last checked: 09:30:05↺ Recheck now$/);
  });

  const HOSTILE = `<img src=x onerror="alert(1)">'&`;
  const ESCAPED = "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;&#39;&amp;";
  const hostileCases = [
    ["a service name", { uiOk: true, uiDetail: HOSTILE }],
    ["a health error", { uiOk: false, error: HOSTILE }],
    ["a backend detail", { uiOk: true, backendOk: true, backendDetail: HOSTILE }],
    ["a ping error", { uiOk: true, backendOk: false, backendError: HOSTILE }],
    ["an extra label", { uiOk: true, extraInfo: [{ label: HOSTILE, value: "1" }] }],
    ["an extra value", { uiOk: true, extraInfo: [{ label: "x", value: HOSTILE }] }],
  ];
  for (const [what, fields] of hostileCases) {
    test(`markup in ${what} is shown as text`, () => {
      const markup = buildPopoverContent(record(fields), "connected").text;
      assert.ok(markup.includes(ESCAPED), markup);
      assert.doesNotMatch(markup, /<img|onerror="/);
    });
  }
});
