// The huddle view end to end through the dev stack, with a test huddle manager. The reference
// backend has no huddle methods, so the rooms live here, in the test process (`HuddleRooms`),
// and each page gets a small manager (`FAKE_HUDDLE_MANAGER`) with exactly the interface the chat
// page relies on, whose calls reach the rooms through a binding. The anchors are real messages:
// a room's first join posts one through the backend's message.send (kind "huddle_start"); an
// ended huddle's anchor becomes "huddle_ended" in the backend's database. Joins and leaves send
// the live huddle frames a huddle server would send, through each page's own socket handler;
// an abandoned huddle ends silently, as the server does.
//
//   node tests/browser/chat_huddle.test.mjs <build-dir> [screenshot-dir]

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { startSeededStack } from "./chat_pages.mjs";
import { axeViolations, chatSettled, openChat, suiteArguments, waitForOpenRow } from "./harness.mjs";

const [buildDir, screenshotDir] = suiteArguments(import.meta.url, "<build-dir> [screenshot-dir]");
const run = promisify(execFile);

/**
 * The test huddle manager, installed before the page's scripts run. Its room operations go to
 * `window.__huddleServer` (the rooms below); `window.__huddleFrames` records the live frames it
 * was handed, `window.__huddleTest.setSpeaking` plays the media layer's speaking detection.
 */
const FAKE_HUDDLE_MANAGER = () => {
  const idle = () => ({ active: false, room: null, participants: [], muted: false });
  let current = idle();
  let onChange = () => {};
  const call = (op, arg) => window.__huddleServer(op, arg);
  const copy = () => ({ ...current, participants: current.participants.map((p) => ({ ...p })) });
  const emit = () => onChange(copy());
  window.__huddleFrames = [];
  window.__huddleCalls = [];
  window.HuddleManager = {
    getState: copy,
    async joinHuddle(channelId) {
      window.__huddleCalls.push(["joinHuddle", channelId]);
      const room = await call("join", channelId);
      current = { active: true, room, participants: room.participants, muted: false };
      emit();
      return room;
    },
    async leaveHuddle() {
      window.__huddleCalls.push(["leaveHuddle"]);
      if (!current.active) return;
      await call("leave", current.room.id);
      current = idle();
      emit();
    },
    async toggleMute() {
      window.__huddleCalls.push(["toggleMute"]);
      if (!current.active) return;
      const room = await call("mute", { roomId: current.room.id, muted: !current.muted });
      current = { ...current, muted: !current.muted, participants: room.participants };
      emit();
    },
    setOnStateChange(callback) {
      onChange = callback;
    },
    list(channelId) {
      return call("list", channelId);
    },
    handleWsEvent(frame) {
      window.__huddleFrames.push(frame);
      if (!current.active) return;
      if (frame.room && frame.room.id === current.room.id) {
        current = { ...current, participants: frame.room.participants };
        emit();
      } else if (frame.type === "huddle.ended" && frame.room_id === current.room.id) {
        current = idle();
        emit();
      }
    },
  };
  window.__huddleTest = {
    setSpeaking(userName, speaking) {
      current = { ...current, participants: current.participants.map((p) => (p.user_name === userName ? { ...p, speaking } : p)) };
      emit();
    },
  };
};

/** The huddle rooms of the stack, shared by every page that has the test manager. */
class HuddleRooms {
  constructor(stack, users) {
    this.stack = stack;
    this.users = users;  // sign-in name → user record
    this.rooms = new Map();
    this.nextId = 1;
    this.pages = new Set();
    this.failNextJoin = null;
    this.failLists = null;
  }

  record(room) {
    return {
      id: room.id, channel_id: room.channel_id, thread_message_id: room.thread_message_id,
      participant_count: room.participants.length, participants: room.participants.map((p) => ({ ...p })),
    };
  }

  roomOf(channelId) {
    return [...this.rooms.values()].find((room) => room.channel_id === channelId) ?? null;
  }

  // A live frame to every page, through the page's own socket handler, as the UI server would
  // deliver it.
  async broadcast(frame) {
    await Promise.all([...this.pages].map((page) => page.evaluate((text) => {
      if (state.ws) state.ws.dispatchEvent(new MessageEvent("message", { data: text }));
    }, JSON.stringify(frame)).catch(() => {})));
  }

  async join(login, channelId) {
    if (this.failNextJoin) {
      const message = this.failNextJoin;
      this.failNextJoin = null;
      throw new Error(message);
    }
    const user = this.users[login];
    let room = this.roomOf(channelId);
    if (!room) {
      const anchor = await this.stack.rpc("message.send", {
        channel_id: channelId, user_id: user.id, content: `${user.name} started a huddle`, kind: "huddle_start",
      }, { as: login });
      room = { id: this.nextId++, channel_id: channelId, thread_message_id: anchor.id, participants: [] };
      this.rooms.set(room.id, room);
    }
    if (!room.participants.some((p) => p.user_id === user.id)) {
      room.participants.push({ user_id: user.id, user_name: user.name, speaking: false, muted: false });
    }
    await this.broadcast({ type: "huddle.started_or_joined", room: this.record(room) });
    return this.record(room);
  }

  async leave(login, roomId) {
    const room = this.rooms.get(roomId);
    if (!room) return;
    const user = this.users[login];
    room.participants = room.participants.filter((p) => p.user_id !== user.id);
    await this.broadcast({ type: "huddle.participant_left", room_id: room.id, user_id: user.id });
    if (room.participants.length === 0) {
      await this.endQuietly(room.channel_id);
      await this.broadcast({ type: "huddle.ended", room_id: room.id });
    }
  }

  /** What the server does to an abandoned huddle: the room goes, its anchor shows ended, and
   * no browser is told. */
  async endQuietly(channelId) {
    const room = this.roomOf(channelId);
    if (!room) return;
    this.rooms.delete(room.id);
    await run("sqlite3", ["-cmd", ".timeout 10000", this.stack.database,
                          `UPDATE messages SET kind = 'huddle_ended' WHERE id = ${Number(room.thread_message_id)}`]);
  }

  async call(login, op, arg) {
    switch (op) {
      case "join": return this.join(login, arg);
      case "leave": return this.leave(login, arg);
      case "mute": {
        const room = this.rooms.get(arg.roomId);
        const me = room?.participants.find((p) => p.user_id === this.users[login].id);
        if (me) me.muted = !!arg.muted;
        if (room) await this.broadcast({ type: "huddle.started_or_joined", room: this.record(room) });
        return room ? this.record(room) : null;
      }
      case "list": {
        if (this.failLists) throw new Error(this.failLists);
        const room = this.roomOf(arg);
        return room ? [this.record(room)] : [];
      }
      default: throw new Error(`unknown huddle operation ${op}`);
    }
  }
}

let stack;
let ids;
let channels;
let send;
let rooms;
let users;
before(async () => {
  ({ stack, ids, channels, send } = await startSeededStack(buildDir));
  // A participant whose name is markup, quotes and a backslash.
  await stack.rpc("user.create", { name: `<img src=x onerror="window.__owned=1">Eve "Q" \\`, alias: "eve" });
  users = Object.fromEntries((await stack.rpc("user.list")).map((u) => [u.alias ?? u.name, u]));
  rooms = new HuddleRooms(stack, users);
});
after(async () => stack?.close());

let channelCount = 0;
/** A fresh public channel with alice, bob, carol and dave. */
async function freshChannel(prefix) {
  const name = `${prefix}-${++channelCount}`;
  const channel = await stack.rpc("channel.create", { workspace_id: 1, name, created_by: ids.alice }, { as: "alice" });
  for (const user of ["bob", "carol", "dave"]) {
    await stack.rpc("channel.member.add", { channel_id: channel.id, user_id: ids[user], caller_id: ids.alice }, { as: "alice" });
  }
  return channel;
}

/** Opens the chat as `user`, with the test huddle manager unless `manager` is false. */
async function open(user, { manager = true, ...options } = {}) {
  const setup = async (context) => {
    if (!manager) return;
    await context.exposeBinding("__huddleServer", (_source, op, arg) => rooms.call(user, op, arg));
    await context.addInitScript(FAKE_HUDDLE_MANAGER);
  };
  const page = await openChat(stack, user, { setup, ...options });
  page.logs = [];
  page.on("console", (message) => page.logs.push(message.text()));
  if (manager) rooms.pages.add(page);
  return page;
}

async function close(page) {
  rooms.pages.delete(page);
  await page.context().close();
}

const card = (id) => `#messages-container .message.msg-huddle[data-msg-id="${id}"]`;
const cardButtons = (page, id) => page.evaluate((selector) =>
  [...(document.querySelector(selector)?.querySelectorAll(".msg-huddle-actions button") ?? [])].map((b) => ({
    text: b.textContent.trim(), inCall: b.classList.contains("in-call"),
  })), card(id));
const indicator = (page, channelId) => page.evaluate((id) => {
  const element = document.querySelector(`#channels-list [data-channel-id="${id}"] .huddle-indicator`);
  return element ? { text: element.textContent.trim(), title: element.getAttribute("title") } : null;
}, channelId);
const bar = (page) => page.evaluate(() => ({
  hidden: document.getElementById("huddle-bar").hidden,
  label: document.getElementById("huddle-btn-label").textContent,
  active: document.getElementById("huddle-btn").classList.contains("active"),
  title: document.getElementById("huddle-bar-title").textContent,
  participants: [...document.querySelectorAll("#huddle-participants .huddle-participant")].map((p) => ({
    text: p.textContent, title: p.title, speaking: p.classList.contains("speaking"), muted: p.classList.contains("muted"),
    background: p.style.background,
  })),
}));
const toasts = (page) => page.evaluate(() => window.__toasts);
const inCall = (page) => page.evaluate(() => window.HuddleManager.getState().active);

describe("without a huddle manager", () => {
  test("the button says the feature is not loaded; no bar, no indicator, cards only open their thread", async () => {
    const channel = await freshChannel("plain");
    const anchor = await send("bob", channel.id, "Bob Chen started a huddle", { kind: "huddle_start" });
    await send("carol", channel.id, "hello", { thread_id: anchor.id });
    const page = await open("alice", { manager: false, hash: `#/1/${channel.id}` });
    assert.equal(await page.evaluate(() => window.HuddleManager), undefined);
    await page.waitForSelector(card(anchor.id));
    await page.click("#huddle-btn");
    await page.waitForFunction(() => window.__toasts.includes("Huddle feature not loaded"));
    assert.deepEqual(await cardButtons(page, anchor.id), [{ text: "1 reply", inCall: false }]);
    // Nothing a live frame, a refresh or a sidebar join does shows huddle controls.
    await page.evaluate(async (id) => {
      state.ws.dispatchEvent(new MessageEvent("message", { data: JSON.stringify({ type: "huddle.started_or_joined", room: { id: 1 } }) }));
      await window.refreshChannelHuddleIndicator(id);
      await window.huddleLeave();
      await window.huddleToggleMute();
      window.initHuddleUI();
    }, channel.id);
    assert.deepEqual(await page.evaluate(() => state.activeHuddles), {});
    assert.equal(await indicator(page, channel.id), null);
    assert.equal((await bar(page)).hidden, true);
    assert.equal((await bar(page)).label, "Huddle");
    await page.click(`${card(anchor.id)} [data-huddle-action="thread"]`);
    await page.waitForFunction((id) => state.threadParent?.id === id, anchor.id);
    // The card opens no message menu.
    await page.click(`${card(anchor.id)} .msg-huddle-title`, { button: "right" });
    assert.equal(await page.$("#ctx-menu"), null);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("with a huddle manager", () => {
  test("starting opens the anchor's thread, the bar shows who is there, a second person joins from the card", async () => {
    const channel = await freshChannel("standup");
    const alice = await open("alice", { hash: `#/1/${channel.id}` });
    const bob = await open("bob", { hash: `#/1/${channel.id}` });
    assert.equal((await bar(alice)).hidden, true);

    await alice.click("#huddle-btn");
    await alice.waitForFunction(() => state.threadParent && state.threadParent.kind === "huddle_start");
    const anchorId = await alice.evaluate(() => state.threadParent.id);
    assert.equal(await alice.evaluate(() => location.hash.endsWith(`/thread/${state.threadParent.id}`)), true);
    assert.deepEqual(await alice.evaluate(() => window.__huddleCalls), [["joinHuddle", channel.id]]);
    let shown = await bar(alice);
    assert.equal(shown.label, "In huddle");
    assert.equal(shown.active, true);
    assert.equal(shown.hidden, false);
    assert.equal(shown.title, `Huddle in #${channel.name}`);
    assert.deepEqual(shown.participants.map((p) => [p.text, p.title, p.speaking, p.muted]), [["AM", "Alice Martin", false, false]]);
    assert.notEqual(shown.participants[0].background, "");
    // The indicator is asked for at once, not left to a live frame.
    await alice.waitForFunction((id) => state.activeHuddles[id]?.thread_message_id > 0, channel.id);
    await alice.waitForFunction((selector) => document.querySelector(selector)?.textContent.includes("Leave"), card(anchorId));
    assert.deepEqual(await cardButtons(alice, anchorId), [{ text: "Leave", inCall: true }, { text: "Open thread", inCall: false }]);
    assert.equal(await alice.$(`${card(anchorId)} .msg-actions`), null, "cards carry no action bar");
    assert.deepEqual(await indicator(alice, channel.id), { text: "1", title: "Click to join active huddle (1 participant(s))" });

    // Bob sees the anchor arrive live and the frame turns its card into "Join".
    await bob.waitForFunction((selector) => document.querySelector(selector)?.textContent.includes("Join"), card(anchorId));
    assert.deepEqual(await cardButtons(bob, anchorId), [{ text: "Join", inCall: false }, { text: "Open thread", inCall: false }]);
    assert.equal(await bob.evaluate(() => window.__huddleFrames.some((f) => f.type === "huddle.started_or_joined")), true);
    assert.equal((await bar(bob)).hidden, true);
    await bob.click(`${card(anchorId)} [data-huddle-action="toggle"]`);
    await bob.waitForFunction((id) => state.threadParent?.id === id, anchorId);
    await bob.waitForFunction(() => document.querySelectorAll("#huddle-participants .huddle-participant").length === 2);
    await alice.waitForFunction(() => document.querySelectorAll("#huddle-participants .huddle-participant").length === 2);
    await alice.waitForFunction((id) => document.querySelector(`[data-channel-id="${id}"] .huddle-indicator`)?.textContent.trim() === "2", channel.id);

    // Speaking and mute as the manager reports them.
    await alice.evaluate(() => window.__huddleTest.setSpeaking("Bob Chen", true));
    shown = await bar(alice);
    assert.deepEqual(shown.participants.map((p) => [p.text, p.title, p.speaking]), [
      ["AM", "Alice Martin", false], ["BC", "Bob Chen (speaking)", true],
    ]);
    await alice.click("#huddle-mute-btn");
    await alice.waitForFunction(() => document.getElementById("huddle-mute-btn").classList.contains("muted"));
    assert.equal(await alice.$("#huddle-mute-btn .bi-mic-mute-fill") !== null, true);
    await bob.waitForFunction(() => document.querySelector("#huddle-participants .huddle-participant.muted")?.title === "Alice Martin");
    await alice.click("#huddle-mute-btn");
    await alice.waitForFunction(() => !document.getElementById("huddle-mute-btn").classList.contains("muted"));
    assert.equal(await alice.$("#huddle-mute-btn .bi-mic") !== null, true);

    // A replied anchor counts its replies on its thread button.
    await send("carol", channel.id, "notes in the thread", { thread_id: anchorId });
    await bob.waitForFunction((selector) => [...document.querySelectorAll(`${selector} button`)].some((b) => b.textContent.trim() === "1 reply"), card(anchorId));

    // Leaving from the bar: the bar goes, the card offers "Join" again, Bob is still there.
    await alice.click("#huddle-bar .btn-danger");
    await alice.waitForFunction(() => document.getElementById("huddle-bar").hidden);
    shown = await bar(alice);
    assert.equal(shown.label, "Huddle");
    assert.equal(shown.active, false);
    await alice.waitForFunction((selector) => document.querySelector(selector)?.textContent.includes("Join"), card(anchorId));
    await alice.waitForFunction((id) => document.querySelector(`[data-channel-id="${id}"] .huddle-indicator`)?.textContent.trim() === "1", channel.id);
    assert.deepEqual(alice.errors, []);
    assert.deepEqual(bob.errors, []);
    await close(alice);
    await close(bob);
    await rooms.leave("bob", rooms.roomOf(channel.id).id);
  });

  test("in a call in one channel, another channel's active card shows Leave and leaves that call", async () => {
    const first = await freshChannel("call");
    const second = await freshChannel("other");
    const otherRoom = await rooms.join("bob", second.id);
    const alice = await open("alice", { hash: `#/1/${first.id}` });
    await alice.click("#huddle-btn");
    await alice.waitForFunction(() => window.HuddleManager.getState().active);
    assert.equal(rooms.roomOf(first.id).participants.length, 1);

    await alice.click(`#channels-list [data-channel-id="${second.id}"] .ch-name`);
    await alice.waitForFunction((selector) => document.querySelector(selector)?.textContent.includes("Leave"), card(otherRoom.thread_message_id));
    assert.deepEqual(await cardButtons(alice, otherRoom.thread_message_id),
                     [{ text: "Leave", inCall: true }, { text: "Open thread", inCall: false }]);
    assert.equal((await bar(alice)).title, `Huddle in #${first.name}`, "the bar names the call's channel");
    await alice.click(`${card(otherRoom.thread_message_id)} [data-huddle-action="toggle"]`);
    await alice.waitForFunction(() => document.getElementById("huddle-bar").hidden);
    assert.equal(await inCall(alice), false);
    assert.deepEqual(await alice.evaluate(() => window.__huddleCalls.map((c) => c[0])), ["joinHuddle", "leaveHuddle"], "left, did not join");
    assert.deepEqual(rooms.roomOf(second.id).participants.map((p) => p.user_name), ["Bob Chen"]);
    assert.equal(rooms.roomOf(first.id), null);
    await alice.waitForFunction((selector) => document.querySelector(selector)?.textContent.includes("Join"), card(otherRoom.thread_message_id));
    // The left call's channel loses its indicator too.
    await alice.waitForFunction((id) => !document.querySelector(`[data-channel-id="${id}"] .huddle-indicator`), first.id);
    await close(alice);
    await rooms.endQuietly(second.id);
  });

  test("a huddle the server ends on its own turns its card ended within the poll", async () => {
    const channel = await freshChannel("abandoned");
    const room = await rooms.join("carol", channel.id);
    const alice = await open("alice", { hash: `#/1/${channel.id}` });
    await alice.waitForFunction((selector) => document.querySelector(selector)?.textContent.includes("Join"), card(room.thread_message_id));
    assert.notEqual(await indicator(alice, channel.id), null);
    const framesBefore = await alice.evaluate(() => window.__huddleFrames.length);

    await rooms.endQuietly(channel.id);
    await alice.waitForSelector(`${card(room.thread_message_id)} .msg-huddle-card.ended`, { timeout: 35_000 });
    assert.deepEqual(await cardButtons(alice, room.thread_message_id), [{ text: "Open thread", inCall: false }]);
    assert.equal(await indicator(alice, channel.id), null);
    assert.equal(await alice.evaluate(() => window.__huddleFrames.length), framesBefore, "no live frame told the page");
    assert.deepEqual(alice.errors, []);
    await close(alice);
  });

  test("the sidebar indicator counts 3, says 3, and joins from another channel", async () => {
    const channel = await freshChannel("three");
    for (const user of ["bob", "carol", "dave"]) await rooms.join(user, channel.id);
    const alice = await open("alice", { hash: `#/1/${channel.id}` });
    await alice.waitForFunction((id) => document.querySelector(`[data-channel-id="${id}"] .huddle-indicator`), channel.id);
    assert.deepEqual(await indicator(alice, channel.id), { text: "3", title: "Click to join active huddle (3 participant(s))" });

    await alice.click(`#channels-list [data-channel-id="${channels.general}"] .ch-name`);
    await waitForOpenRow(alice, channels.general);
    assert.deepEqual(await indicator(alice, channel.id), { text: "3", title: "Click to join active huddle (3 participant(s))" });
    await alice.click(`#channels-list [data-channel-id="${channel.id}"] .huddle-indicator`);
    await waitForOpenRow(alice, channel.id);
    await alice.waitForFunction(() => window.HuddleManager.getState().active);
    await alice.waitForFunction((id) => document.querySelector(`[data-channel-id="${id}"] .huddle-indicator`)?.textContent.trim() === "4", channel.id);
    // Already in the call: the indicator only shows the channel.
    await alice.click(`#channels-list [data-channel-id="${channel.id}"] .huddle-indicator`);
    assert.deepEqual(await alice.evaluate(() => window.__huddleCalls.map((c) => c[0])), ["joinHuddle"]);
    await alice.click("#huddle-bar .btn-danger");
    await alice.waitForFunction(() => document.getElementById("huddle-bar").hidden);
    await close(alice);
    await rooms.endQuietly(channel.id);
  });

  test("failures: a refused join says why, a failed refresh clears the indicator and logs", async () => {
    const channel = await freshChannel("fails");
    await rooms.join("bob", channel.id);
    const alice = await open("alice", { hash: `#/1/${channel.id}` });
    await alice.waitForFunction((id) => document.querySelector(`[data-channel-id="${id}"] .huddle-indicator`), channel.id);

    rooms.failNextJoin = "no microphone found";
    await alice.click("#huddle-btn");
    await alice.waitForFunction(() => window.__toasts.includes("Failed to start huddle: no microphone found"));
    assert.equal(await inCall(alice), false);
    assert.equal((await bar(alice)).hidden, true);

    rooms.failLists = "huddle service unavailable";
    try {
      await alice.evaluate((id) => window.refreshChannelHuddleIndicator(id), channel.id);
    } finally {
      rooms.failLists = null;
    }
    assert.equal(await indicator(alice, channel.id), null);
    assert.deepEqual(await alice.evaluate(() => state.activeHuddles), {});
    assert.equal(alice.logs.some((line) => line.startsWith(`Huddle indicator refresh failed for channel ${channel.id}`)), true, alice.logs.join("\n"));
    assert.deepEqual((await toasts(alice)).filter((t) => t.startsWith("Failed")), ["Failed to start huddle: no microphone found"]);
    await close(alice);
    await rooms.endQuietly(channel.id);
  });

  test("a participant's name with markup stays text; no serious accessibility violation with the bar shown", async () => {
    const channel = await freshChannel("names");
    await rooms.join("eve", channel.id);
    for (const theme of ["dark", "light"]) {
      const page = await open("alice", { theme, hash: `#/1/${channel.id}` });
      await page.click("#huddle-btn");
      await page.waitForFunction(() => document.querySelectorAll("#huddle-participants .huddle-participant").length === 2);
      assert.equal(await page.evaluate(() => window.__owned), undefined);
      assert.equal(await page.$("#huddle-participants img"), null);
      assert.equal((await bar(page)).participants[0].title, users.eve.name);
      // The huddle view's parts: the channel view (header button, cards, bar) and the
      // channel list (indicators); the rest of the page has its own suites' scans.
      assert.deepEqual(await axeViolations(page, [["#channel-view"], ["#channels-list"]]), [], theme);
      await page.click("#huddle-bar .btn-danger");
      await page.waitForFunction(() => document.getElementById("huddle-bar").hidden);
      await close(page);
    }
    await rooms.endQuietly(channel.id);
  });
});

describe("screenshots", { skip: !screenshotDir }, () => {
  test("the bar, the card and the huddle's thread", async () => {
    const channel = await freshChannel("design-review");
    await send("carol", channel.id, "Shall we walk through the **new onboarding** flow together?");
    await rooms.join("bob", channel.id);
    await rooms.join("carol", channel.id);
    const anchor = rooms.roomOf(channel.id).thread_message_id;
    await send("bob", channel.id, "Link to the mock-ups: see the canvas", { thread_id: anchor });
    for (const theme of ["dark", "light"]) {
      const page = await open("alice", { theme, hash: `#/1/${channel.id}` });
      await page.click("#huddle-btn");
      await page.waitForFunction(() => document.querySelectorAll("#huddle-participants .huddle-participant").length === 3);
      await page.evaluate(() => window.__huddleTest.setSpeaking("Bob Chen", true));
      await page.waitForFunction(() => document.querySelectorAll("#thread-messages .message[data-msg-id]").length === 1);
      await chatSettled(page);
      await page.screenshot({ path: join(screenshotDir, `chat-huddle-${theme}.png`) });
      await page.click("#huddle-bar .btn-danger");
      await page.waitForFunction(() => document.getElementById("huddle-bar").hidden);
      await close(page);
    }
  });
});
