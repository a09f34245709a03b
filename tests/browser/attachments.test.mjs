// Files that could run script, opened in Chromium through the dev stack (the real backend, UI
// server and nginx): an SVG whose script would act in the chat's origin, uploaded with each
// media type an attacker might declare, is offered as a download and never runs; the chat shows
// it as a file, while a PNG still previews inline.
//
//   node tests/browser/attachments.test.mjs <build-dir>

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startSeededStack } from "./chat_pages.mjs";
import { BASE_PATH } from "./devstack.mjs";
import { openChat, suiteArguments } from "./harness.mjs";

const [buildDir] = suiteArguments(import.meta.url, "<build-dir>");

// Were it run in the chat's origin, this script would leave three traces: a localStorage entry,
// the top window's name, and a message sent in the reader's name through /rpc.
function hostileSvg(marker) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>
    try { localStorage.setItem("${marker}", "ran"); } catch (e) {}
    try { window.top.name = "${marker}"; } catch (e) {}
    fetch("${BASE_PATH}/rpc", { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "message.send",
                             params: { channel_id: 1, user_id: 1, content: "${marker}" } }) });
  </script></svg>`;
}

const HOSTILE_TYPES = ["image/svg+xml", "image/svg+xml;charset=utf-8", "image/svg+xml ; x",
                       "image/svg+xml, text/html", "image/png, text/html", "text/html", "TEXT/HTML; charset=utf-8"];
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

let stack;
let ids;
let channels;
before(async () => {
  ({ stack, ids, channels } = await startSeededStack(buildDir));
});
after(async () => stack?.close());

// Bob uploads a file and posts it in #general, where alice reads it.
async function posted(filename, mimeType, bytes) {
  const file = await stack.rpc("attachment.upload", { filename, mime_type: mimeType, data: bytes.toString("base64") },
                               { as: "bob" });
  await stack.rpc("message.send", { channel_id: channels.general, user_id: ids.bob, content: "", attachment_ids: [file.id] },
                  { as: "bob" });
  return file.id;
}

const messagesWith = async (marker) =>
  (await stack.rpc("message.list", { channel_id: channels.general, limit: 200 }, { as: "alice" }))
    .filter((m) => m.content.includes(marker));

describe("attachments that could run script", () => {
  for (const [index, mimeType] of HOSTILE_TYPES.entries()) {
    test(`an SVG declared as ${JSON.stringify(mimeType)} is a download and its script never runs`, async () => {
      const marker = `svg-ran-${index}`;
      const id = await posted(`drawing-${index}.svg`, mimeType, Buffer.from(hostileSvg(marker)));
      const chat = await openChat(stack, "alice");
      const page = await chat.context().newPage();
      const url = `${stack.origin}${BASE_PATH}/api/attachment/${id}`;
      const download = page.waitForEvent("download");
      await page.goto(url).catch(() => {});  // a navigation that turns into a download is "aborted"
      const file = await download;
      assert.equal(file.suggestedFilename(), `drawing-${index}.svg`);
      assert.equal(file.url(), url);

      // Nothing the script would have done happened: the chat's origin storage, the window name,
      // the backend.
      assert.equal(await chat.evaluate((key) => localStorage.getItem(key), marker), null);
      assert.notEqual(await page.evaluate(() => window.name), marker);
      assert.deepEqual(await messagesWith(marker), []);
      await chat.context().close();
    });
  }

  test("the chat previews a PNG inline and offers an SVG as a file to download", async () => {
    const svgId = await posted("logo.svg", "image/svg+xml", Buffer.from(hostileSvg("svg-in-chat")));
    const pngId = await posted("dot.png", "image/png", PNG);
    const chat = await openChat(stack, "alice", { hash: `#/1/${channels.general}` });
    await chat.waitForFunction((id) => document.getElementById(`att-img-${id}`)?.src.startsWith("data:image/png;base64,"), pngId);
    assert.equal(await chat.$(`#att-img-${svgId}`), null, "no image element for the SVG");
    const link = await chat.waitForSelector(`.msg-attachment-link[data-attachment-id="${svgId}"]`);
    assert.equal(await link.getAttribute("title"), "Download logo.svg");
    const download = chat.waitForEvent("download");
    await link.click();
    assert.equal((await download).suggestedFilename(), "logo.svg");

    // The PNG opened on its own is shown, not downloaded.
    const page = await chat.context().newPage();
    const response = await page.goto(`${stack.origin}${BASE_PATH}/api/attachment/${pngId}`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-type"], "image/png");
    assert.equal(response.headers()["x-content-type-options"], "nosniff");
    assert.equal(response.headers()["content-security-policy"], "default-src 'none'; sandbox");
    assert.match(response.headers()["content-disposition"], /^inline;/);
    assert.equal(await chat.evaluate((key) => localStorage.getItem(key), "svg-in-chat"), null);
    assert.deepEqual(await messagesWith("svg-in-chat"), []);
    assert.deepEqual(chat.errors, []);
    await chat.context().close();
  });
});
