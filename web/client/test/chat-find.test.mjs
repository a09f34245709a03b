// Finding one's way around the chat: search requests and result labels, the notifications list,
// the shortcut table, the formatting keys, sidebar row names, list movement and the "99+" rule.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { notificationView } from "../chat/find/notification-rules.js";
import {
  SEARCH_DEBOUNCE_MS,
  SEARCH_LIMIT,
  latestOnly,
  searchParams,
  searchResultView,
} from "../chat/find/search-rules.js";
import { SHORTCUTS, formatMarkerForKey, keyCaps } from "../chat/find/shortcut-rules.js";
import { mentionCountsByChannel, nextRowIndex, sidebarRowLabel } from "../chat/sidebar/sidebar-rules.js";
import { unreadBadgeText } from "../chat/sidebar/sidebar.js";

describe("search requests", () => {
  test("an empty or blank query asks nothing; otherwise the trimmed text, 20 results, the workspace", () => {
    for (const query of ["", "   ", "\n\t", null, undefined])
      assert.equal(searchParams(query, 1), null, JSON.stringify(query));
    assert.deepEqual(searchParams("  hello world ", 3), { query: "hello world", limit: 20, workspace_id: 3 });
    assert.deepEqual(searchParams("x", null), { query: "x", limit: 20 }, "no workspace selected: all of them");
    assert.deepEqual(searchParams("x", undefined), { query: "x", limit: 20 });
    assert.equal(searchParams("x", 0).workspace_id, 0, "an id of 0 is still an id");
    assert.equal(SEARCH_LIMIT, 20);
    assert.equal(SEARCH_DEBOUNCE_MS, 300);
  });

  test("only the newest of overlapping requests counts", () => {
    const requests = latestOnly();
    const first = requests.next();
    const second = requests.next();
    assert.equal(requests.isCurrent(first), false);
    assert.equal(requests.isCurrent(second), true);
    requests.next(); // closing the dialog drops what is on its way
    assert.equal(requests.isCurrent(second), false);
  });
});

describe("search result cards", () => {
  const lookups = {
    authorName: (id) => ({ 1: "Alice", 2: 'Bob "<b>"' })[id] ?? "Unknown",
    channelOf: (id) => ({ 10: { name: "general", direct: false }, 11: { name: "Carol", direct: true } })[id] ?? null,
  };
  const cases = [
    [
      "a known channel",
      { id: 5, user_id: 1, channel_id: 10, content: "hi", created_at: "2026-01-02 10:00:00" },
      { heading: "Alice in #general", channelId: 10, threadId: null, content: "hi" },
    ],
    [
      "a channel not in the sidebar: no name, no target",
      { id: 6, user_id: 1, channel_id: 99, content: "x" },
      { heading: "Alice", channelId: null, threadId: null, content: "x" },
    ],
    [
      "an unknown author",
      { id: 7, user_id: 42, channel_id: 11, content: "" },
      { heading: "Unknown in a direct message with Carol", channelId: 11, threadId: null, content: "" },
    ],
    [
      "a reply keeps its thread",
      { id: 8, user_id: 2, channel_id: 10, thread_id: 3, content: "<img src=x onerror=alert(1)>" },
      { heading: 'Bob "<b>" in #general', channelId: 10, threadId: 3, content: "<img src=x onerror=alert(1)>" },
    ],
    [
      "no content at all",
      { id: 9, user_id: 1, channel_id: 10 },
      { heading: "Alice in #general", channelId: 10, threadId: null, content: "" },
    ],
  ];
  for (const [name, message, expected] of cases) {
    test(name, () => {
      const view = searchResultView(message, lookups);
      assert.deepEqual(
        { heading: view.heading, channelId: view.channelId, threadId: view.threadId, content: view.content },
        expected,
      );
      assert.equal(view.messageId, message.id);
    });
  }
});

describe("notifications", () => {
  test("a mention's row: sender, content and time, with its targets", () => {
    const view = notificationView({
      id: 4,
      sender_name: "Bob",
      content: "hey @alice",
      created_at: "2026-01-02 10:00:00",
      channel_id: 10,
      message_id: 77,
    });
    assert.deepEqual(view, {
      title: "Bob mentioned you",
      content: "hey @alice",
      createdAt: "2026-01-02 10:00:00",
      mentionId: 4,
      channelId: 10,
      messageId: 77,
    });
  });

  test('a missing sender is "Someone"; targets fall back to the data member', () => {
    for (const sender of [undefined, null, ""]) {
      assert.equal(notificationView({ id: 1, sender_name: sender }).title, "Someone mentioned you");
    }
    const view = notificationView({ id: 2, data: { channel_id: 5, message_id: 6, content: "from data" } });
    assert.deepEqual([view.channelId, view.messageId, view.content], [5, 6, "from data"]);
    assert.deepEqual(
      [notificationView(null).mentionId, notificationView(null).channelId, notificationView(null).content],
      [null, null, ""],
    );
  });

  test("mentions are counted per channel, from the record or its data", () => {
    assert.deepEqual(
      mentionCountsByChannel([
        { id: 1, channel_id: 10 },
        { id: 2, channel_id: 10 },
        { id: 3, data: { channel_id: 11 } },
        { id: 4 },
        null,
      ]),
      { 10: 2, 11: 1 },
    );
    assert.deepEqual(mentionCountsByChannel(undefined), {});
    assert.deepEqual(mentionCountsByChannel("not a list"), {});
  });
});

describe("the sidebar", () => {
  test('"99+" above 99, the count itself up to 99', () => {
    for (const [count, text] of [
      [1, "1"],
      [9, "9"],
      [99, "99"],
      [100, "99+"],
      [150, "99+"],
      [100000, "99+"],
    ]) {
      assert.equal(unreadBadgeText(count), text, String(count));
    }
  });

  test("a row's accessible name carries the true counts, privacy and presence", () => {
    const cases = [
      [{ name: "general" }, "general"],
      [{ name: "general", unread: 150 }, "general, 150 unread messages"],
      [{ name: "general", unread: 1, mentions: 1 }, "general, 1 unread message, 1 mention"],
      [{ name: "secret", isPrivate: true, mentions: 3 }, "secret, private, 3 mentions"],
      [{ name: "Bob", presence: "online", unread: 2 }, "Bob, online, 2 unread messages"],
      [{ name: "Bob", presence: "offline" }, "Bob, offline"],
      [{ name: "", unread: 0, mentions: 0 }, "Unnamed"],
    ];
    for (const [row, name] of cases) assert.equal(sidebarRowLabel(row), name, JSON.stringify(row));
  });

  test("arrow keys move one row and stop at the ends; Home and End jump", () => {
    const cases = [
      [0, "ArrowDown", 3, 1],
      [2, "ArrowDown", 3, 2],
      [-1, "ArrowDown", 3, 0],
      [2, "ArrowUp", 3, 1],
      [0, "ArrowUp", 3, 0],
      [-1, "ArrowUp", 3, 2],
      [1, "Home", 3, 0],
      [1, "End", 3, 2],
      [1, "ArrowLeft", 3, null],
      [1, "Enter", 3, null],
      [0, "ArrowDown", 0, null],
    ];
    for (const [index, key, count, expected] of cases)
      assert.equal(nextRowIndex(index, key, count), expected, `${index} ${key} ${count}`);
  });
});

describe("keys", () => {
  test("the help lists exactly its nine rows in order", () => {
    assert.deepEqual(
      SHORTCUTS.map((s) => [s.keys, s.description]),
      [
        ["Enter", "Send message"],
        ["Shift+Enter", "New line"],
        ["Ctrl+K", "Search channels"],
        ["Escape", "Close panel / cancel edit"],
        ["Ctrl+B", "Bold text"],
        ["Ctrl+I", "Italic text"],
        ["@name", "Mention a user"],
        ["Up", "Edit last message (when input empty)"],
        ["Ctrl+/", "Show this help"],
      ],
    );
    assert.throws(() => SHORTCUTS.push({ keys: "x", description: "y" }), "the table cannot grow by accident");
  });

  test("key caps split on the plus sign, a plus key stays whole", () => {
    assert.deepEqual(keyCaps("Shift+Enter"), ["Shift", "Enter"]);
    assert.deepEqual(keyCaps("Ctrl+/"), ["Ctrl", "/"]);
    assert.deepEqual(keyCaps("@name"), ["@name"]);
    assert.deepEqual(keyCaps("Ctrl++"), ["Ctrl++"]);
  });

  test("Ctrl or Cmd with B or I is bold or italic; Shift, Alt or no modifier is nothing", () => {
    const cases = [
      [{ key: "b", ctrlKey: true }, "**"],
      [{ key: "B", ctrlKey: true }, "**"],
      [{ key: "b", metaKey: true }, "**"],
      [{ key: "i", ctrlKey: true }, "_"],
      [{ key: "i", metaKey: true }, "_"],
      [{ key: "b" }, null],
      [{ key: "b", ctrlKey: true, shiftKey: true }, null],
      [{ key: "i", ctrlKey: true, altKey: true }, null],
      [{ key: "k", ctrlKey: true }, null],
      [{ key: "u", ctrlKey: true }, null],
    ];
    for (const [event, marker] of cases) assert.equal(formatMarkerForKey(event), marker, JSON.stringify(event));
  });
});
