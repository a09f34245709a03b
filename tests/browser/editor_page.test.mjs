// The message editor page, served by the real server, in headless Chromium.
//
//   node tests/browser/editor_page.test.mjs <path-to-orvo_assistance_ui> <screenshot-dir>
//
// The front in front of the server answers /rpc the way the backend would (harness.mjs).

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { collectFailures, startStack, suiteArguments } from "./harness.mjs";

const [serverPath, screenshotDir] = suiteArguments(import.meta.url, "<orvo_assistance_ui> [screenshot-dir]");

let stack;
let origin;
let browser;
const rpcCalls = [];
let rpcReply = { jsonrpc: "2.0", id: 1, result: { ok: true } };

before(async () => {
  stack = await startStack(serverPath, {
    answer(req, body) {
      if (req.url !== "/rpc") return null;
      rpcCalls.push({ headers: req.headers, body: JSON.parse(body.toString()) });
      return { headers: { "content-type": "application/json" }, body: JSON.stringify(rpcReply) };
    },
  });
  ({ origin, browser } = stack);
});

after(async () => {
  await stack?.close();
});

// Opens the editor the way the chat tab does, with window.open, so that it may close itself.
async function openEditor(query, { draft, theme } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
  const opener = await context.newPage();
  await opener.goto(`${origin}/health`);
  await opener.evaluate(([key, value, theme]) => {
    localStorage.clear();
    if (key) localStorage.setItem(key, value);
    if (theme) localStorage.setItem("theme", theme);
  }, [draft ? draft[0] : null, draft ? draft[1] : null, theme]);
  const failed = collectFailures(context);
  const [page] = await Promise.all([
    context.waitForEvent("page"),
    opener.evaluate((url) => { window.open(url, "_blank", "width=1100,height=700"); }, `/editor${query}`),
  ]);
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.waitForLoadState("load");
  return { context, page, opener, failed };
}

describe("editor page", () => {
  test("opens a stored draft, previews it, saves through /rpc and closes", async () => {
    const { context, page, opener, failed } = await openEditor("?id=42", { draft: ["orvo-edit-msg-42", "Hello **world**"] });
    assert.equal(await page.inputValue("#editor-source"), "Hello **world**");
    assert.equal(await page.innerHTML("#editor-preview strong"), "world");
    assert.equal(await page.textContent("#editor-status"), "Ready");
    assert.deepEqual(failed, []);
    if (screenshotDir) {
      await page.screenshot({ path: join(screenshotDir, "editor-dark.png") });
    }

    await page.click("#editor-source");
    await page.keyboard.press("End");
    await page.keyboard.type(" and `code`");
    await page.click('button[title="Bold"]');
    assert.equal(await page.inputValue("#editor-source"), "Hello **world** and `code`****");
    await page.keyboard.type("new");
    assert.match(await page.inputValue("#editor-source"), /\*\*new\*\*$/);

    const closed = page.waitForEvent("close");
    await page.click("#save-btn");
    await closed;
    const call = rpcCalls.at(-1);
    assert.deepEqual(call.body, {
      jsonrpc: "2.0", method: "message.update",
      params: { id: "42", content: "Hello **world** and `code`**new**" }, id: 1,
    });
    assert.equal(await opener.evaluate(() => localStorage.getItem("orvo-edit-saved-42")),
                 "Hello **world** and `code`**new**");
    assert.equal(await opener.evaluate(() => localStorage.getItem("orvo-edit-msg-42")), null);
    await context.close();
  });

  test("refuses what it cannot save", async () => {
    const noId = await openEditor("");
    assert.equal(await noId.page.textContent("#editor-status"), "No message ID — this tab can be closed.");
    assert.equal(await noId.page.getAttribute("#editor-status", "class"), "err");
    assert.equal(await noId.page.isDisabled("#save-btn"), true);
    await noId.context.close();

    const empty = await openEditor("?id=7", { draft: ["orvo-edit-msg-7", "   "] });
    await empty.page.click("#save-btn");
    assert.equal(await empty.page.textContent("#editor-status"), "Message cannot be empty.");

    rpcReply = { jsonrpc: "2.0", id: 1, error: { code: -32000, message: "not your message" } };
    await empty.page.fill("#editor-source", "changed");
    await empty.page.keyboard.press("Control+Enter");
    await empty.page.waitForFunction(() => document.getElementById("editor-status").textContent.startsWith("Error"));
    assert.equal(await empty.page.textContent("#editor-status"), "Error: not your message");
    assert.equal(await empty.page.isDisabled("#save-btn"), false);
    rpcReply = { jsonrpc: "2.0", id: 1, result: { ok: true } };
    await empty.context.close();
  });

  test("light theme from local storage", async () => {
    const { context, page } = await openEditor("?id=1", { draft: ["orvo-edit-msg-1", "# Title\n\n> quoted\n\n```js\nlet x = 1;\n```"], theme: "light" });
    assert.equal(await page.getAttribute("html", "data-bs-theme"), "light");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(255, 255, 255)");
    if (screenshotDir) await page.screenshot({ path: join(screenshotDir, "editor-light.png") });
    await context.close();
  });
});
