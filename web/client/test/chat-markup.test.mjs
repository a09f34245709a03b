// The message markup from its arguments alone: no page, no state. Checked on the output text.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { SafeHtml } from "../shared/dom.js";
import { actionBarMarkup, huddleCardMarkup, messageMarkup, reactionsMarkup } from "../chat/messages/markup.js";

const ANN = 1;
const BO = 2;

/** A message of `user_id` at a fixed time, with overrides. */
function message(fields = {}) {
  return { id: 40, channel_id: 10, user_id: ANN, content: "hi", created_at: "2026-12-01T10:00:00", ...fields };
}

/** The view of a message drawn at the head of its group, with overrides. */
function view(fields = {}) {
  return { continued: false, long: false, authorName: "Ann", authorId: ANN, replies: 0, viewerId: ANN, ...fields };
}

const actionsOf = (text) => [...text.matchAll(/data-action="(\w+)"/g)].map((m) => m[1]);

describe("message markup", () => {
  test("returns safe markup, the record's text escaped", () => {
    const markup = messageMarkup(message({ id: 41 }), view({ authorName: `<img src=x onerror="alert(1)">` }));
    assert.ok(markup instanceof SafeHtml);
    const text = String(markup);
    assert.match(text, /^<div class="message" data-msg-id="41" data-user-id="1">/);
    assert.ok(!text.includes("<img"), text);
    assert.match(text, /&lt;img src=x onerror=&quot;alert\(1\)&quot;&gt;/);
  });

  test("Edit and Delete are offered on the viewer's own messages only", () => {
    const cases = [
      // [what, author, viewer, actions]
      ["own message", ANN, ANN, ["react", "thread", "pin", "edit", "delete"]],
      ["someone else's", BO, ANN, ["react", "thread", "pin"]],
      ["nobody signed in", ANN, undefined, ["react", "thread", "pin"]],
      ["signed-out viewer as null", ANN, null, ["react", "thread", "pin"]],
    ];
    for (const [what, author, viewer, actions] of cases) {
      assert.deepEqual(
        actionsOf(String(messageMarkup(message({ user_id: author }), view({ viewerId: viewer })))),
        actions,
        what,
      );
    }
    // In the thread panel a reply has no "Reply in thread".
    assert.deepEqual(actionsOf(String(actionBarMarkup(message(), ANN, { inThread: true }))), [
      "react",
      "pin",
      "edit",
      "delete",
    ]);
  });

  test("a pinned message is marked and offers Unpin", () => {
    const text = String(messageMarkup(message({ pinned: true }), view()));
    assert.match(text, /class="message msg-pinned"/);
    assert.match(text, /msg-pin-mark/);
    assert.match(text, /data-action="pin"[^>]*title="Unpin"/);
  });

  test("the head of a group shows author and time, a continued message only a time hint", () => {
    const head = String(messageMarkup(message(), view({ authorName: "Ann Lee" })));
    assert.match(head, /<span class="msg-author" data-profile-user-id="1">Ann Lee<\/span>/);
    assert.match(head, /class="msg-avatar"/);
    const continued = String(messageMarkup(message(), view({ continued: true, authorName: "Ann Lee" })));
    assert.match(continued, /class="message msg-continued"/);
    assert.match(continued, /msg-time-hint/);
    assert.ok(!continued.includes("Ann Lee") && !continued.includes("msg-avatar"), continued);
  });

  test("an author who is not a known user leaves data-user-id empty", () => {
    assert.match(
      String(messageMarkup(message({ user_id: 77 }), view({ authorName: "User 77", authorId: null }))),
      /data-user-id=""/,
    );
  });

  test("a long text is clipped behind Show more; the reply count shows only when there are replies", () => {
    const long = String(messageMarkup(message(), view({ long: true, replies: 2 })));
    assert.match(long, /msg-text msg-text-truncated/);
    assert.match(long, /<button type="button" class="msg-show-more">Show more<\/button>/);
    assert.match(long, /data-thread-id="40"[^]*2 replies/);
    const short = String(messageMarkup(message(), view()));
    assert.ok(!short.includes("msg-show-more") && !short.includes("msg-thread-preview"), short);
  });

  test("reaction chips count per emoji and mark the viewer's own", () => {
    const reacted = message({
      reactions: [
        { emoji: "👍", user_id: BO },
        { emoji: "👍", user_id: ANN },
        { emoji: "🎉", user_id: BO },
      ],
    });
    const chips = (viewer) =>
      [
        ...String(reactionsMarkup(reacted, viewer)).matchAll(
          /class="msg-reaction( mine)?"[^>]*data-emoji="([^"]+)" aria-pressed="(\w+)"[^>]*>.*?<\/span> (\d+)<\/span>/g,
        ),
      ].map(([, mine, emoji, pressed, count]) => [emoji, !!mine, pressed, Number(count)]);
    assert.deepEqual(chips(ANN), [
      ["👍", true, "true", 2],
      ["🎉", false, "false", 1],
    ]);
    assert.deepEqual(chips(undefined), [
      ["👍", false, "false", 2],
      ["🎉", false, "false", 1],
    ]);
    assert.equal(String(reactionsMarkup(message(), ANN)), "");
  });
});

describe("huddle card markup", () => {
  const anchor = message({ id: 60, kind: "huddle_start", content: "Huddle in #general" });
  const cases = [
    // [what, record, view, toggle button text or null, thread button text, ended]
    ["joinable", anchor, { replies: 0, action: "join" }, "Join", "Open thread", false],
    ["in the call", anchor, { replies: 3, action: "leave" }, "Leave", "3 replies", false],
    ["no manager or not the active huddle", anchor, { replies: 1, action: null }, null, "1 reply", false],
    ["ended", { ...anchor, kind: "huddle_ended" }, { replies: 0, action: null }, null, "Open thread", true],
  ];
  for (const [what, record, cardView, toggle, threadText, ended] of cases) {
    test(what, () => {
      const text = String(huddleCardMarkup(record, cardView));
      const toggleButton = text.match(/data-huddle-action="toggle">.*?<\/i> (\w+)<\/button>/);
      assert.equal(toggleButton?.[1] ?? null, toggle);
      assert.match(text, new RegExp(`data-huddle-action="thread" data-thread-id="60">${threadText}</button>`));
      assert.equal(text.includes("msg-huddle-card ended"), ended);
      assert.match(text, /<div class="msg-huddle-title">Huddle in #general<\/div>/);
    });
  }

  test("a card without a title reads Huddle, its title escaped otherwise", () => {
    assert.match(
      String(huddleCardMarkup({ ...anchor, content: "" }, { replies: 0, action: null })),
      /msg-huddle-title">Huddle</,
    );
    assert.match(
      String(huddleCardMarkup({ ...anchor, content: "<b>x</b>" }, { replies: 0, action: null })),
      /&lt;b&gt;x&lt;\/b&gt;/,
    );
  });
});
