// The catch-up after a gap in the live events (live/recover.js), against a fake backend behind
// fetch and a page that draws nothing: which calls it makes and what the records hold after it.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

globalThis.document = {
  getElementById: () => null,
  querySelector: () => null,
  querySelectorAll: () => [],
};
globalThis.location = { protocol: "http:", host: "localhost", hash: "" };

/** The backend: method → answer (a function of the params), and the calls made, in order. */
let backend;
let calls;
globalThis.fetch = async (_url, request) => {
  const { method, params } = JSON.parse(request.body);
  calls.push({ method, ...params });
  const answer = backend[method];
  if (!answer) return { text: async () => JSON.stringify({ jsonrpc: "2.0", id: 1, result: [] }) };
  try {
    return { text: async () => JSON.stringify({ jsonrpc: "2.0", id: 1, result: await answer(params) }) };
  } catch (error) {
    return {
      text: async () =>
        JSON.stringify({ jsonrpc: "2.0", id: 1, error: { code: -32000, message: String(error.message) } }),
    };
  }
};

const { resetState, state } = await import("../chat/core/state.js");
const { catchUp } = await import("../chat/live/recover.js");

const ids = (list) => list.map((m) => m.id);
/** Channel 10's messages on the server. */
const onServer = (...list) => list.map((id) => ({ id, channel_id: 10, user_id: id === 13 ? 1 : 2, content: `m${id}` }));

beforeEach(() => {
  resetState();
  calls = [];
  state.currentUser = { id: 1, name: "Ann" };
  state.currentWorkspace = { id: 1, name: "Acme" };
  state.channels = [
    { id: 10, name: "general", kind: "channel" },
    { id: 11, name: "random", kind: "channel" },
  ];
  state.currentChannel = state.channels[0];
  const server = onServer(9, 10, 11, 12, 13);
  backend = {
    "read.unread_counts": () => ({ 11: 2 }),
    "mention.list": () => [],
    "message.list": ({ since_id: since, limit }) =>
      since === undefined ? server.slice(-limit) : server.filter((m) => m.id > since).slice(0, limit),
    "thread.list": () => [],
  };
});

describe("catch-up", () => {
  test("messages lost in the gap are put in their place; the user's own send shown early is confirmed", () => {
    // 11 and 12 were lost; the user's 13 came back as the answer to sending, its live event lost.
    state.messages = onServer(9, 10, 13);
    state.unconfirmedSends.add(13);
    return catchUp().then(() => {
      assert.deepEqual(ids(state.messages), [9, 10, 11, 12, 13]);
      assert.equal(state.unconfirmedSends.size, 0);
      assert.deepEqual(state.unreadCounts, { 11: 2 });
      // Counts and mentions first, then the messages after the newest one that is surely received.
      assert.deepEqual(
        calls.map((c) => c.method),
        ["read.unread_counts", "mention.list", "message.list"],
      );
      assert.equal(calls.at(-1).since_id, 10);
    });
  });

  test("messages newer than all held are appended", async () => {
    state.messages = onServer(9, 10);
    await catchUp();
    assert.deepEqual(ids(state.messages), [9, 10, 11, 12, 13]);
  });

  test("a list that never loaded is loaded whole", async () => {
    await catchUp();
    assert.deepEqual(ids(state.messages), [9, 10, 11, 12, 13]);
    const load = calls.find((c) => c.method === "message.list");
    assert.equal(load.since_id, undefined);
    assert.ok(calls.some((c) => c.method === "thread.list"));
  });

  test("a channel switched away from during the catch-up is left alone", async () => {
    state.messages = onServer(9, 10);
    backend["read.unread_counts"] = () => {
      state.currentChannel = state.channels[1];
      return {};
    };
    await catchUp();
    assert.deepEqual(ids(state.messages), [9, 10]);
    assert.ok(!calls.some((c) => c.method === "message.list"));
  });

  test("a failed message.list keeps what is held; failed counts do not stop the messages", async () => {
    state.messages = onServer(9, 10);
    backend["read.unread_counts"] = () => {
      throw new Error("backend away");
    };
    backend["message.list"] = () => {
      throw new Error("backend away");
    };
    const warned = [];
    const warn = console.warn;
    console.warn = (...args) => warned.push(args.join(" "));
    try {
      await catchUp();
    } finally {
      console.warn = warn;
    }
    assert.deepEqual(ids(state.messages), [9, 10]);
    assert.ok(
      warned.some((line) => line.startsWith("catch-up: message.list failed:")),
      warned.join("\n"),
    );
  });
});
