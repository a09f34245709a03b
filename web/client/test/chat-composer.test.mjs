// Pure rules of the composers and the menus: mention queries, emoji filtering, and where the
// emoji picker and the context menu open.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { EMOJI_CATEGORIES, filterEmojiCategories, pickerPosition } from "../chat/composer/emoji-data.js";
import { mentionCandidates, mentionQuery } from "../chat/composer/mentions-autocomplete.js";
import { menuPosition } from "../chat/messages/context-menu.js";

describe("mention queries", () => {
  const cases = [
    ["hi @al", { start: 3, query: "al" }],
    ["@Al", { start: 0, query: "al" }],
    ["line\n@bo", { start: 5, query: "bo" }],
    ["hi @", { start: 3, query: "" }],
    ["hi@al", null],
    ["hi @al ice", null],
    ["no at sign", null],
    ["mail a@b and @c", { start: 13, query: "c" }],
  ];
  for (const [text, expected] of cases)
    test(JSON.stringify(text), () => assert.deepEqual(mentionQuery(text), expected));

  test("candidates: name or e-mail, at most six, in the given order", () => {
    const users = ["Alan", "Alba", "Sal", "Bob", "Dalia", "Hal", "Kalle", "Alf"].map((name, id) => ({
      id,
      name,
      email: `${name.toLowerCase()}@x.org`,
    }));
    users.push({ id: 99, name: "Zed", email: "zed.al@x.org" });
    assert.deepEqual(
      mentionCandidates(users, "al").map((u) => u.name),
      ["Alan", "Alba", "Sal", "Dalia", "Hal", "Kalle"],
    );
    assert.deepEqual(
      mentionCandidates(users, "zed.al").map((u) => u.name),
      ["Zed"],
    );
    assert.deepEqual(mentionCandidates([{ id: 1 }], "x"), []);
  });
});

describe("emoji", () => {
  test("the four categories in order, with their counts", () => {
    assert.deepEqual(
      EMOJI_CATEGORIES.map((c) => [c.name, c.emoji.length]),
      [
        ["Smileys", 42],
        ["Hands", 26],
        ["Hearts", 15],
        ["Objects", 28],
      ],
    );
  });
  test("the filter matches emoji characters only", () => {
    assert.equal(filterEmojiCategories("").length, 4);
    assert.deepEqual(filterEmojiCategories("abc"), []);
    assert.deepEqual(filterEmojiCategories("🔥"), [{ name: "Objects", emoji: ["🔥"] }]);
    // A variation selector is part of some emoji: the base character finds them.
    assert.deepEqual(
      filterEmojiCategories("❤").map((c) => c.emoji),
      [["❤️"]],
    );
  });
});

describe("where things open", () => {
  const win = { width: 1000, height: 700 };
  const picker = { width: 332, height: 300 };
  const button = (left, top) => ({ left, top, right: left + 30, bottom: top + 28 });
  const tall = { width: 332, height: 420 };
  const cases = [
    ["above the button, left-aligned", button(100, 500), picker, { top: 196, left: 100 }],
    ["below when there is no room above", button(100, 50), picker, { top: 82, left: 100 }],
    ["right edge: aligned to the button's right", button(900, 500), picker, { top: 196, left: 598 }],
    ["left edge: at least 4 px", button(-20, 500), picker, { top: 196, left: 4 }],
    ["bottom edge: moved up to end 4 px inside", button(100, 250), tall, { top: 276, left: 100 }],
  ];
  for (const [name, anchor, size, expected] of cases) {
    test(`emoji picker: ${name}`, () => assert.deepEqual(pickerPosition(anchor, size, win), expected));
  }
  const menus = [
    ["room enough", [100, 100], { left: 100, top: 100 }],
    ["near the right edge", [950, 100], { left: 792, top: 100 }],
    ["near the bottom", [100, 650], { left: 100, top: 492 }],
    ["in the corner", [999, 699], { left: 792, top: 492 }],
  ];
  for (const [name, [x, y], expected] of menus) {
    test(`context menu: ${name}`, () => assert.deepEqual(menuPosition(x, y, 1000, 700), expected));
  }
  test("context menu: a taller menu keeps its whole height inside", () => {
    assert.deepEqual(menuPosition(100, 650, 1000, 700, 180, 260), { left: 100, top: 432 });
  });
});
