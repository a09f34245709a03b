// The chat client end to end: the real backend, the real server and nginx (devstack.mjs), two
// people in two Chromium contexts.
//
//   node tests/browser/chat_client.test.mjs <build-dir> [screenshot-dir]

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { startSeededStack } from "./chat_pages.mjs";
import { startDevStack } from "./devstack.mjs";
import { axeViolations, chatSettled, openChat, openRow, RECORD_TOASTS, suiteArguments, waitForOpenRow } from "./harness.mjs";

const [buildDir, screenshotDir] = suiteArguments(import.meta.url, "<build-dir> [screenshot-dir]");

const drawnCount = (page, id) => page.evaluate((id) => ({
  dom: document.querySelectorAll(`#messages-container .message[data-msg-id="${id}"]`).length,
  state: state.messages.filter((m) => m.id === id).length,
}), id);

const waitForText = (page, text) => page.waitForFunction((text) =>
  [...document.querySelectorAll("#messages-container .message .msg-text")].some((e) => e.textContent.includes(text)), text);

const badgeOf = (page, channelId) => page.evaluate((id) =>
  document.querySelector(`[data-channel-id="${id}"] .unread-badge`)?.textContent ?? "", channelId);

describe("two people through the dev stack", () => {
  let stack;
  let ids;
  let channels;
  let send;
  before(async () => {
    ({ stack, ids, channels, send } = await startSeededStack(buildDir));
  });
  after(async () => stack?.close());

  test("a message shows once in both views, whichever of the answer and the live event comes first", async () => {
    const bob = await openChat(stack, "bob", { hash: `#/1/${channels.general}` });

    // The live event first: the answer of message.send is held until the event has drawn it.
    const eventFirst = await openChat(stack, "alice", {
      hash: `#/1/${channels.general}`,
      setup: (context) => context.route("**/apps/collab/ui/rpc", async (route) => {
        // Calls still on their way when the context closes end here with it.
        try {
          const call = JSON.parse(route.request().postData() || "{}");
          const response = await route.fetch();
          const body = await response.text();
          if (call.method === "message.send") {
            const sentPage = context.pages()[0];
            await sentPage.waitForFunction((content) => state.messages.some((m) => m.content === content), call.params.content);
          }
          await route.fulfill({ response, body });
        } catch {
          // the context is closing
        }
      }),
    });
    await eventFirst.fill("#msg-input", "event before answer");
    await eventFirst.press("#msg-input", "Enter");
    await waitForText(bob, "event before answer");
    await eventFirst.waitForFunction(() => !document.getElementById("msg-input").value);
    const first = await eventFirst.evaluate(() => state.messages.find((m) => m.content === "event before answer").id);

    // The answer first: the socket's message.created frames are held until the answer drew it.
    const answerFirst = await openChat(stack, "alice", {
      hash: `#/1/${channels.general}`,
      setup: (context) => context.routeWebSocket(/\/ws\/user\//, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((message) => server.send(message));
        server.onMessage(async (message) => {
          const frame = JSON.parse(message);
          if (frame.type === "message.created" && frame.message.content === "answer before event") {
            await context.pages()[0].waitForFunction(() => state.messages.some((m) => m.content === "answer before event"));
          }
          ws.send(message);
        });
      }),
    });
    await answerFirst.fill("#msg-input", "answer before event");
    await answerFirst.click("#send-btn");
    await waitForText(bob, "answer before event");
    // Bob's live event may come before the sender's answer: wait for the sender's own record.
    await answerFirst.waitForFunction(() => state.messages.some((m) => m.content === "answer before event"));
    const second = await answerFirst.evaluate(() => state.messages.find((m) => m.content === "answer before event").id);
    // A later message proves the held frame has been delivered and handled.
    await send("carol", channels.general, "after both");
    for (const page of [eventFirst, answerFirst, bob]) {
      await waitForText(page, "after both");
      assert.deepEqual(await drawnCount(page, first), { dom: 1, state: 1 });
      assert.deepEqual(await drawnCount(page, second), { dom: 1, state: 1 });
    }
    for (const page of [eventFirst, answerFirst, bob]) await page.context().close();
  });

  test("typing notices show, stop and expire", async () => {
    const alice = await openChat(stack, "alice", { hash: `#/1/${channels.random}` });
    const bob = await openChat(stack, "bob", { hash: `#/1/${channels.random}` });
    await bob.focus("#msg-input");
    await bob.keyboard.type("thinking");
    await alice.waitForFunction(() => document.getElementById("typing-indicator").textContent === "Bob Chen is typing...");
    // Bob pauses: his stop frame clears the line.
    await alice.waitForFunction(() => document.getElementById("typing-indicator").textContent === "");
    // A start without a stop expires on its own.
    await bob.evaluate((channelId) => state.ws.send(JSON.stringify({
      type: "typing.start", channel_id: channelId, user_id: state.currentUser.id, user_name: "Bob Chen",
    })), channels.random);
    await alice.waitForFunction(() => document.getElementById("typing-indicator").textContent === "Bob Chen is typing...");
    await alice.waitForFunction(() => document.getElementById("typing-indicator").textContent === "", null, { timeout: 15000 });
    assert.equal(await bob.evaluate(() => document.getElementById("typing-indicator").textContent), "", "own notices are not shown");
    await alice.context().close();
    await bob.context().close();
  });

  test("unread badges count others' messages in other channels, mentions raise the bell", async () => {
    const bob = await openChat(stack, "bob", { hash: `#/1/${channels.general}` });
    const before = Number(await badgeOf(bob, channels.random) || 0);
    await send("alice", channels.random, "over here");
    await bob.waitForFunction(([id, n]) => document.querySelector(`[data-channel-id="${id}"] .unread-badge`)?.textContent === String(n),
                              [channels.random, before + 1]);
    // Bob's own message there changes nothing; a later event proves it was handled.
    await send("bob", channels.random, "my own");
    const engineeringBefore = Number(await badgeOf(bob, channels.engineering) || 0);
    await send("alice", channels.engineering, "and here");
    await bob.waitForFunction(([id, n]) => document.querySelector(`[data-channel-id="${id}"] .unread-badge`)?.textContent === String(n),
                              [channels.engineering, engineeringBefore + 1]);
    assert.equal(await badgeOf(bob, channels.random), String(before + 1));
    assert.equal(await badgeOf(bob, channels.general), "", "the viewed channel has no badge");

    const bell = () => bob.evaluate(() => {
      const badge = document.getElementById("notif-badge");
      return badge.hidden ? 0 : Number(badge.textContent);
    });
    const mentionsBefore = await bell();
    // In the channel being viewed a mention is read at once; this one is elsewhere.
    await send("alice", channels.engineering, "@bob can you look?");
    await bob.waitForFunction((n) => !document.getElementById("notif-badge").hidden &&
                              Number(document.getElementById("notif-badge").textContent) === n, mentionsBefore + 1);
    // Selecting the channel clears its badge.
    await bob.click(`[data-channel-id="${channels.random}"]`);
    await bob.waitForFunction((id) => !document.querySelector(`[data-channel-id="${id}"] .unread-badge`), channels.random);
    await bob.context().close();
  });

  test("record text with markup is inert in the other person's page", async () => {
    const corpus = [
      "<script>window.__xss = 1</script>",
      '<img src=x onerror="window.__xss = 2">',
      "[click me](javascript:window.__xss=3)",
      "[click me](JaVaScRiPt:window.__xss=3)",
      '<a href="javascript:window.__xss=4">a</a>',
      '![pic](x" onerror="window.__xss=5)',
      "<svg onload=window.__xss=6></svg>",
      '<iframe src="javascript:window.__xss=7"></iframe>',
      "[data](data:text/html,<script>alert(1)</script>)",
      "<details open ontoggle=window.__xss=8>x</details>",
      '[canvas:1]"><img src=x onerror=window.__xss=9>',
      '@alice"><img src=x onerror=window.__xss=10>',
      "```mermaid\ngraph TD; A[\"<img src=x onerror=window.__xss=11>\"]-->B\n```",
      '```x" onmouseover="window.__xss=12\ncode\n```',
      "<form action=javascript:window.__xss=13><button>go</button></form>",
      "<style>body { display: none }</style>",
    ];
    const alice = await openChat(stack, "alice", { hash: `#/1/${channels.random}` });
    const bob = await openChat(stack, "bob", { hash: `#/1/${channels.random}` });
    await alice.fill("#msg-input", corpus[0]);
    await alice.press("#msg-input", "Enter");
    for (const content of corpus.slice(1)) await send("alice", channels.random, content);
    await send("alice", channels.random, "corpus done");
    await waitForText(bob, "corpus done");
    await bob.waitForFunction(() => !document.querySelector("#messages-container .mermaid-container:not(.mermaid-rendered):not(.mermaid-failed)"));
    await bob.hover("#messages-container");
    const findings = await bob.evaluate(() => {
      const list = document.getElementById("messages-container");
      const bad = [];
      for (const element of list.querySelectorAll("*")) {
        for (const attribute of element.attributes) {
          if (/^on/i.test(attribute.name)) bad.push(`${element.tagName} ${attribute.name}`);
          if (/^\s*(javascript|data):/i.test(attribute.value) && /href|src|action/i.test(attribute.name)) bad.push(`${element.tagName} ${attribute.name}=${attribute.value}`);
        }
      }
      for (const tag of ["script", "iframe", "object", "embed", "form", "style"]) {
        // A rendered diagram carries the renderer's own style sheet, scoped to its SVG.
        const found = [...list.querySelectorAll(`.msg-text ${tag}`)].filter((e) => !e.closest(".mermaid-rendered svg"));
        if (found.length > 0) bad.push(tag);
      }
      return { bad, xss: window.__xss ?? null, hidden: getComputedStyle(document.body).display === "none" };
    });
    assert.deepEqual(findings, { bad: [], xss: null, hidden: false });
    assert.deepEqual(bob.dialogs, []);
    assert.deepEqual(bob.errors, []);
    // The text of the raw script element is shown, not run.
    await waitForText(bob, "<script>window.__xss = 1</script>");
    await alice.context().close();
    await bob.context().close();
  });

  test("renderMarkdown with the served sanitiser keeps no script, handler or dangerous link", async () => {
    const page = await openChat(stack, "carol");
    const results = await page.evaluate(() => {
      const payloads = [
        "<script>alert(1)</script>", "<img src=x onerror=alert(1)>", "[a](javascript:alert(1))",
        "[a](vbscript:msgbox(1))", "[a](data:text/html;base64,PHNjcmlwdD4=)", "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
        "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
        "![x](javascript:alert(1))", "<<script>script>alert(1)<</script>/script>", "`<img src=x onerror=alert(1)>`",
        "[x](  javascript:alert(1))", "<div style=\"background:url(javascript:alert(1))\">x</div>",
      ];
      return payloads.map((payload) => {
        const template = document.createElement("template");
        template.innerHTML = CollabChat.renderMarkdown(payload);
        const bad = [];
        for (const element of template.content.querySelectorAll("*")) {
          if (["SCRIPT", "IFRAME", "OBJECT", "EMBED", "STYLE"].includes(element.tagName)) bad.push(element.tagName);
          for (const attribute of element.attributes) {
            if (/^on/i.test(attribute.name)) bad.push(attribute.name);
            if (/(java|vb)script:|data:/i.test(attribute.value.replace(/\s/g, ""))) bad.push(`${attribute.name}=${attribute.value}`);
          }
        }
        return { payload, bad };
      });
    });
    for (const { payload, bad } of results) assert.deepEqual(bad, [], payload);
    await page.context().close();
  });

  test("a flowchart renders as a diagram, an invalid one shows its source", async () => {
    const page = await openChat(stack, "dave", { hash: `#/1/${channels.engineering}` });
    const valid = await send("dave", channels.engineering, "```mermaid\ngraph TD; A-->B\n```");
    const invalid = await send("dave", channels.engineering, "```mermaid\nthis is not a diagram -->\n```");
    // Read in the same turn as the check that rendering is over: the list may be redrawn (and
    // its diagrams rendered again) in between, when the people list arrives after the messages.
    const outcome = async (id) => (await page.waitForFunction((id) => {
      const container = document.querySelector(`.message[data-msg-id="${id}"] .mermaid-container`);
      if (!container || container.textContent.includes("Rendering diagram...")) return null;
      return { svg: !!container.querySelector("svg"), code: container.querySelector("pre code")?.textContent ?? null };
    }, id)).jsonValue();
    assert.deepEqual(await outcome(valid.id), { svg: true, code: null });
    assert.deepEqual(await outcome(invalid.id), { svg: false, code: "this is not a diagram -->" });
    await page.context().close();
  });

  test("the tab survives a server restart without a reload and without losing a message", async () => {
    const bob = await openChat(stack, "bob", { hash: `#/1/${channels.general}` });
    await bob.evaluate(() => { window.__sameDocument = true; });
    await stack.stopUi();
    await bob.waitForFunction(() => !state.ws || state.ws.readyState !== 1);
    await send("alice", channels.general, "sent while the server was down");
    await stack.startUi();
    await waitForText(bob, "sent while the server was down");
    assert.equal(await bob.evaluate(() => window.__sameDocument), true);
    // Live again: a new message arrives through the new socket.
    await bob.waitForFunction(() => state.ws && state.ws.readyState === 1);
    await send("alice", channels.general, "and after it came back");
    await waitForText(bob, "and after it came back");
    await bob.context().close();
  });

  test("a gap in the live events hides nothing, not even behind one's own message sent in it", async () => {
    // The socket's frames are dropped for a while, as while the server's event subscriber is
    // away, and then the server's gap notice comes.
    let dropping = false;
    let toPage = null;
    const bob = await openChat(stack, "bob", {
      hash: `#/1/${channels.general}`,
      setup: (context) => context.routeWebSocket(/\/ws\/user\//, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((message) => server.send(message));
        server.onMessage((message) => { if (!dropping) ws.send(message); });
        toPage = (text) => ws.send(text);
      }),
    });
    await send("alice", channels.general, "gap: before");
    await waitForText(bob, "gap: before");
    dropping = true;
    await send("alice", channels.general, "gap: lost one");
    await send("carol", channels.general, "gap: lost two");
    await bob.fill("#msg-input", "gap: mine, sent in it");
    await bob.press("#msg-input", "Enter");
    await waitForText(bob, "gap: mine, sent in it");
    toPage(JSON.stringify({ reason: "events_gap", type: "resume.failed" }));
    dropping = false;
    await send("alice", channels.general, "gap: after");
    await waitForText(bob, "gap: lost one");
    await waitForText(bob, "gap: after");
    const order = await bob.evaluate(() => [...document.querySelectorAll("#messages-container .message .msg-text")]
      .map((e) => e.textContent.trim()).filter((text) => text.startsWith("gap: ")));
    assert.deepEqual(order, ["gap: before", "gap: lost one", "gap: lost two", "gap: mine, sent in it", "gap: after"]);
    assert.deepEqual(bob.errors, []);
    await bob.context().close();
  });

  test("the connection indicator follows the backend", async () => {
    const page = await openChat(stack, "carol");
    const indicator = () => page.evaluate(() => ({
      dot: document.getElementById("conn-status-dot").className, label: document.getElementById("conn-status-label").textContent,
    }));
    await page.waitForFunction(() => window._connectionStatusState === "connected");
    assert.deepEqual(await indicator(), { dot: "status-dot", label: "" });
    await stack.stopBackend();
    await page.waitForFunction(() => window._connectionStatusState === "backend-down", null, { timeout: 20000 });
    assert.deepEqual(await indicator(), { dot: "status-dot backend-down", label: "backend down" });
    await stack.startBackend();
    await page.waitForFunction(() => window._connectionStatusState === "connected", null, { timeout: 20000 });
    assert.deepEqual(await indicator(), { dot: "status-dot", label: "" });
    await page.context().close();
  });

  test("a refused socket shows one notice and is not retried", async () => {
    let attempts = 0;
    const context = await stack.newContext("carol");
    await context.addInitScript(RECORD_TOASTS);
    await context.routeWebSocket(/\/ws\/user\//, (ws) => {
      attempts += 1;
      ws.close({ code: 4001, reason: "identity refused" });
    });
    // The page counts the user sockets it opens: a reconnect opens one in its timer's turn.
    // (After the route, whose stand-in WebSocket this wraps.)
    await context.addInitScript(() => {
      const Routed = window.WebSocket;
      window.__userSockets = 0;
      window.WebSocket = class extends Routed {
        constructor(...args) {
          super(...args);
          if (String(args[0]).includes("/ws/user/")) window.__userSockets += 1;
        }
      };
    });
    await context.clock.install();
    const page = await context.newPage();
    await page.goto(stack.chatUrl);
    await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith("Connection closed")));
    // 3.5 s of the page's time at once, every timer due in it fired: longer than the first
    // reconnect delay (1 s) and the second (2 s).
    await page.clock.runFor(3500);
    assert.equal(await page.evaluate(() => window.__userSockets), 1);
    assert.equal(attempts, 1);
    assert.deepEqual(await page.evaluate(() => window.__toasts.filter((t) => t.startsWith("Connection closed"))),
                     ["Connection closed: identity refused"]);
    await context.close();
  });

  test("odd frames and records are dropped or drawn with fallbacks", async () => {
    let toPage = null;
    const bob = await openChat(stack, "bob", {
      hash: `#/1/${channels.random}`,
      setup: (context) => context.routeWebSocket(/\/ws\/user\//, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((message) => server.send(message));
        server.onMessage((message) => ws.send(message));
        toPage = (text) => ws.send(text);
      }),
    });
    // Far above the server's own numbers, which other people's activity moves meanwhile.
    const seqBefore = (await bob.evaluate(() => state.lastSeq)) + 100000;
    toPage("not json {");
    toPage(JSON.stringify({ type: "no.such.event", seq: seqBefore + 1 }));
    toPage(JSON.stringify({ type: "message.created", seq: seqBefore + 2 }));
    toPage(JSON.stringify({ type: "message.deleted" }));
    toPage(JSON.stringify({ type: "channel.added", channel: { name: "no id" } }));
    toPage(JSON.stringify({
      type: "message.created", seq: seqBefore + 3,
      message: { id: 987654, channel_id: channels.random, user_id: 424242, content: null, thread_id: null, created_at: "2026-12-15 10:00:00" },
    }));
    await bob.waitForSelector('.message[data-msg-id="987654"]');
    const drawn = await bob.evaluate(() => ({
      author: document.querySelector('.message[data-msg-id="987654"] .msg-author')?.textContent,
      avatar: document.querySelector('.message[data-msg-id="987654"] .msg-avatar')?.textContent,
      lastSeq: state.lastSeq,
    }));
    assert.deepEqual(drawn, { author: "Unknown", avatar: "U", lastSeq: seqBefore + 3 });
    assert.deepEqual(bob.errors, []);
    // The page still works.
    await send("alice", channels.random, "still alive");
    await waitForText(bob, "still alive");
    await bob.context().close();
  });

  test("a mention raises a desktop notification while the tab is hidden; its click opens the channel", async () => {
    const bob = await openChat(stack, "bob", {
      hash: `#/1/${channels.general}`,
      setup: (context) => context.addInitScript(() => {
        window.__notifications = [];
        window.Notification = class {
          static permission = "granted";
          static requestPermission() { return Promise.resolve("granted"); }
          constructor(title, options) {
            this.title = title;
            window.__notifications.push({ title, body: options.body, tag: options.tag, notification: this });
          }
          close() { this.closed = true; }
        };
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => window.__visibility ?? "visible" });
      }),
    });
    // Visible: no notification.
    const shown = await send("alice", channels.engineering, "@bob visible now");
    await bob.waitForFunction((id) => (state._unreadMentions || []).some((m) => m.data?.message_id === id || m.message_id === id), shown.id);
    assert.equal(await bob.evaluate(() => window.__notifications.length), 0);
    await bob.evaluate(() => { window.__visibility = "hidden"; });
    const hidden = await send("alice", channels.engineering, "@bob while you were away");
    await bob.waitForFunction(() => window.__notifications.length > 0);
    const [note] = await bob.evaluate(() => window.__notifications.map(({ title, body, tag }) => ({ title, body, tag })));
    assert.equal(note.title, "Alice Martin in #engineering");
    assert.equal(note.body, "@bob while you were away");
    assert.match(note.tag, /^mention-\d+$/);
    assert.ok(hidden.id);
    await bob.evaluate(() => window.__notifications[0].notification.onclick());
    await waitForOpenRow(bob, channels.engineering);
    assert.equal(await bob.evaluate(() => window.__notifications[0].notification.closed), true);
    await bob.context().close();
  });

  test("the location hash picks the channel, and an unknown workspace falls back to the first", async () => {
    const page = await openChat(stack, "carol", { hash: "#/99" });
    assert.equal(await page.evaluate(() => state.currentWorkspace.id), 1);
    await page.evaluate((id) => { location.hash = `#/1/${id}`; }, channels.random);
    await waitForOpenRow(page, channels.random);
    await page.goBack();
    await page.waitForFunction((id) => state.currentChannel?.id !== id, channels.random);
    // Selecting a channel writes the route.
    await page.click(`[data-channel-id="${channels.engineering}"]`);
    await page.waitForFunction((id) => location.hash === `#/1/${id}`, channels.engineering);
    await page.context().close();
  });

  test("no serious accessibility violation, dark and light", async () => {
    for (const theme of ["dark", "light"]) {
      const page = await openChat(stack, "alice", { theme, hash: `#/1/${channels.general}` });
      // The sign-in toast comes after the channel is drawn and blends with the page while it
      // fades in and out, which a scan would take for poor contrast: scan once it has gone.
      await chatSettled(page);
      assert.deepEqual(await axeViolations(page), [], theme);
      await page.context().close();
    }
  });
});

describe("first run through the proxy's identity", () => {
  let stack;
  before(async () => {
    stack = await startDevStack({ buildDir, seed: false, users: [] });
    await stack.createUsers([{ name: "Ada Lovelace", alias: "ada", email: "ada@example.com" }, { name: "Grace", alias: "grace" }]);
  });
  after(async () => stack?.close());

  test("validates, creates the workspace and its first channel, and signs in", async () => {
    const context = await stack.newContext("ada");
    await context.addInitScript(RECORD_TOASTS);
    const page = await context.newPage();
    await page.goto(stack.chatUrl);
    await page.waitForSelector("#first-run-overlay");
    assert.equal(await page.textContent("#first-run-title"), "Welcome, Ada Lovelace");
    assert.equal(await page.inputValue("#first-run-ws-name"), "Ada Lovelace's Workspace");
    assert.equal(await page.inputValue("#first-run-ch-name"), "general");
    assert.equal(await page.evaluate(() => document.activeElement.id), "first-run-ws-name");

    const hint = (id) => page.textContent(id);
    const cases = [
      ["#first-run-ws-name", "   ", "#first-run-ws-hint", "Workspace name is required."],
      ["#first-run-ch-name", "", "#first-run-ch-hint", "Channel name is required."],
      ["#first-run-ch-name", "General", "#first-run-ch-hint", 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.'],
      ["#first-run-ch-name", "-x", "#first-run-ch-hint", 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.'],
    ];
    for (const [input, value, hintId, message] of cases) {
      await page.fill(input, value);
      assert.equal(await hint(hintId), message, value);
      assert.equal(await page.isDisabled("#first-run-submit"), true, value);
      await page.fill(input, input === "#first-run-ws-name" ? "Analytical Engines" : "dev_ops-2");
    }
    assert.equal(await page.isDisabled("#first-run-submit"), false);
    await page.press("#first-run-ch-name", "Enter");
    await page.waitForFunction(() => !document.getElementById("first-run-overlay"));
    await waitForOpenRow(page, null);
    assert.equal(await page.textContent("#ws-name"), "Analytical Engines");
    assert.equal((await openRow(page)).name, "dev_ops-2");
    await page.waitForFunction(() => window.__toasts.includes("Welcome to Analytical Engines"));

    const workspaces = await stack.rpc("workspace.list");
    assert.deepEqual(workspaces.map((w) => w.name), ["Analytical Engines"]);
    const made = await stack.rpc("channel.list", { workspace_id: workspaces[0].id });
    assert.deepEqual(made.map((c) => c.name), ["dev_ops-2"]);

    // The first message into the empty channel replaces the empty state.
    assert.match(await page.textContent("#messages-container"), /This is the beginning of #dev_ops-2/);
    await page.fill("#msg-input", "first!");
    await page.press("#msg-input", "Enter");
    await waitForText(page, "first!");
    assert.doesNotMatch(await page.textContent("#messages-container"), /This is the beginning/);
    await context.close();
  });
});

describe("development mode", () => {
  let stack;
  before(async () => { stack = await startDevStack({ buildDir, seed: false, dev: true, users: [] }); });
  after(async () => stack?.close());

  test("no users, then the user picker, then a first run with a switch of user", async () => {
    const context = await stack.newContext(null);
    const page = await context.newPage();
    await page.goto(stack.chatUrl);
    await page.waitForFunction(() => document.getElementById("welcome-screen").textContent.includes("No users yet"));
    assert.equal(await page.isVisible('[data-welcome="retry"]'), true);

    await stack.createUsers([{ name: "Ada", alias: "ada", email: "ada@example.com" }, { name: "Bea", alias: "bea", email: "bea@example.com" }]);
    await page.click('[data-welcome="retry"]');
    await page.waitForSelector("#user-picker:not([hidden]) .user-picker-item");
    const rows = await page.$$eval(".user-picker-item", (items) => items.map((item) =>
      [".avatar", ".user-picker-name", ".user-picker-email"].map((part) => item.querySelector(part).textContent.trim())));
    assert.deepEqual(rows, [["A", "Ada", "ada@example.com"], ["B", "Bea", "bea@example.com"]]);
    await page.click('.user-picker-item:has-text("Bea")');
    await page.waitForSelector("#first-run-overlay");
    assert.equal(await page.evaluate(() => localStorage.getItem("orvo-collab-user-id")), String((await stack.userIds()).bea));
    // More than one user: the set-up offers a switch, which forgets the pick.
    await page.click('[data-first-run="switch"]');
    await page.waitForSelector("#user-picker:not([hidden])");
    assert.equal(await page.evaluate(() => [localStorage.getItem("orvo-collab-user-id"), state.currentUser]).then(String), ",");
    await context.close();
  });
});

describe("screenshots", { skip: !screenshotDir }, () => {
  let stack;
  before(async () => { stack = await startDevStack({ buildDir }); });
  after(async () => stack?.close());

  test("a lively channel in both themes", async () => {
    const ids = await stack.userIds();
    const channels = Object.fromEntries((await stack.rpc("channel.list", { workspace_id: 1 })).map((c) => [c.name, c.id]));
    const post = (user, content, channel = channels.engineering) =>
      stack.rpc("message.send", { channel_id: channel, user_id: ids[user], content }, { as: user });
    const yesterday = [
      await post("carol", "Reminder: the **release branch** is cut tomorrow at 10:00."),
      await post("carol", "Please get your reviews in before then."),
    ];
    await post("dave", "Here is the request path we agreed on:\n\n```mermaid\ngraph LR; B[Browser]-->N[nginx]; N-->U[orvo_assistance_ui]; U-->S[(SQLite)]\n```");
    await post("bob", "The retry helper, for reference:\n\n```js\nasync function retry(call, attempts = 3) {\n  for (let i = 0; i < attempts; i++) {\n    try { return await call(); } catch (e) { if (i === attempts - 1) throw e; }\n  }\n}\n```");
    await post("bob", "It backs off _exponentially_ in the real thing.");
    await post("carol", "Looks good — see the checklist:\n- [x] tests\n- [x] docs\n- [ ] benchmarks");
    execFileSync("python3", ["-c", `import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE messages SET created_at = datetime(created_at, '-1 day') WHERE id IN (%s)" % sys.argv[2])
db.commit()`, stack.database, yesterday.map((m) => m.id).join(",")]);
    await post("bob", "Lunch?", channels.random);
    await post("carol", "Anyone around?", channels.random);
    await post("dave", "Standup notes are up.", channels.general);
    const bob = await openChat(stack, "bob");
    for (const theme of ["dark", "light"]) {
      const page = await openChat(stack, "alice", { theme, hash: `#/1/${channels.engineering}`, viewport: { width: 1280, height: 900 } });
      await page.waitForFunction(() => document.querySelector("#messages-container .mermaid-container svg"));
      await page.waitForFunction(() => document.querySelector(".dm-item .status-dot.online"));
      await page.mouse.move(0, 0);
      await chatSettled(page);
      await page.screenshot({ path: join(screenshotDir, `chat-${theme}.png`) });
      await page.context().close();
    }
    await bob.context().close();
  });
});
