// The huddle view's rules without a browser: the bar, the anchor card's button, the poll's
// decision and what an indicator answer changes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  barModel,
  entryFromList,
  failureText,
  HUDDLE_POLL_MS,
  listChange,
  participantTooltip,
  pollRefreshes,
} from "../chat/huddle/rules.js";
import { cardAction } from "../chat/messages/rules.js";

describe("the in-call bar", () => {
  test("out of a call: hidden, the label reads Huddle", () => {
    for (const current of [null, undefined, {}, { active: false, participants: [{ user_name: "Ann" }], muted: true }]) {
      const model = barModel(current, "general");
      assert.equal(model.inCall, false);
      assert.equal(model.label, "Huddle");
      assert.deepEqual(model.participants, []);
      assert.equal(model.muted, false);
    }
  });

  test("in a call: the label, the title, each participant as reported", () => {
    const model = barModel(
      {
        active: true,
        muted: true,
        participants: [
          { user_name: "Ann Lee", speaking: true, muted: false },
          { user_name: "Bo", speaking: false, muted: true },
          { user_name: "Cy" },
        ],
      },
      "dev-ops",
    );
    assert.equal(model.label, "In huddle");
    assert.equal(model.title, "Huddle in #dev-ops");
    assert.equal(model.muted, true);
    assert.deepEqual(model.participants, [
      { name: "Ann Lee", speaking: true, muted: false, tooltip: "Ann Lee (speaking)" },
      { name: "Bo", speaking: false, muted: true, tooltip: "Bo" },
      { name: "Cy", speaking: false, muted: false, tooltip: "Cy" },
    ]);
  });

  test("a call without a participant list, or with holes in it, still draws", () => {
    assert.deepEqual(barModel({ active: true }, "x").participants, []);
    assert.deepEqual(barModel({ active: true, participants: "nope" }, "x").participants, []);
    assert.deepEqual(barModel({ active: true, participants: [null, 3, { user_name: null }] }, "x").participants, [
      { name: "", speaking: false, muted: false, tooltip: "" },
    ]);
  });

  test("names with markup stay text (the drawing escapes them)", () => {
    const model = barModel(
      { active: true, participants: [{ user_name: '<img src=x onerror="1">', speaking: true }] },
      "<b>",
    );
    assert.equal(model.title, "Huddle in #<b>");
    assert.equal(model.participants[0].tooltip, '<img src=x onerror="1"> (speaking)');
  });

  test("the tooltip", () => {
    assert.equal(participantTooltip("Ann", true), "Ann (speaking)");
    assert.equal(participantTooltip("Ann", false), "Ann");
  });
});

describe("the anchor card's button", () => {
  const start = { id: 7, kind: "huddle_start" };
  const ended = { id: 7, kind: "huddle_ended" };
  const entry = { thread_message_id: 7, participant_count: 2 };
  const cases = [
    ["no manager: never a button", start, entry, false, false, null],
    ["no manager, even in a call", start, entry, false, true, null],
    ["the active huddle's anchor, no call: Join", start, entry, true, false, "join"],
    ["the active huddle's anchor, in a call (here or elsewhere): Leave", start, entry, true, true, "leave"],
    ["an ended anchor", ended, entry, true, false, null],
    ["another huddle is active", start, { thread_message_id: 8 }, true, false, null],
    ["no active huddle", start, null, true, true, null],
    ["an active huddle without an anchor", start, { participant_count: 1 }, true, false, null],
    ["an anchor id given as text", start, { thread_message_id: "7" }, true, false, "join"],
    ["an ordinary message", { id: 7 }, entry, true, false, null],
  ];
  for (const [name, message, active, present, inCall, expected] of cases) {
    test(name, () => assert.equal(cardAction(message, active, present, inCall), expected));
  }
});

describe("the reconciliation poll", () => {
  test("every 30 s", () => assert.equal(HUDDLE_POLL_MS, 30000));
  const cases = [
    ["no channel viewed", null, { active: false }, false],
    ["no call", 4, { active: false }, true],
    ["no manager state", 4, null, true],
    ["in this channel's huddle", 4, { active: true, room: { channel_id: 4 } }, false],
    ["in another channel's huddle", 4, { active: true, room: { channel_id: 5 } }, true],
    ["in a call whose room names no channel", 4, { active: true, room: null }, true],
    ["channel 0 is still a channel", 0, { active: false }, true],
  ];
  for (const [name, channel, current, expected] of cases) {
    test(name, () => assert.equal(pollRefreshes(channel, current), expected));
  }
});

describe("an indicator answer", () => {
  test("the channel's entry is the list's first huddle, or none", () => {
    const first = { thread_message_id: 3, participant_count: 3 };
    assert.equal(entryFromList([first, { thread_message_id: 9 }]), first);
    for (const answer of [[], null, undefined, {}, "x", [null]]) assert.equal(entryFromList(answer), null);
  });

  const cases = [
    ["nothing known, nothing active", null, null, { action: "none" }],
    [
      "nothing known, a huddle with an anchor: redraw its card",
      null,
      { thread_message_id: 3 },
      { action: "redraw", anchorId: 3 },
    ],
    ["nothing known, a huddle without an anchor", null, { participant_count: 1 }, { action: "none" }],
    [
      "the known huddle is still there: redraw",
      3,
      { thread_message_id: 3, participant_count: 2 },
      { action: "redraw", anchorId: 3 },
    ],
    ["the known huddle ended: reload so that its anchor shows ended", 3, null, { action: "reload" }],
    ["the known huddle ended and another started", 3, { thread_message_id: 9 }, { action: "reload" }],
    ["the known huddle's record lost its anchor", 3, { participant_count: 1 }, { action: "reload" }],
    ["anchor ids as text and number are the same", "3", { thread_message_id: 3 }, { action: "redraw", anchorId: 3 }],
  ];
  for (const [name, known, entry, expected] of cases) {
    test(name, () => assert.deepEqual(listChange(known, entry), expected));
  }
});

describe("failure texts", () => {
  const cases = [
    [new Error("no microphone"), "no microphone"],
    [{ message: "room full" }, "room full"],
    ["plain text", "plain text"],
    [undefined, "unknown error"],
    [new Error(""), "Error"],
  ];
  for (const [error, expected] of cases) {
    test(JSON.stringify(String(error)), () => assert.equal(failureText(error), expected));
  }
});
