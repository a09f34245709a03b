// Finding one's way around the chat, end to end through the dev stack: message search, the
// notifications dropdown, the "99+" badge and the filter, the page-wide keys, the sidebar from
// the keyboard, dialogs that keep and give back the focus, accessibility scans, screenshots.
//
//   node tests/browser/chat_find.test.mjs <build-dir> [screenshot-dir]

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { startSeededStack } from "./chat_pages.mjs";
import { BASE_PATH } from "./devstack.mjs";
import { animationsSettled, axeViolations, chatSettled, openChat, suiteArguments, waitForOpenRow } from "./harness.mjs";

const [buildDir, screenshotDir] = suiteArguments(import.meta.url, "<build-dir> [screenshot-dir]");

let stack;
let ids;
let channels;
let send;
before(async () => {
  ({ stack, ids, channels, send } = await startSeededStack(buildDir));
});
after(async () => stack?.close());

const open = (user, options = {}) => openChat(stack, user, options);
const activeId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("data-channel-id") || document.activeElement?.tagName);
const noErrors = (...pages) => assert.deepEqual(pages.flatMap((p) => p.errors), []);

/** Opens the search with Ctrl+K, types the query and waits for the result area to settle on it. */
async function search(page, query) {
  await page.keyboard.press("Control+k");
  await page.waitForSelector("#search-modal #search-input");
  assert.equal(await activeId(page), "search-input");
  await page.fill("#search-input", query);
  await page.waitForSelector("#search-results .search-result, #search-results .search-empty, #search-results .search-error");
}

const HOSTILE = `<img src=x onerror="window.__xss=1"> "quoted' \\back <script>window.__xss=2</script>`;

describe("message search", () => {
  test("finds a message with hostile text, shows it inert, and a click selects its channel at the message", async () => {
    const token = `needle${Date.now()}`;
    const message = await send("bob", channels.engineering, `${token} ${HOSTILE}`);
    const alice = await open("alice", { hash: `#/1/${channels.general}` });
    await alice.focus("#msg-input");
    await search(alice, token);
    const cards = await alice.$$eval("#search-results .search-result", (cards) => cards.map((c) => ({
      who: c.querySelector(".search-result-who").textContent,
      text: c.querySelector(".search-result-text").textContent,
      channel: c.getAttribute("data-channel-id"),
      elements: c.querySelectorAll("img, script").length,
    })));
    assert.deepEqual(cards, [{ who: "Bob Chen in #engineering", text: `${token} ${HOSTILE}`, channel: String(channels.engineering), elements: 0 }]);
    assert.equal(await alice.textContent("#search-status"), "1 result");

    // Opening it again while open only puts the keyboard back in the field.
    await alice.focus("#search-results .search-result");
    await alice.keyboard.press("Control+k");
    assert.equal(await alice.$$eval("#search-modal", (m) => m.length), 1);
    assert.equal(await activeId(alice), "search-input");

    await alice.click("#search-results .search-result");
    await waitForOpenRow(alice, channels.engineering);
    assert.equal(await alice.$("#search-modal"), null);
    await alice.waitForSelector(`.message[data-msg-id="${message.id}"].msg-highlight`);
    assert.equal(await alice.evaluate(() => window.__xss), undefined);
    noErrors(alice);
    await alice.context().close();
  });

  test("no result, an emptied field, a failure with markup in its text, and Escape", async () => {
    const alice = await open("alice", { hash: `#/1/${channels.general}` });
    await search(alice, `nothing-matches-${Date.now()}`);
    assert.equal(await alice.textContent("#search-results"), "No results found.");
    await alice.fill("#search-input", "   ");
    await alice.waitForFunction(() => document.querySelectorAll("#search-results > *").length === 0);

    await alice.route(`**${BASE_PATH}/rpc`, async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.method !== "message.search") return route.continue();
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ jsonrpc: "2.0", id: body.id, error: { code: -32000, message: "index <b>offline</b>" } }) });
    });
    await alice.fill("#search-input", "anything");
    await alice.waitForSelector("#search-results .search-error");
    assert.equal(await alice.textContent("#search-results .search-error"), "Search failed: index <b>offline</b>");
    assert.equal(await alice.$("#search-results b"), null);
    await alice.unroute(`**${BASE_PATH}/rpc`);
    // The dialog stays usable after a failure.
    await alice.fill("#search-input", "rollout");
    await alice.waitForSelector("#search-results .search-result");

    await alice.press("#search-input", "Escape");
    assert.equal(await alice.$("#search-modal"), null);
    noErrors(alice);
    await alice.context().close();
  });
});

describe("notifications", () => {
  test("B mentions A: one mention opens its channel and is read, \"Mark all as read\" empties the badge", async () => {
    await send("bob", channels.general, "@dave the <b>rollout</b> notes are up");
    const second = await send("bob", channels.random, "@dave lunch?");
    const dave = await open("dave", { hash: `#/1/${channels.engineering}` });
    await dave.waitForFunction(() => document.getElementById("notif-badge").textContent === "2");

    await dave.click("#notif-btn");
    await dave.waitForSelector("#notif-dropdown");
    const rows = await dave.$$eval("#notif-dropdown .notif-item", (items) => items.map((i) => [
      i.querySelector(".notif-item-title").textContent, i.querySelector(".notif-item-text").textContent]));
    assert.deepEqual(rows, [["Bob Chen mentioned you", "@dave lunch?"], ["Bob Chen mentioned you", "@dave the <b>rollout</b> notes are up"]]);
    assert.equal(await dave.$("#notif-dropdown .notif-item-text b"), null);
    assert.equal(await dave.evaluate(() => document.activeElement.classList.contains("notif-item")), true);
    // The dropdown hangs under the bell, right edges together (measured once it has popped in).
    await dave.$eval("#notif-dropdown", (e) => Promise.all(e.getAnimations().map((a) => a.finished)));
    const [bell, box] = await dave.evaluate(() => [document.getElementById("notif-btn"), document.getElementById("notif-dropdown")]
      .map((e) => e.getBoundingClientRect()).map((r) => ({ bottom: r.bottom, top: r.top, right: r.right, width: r.width })));
    assert.equal(Math.round(box.top - bell.bottom), 4);
    assert.equal(Math.round(box.right), Math.round(bell.right));
    assert.equal(box.width, 350);

    await dave.click(`#notif-dropdown .notif-item[data-mention-id]:has-text("lunch")`);
    await waitForOpenRow(dave, channels.random);
    assert.equal(await dave.$("#notif-dropdown"), null);
    await dave.waitForSelector(`.message[data-msg-id="${second.id}"]`);
    await dave.waitForFunction(() => document.getElementById("notif-badge").textContent === "1");

    // A second click on the bell closes it; a click outside closes it too.
    await dave.click("#notif-btn");
    await dave.click("#notif-btn");
    assert.equal(await dave.$("#notif-dropdown"), null);
    await dave.click("#notif-btn");
    await dave.mouse.click(600, 400);
    assert.equal(await dave.$("#notif-dropdown"), null);

    await dave.click("#notif-btn");
    await dave.click("#notif-dropdown [data-notif-mark-all]");
    await dave.waitForFunction(() => document.getElementById("notif-badge").hidden);
    assert.equal(await dave.$("#notif-dropdown"), null);
    const unread = await stack.rpc("mention.list", { user_id: ids.dave, unread_only: true }, { as: "dave" });
    assert.deepEqual(unread, []);
    await dave.click("#notif-btn");
    assert.equal(await dave.textContent("#notif-dropdown .notif-empty"), "No new notifications");
    noErrors(dave);
    await dave.context().close();
  });
});

describe("the sidebar", () => {
  let bulk;
  before(async () => {
    // Named to sort after "engineering": the first channel of the list is selected (and read) on
    // the way to the channel a link names.
    bulk = await stack.rpc("channel.create", { workspace_id: 1, name: "unread-bulk", kind: "channel", created_by: ids.carol }, { as: "carol" });
    await stack.rpc("channel.member.add", { channel_id: bulk.id, user_id: ids.bob, caller_id: ids.carol }, { as: "carol" });
    for (let i = 0; i < 149; i++) await send("bob", bulk.id, `bulk message ${i}`);
    await send("bob", bulk.id, "and @carol, the last one");
  });

  test("150 unread show \"99+\"; the row's accessible name says 150 and the mention", async () => {
    const carol = await open("carol", { hash: `#/1/${channels.general}` });
    await carol.waitForFunction((id) => document.querySelector(`[data-channel-id="${id}"] .unread-badge`)?.textContent === "99+", bulk.id);
    const row = carol.getByRole("listitem", { name: "unread-bulk, 150 unread messages, 1 mention" });
    assert.equal(await row.count(), 1);
    const labels = await carol.evaluate(() => [...document.querySelectorAll("#channels-list .channel-item")].map((r) => r.getAttribute("aria-label")));
    assert.ok(labels.some((l) => /^leadership, private\b/.test(l)), labels.join(" | "));
    noErrors(carol);
    await carol.context().close();
  });

  test("the filter \"gen\" hides every channel, canvas and direct-message row without it", async () => {
    const alice = await open("alice", { hash: `#/1/${channels.random}` });
    await alice.waitForSelector("#canvas-list .channel-item");
    await alice.fill("#channel-search", "gen");
    const rows = await alice.$$eval(".channel-item, .dm-item", (rows) => rows.map((r) => [r.querySelector(".ch-name").textContent.toLowerCase(), r.hidden]));
    assert.ok(rows.some(([name]) => name.includes("gen")));
    assert.ok(rows.some(([, hidden]) => hidden), "something is hidden");
    for (const [name, hidden] of rows) assert.equal(hidden, !name.includes("gen"), name);
    // The list's one Tab stop is a shown row.
    assert.equal(await alice.$eval('#channels-list [tabindex="0"]', (r) => r.hidden), false);
    await alice.fill("#channel-search", "");
    assert.equal(await alice.$$eval(".channel-item[hidden], .dm-item[hidden]", (r) => r.length), 0);
    noErrors(alice);
    await alice.context().close();
  });

  test("arrow keys move through each list, Enter selects, a redraw keeps the focus", async () => {
    const alice = await open("alice", { hash: `#/1/${channels.engineering}` });
    const order = await alice.$$eval("#channels-list .channel-item", (rows) => rows.map((r) => r.getAttribute("data-channel-id")));
    const stops = () => alice.$$eval("#channels-list .channel-item", (rows) => rows.filter((r) => r.tabIndex === 0).map((r) => r.getAttribute("data-channel-id")));
    assert.deepEqual(await stops(), [String(channels.engineering)], "the viewed channel is the list's Tab stop");

    // Tab from the filter passes the section's own controls, then lands on the list's stop.
    await alice.focus("#channel-search");
    for (let i = 0; i < 6 && !(await alice.evaluate(() => document.activeElement.closest("#channels-list"))); i++) await alice.keyboard.press("Tab");
    assert.equal(await activeId(alice), String(channels.engineering));
    await alice.keyboard.press("ArrowDown");
    const next = order[order.indexOf(String(channels.engineering)) + 1];
    assert.equal(await activeId(alice), next);
    assert.deepEqual(await stops(), [next]);
    await alice.keyboard.press("End");
    assert.equal(await activeId(alice), order.at(-1));
    await alice.keyboard.press("ArrowDown");
    assert.equal(await activeId(alice), order.at(-1), "stops at the end");
    await alice.keyboard.press("Home");
    assert.equal(await activeId(alice), order[0]);
    await alice.keyboard.press("ArrowUp");
    assert.equal(await activeId(alice), order[0], "stops at the start");
    await alice.keyboard.press("ArrowDown");
    const focused = await activeId(alice);
    // A redraw (unread counts arriving) keeps the focus on the same row.
    await alice.evaluate(() => updateUnreadCounts());
    assert.equal(await activeId(alice), focused);
    await alice.keyboard.press("Enter");
    await waitForOpenRow(alice, focused);

    // The direct-message list is its own stop; its row is named with presence.
    const dmLabel = await alice.$eval('#dm-list [tabindex="0"]', (r) => r.getAttribute("aria-label"));
    assert.match(dmLabel, /^Bob Chen, (online|offline)/);
    noErrors(alice);
    await alice.context().close();
  });
});

describe("page-wide keys", () => {
  test("Escape closes the emoji picker, then the dialog, then the thread", async () => {
    const parent = await send("alice", channels.random, "escape order parent");
    const alice = await open("alice", { hash: `#/1/${channels.random}/thread/${parent.id}` });
    await alice.waitForSelector("#thread-panel:not([hidden])");
    await alice.click('.composer button[title="Emoji"]');
    await alice.waitForSelector("#emoji-picker:not([hidden])");
    await alice.keyboard.press("Control+/");
    await alice.waitForSelector("#shortcuts-modal");
    const visible = () => alice.evaluate(() => [
      !document.getElementById("emoji-picker").hidden, !!document.getElementById("shortcuts-modal"), !document.getElementById("thread-panel").hidden]);
    assert.deepEqual(await visible(), [true, true, true]);
    await alice.keyboard.press("Escape");
    assert.deepEqual(await visible(), [false, true, true]);
    await alice.keyboard.press("Escape");
    assert.deepEqual(await visible(), [false, false, true]);
    await alice.keyboard.press("Escape");
    assert.deepEqual(await visible(), [false, false, false]);
    noErrors(alice);
    await alice.context().close();
  });

  test("Ctrl+K searches, Ctrl+/ lists the nine shortcuts", async () => {
    const alice = await open("alice", { hash: `#/1/${channels.general}` });
    await alice.focus("#msg-input");
    await alice.keyboard.press("Control+k");
    await alice.waitForSelector("#search-modal");
    assert.equal(await activeId(alice), "search-input");
    await alice.keyboard.press("Escape");
    await alice.keyboard.press("Control+/");
    await alice.waitForSelector("#shortcuts-modal");
    assert.equal(await alice.textContent("#shortcuts-title"), " Keyboard Shortcuts");
    const rows = await alice.$$eval("#shortcuts-modal dt", (dts) => dts.map((dt) => [
      [...dt.querySelectorAll("kbd")].map((k) => k.textContent).join("+"), dt.nextElementSibling.textContent]));
    assert.deepEqual(rows, [
      ["Enter", "Send message"], ["Shift+Enter", "New line"], ["Ctrl+K", "Search channels"],
      ["Escape", "Close panel / cancel edit"], ["Ctrl+B", "Bold text"], ["Ctrl+I", "Italic text"],
      ["@name", "Mention a user"], ["Up", "Edit last message (when input empty)"], ["Ctrl+/", "Show this help"],
    ]);
    await alice.click("#shortcuts-modal [data-shortcuts-close]");
    assert.equal(await alice.$("#shortcuts-modal"), null);
    // "?" types itself in the composer, and opens the help anywhere else (the welcome hint).
    await alice.focus("#msg-input");
    await alice.keyboard.type("?");
    assert.equal(await alice.inputValue("#msg-input"), "?");
    assert.equal(await alice.$("#shortcuts-modal"), null);
    await alice.fill("#msg-input", "");
    await alice.evaluate(() => document.activeElement.blur());
    await alice.keyboard.type("?");
    await alice.waitForSelector("#shortcuts-modal");
    noErrors(alice);
    await alice.context().close();
  });

  test("ArrowUp in an empty composer edits the newest own message; Ctrl+B and Ctrl+I format", async () => {
    const older = await send("alice", channels.engineering, "my older words");
    const newest = await send("alice", channels.engineering, "my newest words");
    await send("bob", channels.engineering, "someone else's after mine");
    const alice = await open("alice", { hash: `#/1/${channels.engineering}` });
    await alice.fill("#msg-input", "draft");
    await alice.press("#msg-input", "ArrowUp");
    assert.equal(await alice.$(".msg-edit-input"), null, "not with text in the composer");
    await alice.fill("#msg-input", "");
    await alice.press("#msg-input", "ArrowUp");
    await alice.waitForSelector(`.message[data-msg-id="${newest.id}"] .msg-edit-input`);
    assert.equal(await alice.$(`.message[data-msg-id="${older.id}"] .msg-edit-input`), null);
    await alice.press(".msg-edit-input", "Escape");

    await alice.fill("#msg-input", "word");
    await alice.evaluate(() => document.getElementById("msg-input").select());
    await alice.keyboard.press("Control+b");
    assert.equal(await alice.inputValue("#msg-input"), "**word**");
    await alice.evaluate(() => { const i = document.getElementById("msg-input"); i.setSelectionRange(i.value.length, i.value.length); });
    await alice.keyboard.type(" ");
    await alice.keyboard.press("Control+i");
    await alice.keyboard.type("slanted");
    assert.equal(await alice.inputValue("#msg-input"), "**word** _slanted_");
    assert.equal(await alice.$eval("#send-btn", (b) => b.disabled), false);
    noErrors(alice);
    await alice.context().close();
  });
});

describe("dialogs and the keyboard", () => {
  const cases = [
    ["search", 'button[title="Search (Ctrl+K)"]', "#search-modal"],
    ["shortcut help", 'button[title="Keyboard shortcuts"]', "#shortcuts-modal"],
    ["notifications", "#notif-btn", "#notif-dropdown"],
  ];
  for (const [name, opener, dialog] of cases) {
    test(`${name}: Tab stays inside while open, Escape gives the focus back to its button`, async () => {
      const alice = await open("alice", { hash: `#/1/${channels.general}` });
      await alice.focus(opener);
      await alice.keyboard.press("Enter");
      await alice.waitForSelector(dialog);
      for (const key of ["Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
        await alice.keyboard.press(key);
        assert.equal(await alice.evaluate((s) => document.querySelector(s).contains(document.activeElement), dialog), true, `${name} after ${key}`);
      }
      await alice.keyboard.press("Escape");
      assert.equal(await alice.$(dialog), null);
      assert.equal(await alice.evaluate((s) => document.activeElement === document.querySelector(s), opener), true);
      noErrors(alice);
      await alice.context().close();
    });
  }
});

describe("accessibility", () => {
  test("the search dialog, the notifications dropdown and the shortcut help, dark and light", async () => {
    await send("bob", channels.general, "@carol the accessibility review is at **three**");
    for (const theme of ["dark", "light"]) {
      const carol = await open("carol", { theme, hash: `#/1/${channels.general}` });
      await search(carol, "rollout");
      assert.deepEqual(await axeViolations(carol, [["#search-modal"]]), [], `search ${theme}`);
      await carol.keyboard.press("Escape");
      await carol.waitForFunction(() => !document.getElementById("notif-badge").hidden);
      await carol.click("#notif-btn");
      assert.deepEqual(await axeViolations(carol, [["#notif-dropdown"]]), [], `notifications ${theme}`);
      await carol.keyboard.press("Escape");
      await carol.keyboard.press("Control+/");
      assert.deepEqual(await axeViolations(carol, [["#shortcuts-modal"]]), [], `shortcuts ${theme}`);
      noErrors(carol);
      await carol.context().close();
    }
  });
});

describe("screenshots", { skip: !screenshotDir }, () => {
  test("search results and the notifications dropdown, dark and light", async () => {
    await send("dave", channels.engineering, "The deploy checklist for the **rollout** is pinned in #general.");
    await send("bob", channels.random, "@alice can you review the rollout plan before lunch?");
    await send("carol", channels.general, "@alice rollout retro moved to Thursday 10:00");
    // Not in "engineering": the first channel of the list is read on the way to the linked one.
    await send("carol", channels.leadership, "@alice the rollout budget is approved, thanks for the quick numbers");
    for (const theme of ["dark", "light"]) {
      const alice = await open("alice", { theme, hash: `#/1/${channels.general}` });
      await chatSettled(alice);
      await search(alice, "rollout");
      await alice.evaluate(animationsSettled);
      await alice.screenshot({ path: join(screenshotDir, `chat-search-${theme}.png`) });
      await alice.keyboard.press("Escape");
      await alice.waitForFunction(() => !document.getElementById("notif-badge").hidden);
      await alice.click("#notif-btn");
      await alice.evaluate(animationsSettled);
      await alice.screenshot({ path: join(screenshotDir, `chat-notifications-${theme}.png`) });
      await alice.context().close();
    }
  });
});
