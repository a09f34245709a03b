// What people do to messages, end to end through the dev stack: threads, edits, deletions,
// pins, the context menu, reactions, mentions, emoji, attachments, canvases, reading back.
//
//   node tests/browser/chat_messages.test.mjs <build-dir> [screenshot-dir]

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { startSeededStack } from "./chat_pages.mjs";
import { chatSettled, openChat, suiteArguments } from "./harness.mjs";

const [buildDir, screenshotDir] = suiteArguments(import.meta.url, "<build-dir> [screenshot-dir]");

let stack;
let ids;
let channels;
let send;
before(async () => {
  ({ stack, ids, channels, send } = await startSeededStack(buildDir));
});
after(async () => stack?.close());

// Large files go to the file chooser from disk: sending their bytes through the browser's
// protocol is slow under the sanitizers.
const fileDir = mkdtempSync(join(tmpdir(), "orvo-files-"));
after(() => rmSync(fileDir, { recursive: true, force: true }));
function fileOnDisk(name, bytes) {
  const path = join(fileDir, name);
  writeFileSync(path, bytes);
  return path;
}

const open = (user, options = {}) => openChat(stack, user, { dialogs: "accept", ...options });

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const toasts = (page) => page.evaluate(() => window.__toasts);

describe("threads", () => {
  test("a reply is seen live, the badge counts without a redraw, closing drops pending uploads", async () => {
    const parent = await send("alice", channels.random, "thread starter");
    const alice = await open("alice", { hash: `#/1/${channels.random}` });
    const bob = await open("bob", { hash: `#/1/${channels.random}` });
    const bobParent = await bob.$(`.message[data-msg-id="${parent.id}"]`);
    assert.equal(await bobParent.$(".msg-thread-preview"), null);

    await alice.hover(`.message[data-msg-id="${parent.id}"]`);
    await alice.click(`.message[data-msg-id="${parent.id}"] .msg-action-btn[data-action="thread"]`);
    await alice.waitForSelector("#thread-panel:not([hidden]) #thread-parent-text");
    assert.equal(await alice.evaluate(() => location.hash.endsWith(`/thread/${state.threadParent.id}`)), true);
    assert.equal(await alice.$("#thread-messages .msg-action-btn[data-action='thread']"), null, "replies have no thread button");

    await alice.fill("#thread-input", "first reply");
    await alice.press("#thread-input", "Enter");
    await bob.waitForFunction((id) => document.querySelector(`.message[data-msg-id="${id}"] .thread-count`)?.textContent.trim() === "1 reply", parent.id);
    await send("carol", channels.random, "second reply", { thread_id: parent.id });
    await bob.waitForFunction((id) => document.querySelector(`.message[data-msg-id="${id}"] .thread-count`)?.textContent.trim() === "2 replies", parent.id);
    assert.equal(await bobParent.evaluate((element) => element.isConnected), true, "updated in place");
    await alice.waitForFunction(() => state.threadReplies.length === 2 && document.querySelectorAll("#thread-messages .message[data-msg-id]").length === 2);
    assert.equal(await textOf(alice, ".thread-replies-divider"), "2 replies");

    // A file waiting in the thread composer is deleted on the server when the thread closes.
    const chooser = alice.waitForEvent("filechooser");
    await alice.click('#thread-panel button[title="Attach file"]');
    await (await chooser).setFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("pending") });
    await alice.waitForFunction(() => state.threadPendingAttachments.length === 1);
    const pending = await alice.evaluate(() => state.threadPendingAttachments[0].id);
    await stack.rpc("attachment.get", { id: pending }, { as: "alice" });
    await alice.click('#thread-panel button[title="Close thread"]');
    await alice.waitForFunction(() => document.getElementById("thread-panel").hidden && !document.getElementById("pending-attachments-thread"));
    await assert.rejects(async () => {
      for (let i = 0; i < 50; i++) {
        await stack.rpc("attachment.get", { id: pending }, { as: "alice" });
        await new Promise((done) => setTimeout(done, 100));
      }
    });
    assert.deepEqual([...alice.errors, ...bob.errors], []);
    await alice.context().close();
    await bob.context().close();
  });
});

describe("editing, deleting, pinning", () => {
  test("edit in place: Enter saves for everyone, Escape and unchanged text keep it", async () => {
    const message = await send("alice", channels.random, "original words");
    const alice = await open("alice", { hash: `#/1/${channels.random}` });
    const bob = await open("bob", { hash: `#/1/${channels.random}` });
    const text = `.message[data-msg-id="${message.id}"] > .msg-body > .msg-text`;
    await alice.hover(`.message[data-msg-id="${message.id}"]`);
    await alice.click(`.message[data-msg-id="${message.id}"] .msg-action-btn[data-action="edit"]`);
    assert.equal(await alice.evaluate(() => { const i = document.querySelector(".msg-edit-input"); return [i.value, i.selectionStart]; }).then(String), "original words,14");
    await alice.fill(".msg-edit-input", "thrown away");
    await alice.press(".msg-edit-input", "Escape");
    assert.equal((await textOf(alice, text)).trim(), "original words");
    await alice.evaluate((id) => editMessage(id), message.id);
    await alice.press(".msg-edit-input", "Enter");  // unchanged: nothing sent
    assert.equal(await alice.$(".msg-edit"), null);
    await alice.evaluate((id) => editMessage(id), message.id);
    await alice.fill(".msg-edit-input", "better **words**");
    await alice.press(".msg-edit-input", "Enter");
    await bob.waitForFunction((s) => document.querySelector(s)?.innerHTML.includes("<strong>words</strong>"), text);
    await alice.waitForFunction(() => window.__toasts.includes("Message updated"));
    await alice.context().close();
    await bob.context().close();
  });

  test("the editor page's save reaches the chat tab, and the other person", async () => {
    const message = await send("alice", channels.random, "edit me elsewhere");
    const alice = await open("alice", { hash: `#/1/${channels.random}` });
    const bob = await open("bob", { hash: `#/1/${channels.random}` });
    const editor = await alice.context().newPage();
    await alice.evaluate((id) => localStorage.setItem(`orvo-edit-msg-${id}`, "edit me elsewhere"), message.id);
    await editor.goto(`${stack.chatUrl}editor?id=${message.id}`);
    await editor.fill("#editor-source", "edited in the editor");
    await editor.click("#save-btn");
    const text = `.message[data-msg-id="${message.id}"] .msg-text`;
    await alice.waitForFunction((s) => document.querySelector(s)?.textContent.includes("edited in the editor"), text);
    await bob.waitForFunction((s) => document.querySelector(s)?.textContent.includes("edited in the editor"), text);
    assert.equal(await alice.evaluate((id) => [state.messages.find((m) => m.id === id).edited,
                                                localStorage.getItem(`orvo-edit-saved-${id}`)], message.id).then(String), "true,");
    await alice.context().close();
    await bob.context().close();
  });

  test("delete after the confirmation; pin, the pinned list live, unpin from it", async () => {
    const doomed = await send("alice", channels.random, "delete me");
    const pinned = await send("bob", channels.random, "pin me\nsecond line");
    const alice = await open("alice", { hash: `#/1/${channels.random}` });
    const bob = await open("bob", { hash: `#/1/${channels.random}` });
    await alice.evaluate((id) => deleteMessage(id), doomed.id);
    await bob.waitForFunction((id) => !document.querySelector(`.message[data-msg-id="${id}"]`), doomed.id);

    await bob.click('button[title="Pinned messages"]');
    await bob.waitForFunction(() => document.querySelector("#pinned-modal .pinned-body")?.textContent.includes("No pinned messages in this channel."));
    await alice.evaluate((id) => togglePin(id, false), pinned.id);
    // The open list reloads when the pin arrives live.
    await bob.waitForSelector(`#pinned-modal [data-pinned-id="${pinned.id}"]`);
    assert.equal(await textOf(bob, `#pinned-modal [data-pinned-id="${pinned.id}"] .pinned-card-text`), "pin me\nsecond line");
    assert.equal(await bob.getAttribute(`.message[data-msg-id="${pinned.id}"] .msg-action-btn[data-action="pin"]`, "title"), "Unpin");
    await bob.click(`#pinned-modal [data-unpin-id="${pinned.id}"]`);
    await bob.waitForFunction(() => document.querySelector("#pinned-modal .pinned-body")?.textContent.includes("No pinned messages"));
    assert.ok(await bob.$("#pinned-modal"), "unpinning does not close the list");
    // The header button toggles it; the backdrop closes it.
    await bob.evaluate(() => showPinnedMessages());
    assert.equal(await bob.$("#pinned-modal"), null);
    await bob.click('button[title="Pinned messages"]');
    await bob.mouse.click(5, 400);
    assert.equal(await bob.$("#pinned-modal"), null);
    await alice.waitForFunction((id) => document.querySelector(`.message[data-msg-id="${id}"] .msg-action-btn[data-action="pin"]`)?.title === "Pin", pinned.id);
    await alice.context().close();
    await bob.context().close();
  });
});

describe("menus, reactions, mentions, emoji", () => {
  test("the context menu stays inside the window, near the right and bottom edges too", async () => {
    const page = await open("alice", { hash: `#/1/${channels.random}` });
    const last = await page.evaluate(() => [...document.querySelectorAll("#messages-container .message[data-msg-id]")].at(-1).dataset.msgId);
    const element = await page.$(`.message[data-msg-id="${last}"]`);
    const box = await element.boundingBox();
    for (const [x, y] of [[box.x + 10, box.y + 5], [box.x + box.width - 3, box.y + box.height - 3]]) {
      await page.mouse.click(x, y, { button: "right" });
      const menu = await page.evaluate(() => {
        const r = document.getElementById("ctx-menu").getBoundingClientRect();
        return { inside: r.left >= 8 && r.top >= 8 && r.right <= innerWidth - 8 && r.bottom <= innerHeight - 8,
                 items: [...document.querySelectorAll("#ctx-menu .menu-item")].map((i) => i.textContent.trim()) };
      });
      assert.equal(menu.inside, true);
      assert.deepEqual(menu.items.slice(0, 3), ["Copy text", "Add reaction", "Reply in thread"]);
      await page.mouse.click(5, 5);
      assert.equal(await page.$("#ctx-menu"), null);
    }
    await page.context().close();
  });

  test("the context menu's items act on their message: thread, pin, copy, delete", async () => {
    const message = await send("alice", channels.random, "act on me from the menu");
    const page = await open("alice", { hash: `#/1/${channels.random}` });
    const selector = `.message[data-msg-id="${message.id}"]`;
    const choose = async (label) => {
      await page.click(`${selector} .msg-text`, { button: "right" });
      await page.click(`#ctx-menu .menu-item:has-text("${label}")`);
      assert.equal(await page.$("#ctx-menu"), null, `${label} closes the menu`);
    };
    await choose("Reply in thread");
    await page.waitForFunction(() => !document.getElementById("thread-panel").hidden);
    await page.waitForFunction((text) => document.getElementById("thread-messages").textContent.includes(text), "act on me from the menu");
    await choose("Pin message");
    await page.waitForSelector(`${selector}.msg-pinned`);
    assert.equal(await page.getAttribute(`${selector} .msg-action-btn[data-action="pin"]`, "title"), "Unpin");
    await choose("Unpin message");
    await page.waitForFunction((s) => !document.querySelector(s).classList.contains("msg-pinned"), selector);
    assert.equal(await page.getAttribute(`${selector} .msg-action-btn[data-action="pin"]`, "title"), "Pin");
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await choose("Copy text");
    await page.waitForFunction(() => window.__toasts.includes("Copied to clipboard"));
    await choose("Delete message");
    await page.waitForFunction((s) => !document.querySelector(s), selector);
    assert.ok(page.dialogs.includes("Delete this message?"), page.dialogs.join("; "));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("reacting twice removes the reaction; mentions suggest and insert; emoji search", async () => {
    const message = await send("bob", channels.random, "react to me");
    const page = await open("alice", { hash: `#/1/${channels.random}` });
    const chip = `.message[data-msg-id="${message.id}"] .msg-reaction`;
    await page.evaluate((id) => toggleReaction(id, "🎉"), message.id);
    await page.waitForFunction((s) => document.querySelector(s)?.textContent === "🎉 1", chip);
    await page.click(chip);
    await page.waitForFunction((s) => !document.querySelector(s), chip);

    await page.click("#msg-input");
    await page.keyboard.type("hi @a");
    const rows = await page.$$eval(".mention-item", (items) => items.length);
    assert.ok(rows >= 1 && rows <= 6, `${rows} suggestions`);
    await page.keyboard.press("Enter");
    assert.match(await page.inputValue("#msg-input"), /^hi @\S.* $/);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll("#messages-container .message .msg-text")].at(-1).textContent.trim()),
                 "react to me", "Enter picked, did not send");
    await page.fill("#msg-input", "");
    await page.keyboard.type("hi@a");
    assert.equal(await page.isHidden("#mention-popup"), true);

    await page.click('.composer button[title="Emoji"]');
    await page.fill("#emoji-search", "abc");
    assert.equal(await textOf(page, "#emoji-grid"), "No emoji found");
    await page.keyboard.press("Escape");
    assert.equal(await page.isHidden("#emoji-picker"), true);
    await page.context().close();
  });
});

describe("attachments and canvases", () => {
  test("a file over 25 MB is refused while the rest of the selection uploads; images preview", async () => {
    const page = await open("alice", { hash: `#/1/${channels.random}` });
    const chooser = page.waitForEvent("filechooser");
    await page.click('.composer button[title="Attach file"]');
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
    await (await chooser).setFiles([
      fileOnDisk("huge.bin", Buffer.alloc(26 * 1000 * 1000 + 1024 * 1024)),
      fileOnDisk("dot.png", png),
      fileOnDisk("<img src=x onerror=alert(1)>.txt", Buffer.from("hello")),
    ], { timeout: 120000 });
    await page.waitForFunction(() => state.pendingAttachments.length === 2);
    assert.ok((await toasts(page)).includes('File "huge.bin" too large (max 25MB)'));
    assert.equal(await textOf(page, "#pending-attachments"), " dot.png× <img src=x onerror=alert(1)>.txt×");
    await page.click("#send-btn");
    const sent = await page.waitForFunction(() => state.messages.at(-1).attachments?.length === 2 && state.messages.at(-1).id).then((h) => h.jsonValue());
    await page.waitForFunction((id) => document.getElementById(`att-img-${state.messages.at(-1).attachments.find((a) => a.mime_type === "image/png").id}`)?.src.startsWith("data:image/png;base64,"), sent);
    const link = await page.$(`.message[data-msg-id="${sent}"] .msg-attachment-link`);
    assert.equal(await link.getAttribute("title"), "Download <img src=x onerror=alert(1)>.txt");
    const download = page.waitForEvent("download");
    await link.click();
    const file = await download;
    // Chromium replaces the characters a file name cannot hold.
    assert.match(file.suggestedFilename(), /img.*\.txt$/);
    await page.context().close();
  });

  test("a 25 MiB file goes through nginx and comes back byte for byte", async () => {
    const page = await open("alice", { hash: `#/1/${channels.random}` });
    const bytes = randomBytes(25 * 1024 * 1024);
    const chooser = page.waitForEvent("filechooser");
    await page.click('.composer button[title="Attach file"]');
    await (await chooser).setFiles(fileOnDisk("big.bin", bytes), { timeout: 120000 });
    await page.waitForFunction(() => state.pendingAttachments.length === 1, null, { timeout: 120000 });
    const id = await page.evaluate(() => state.pendingAttachments[0].id);
    const back = await stack.rpc("attachment.get", { id, include_data: true }, { as: "alice" });
    assert.equal(Buffer.from(back.data, "base64").equals(bytes), true);
    await page.context().close();
  });

  test("the canvas picker creates or picks a canvas and inserts its tag", async () => {
    const canvas = await stack.rpc("canvas.create", { workspace_id: 1, title: "Roadmap <2027>", created_by: ids.alice }, { as: "alice" });
    const page = await open("alice", { hash: `#/1/${channels.random}` });
    await page.waitForFunction((id) => state.canvases.some((c) => c.id === id), canvas.id);
    await page.fill("#msg-input", "see ");
    await page.click('.composer button[title="Insert canvas"]');
    await page.fill("#canvas-picker-search", "2027");
    await page.dispatchEvent("#canvas-picker-search", "input");
    assert.equal(await page.$$eval("#canvas-picker-list [data-canvas-pick]", (rows) => rows.map((r) => r.textContent.trim())).then(String), "Roadmap <2027>");
    await page.click(`[data-canvas-pick="${canvas.id}"]`);
    assert.equal(await page.inputValue("#msg-input"), `see [canvas:${canvas.id}]`);
    await page.click('.composer button[title="Insert canvas"]');
    await page.fill("#canvas-picker-search", "nothing like this");
    await page.dispatchEvent("#canvas-picker-search", "input");
    assert.match(await textOf(page, "#canvas-picker-list"), /No canvases found/);
    await page.click("#canvas-picker-modal .modal-footer button");
    await page.press("#msg-input", "Enter");
    await page.waitForFunction((id) => document.querySelector(`#messages-container .canvas-card-title`)?.textContent === "Roadmap <2027>", canvas.id);
    await page.context().close();
  });
});

describe("reading back", () => {
  test("the New messages button shows away from the newest end and brings the list back to it", async () => {
    const channel = await stack.rpc("channel.create", { workspace_id: 1, name: "scroll-back", kind: "channel", created_by: ids.alice }, { as: "alice" });
    for (let i = 1; i <= 60; i++) await send("bob", channel.id, `line ${i}\nsecond row of ${i}`);
    const page = await open("alice", { hash: `#/1/${channel.id}` });
    const button = () => page.evaluate(() => {
      const b = document.getElementById("scroll-bottom-btn");
      return { hidden: b.hidden, display: getComputedStyle(b).display };
    });
    assert.equal((await button()).hidden, true);
    // The list scrolls in reverse: moving away from the newest end is a negative offset.
    await page.evaluate(() => { document.getElementById("messages-container").scrollTop = -600; });
    await page.waitForFunction(() => !document.getElementById("scroll-bottom-btn").hidden);
    assert.deepEqual(await button(), { hidden: false, display: "flex" });
    await page.click("#scroll-bottom-btn");
    await page.waitForFunction(() => document.getElementById("messages-container").scrollTop === 0);
    assert.equal((await button()).hidden, true);
    assert.equal(await page.isVisible("#scroll-bottom-btn"), false);
    await page.context().close();
  });

  test("scrolling up through 350 messages reaches the first, grouped, without duplicates", async () => {
    const channel = await stack.rpc("channel.create", { workspace_id: 1, name: "long-history", kind: "channel", created_by: ids.alice }, { as: "alice" });
    for (let i = 1; i <= 350; i++) await send(i % 6 < 3 ? "alice" : "bob", channel.id, `history ${i}`);
    const page = await open("alice", { hash: `#/1/${channel.id}` });
    const drawn = () => page.evaluate(() => document.querySelectorAll("#messages-container .message[data-msg-id]").length);
    assert.equal(await drawn(), 100);
    // Each scroll to the top loads one older page; the next scroll waits until it is in.
    while (!(await page.$(".history-start"))) {
      const before = await drawn();
      await page.evaluate(() => { const list = document.getElementById("messages-container"); list.scrollTop = -list.scrollHeight; });
      await page.waitForFunction((count) => document.querySelector(".history-start") ||
                                 document.querySelectorAll("#messages-container .message[data-msg-id]").length > count, before);
    }
    const seen = await page.evaluate(() => {
      const texts = [...document.querySelectorAll("#messages-container .message .msg-text")].map((t) => t.textContent.trim());
      return { texts, heads: document.querySelectorAll("#messages-container .message:not(.msg-continued)").length,
               dividers: document.querySelectorAll("#messages-container .msg-date-divider").length,
               marker: document.querySelector(".history-start").textContent.trim() };
    });
    assert.deepEqual(seen.texts, Array.from({ length: 350 }, (_, i) => `history ${i + 1}`));
    // Authors change every three messages (1-2, 3-5, 6-8, ...).
    assert.equal(seen.heads, 117);
    assert.equal(seen.dividers, 1);
    assert.equal(seen.marker, "Beginning of #long-history");
    await page.context().close();
  });
});

describe("screenshots", { skip: !screenshotDir }, () => {
  test("a thread beside the channel, the emoji picker and the context menu", async () => {
    const parent = await send("bob", channels.engineering, "Shall we ship the **retry helper** this week?");
    await send("alice", channels.engineering, "Yes — after the load test.", { thread_id: parent.id });
    await send("carol", channels.engineering, "I'll run it tonight 🚀", { thread_id: parent.id });
    for (const theme of ["dark", "light"]) {
      const page = await open("alice", { theme, hash: `#/1/${channels.engineering}/thread/${parent.id}` });
      await page.waitForFunction(() => document.querySelectorAll("#thread-messages .message[data-msg-id]").length === 2);
      await chatSettled(page);
      await page.screenshot({ path: join(screenshotDir, `chat-thread-${theme}.png`) });
      await page.click('.composer button[title="Emoji"]');
      await page.screenshot({ path: join(screenshotDir, `chat-emoji-${theme}.png`) });
      await page.keyboard.press("Escape");
      const element = await page.$(`.message[data-msg-id="${parent.id}"] .msg-text`);
      await element.click({ button: "right" });
      await page.screenshot({ path: join(screenshotDir, `chat-menu-${theme}.png`) });
      await page.context().close();
    }
  });
});
