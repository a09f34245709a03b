// The live dispatcher and the state's lifecycle, with a page that draws nothing: every frame's
// effect on the state, the resume cursor and the frames sent back.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

// A document without elements: drawing finds nothing and does nothing.
globalThis.document = {
  getElementById: () => null,
  querySelector: () => null,
  querySelectorAll: () => [],
};
globalThis.WebSocket = { OPEN: 1, CONNECTING: 0 };
globalThis.location = { protocol: "http:", host: "localhost", hash: "" };

const { state, resetState, initialState } = await import("../chat/core/state.js");
const { dispatchFrame, liveActions } = await import("../chat/live/dispatch.js");

let sent;
let calls;
beforeEach(() => {
  resetState();
  sent = [];
  calls = [];
  state.ws = { readyState: 1, send: (text) => sent.push(JSON.parse(text)) };
  state.currentUser = { id: 1, name: "Ann" };
  state.currentWorkspace = { id: 1, name: "Acme" };
  state.channels = [
    { id: 10, name: "general", kind: "channel" },
    { id: 11, name: "random", kind: "channel" },
  ];
  state.currentChannel = state.channels[0];
  state.users = [
    { id: 1, name: "Ann" },
    { id: 2, name: "Bo", status: "offline" },
  ];
  liveActions.catchUp = async () => calls.push("catchUp");
  liveActions.updateUnreadCounts = async () => calls.push("unread");
  liveActions.recordDmPeer = (channel) => calls.push(`peer ${channel.id}`);
  liveActions.showWelcome = () => calls.push("welcome");
});

const created = (message) => ({
  type: "message.created",
  seq: 1,
  message: { created_at: "2026-12-15 10:00:00", ...message },
});

describe("the resume cursor and control frames", () => {
  test("a ping is answered and leaves the cursor", () => {
    state.lastSeq = 4;
    dispatchFrame({ type: "ping", ts: 99 });
    assert.deepEqual(sent, [{ type: "pong" }]);
    assert.equal(state.lastSeq, 4);
  });
  test("an older seq does not move it back", () => {
    state.lastSeq = 9;
    dispatchFrame({ type: "presence.update", seq: 7, user_id: 2, status: "online" });
    assert.equal(state.lastSeq, 9);
    dispatchFrame({ type: "some.future.event", seq: 10 });
    assert.equal(state.lastSeq, 10, "unknown types still count");
  });
  test("resume.failed catches up; only a lost place in the numbering starts it over", () => {
    for (const [reason, lastSeq] of [
      ["too_old", 0],
      ["no_buffer", 0],
      [undefined, 0],
      ["events_gap", 12],
    ]) {
      state.lastSeq = 12;
      calls = [];
      dispatchFrame({ type: "resume.failed", reason });
      assert.equal(state.lastSeq, lastSeq, String(reason));
      assert.deepEqual(calls, ["catchUp"], String(reason));
    }
    dispatchFrame({ type: "message.deleted", seq: 13, message_id: 1, channel_id: 10 });
    assert.equal(state.lastSeq, 13, "the socket's numbering goes on after the gap");
  });
  test("a new socket's first numbered frame sets the cursor, lower or not; later ones only move it up", () => {
    // The tab resumed from 57 on another server instance, which numbers this user afresh.
    state.lastSeq = 57;
    state.wsAwaitingFirstSeq = true;
    dispatchFrame({ type: "ping", ts: 1 });
    assert.equal(state.lastSeq, 57, "a control frame is no numbering");
    dispatchFrame({ type: "presence.update", seq: 1, user_id: 2, status: "online" });
    assert.equal(state.lastSeq, 1);
    dispatchFrame(created({ id: 70, channel_id: 11, user_id: 2, content: "x" })); // seq 1 again
    dispatchFrame({ type: "message.deleted", seq: 2, message_id: 70, channel_id: 11 });
    dispatchFrame({ type: "presence.update", seq: 1, user_id: 2, status: "away" });
    assert.equal(state.lastSeq, 2);
    assert.equal(state.wsAwaitingFirstSeq, false);
  });
  test("frames that are not objects are dropped", () => {
    for (const frame of [null, 5, "text", []]) dispatchFrame(frame);
    assert.equal(state.lastSeq, 0);
  });
});

describe("message events", () => {
  test("another channel: others' messages count as unread, one's own do not", () => {
    dispatchFrame(created({ id: 1, channel_id: 11, user_id: 2 }));
    dispatchFrame(created({ id: 2, channel_id: 11, user_id: 2 }));
    dispatchFrame(created({ id: 3, channel_id: 11, user_id: 1 }));
    assert.deepEqual(state.unreadCounts, { 11: 2 });
    assert.deepEqual(state.messages, []);
  });
  test("a reply to a closed thread only counts, and one's own not at all", () => {
    state.messages = [{ id: 5, channel_id: 10, user_id: 2 }];
    dispatchFrame(created({ id: 6, channel_id: 10, user_id: 2, thread_id: 5 }));
    dispatchFrame(created({ id: 7, channel_id: 10, user_id: 1, thread_id: 5 }));
    assert.deepEqual(state.threadCounts, { 5: 1 });
    assert.equal(state.messages.length, 1);
    assert.deepEqual(state.threadReplies, []);
  });
  test("edits, reactions, pins and deletions change the held record", () => {
    const message = { id: 5, channel_id: 10, user_id: 2, content: "a", reactions: [] };
    state.messages = [message];
    dispatchFrame({ type: "message.updated", seq: 2, message: { id: 5, content: "b" } });
    dispatchFrame({ type: "message.reacted", seq: 3, message_id: 5, reactions: [{ emoji: "👍", user_id: 1 }] });
    dispatchFrame({ type: "message.pin_updated", seq: 4, message_id: 5, pinned: 1 });
    assert.deepEqual(message, {
      id: 5,
      channel_id: 10,
      user_id: 2,
      content: "b",
      reactions: [{ emoji: "👍", user_id: 1 }],
      pinned: true,
    });
    assert.equal(state.messages[0], message, "the same record");
    dispatchFrame({ type: "message.updated", seq: 5, message: { id: 99, content: "unknown" } });
    dispatchFrame({ type: "message.deleted", seq: 6, message_id: 5 });
    assert.deepEqual(state.messages, []);
  });
});

describe("typing, presence and channels", () => {
  test("typing notices only for the viewed channel and others", () => {
    dispatchFrame({ type: "typing.start", channel_id: 11, user_id: 2, user_name: "Bo" });
    dispatchFrame({ type: "typing.start", channel_id: 10, user_id: 1, user_name: "Ann" });
    assert.deepEqual(Object.keys(state.typingUsers), []);
    dispatchFrame({ type: "typing.start", channel_id: 10, user_id: 2 });
    assert.equal(state.typingUsers[2], "Someone");
    dispatchFrame({ type: "typing.stop", channel_id: 10, user_id: 2 });
    assert.deepEqual(Object.keys(state.typingUsers), []);
  });
  test("presence updates the map and the user", () => {
    dispatchFrame({ type: "presence.update", seq: 1, user_id: 2, status: "online" });
    assert.deepEqual(state.presence[2], { status: "online", last_seen: null });
    assert.equal(state.users[1].status, "online");
  });
  test("channels come and go", () => {
    dispatchFrame({ type: "channel.added", channel: { id: 12, name: "new", kind: "dm", members: [1, 2] } });
    dispatchFrame({ type: "channel.added", channel: { id: 12, name: "again" } });
    dispatchFrame({ type: "channel.added", channel: { id: "13", name: "bad id" } });
    dispatchFrame({ type: "channel.added", channel: { id: 14, name: "elsewhere", workspace_id: 2 } });
    assert.deepEqual(
      state.channels.map((c) => c.name),
      ["general", "random", "new"],
    );
    assert.deepEqual(calls, ["peer 12", "unread"]);
    dispatchFrame({ type: "channel.updated", channel: { id: 11, name: "renamed" } });
    assert.equal(state.channels[1].name, "renamed");
    state.dmPeers[12] = 2;
    dispatchFrame({ type: "channel.removed", channel_id: 12 });
    assert.equal(state.dmPeers[12], undefined);
    dispatchFrame({ type: "channel.removed", channel_id: 10 });
    assert.equal(state.currentChannel, null);
    assert.ok(calls.includes("welcome"));
  });
});

test("resetState returns every field to its initial value", () => {
  state.lastSeq = 50;
  state.wsHasConnectedBefore = true;
  state._wsBackoffMs = 8000;
  state._unreadMentions = [{ id: 1 }];
  state._notifInterval = 3;
  state.dmPeers[4] = 2;
  state.messages.push({ id: 1 });
  const before = state;
  resetState();
  assert.equal(state, before, "the same object, so that window.state stays valid");
  assert.deepEqual({ ...state }, initialState());
  assert.equal("_unreadMentions" in state, false);
});
