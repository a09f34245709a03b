// The chat client's pure rules, without a browser.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { escapeAttr, escapeHtml, html, trusted } from "../shared/dom.js";
import { initials, parseTimestamp, readableTextColor, timeAgo, userColor, USER_COLORS } from "../shared/format.js";
import { formatRoute, parseRoute } from "../chat/core/route.js";
import { validateChannelName, validateWorkspaceName } from "../chat/first-run-rules.js";
import {
  continuesGroup,
  isLongMessage,
  needsDateDivider,
  previewableImageType,
  replyCountText,
  summarizeReactions,
} from "../chat/messages/rules.js";
import {
  advanceSeq,
  bellBadgeText,
  isRefusal,
  mentionNotification,
  nextReconnectDelay,
  socketUrl,
  typingLine,
} from "../chat/live/rules.js";
import { formatSize } from "../chat/messages/markup.js";
import { unreadBadgeText } from "../chat/sidebar/sidebar.js";

describe("userColor", () => {
  // Expected entries computed independently with 32-bit shifts and unbounded subtraction.
  const cases = [
    ["a", 7],
    ["ab", 0],
    ["", 0],
    ["Alice Martin", 14],
    ["Bob Chen", 3],
    // The hash leaves the 32-bit range here: only the shift truncates, the sum does not.
    ["Zoë 🚀 Quinn-Ødegård the Third of Many Names", 0],
  ];
  for (const [name, index] of cases) {
    test(JSON.stringify(name), () => assert.equal(userColor(name), USER_COLORS[index]));
  }
  test("has the 15 colours", () => assert.equal(new Set(USER_COLORS).size, 15));
  test("initials read well on every colour", () => {
    const light = USER_COLORS.filter((c) => readableTextColor(c) === "#ffffff");
    assert.deepEqual(light, ["#9b59b6", "#795548", "#673ab7"]);
    assert.equal(readableTextColor("#f1c40f"), "#000000");
    // Small bold initials need 4.5:1 (WCAG AA) on each of the 15 colours.
    const luminance = (hex) => {
      const [r, g, b] = [1, 3, 5]
        .map((at) => parseInt(hex.slice(at, at + 2), 16) / 255)
        .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    for (const colour of USER_COLORS) {
      const [a, b] = [luminance(colour), luminance(readableTextColor(colour))].sort((x, y) => y - x);
      assert.ok((a + 0.05) / (b + 0.05) >= 4.5, colour);
    }
  });
});

describe("initials", () => {
  const cases = [
    ["Alice Martin", "AM"],
    ["alice", "A"],
    ["ada lovelace byron", "AL"],
    ["", "?"],
    ["   ", "?"],
    ["  two   spaces ", "TS"],
    ["<b> x", "<X"],
    ["émile zola", "ÉZ"],
  ];
  for (const [name, expected] of cases) test(JSON.stringify(name), () => assert.equal(initials(name), expected));
});

describe("times", () => {
  const now = Date.parse("2026-12-15T12:00:00Z");
  const cases = [
    ["2026-12-15 11:59:30", "just now"],
    ["2026-12-15 11:59:01", "just now"],
    ["2026-12-15 11:59:00", "1m ago"],
    ["2026-12-15 11:00:01", "59m ago"],
    ["2026-12-15 11:00:00", "1h ago"],
    ["2026-12-14 12:00:01", "23h ago"],
    ["2026-12-14 12:00:00", "1d ago"],
    ["2026-12-01 12:00:00", "14d ago"],
    // Already zoned: read as given, not with a second zone.
    ["2026-12-15T11:00:00Z", "1h ago"],
    ["2026-12-15T12:30:00+01:00", "30m ago"],
  ];
  for (const [stamp, expected] of cases) test(`timeAgo ${stamp}`, () => assert.equal(timeAgo(stamp, now), expected));
  test("zone-less backend times are UTC", () => {
    assert.equal(parseTimestamp("2026-12-15 09:30:00").toISOString(), "2026-12-15T09:30:00.000Z");
  });
});

describe("escaping", () => {
  test("content and attributes", () => {
    assert.equal(escapeHtml(`<a href="x">&'`), `&lt;a href="x"&gt;&amp;'`);
    assert.equal(escapeAttr(`"'<>&`), "&quot;&#39;&lt;&gt;&amp;");
    assert.equal(escapeHtml(null), "");
  });
  test("html escapes every value but trusted markup", () => {
    const name = `"><img src=x onerror=alert(1)>`;
    const out = html`<div title="${name}">${name}${trusted("<b>ok</b>")}${[html`<i>${"&"}</i>`]}${false}</div>`.text;
    assert.equal(
      out,
      `<div title="&quot;&gt;&lt;img src=x onerror=alert(1)&gt;">&quot;&gt;&lt;img src=x onerror=alert(1)&gt;<b>ok</b><i>&amp;</i></div>`,
    );
  });
});

describe("routes", () => {
  const parse = [
    ["#/3/7/thread/42", { workspaceId: 3, channelId: 7, messageId: null, threadId: 42, editId: null }],
    ["#/3/7/msg/5", { workspaceId: 3, channelId: 7, messageId: 5, threadId: null, editId: null }],
    ["#/3/7/edit/9", { workspaceId: 3, channelId: 7, messageId: null, threadId: null, editId: 9 }],
    ["#3//7/", { workspaceId: 3, channelId: 7, messageId: null, threadId: null, editId: null }],
    ["#/99", { workspaceId: 99, channelId: null, messageId: null, threadId: null, editId: null }],
    ["", { workspaceId: null, channelId: null, messageId: null, threadId: null, editId: null }],
    ["#/x/y", { workspaceId: null, channelId: null, messageId: null, threadId: null, editId: null }],
    ["#/3/7/thread", { workspaceId: 3, channelId: 7, messageId: null, threadId: null, editId: null }],
    ["#/3/7/other/4", { workspaceId: 3, channelId: 7, messageId: null, threadId: null, editId: null }],
  ];
  for (const [hash, expected] of parse)
    test(`parse ${JSON.stringify(hash)}`, () => assert.deepEqual(parseRoute(hash), expected));
  const format = [
    [[3], "#/3"],
    [[3, 7], "#/3/7"],
    [[3, 7, "thread", 42], "#/3/7/thread/42"],
    [[3, 7, "thread"], "#/3/7"],
    [[3, null, "msg", 4], "#/3"],
    [["a/b"], "#/a%2Fb"],
  ];
  for (const [args, expected] of format)
    test(`format ${JSON.stringify(args)}`, () => assert.equal(formatRoute(...args), expected));
  test("round trip", () => assert.deepEqual(parseRoute(formatRoute(3, 7, "msg", 12)).messageId, 12));
});

describe("first-run validation", () => {
  const channel = [
    ["general", null],
    ["dev_ops-2", null],
    ["  general  ", null],
    ["9lives", null],
    ["", "Channel name is required."],
    ["   ", "Channel name is required."],
    ["General", 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.'],
    ["-x", 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.'],
    ["two words", 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.'],
    ["a".repeat(80), null],
    ["a".repeat(81), "Max 80 characters."],
  ];
  for (const [value, expected] of channel)
    test(`channel ${JSON.stringify(value.slice(0, 12))}`, () => assert.equal(validateChannelName(value), expected));
  const workspace = [
    ["Acme", null],
    ["", "Workspace name is required."],
    [" \t ", "Workspace name is required."],
    ["W".repeat(80), null],
    ["W".repeat(81), "Max 80 characters."],
  ];
  for (const [value, expected] of workspace)
    test(`workspace ${JSON.stringify(value.slice(0, 12))}`, () => assert.equal(validateWorkspaceName(value), expected));
});

describe("grouping, dividers and truncation", () => {
  const at = (minutes, user = 1, extra = {}) => ({
    user_id: user,
    created_at: `2026-12-15 10:${String(minutes).padStart(2, "0")}:00`,
    ...extra,
  });
  const cases = [
    ["same author 4 minutes apart", at(0), at(4), false, true],
    ["same author 6 minutes apart", at(0), at(6), false, false],
    ["exactly five minutes", at(0), at(5), false, false],
    ["another author", at(0), at(1, 2), false, false],
    ["after a date divider", at(0), at(1), true, false],
    ["after a huddle card", at(0, 1, { kind: "huddle_start" }), at(1), false, false],
    ["nothing before", null, at(1), false, false],
    ["messages without an author never group", at(0, null), at(1, null), false, false],
  ];
  for (const [name, previous, message, divider, expected] of cases) {
    test(name, () => assert.equal(continuesGroup(previous, message, divider), expected));
  }
  test("a divider before the first message and between days", () => {
    const now = new Date("2026-12-15T12:00:00Z");
    assert.equal(needsDateDivider(null, at(0), now), true);
    assert.equal(needsDateDivider(at(0), at(9), now), false);
    assert.equal(needsDateDivider({ created_at: "2026-12-13 10:00:00" }, at(0), now), true);
  });
  const long = [
    ["10 short lines", Array(10).fill("x").join("\n"), false],
    ["11 short lines", Array(11).fill("x").join("\n"), true],
    ["600 characters", "y".repeat(600), false],
    ["601 characters", "y".repeat(601), true],
    ["empty", "", false],
    ["missing", undefined, false],
  ];
  for (const [name, content, expected] of long)
    test(`long: ${name}`, () => assert.equal(isLongMessage(content), expected));
});

describe("reactions and counts", () => {
  test("one chip per emoji in order of first appearance", () => {
    const chips = summarizeReactions(
      [
        { emoji: "👍", user_id: 2 },
        { emoji: "🎉", user_id: 1 },
        { emoji: "👍", user_id: 1 },
        { emoji: "👍", user_id: 3 },
        null,
      ],
      1,
    );
    assert.deepEqual(chips, [
      { emoji: "👍", count: 3, mine: true },
      { emoji: "🎉", count: 1, mine: true },
    ]);
    assert.deepEqual(summarizeReactions(undefined, 1), []);
  });
  test("reply counts", () => {
    assert.equal(replyCountText(1), "1 reply");
    assert.equal(replyCountText(2), "2 replies");
  });
  const sizes = [
    [0, "0 B"],
    [undefined, "0 B"],
    [512, "512 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048576, "1 MB"],
    [26 * 1048576, "26 MB"],
    [1073741824 * 3, "3 GB"],
  ];
  for (const [bytes, expected] of sizes) test(`size ${bytes}`, () => assert.equal(formatSize(bytes), expected));
  const badges = [
    [1, "1"],
    [99, "99"],
    [100, "99+"],
    [150, "99+"],
  ];
  for (const [count, expected] of badges) {
    test(`badges ${count}`, () => {
      assert.equal(unreadBadgeText(count), expected);
      assert.equal(bellBadgeText(count), expected);
    });
  }
  test("an empty bell", () => assert.equal(bellBadgeText(0), ""));
});

describe("previewableImageType", () => {
  // Only the types the server shows inline are drawn as images; SVG, lists and anything else are
  // offered as downloads.
  const cases = [
    ["image/png", "image/png"],
    ["IMAGE/JPEG", "image/jpeg"],
    [" image/gif ; x=y", "image/gif"],
    ["image/webp", "image/webp"],
    ["image/svg+xml", ""],
    ["image/svg+xml;charset=utf-8", ""],
    ["image/png, text/html", ""],
    ["text/plain", ""],
    ["image/", ""],
    ["", ""],
    [undefined, ""],
    [null, ""],
  ];
  for (const [mimeType, expected] of cases) {
    test(JSON.stringify(mimeType), () => assert.equal(previewableImageType(mimeType), expected));
  }
});

describe("live connection rules", () => {
  const page = { protocol: "http:", host: "127.0.0.1:8080" };
  test("the first connection never resumes", () => {
    assert.equal(
      socketUrl(page, "/apps/x/ui", 4, { hasConnectedBefore: false, lastSeq: 9 }),
      "ws://127.0.0.1:8080/apps/x/ui/ws/user/4",
    );
  });
  test("a reconnect resumes only with events seen", () => {
    assert.equal(socketUrl(page, "", 4, { hasConnectedBefore: true, lastSeq: 0 }), "ws://127.0.0.1:8080/ws/user/4");
    assert.equal(
      socketUrl(page, "", 4, { hasConnectedBefore: true, lastSeq: 9 }),
      "ws://127.0.0.1:8080/ws/user/4?resume_from=9",
    );
    assert.equal(
      socketUrl({ protocol: "https:", host: "h" }, "", 4, { hasConnectedBefore: true, lastSeq: 1 }),
      "wss://h/ws/user/4?resume_from=1",
    );
  });
  test("reconnect delays double up to 30 s", () => {
    const delays = [1000];
    while (delays.length < 8) delays.push(nextReconnectDelay(delays.at(-1)));
    assert.deepEqual(delays, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });
  // The server's answers to a broken frame (1002, 1007, 1009) are no refusal: the tab reconnects.
  const codes = [
    [1000, false],
    [1001, false],
    [1002, false],
    [1006, false],
    [1007, false],
    [1008, true],
    [1009, false],
    [1011, true],
    [3999, false],
    [4000, true],
    [4001, true],
  ];
  for (const [code, refused] of codes) test(`close ${code}`, () => assert.equal(isRefusal(code), refused));
  const seqs = [
    ["a higher seq moves it", 3, { seq: 4 }, 4],
    ["a lower seq leaves it", 9, { seq: 7 }, 9],
    ["control frames carry none", 9, { type: "ping", ts: 100 }, 9],
    ["a text seq is not a number", 2, { seq: "50" }, 2],
  ];
  for (const [name, last, frame, expected] of seqs) test(name, () => assert.equal(advanceSeq(last, frame), expected));
  // The first numbered frame of a socket: a lower seq is a numbering begun afresh (a restarted
  // server, another server instance), which the cursor follows.
  const firstSeqs = [
    ["a socket's first seq above the cursor moves it", 3, { seq: 4 }, 4],
    ["a socket's first seq below the cursor replaces it", 57, { seq: 1 }, 1],
    ["a socket's first seq equal to the cursor keeps it", 5, { seq: 5 }, 5],
    ["a control frame first leaves it", 57, { type: "ping", ts: 100 }, 57],
  ];
  for (const [name, last, frame, expected] of firstSeqs)
    test(name, () => assert.equal(advanceSeq(last, frame, true), expected));
  const lines = [
    [[], ""],
    [["Ann"], "Ann is typing..."],
    [["Ann", "Bo"], "Ann, Bo are typing..."],
    [["A", "B", "C"], "A, B, C are typing..."],
  ];
  for (const [names, expected] of lines)
    test(`typing line ${names.length}`, () => assert.equal(typingLine(names), expected));
  test("mention notifications read `data`, else the mention", () => {
    const users = { 2: "Bob" };
    const channels = { 7: "general" };
    const fromData = mentionNotification(
      { id: 5, data: { sender_id: 2, channel_id: 7, content: "hi", message_id: 9 } },
      (id) => users[id] ?? null,
      (id) => channels[id] ?? null,
    );
    assert.deepEqual(fromData, {
      sender: "Bob",
      channelName: "general",
      content: "hi",
      channelId: 7,
      messageId: 9,
      mentionId: 5,
    });
    const bare = mentionNotification(
      { id: 6, channel_id: 8 },
      () => null,
      () => null,
    );
    assert.deepEqual(bare, {
      sender: "Someone",
      channelName: "",
      content: "",
      channelId: 8,
      messageId: null,
      mentionId: 6,
    });
  });
});
