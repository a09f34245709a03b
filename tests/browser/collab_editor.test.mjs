// The canvas editor bundle (web/editor) in headless Chromium.
//
//   node tests/browser/collab_editor.test.mjs <path-to-collab-editor.min.js>
//
// Serves a blank page and the bundle from 127.0.0.1 on a random port, so that the page has a
// real origin for the same-origin checks, and drives it with playwright-core over Debian's
// /usr/bin/chromium (never a downloaded browser).

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { CHROMIUM, suiteArguments } from "./harness.mjs";

// playwright-core is a devDependency of web/, not of the repository root.
const requireFromWeb = createRequire(new URL("../../web/package.json", import.meta.url));
const { chromium } = requireFromWeb("playwright-core");

const [bundlePath] = suiteArguments(import.meta.url, "<path-to-collab-editor.min.js>");
const bundle = readFileSync(bundlePath);
if (!existsSync(CHROMIUM)) {
  console.error(`${CHROMIUM} is missing: apt-get install -y chromium`);
  process.exit(2);
}

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>canvas editor</title>
<link rel="icon" href="data:,">
<script src="/static/js/vendor/collab-editor.min.js"></script></head>
<body><main id="hosts"></main></body></html>`;

// A 1×1 transparent PNG, served for every attachment the page loads.
const PIXEL = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);

let server;
let origin;
let userDataDir;
let context;
let page;
const pageErrors = [];
// Whoever waits for the next WebSocket upgrade request.
let upgradeWaiter = null;

before(async () => {
  server = createServer((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(PAGE);
    } else if (req.url === "/static/js/vendor/collab-editor.min.js") {
      res.writeHead(200, { "content-type": "text/javascript; charset=utf-8" });
      res.end(bundle);
    } else if (/^(\/[\w-]+)*\/api\/attachment\/\d+$/.test(req.url)) {
      res.writeHead(200, { "content-type": "image/png" });
      res.end(PIXEL);
    } else {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
    }
  });
  server.on("upgrade", (req, socket) => {
    socket.destroy();
    upgradeWaiter?.(req.url);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;

  userDataDir = mkdtempSync(join(tmpdir(), "collab-editor-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  // Tiptap reports conflicting or misconfigured extensions as console warnings.
  page.on("console", (message) => {
    if (message.text().startsWith("[tiptap")) pageErrors.push(message.text());
  });
  await page.goto(origin + "/");
  await page.evaluate(() => {
    // Mounts an editor on a fresh element; `window.editors[name]` keeps the handle.
    window.editors = {};
    window.mount = (name, options = {}) => {
      const element = document.createElement("div");
      element.id = name;
      document.getElementById("hosts").append(element);
      const handle = CollabEditor.create({ element, ...options });
      window.editors[name] = handle;
      return handle;
    };
    window.unmount = (name) => {
      window.editors[name].destroy();
      document.getElementById(name).remove();
      delete window.editors[name];
    };
  });
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

// Runs `fn()` with an editor mounted in the page as `name`, then unmounts it.
async function withEditor(name, options, fn) {
  await page.evaluate(([n, o]) => void window.mount(n, o), [name, options]);
  try {
    return await fn();
  } finally {
    await page.evaluate((n) => window.unmount(n), name);
  }
}

const html = (name) => page.evaluate((n) => window.editors[n].getHTML(), name);

describe("the global", () => {
  test("exposes the editor API and our extensions", async () => {
    const types = await page.evaluate(() =>
      Object.fromEntries(
        ["create", "Callout", "InternalEmbed", "SafeImage", "parseInternalUrl", "isAllowedImageSrc", "Y"].map(
          (key) => [key, typeof CollabEditor[key]],
        ),
      ),
    );
    assert.deepEqual(types, {
      create: "function",
      Callout: "object",
      InternalEmbed: "object",
      SafeImage: "object",
      parseInternalUrl: "function",
      isAllowedImageSrc: "function",
      Y: "object",
    });
  });

  test("create refuses a missing element and a server URL without a room", async () => {
    const errors = await page.evaluate(() =>
      [{}, { element: "not an element" }, { element: document.body, collaboration: { url: "ws://x" } }].map(
        (options) => {
          try {
            CollabEditor.create(options);
            return "created";
          } catch (error) {
            return error.name;
          }
        },
      ),
    );
    assert.deepEqual(errors, ["TypeError", "TypeError", "TypeError"]);
  });
});

describe("editing", () => {
  test("mounts on the element and typing produces HTML", async () => {
    await withEditor("typing", { placeholder: "Write something" }, async () => {
      const mounted = await page.evaluate(() => {
        const root = document.querySelector("#typing > .ProseMirror");
        window.updates = 0;
        return {
          editable: root?.getAttribute("contenteditable"),
          placeholder: root?.querySelector("p")?.getAttribute("data-placeholder"),
        };
      });
      assert.deepEqual(mounted, { editable: "true", placeholder: "Write something" });

      await page.click("#typing > .ProseMirror");
      await page.keyboard.type("Hello ");
      await page.keyboard.press("Control+b");
      await page.keyboard.type("bold");
      await page.keyboard.press("Control+b");
      await page.keyboard.press("Enter");
      await page.keyboard.type("Second line");
      assert.equal(await html("typing"), "<p>Hello <strong>bold</strong></p><p>Second line</p>");
    });
  });

  test("onUpdate receives the handle after each change", async () => {
    const seen = await page.evaluate(() => {
      const seen = [];
      window.mount("updates", { onUpdate: (handle) => seen.push(handle.getHTML()) });
      window.editors.updates.setContent("<p>one</p>");
      window.editors.updates.editor.commands.insertContent(" two");
      window.unmount("updates");
      return seen;
    });
    assert.deepEqual(seen, ["<p>one</p>", "<p>one two</p>"]);
  });

  test("a read-only editor ignores typing", async () => {
    await withEditor("readonly", { content: "<p>fixed</p>", editable: false }, async () => {
      const editable = await page.getAttribute("#readonly > .ProseMirror", "contenteditable");
      assert.equal(editable, "false");
      await page.click("#readonly > .ProseMirror");
      await page.keyboard.type("more");
      assert.equal(await html("readonly"), "<p>fixed</p>");
    });
  });

  test("destroy removes the editor from the element", async () => {
    const left = await page.evaluate(() => {
      const handle = window.mount("gone", { content: "<p>x</p>" });
      handle.destroy();
      handle.destroy(); // a second call does nothing
      const left = document.querySelectorAll("#gone .ProseMirror").length;
      document.getElementById("gone").remove();
      delete window.editors.gone;
      return left;
    });
    assert.equal(left, 0);
  });
});

describe("content", () => {
  const CALLOUT = (type, inner) => `<div class="collab-callout" role="note" data-callout="${type}">${inner}</div>`;
  const CARD = (kind, label, id) =>
    `<div class="collab-embed" data-internal-embed="" data-kind="${kind}" data-id="${id}">` +
    `<a class="collab-embed-link" href="#/${kind}/${id}"><span class="collab-embed-label">${label}</span>` +
    `<span class="collab-embed-id">#${id}</span></a></div>`;
  const EMPTY = "<p></p>";

  // [what, input HTML, getHTML() after setContent]
  const cases = [
    ["formatting", "<h2>Title</h2><p>Plain <em>text</em> and <code>code</code></p>",
      "<h2>Title</h2><p>Plain <em>text</em> and <code>code</code></p>"],
    ["list", "<ul><li><p>one</p></li><li><p>two</p></li></ul>",
      "<ul><li><p>one</p></li><li><p>two</p></li></ul>"],
    ["link", '<p><a href="https://example.com/doc">doc</a></p>',
      '<p><a rel="noopener noreferrer nofollow" href="https://example.com/doc">doc</a></p>'],
    ["javascript: link loses its link", '<p><a href="javascript:alert(1)">doc</a></p>', "<p>doc</p>"],
    ["callout", '<div data-callout="warning"><p>Careful</p></div>', CALLOUT("warning", "<p>Careful</p>")],
    ["callout with bare text", '<div data-callout="success">Done</div>', CALLOUT("success", "<p>Done</p>")],
    ["callout with unknown type", '<div data-callout="purple"><p>x</p></div>', CALLOUT("info", "<p>x</p>")],
    ["callout of two paragraphs", '<div data-callout="danger"><p>a</p><p>b</p></div>',
      CALLOUT("danger", "<p>a</p><p>b</p>")],
    ["message card", '<div data-internal-embed data-kind="message" data-id="42"></div>', CARD("message", "Message", "42")],
    ["channel card", '<div data-internal-embed data-kind="channel" data-id="5"></div>', CARD("channel", "Channel", "5")],
    ["canvas card", '<div data-internal-embed data-kind="canvas" data-id="7"></div>', CARD("canvas", "Canvas", "7")],
    ["card of unknown kind", '<div data-internal-embed data-kind="user" data-id="1"></div>', EMPTY],
    ["card with bad id", '<div data-internal-embed data-kind="message" data-id="4x"></div>', EMPTY],
    ["attachment image", '<img src="/api/attachment/7" alt="chart">', '<img src="/api/attachment/7" alt="chart">'],
    ["image behind a mount prefix", '<img src="/orvo/api/attachment/7">', '<img src="/orvo/api/attachment/7">'],
    ["image of another origin", '<p>a</p><img src="https://evil.example/x.png"><p>b</p>', "<p>a</p><p>b</p>"],
    ["data: image", '<img src="data:image/png;base64,iVBORw0KGgo=">', EMPTY],
    ["javascript: image", '<img src="javascript:alert(1)">', EMPTY],
    ["protocol-relative image", '<img src="//evil.example/api/attachment/1">', EMPTY],
    ["image with non-numeric id", '<img src="/api/attachment/abc">', EMPTY],
    ["image with path traversal", '<img src="/api/attachment/1/../../x">', EMPTY],
    ["image without src", "<img>", EMPTY],
  ];

  test("setContent parses to the expected HTML", async () => {
    const actual = await withEditor("content", {}, () =>
      page.evaluate(
        (inputs) =>
          inputs.map((input) => {
            window.editors.content.setContent(input);
            return window.editors.content.getHTML();
          }),
        cases.map(([, input]) => input),
      ),
    );
    assert.deepEqual(
      cases.map(([what], i) => [what, actual[i]]),
      cases.map(([what, , expected]) => [what, expected]),
    );
  });

  test("a callout of unknown type is stored as info", async () => {
    const attrs = await withEditor("callout-type", { content: '<div data-callout="purple"><p>x</p></div>' }, () =>
      page.evaluate(() => window.editors["callout-type"].getJSON().content.map((node) => [node.type, node.attrs])),
    );
    assert.deepEqual(attrs, [["callout", { type: "info" }]]);
  });

  test("initial content goes through the same rules", async () => {
    const content = '<p>x</p><img src="https://evil.example/a.png"><div data-callout="info"><p>y</p></div>';
    await withEditor("initial", { content }, async () => {
      assert.equal(await html("initial"), `<p>x</p>${CALLOUT("info", "<p>y</p>")}`);
    });
  });

  test("callouts and cards render in the editor", async () => {
    const content =
      '<div data-callout="warning"><p>Careful</p></div><div data-internal-embed data-kind="message" data-id="42"></div>';
    await withEditor("render", { content }, async () => {
      const rendered = await page.evaluate(() => {
        const root = document.querySelector("#render > .ProseMirror");
        const callout = root.querySelector(":scope > div[data-callout]");
        const card = root.querySelector(":scope > .collab-embed");
        const link = card?.querySelector("a");
        return {
          callout: [callout?.getAttribute("data-callout"), callout?.textContent],
          calloutHasColour: getComputedStyle(callout).borderLeftStyle,
          card: [card?.getAttribute("contenteditable"), link?.getAttribute("href"), link?.textContent],
        };
      });
      assert.deepEqual(rendered, {
        callout: ["warning", "Careful"],
        calloutHasColour: "solid",
        card: ["false", "#/message/42", "Message#42"],
      });
    });
  });
});

describe("commands", () => {
  test("toggleCallout wraps, retypes and unwraps; setCallout refuses unknown types", async () => {
    const steps = await withEditor("callout", { content: "<p>text</p>" }, () =>
      page.evaluate(() => {
        const { editor } = window.editors.callout;
        const step = (ok) => [ok, editor.getHTML()];
        editor.commands.setTextSelection(2);
        return [
          step(editor.commands.toggleCallout("danger")),
          step(editor.commands.toggleCallout("info")),
          step(editor.commands.toggleCallout("info")),
          step(editor.commands.setCallout("purple")),
          step(editor.commands.unsetCallout()),
          step(editor.commands.setCallout("success")),
          step(editor.commands.unsetCallout()),
        ];
      }),
    );
    const callout = (type) => `<div class="collab-callout" role="note" data-callout="${type}"><p>text</p></div>`;
    assert.deepEqual(steps, [
      [true, callout("danger")],
      [true, callout("info")],
      [true, "<p>text</p>"],
      [false, "<p>text</p>"],
      [false, "<p>text</p>"],
      [true, callout("success")],
      [true, "<p>text</p>"],
    ]);
  });

  test("insertInternalEmbed takes internal links and {kind, id} only", async () => {
    const targets = [
      ["#/canvas/7", true],
      [{ kind: "channel", id: 5 }, true],
      [{ kind: "message", id: "42" }, true],
      ["https://evil.example/#/canvas/7", false],
      ["#/canvas/x", false],
      [{ kind: "user", id: 1 }, false],
      [null, false],
    ];
    const results = await withEditor("embeds", {}, () =>
      page.evaluate((list) => {
        const { editor } = window.editors.embeds;
        const ok = list.map(([target]) => editor.commands.insertInternalEmbed(target));
        const cards = [...editor.view.dom.querySelectorAll(".collab-embed")].map((card) =>
          card.querySelector("a").getAttribute("href"),
        );
        return { ok, cards };
      }, targets),
    );
    assert.deepEqual(results, {
      ok: targets.map(([, expected]) => expected),
      cards: ["#/canvas/7", "#/channel/5", "#/message/42"],
    });
  });

  test("pasting a lone internal link inserts a card, other text stays text", async () => {
    const pasted = await withEditor("paste", { content: "<p></p>" }, () =>
      page.evaluate(() => {
        const { editor } = window.editors.paste;
        const paste = (text) => {
          const clipboardData = new DataTransfer();
          clipboardData.setData("text/plain", text);
          editor.view.dom.dispatchEvent(
            new ClipboardEvent("paste", { clipboardData, bubbles: true, cancelable: true }),
          );
          return editor.view.dom.querySelectorAll(".collab-embed").length;
        };
        editor.commands.focus("end");
        return [paste("  #/message/42 \n"), paste("see #/message/43"), editor.getText().includes("see #/message/43")];
      }),
    );
    assert.deepEqual(pasted, [1, 1, true]);
  });

  test("images are refused on insert", async () => {
    const result = await withEditor("images", {}, () =>
      page.evaluate(() => {
        const { editor } = window.editors.images;
        const srcs = () => [...editor.view.dom.querySelectorAll("img")].map((img) => img.getAttribute("src"));
        const ok = [
          editor.commands.setImage({ src: "/api/attachment/3" }),
          editor.commands.setImage({ src: "https://evil.example/x.png" }),
          editor.commands.setImage({ src: "data:image/png;base64,iVBORw0KGgo=" }),
          editor.commands.setImage({}),
        ];
        // JSON and HTML content bypass setImage; the document is cleaned after each change.
        const end = () => editor.state.doc.content.size;
        editor.commands.insertContentAt(end(), [
          { type: "image", attrs: { src: "javascript:alert(1)" } },
          { type: "image", attrs: { src: "/api/attachment/4" } },
        ]);
        editor.commands.insertContentAt(end(), '<img src="//evil.example/api/attachment/1"><img src="/api/attachment/5">');
        return { ok, srcs: srcs() };
      }),
    );
    assert.deepEqual(result, {
      ok: [true, false, false, false],
      srcs: ["/api/attachment/3", "/api/attachment/4", "/api/attachment/5"],
    });
  });

  test("JSON content with a refused image loses the image on creation", async () => {
    const content = {
      type: "doc",
      content: [
        { type: "paragraph", content: [{ type: "text", text: "x" }] },
        { type: "image", attrs: { src: "https://evil.example/a.png" } },
        { type: "image", attrs: { src: "/api/attachment/9" } },
      ],
    };
    await withEditor("json", { content }, async () => {
      assert.equal(await html("json"), '<p>x</p><img src="/api/attachment/9">');
    });
  });

  test('the "![alt](src)" shortcut only inserts allowed images', async () => {
    await withEditor("shortcut", {}, async () => {
      await page.click("#shortcut > .ProseMirror");
      await page.keyboard.type("![a](https://evil.example/x.png)");
      await page.keyboard.press("Enter");
      await page.keyboard.type("![b](/api/attachment/8)");
      const srcs = await page.evaluate(() =>
        [...window.editors.shortcut.editor.view.dom.querySelectorAll("img")].map((img) => img.getAttribute("src")),
      );
      assert.deepEqual(srcs, ["/api/attachment/8"]);
      assert.match(await html("shortcut"), /^<p>!\[a\]\(https:\/\/evil\.example\/x\.png\)<\/p>/);
    });
  });
});

describe("parseInternalUrl", () => {
  test("recognises internal links", async () => {
    const accepted = [
      ["#/channel/5", { kind: "channel", id: "5" }],
      ["#/message/42", { kind: "message", id: "42" }],
      ["#/canvas/7", { kind: "canvas", id: "7" }],
      ["#/canvas/0", { kind: "canvas", id: "0" }],
      ["#/message/18446744073709551615", { kind: "message", id: "18446744073709551615" }],
      ["/#/channel/5", { kind: "channel", id: "5" }],
      ["/orvo/#/channel/5", { kind: "channel", id: "5" }],
      ["/orvo/team-a/#/message/1", { kind: "message", id: "1" }],
      ["/orvo#/canvas/3", { kind: "canvas", id: "3" }],
      ["{origin}/#/message/9", { kind: "message", id: "9" }],
      ["{origin}/orvo/#/canvas/7", { kind: "canvas", id: "7" }],
    ];
    const actual = await page.evaluate(
      ({ list, origin }) => list.map(([url]) => CollabEditor.parseInternalUrl(url.replace("{origin}", origin))),
      { list: accepted, origin },
    );
    assert.deepEqual(
      accepted.map(([url], i) => [url, actual[i]]),
      accepted,
    );
  });

  test("refuses everything else", async () => {
    const refused = [
      "", "#", "#/", "#/channel", "#/channel/", "#/channel/5/", "#/channel/5/x", "#/Channel/5", "#/user/5",
      "#/attachment/5", "#/channel/-5", "#/channel/+5", "#/channel/05", "#/channel/5.0", "#/channel/1e3",
      "#/channel/abc", "#/channel/18446744073709551616", "#/channel/5?x=1", "# /channel/5", "#/channel/5 ",
      "#/channel/٣", "channel/5", "/channel/5", "/orvo/channel/5", "orvo/#/channel/5", "//evil.example/#/channel/5",
      "/../#/channel/5", "/./#/channel/5", "/a//#/channel/5", "/a%2f/#/channel/5", "\\#/channel/5",
      "/?x=1#/channel/5", "https://evil.example/#/channel/5", "{otherport}/#/channel/5", "http://localhost:{port}/#/channel/5",
      "javascript:alert(1)//#/channel/5", "data:text/html,x#/channel/5",
    ];
    const port = new URL(origin).port;
    const inputs = refused.map((url) =>
      url.replace("{otherport}", `http://127.0.0.1:${Number(port) + 1}`).replace("{port}", port),
    );
    const actual = await page.evaluate(
      (list) => list.map((url) => CollabEditor.parseInternalUrl(url)),
      [...inputs, 42, null, undefined, { kind: "channel", id: "5" }],
    );
    assert.deepEqual(
      actual.map((result, i) => [i < inputs.length ? inputs[i] : `non-string #${i - inputs.length}`, result]),
      actual.map((_, i) => [i < inputs.length ? inputs[i] : `non-string #${i - inputs.length}`, null]),
    );
  });
});

describe("isAllowedImageSrc", () => {
  test("accepts and refuses the right sources", async () => {
    const port = new URL(origin).port;
    // [source, allowed]; {origin} is the page's own origin, {blob} a blob: URL the page made.
    const cases = [
      ["/api/attachment/1", true],
      ["/api/attachment/1234567890", true],
      ["/orvo/api/attachment/1", true],
      ["/team-a/orvo/api/attachment/1", true],
      ["{origin}/api/attachment/1", true],
      ["{origin}/orvo/api/attachment/1", true],
      ["{blob}", true],
      ["{blob} ", false],
      [`http://localhost:${port}/api/attachment/1`, false],
      [`http://127.0.0.1:${Number(port) + 1}/api/attachment/1`, false],
      [`https://127.0.0.1:${port}/api/attachment/1`, false],
      ["https://evil.example/api/attachment/1", false],
      ["http://evil.example/x.png", false],
      ["{origin}@evil.example/api/attachment/1", false],
      ["//evil.example/api/attachment/1", false],
      [`//127.0.0.1:${port}/api/attachment/1`, false],
      ["\\\\evil.example/api/attachment/1", false],
      ["/\\evil.example/api/attachment/1", false],
      ["data:image/png;base64,iVBORw0KGgo=", false],
      ["javascript:alert(1)", false],
      ["blob:https://evil.example/0b7c4d2e-1111-2222-3333-444455556666", false],
      ["blob:null/0b7c4d2e-1111-2222-3333-444455556666", false],
      ["/api/attachment/abc", false],
      ["/api/attachment/", false],
      ["/api/attachment/-1", false],
      ["/api/attachment/1/", false],
      ["/api/attachment/1/../../x", false],
      ["/api/attachment/../attachment/1", false],
      ["/../api/attachment/1", false],
      ["/./api/attachment/1", false],
      ["/%2e%2e/api/attachment/1", false],
      ["//api/attachment/1", false],
      ["/api/attachment/1?download=1", false],
      ["/api/attachment/1#x", false],
      [" /api/attachment/1", false],
      ["/api/attachment/1\n", false],
      ["/api/attachment/\t1", false],
      ["api/attachment/1", false],
      ["/api/attachments/1", false],
      ["/API/attachment/1", false],
      ["/api/attachment/1.png", false],
      ["", false],
    ];
    const actual = await page.evaluate(
      ({ list, origin }) => {
        const blob = URL.createObjectURL(new Blob(["x"], { type: "image/png" }));
        return list.map(([src]) => CollabEditor.isAllowedImageSrc(src.replace("{origin}", origin).replace("{blob}", blob)));
      },
      { list: cases, origin },
    );
    assert.deepEqual(
      cases.map(([src], i) => [src.replace("{origin}", origin), actual[i]]),
      cases.map(([src, allowed]) => [src.replace("{origin}", origin), allowed]),
    );
    const nonStrings = await page.evaluate(() =>
      [null, undefined, 1, { toString: () => "/api/attachment/1" }].map((v) => CollabEditor.isAllowedImageSrc(v)),
    );
    assert.deepEqual(nonStrings, [false, false, false, false]);
  });

  test("a blob: image of this page is kept in the document", async () => {
    const kept = await withEditor("blob", {}, () =>
      page.evaluate(() => {
        const blob = URL.createObjectURL(new Blob(["x"], { type: "image/png" }));
        window.editors.blob.setContent(`<img src="${blob}">`);
        return window.editors.blob.getHTML() === `<img src="${blob}">`;
      }),
    );
    assert.equal(kept, true);
  });
});

describe("collaboration", () => {
  test("two editors on linked Yjs documents converge and keep the image rules", async () => {
    const result = await page.evaluate(() => {
      const { Y } = CollabEditor;
      const docA = new Y.Doc();
      const docB = new Y.Doc();
      docA.on("update", (update, from) => from !== "link" && Y.applyUpdate(docB, update, "link"));
      docB.on("update", (update, from) => from !== "link" && Y.applyUpdate(docA, update, "link"));
      const a = window.mount("collab-a", {
        content: '<div data-callout="info"><p>shared</p></div>',
        collaboration: { document: docA },
      });
      const b = window.mount("collab-b", {
        content: "<p>must not replace the shared document</p>",
        collaboration: { document: docB },
      });
      const seeded = [a.getHTML(), b.getHTML()];
      b.editor.commands.insertContentAt(b.editor.state.doc.content.size, "<p>from b</p>");
      // A collaborator's refused image is removed on arrival, on both sides.
      Y.applyUpdate(
        docB,
        (() => {
          const rogue = new Y.Doc();
          Y.applyUpdate(rogue, Y.encodeStateAsUpdate(docA));
          const image = new Y.XmlElement("image");
          image.setAttribute("src", "https://evil.example/track.png");
          rogue.getXmlFragment("default").push([image]);
          return Y.encodeStateAsUpdate(rogue, Y.encodeStateVector(docB));
        })(),
      );
      const after = [a.getHTML(), b.getHTML()];
      // Undo is Yjs's: it takes back this user's own change, not the collaborator's.
      a.editor.commands.insertContentAt(a.editor.state.doc.content.size, "<p>from a</p>");
      const beforeUndo = b.getHTML();
      const undone = a.editor.commands.undo();
      const afterUndo = [a.getHTML(), b.getHTML()];
      window.unmount("collab-a");
      window.unmount("collab-b");
      return { seeded, after, beforeUndo, undone, afterUndo };
    });
    const shared = '<div class="collab-callout" role="note" data-callout="info"><p>shared</p></div>';
    assert.deepEqual(result, {
      seeded: [shared, shared],
      after: [shared + "<p>from b</p>", shared + "<p>from b</p>"],
      beforeUndo: shared + "<p>from b</p><p>from a</p>",
      undone: true,
      afterUndo: [shared + "<p>from b</p>", shared + "<p>from b</p>"],
    });
  });

  test("a server URL connects a y-websocket provider to <url>/<room>", async () => {
    const seen = new Promise((resolve) => (upgradeWaiter = resolve));
    const wsOrigin = origin.replace("http:", "ws:");
    const state = await page.evaluate((url) => {
      const handle = window.mount("provider", {
        collaboration: { url, room: "canvas-7", params: { v: "1" }, user: { name: "Ada", color: "#0d6efd" } },
      });
      return { room: handle.provider.roomname, hasDoc: handle.ydoc instanceof CollabEditor.Y.Doc };
    }, wsOrigin + "/collab");
    assert.equal(await seen, "/collab/canvas-7?v=1");
    upgradeWaiter = null;
    await page.evaluate(() => window.unmount("provider"));
    assert.deepEqual(state, { room: "canvas-7", hasDoc: true });
  });
});

test("the page raised no errors and Tiptap no warnings", () => {
  assert.deepEqual(pageErrors, []);
});
