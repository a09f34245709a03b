// The administration dashboard end to end through the dev stack: every tab against the real
// backend, hostile names and contents, the live message socket, the API docs and their
// fallback, the themes, an accessibility scan and screenshots.
//
//   node tests/browser/dashboard.test.mjs <build-dir> [screenshot-dir]
//
// The dashboard runs as alice, whom the demo data puts in the group "Admins" (right "admin"), so
// the backend lets it act for other users and change rights.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { startSeededStack } from "./chat_pages.mjs";
import { RPC_PATH, startDevStack } from "./devstack.mjs";
import { axeViolations, openChat, RECORD_TOASTS, suiteArguments } from "./harness.mjs";

const [buildDir, screenshotDir] = suiteArguments(import.meta.url, "<build-dir> [screenshot-dir]");

const HOSTILE = 'A "q" \\ b';
const VIEWPORT = { width: 1440, height: 900 };

let stack;
let ids;
let channels;
let send;
before(async () => {
  ({ stack, ids, channels, send } = await startSeededStack(buildDir));
});
after(async () => stack?.close());

/**
 * Opens /admin (signed in as `user` through nginx) and waits for the first statistics. Browser
 * confirmations are answered with `dialogs`; uncaught errors are collected in `page.errors`.
 */
async function openDashboard({ user = "alice", theme, hash = "", dialogs = "accept", setup, on = stack } = {}) {
  const context = await on.newContext(user, { viewport: VIEWPORT });
  if (theme) await context.addInitScript((value) => localStorage.setItem("orvo_assistance-theme", value), theme);
  await context.addInitScript(RECORD_TOASTS);
  if (setup) await setup(context);
  const page = await context.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on("pageerror", (error) => page.errors.push(error.message));
  page.on("dialog", (dialog) => {
    page.dialogs.push(dialog.message());
    (dialogs === "accept" ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  await page.goto(`${on.chatUrl}admin${hash}`);
  await page.waitForFunction(() => document.getElementById("stat-workspaces").textContent !== "-");
  return page;
}

// Each recorded toast answers one wait, so waiting twice for the same text needs two toasts.
const toastShown = (page, text) =>
  page.waitForFunction((text) => {
    const index = window.__toasts.findIndex((t) => t.trim() === text);
    if (index < 0) return false;
    window.__toasts.splice(index, 1);
    return true;
  }, text);
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, selector);
const openTab = async (page, name) => {
  await page.click(`#main-tabs [data-tab="${name}"]`);
  await page.waitForSelector(`#tab-${name}.active`);
};
const chooseOption = async (page, select, value) => {
  await page.waitForSelector(`${select} option[value="${value}"]`, { state: "attached" });
  await page.selectOption(select, String(value));
};
const dialogShown = (page, id) => page.waitForSelector(`#${id}.show`);
const dialogGone = (page, id) => page.waitForSelector(`#${id}`, { state: "hidden" });
const rightClick = (page, selector) => page.click(selector, { button: "right" });

async function finish(page) {
  assert.deepEqual(page.errors, [], "no uncaught errors");
  await page.context().close();
}

// Without the toasts of the steps before, with the panels scrolled to their tops.
async function shoot(page, name) {
  if (!screenshotDir) return;
  await page.evaluate(() => {
    document.getElementById("toast-container").replaceChildren();
    for (const panel of document.querySelectorAll(".detail-panel")) panel.scrollTop = 0;
    document.activeElement?.blur();
  });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

describe("overview and navigation", () => {
  test("statistics, health, one uptime form in both places, recent lists; screenshots", async () => {
    for (const theme of ["dark", "light"]) {
      const page = await openDashboard({ theme });
      assert.equal(await page.getAttribute("html", "data-bs-theme"), theme);
      const metrics = await stack.rpc("system.metrics");
      for (const name of ["workspaces", "channels", "users", "messages", "documents", "groups"]) {
        assert.equal(await textOf(page, `#stat-${name}`), String(metrics[name]), name);
        assert.equal(await textOf(page, `#badge-${name}`), String(metrics[name]), name);
      }
      assert.equal(await textOf(page, "#stat-health"), "ok");
      const uptimes = await page.evaluate(() => [...document.querySelectorAll('[id="stat-uptime"]')]
        .map((e) => ({ own: e.textContent, after: (e.nextSibling?.textContent ?? "").trim() })));
      assert.equal(uptimes.length, 2);
      for (const { own, after } of uptimes) {
        assert.match(own, /^(\d+s|\d+m|\d+h \d+m)$/);
        assert.equal(after, "", "no unit after the formatted uptime");
      }
      await page.waitForFunction(() => document.querySelectorAll("#recent-users tr").length === 4);
      assert.deepEqual(await page.$$eval("#recent-workspaces td.fw-semibold", (cells) => cells.map((c) => c.textContent)), ["Acme"]);
      assert.equal(await page.evaluate(() => location.hash), "#overview");
      await page.waitForFunction(() => window._connectionStatusState === "connected");
      await shoot(page, `dashboard-overview-${theme}`);
      await finish(page);
    }
  });

  test("#users opens the Users tab; switching writes the hash and closes panels", async () => {
    const page = await openDashboard({ hash: "#users" });
    assert.equal(await page.isVisible("#tab-users"), true);
    assert.equal(await page.isVisible("#tab-overview"), false);
    await page.waitForFunction(() => document.querySelectorAll("#user-table tr[data-id]").length >= 4);
    await openTab(page, "groups");
    await page.click("#grp-table tr[data-id] td");
    await page.waitForSelector("#grp-detail-panel.open");
    await openTab(page, "workspaces");
    assert.equal(await page.evaluate(() => location.hash), "#workspaces");
    assert.equal(await page.$("#grp-detail-panel.open"), null);
    await finish(page);
  });
});

describe("workspaces", () => {
  test("create, a hostile name edited from the row and from the menu, delete", async () => {
    const page = await openDashboard({ hash: "#workspaces" });
    await page.click('[data-bs-target="#createWsModal"]');
    await dialogShown(page, "createWsModal");
    await page.click("#createWsModal .modal-footer .btn-primary");
    await toastShown(page, "Name is required");
    await page.fill("#ws-name", HOSTILE);
    await page.fill("#ws-desc", "<b>not bold</b>");
    await page.click("#createWsModal .modal-footer .btn-primary");
    await toastShown(page, "Workspace created");
    await dialogGone(page, "createWsModal");
    const created = (await stack.rpc("workspace.list")).find((w) => w.name === HOSTILE);
    assert.ok(created, "created with its name unchanged");
    const row = `#ws-table tr[data-id="${created.id}"]`;
    await page.waitForSelector(row);
    assert.equal(await textOf(page, `${row} .fw-semibold`), HOSTILE);
    assert.equal(await page.$(`${row} b`), null, "markup in a description is text");

    // From the row: the dialog holds the name exactly; saving keeps it.
    await page.click(`${row} [data-action="edit"]`);
    await dialogShown(page, "editWsModal");
    assert.equal(await page.inputValue("#edit-ws-name"), HOSTILE);
    await page.fill("#edit-ws-desc", "from the row");
    await page.click("#editWsModal .modal-footer .btn-primary");
    await toastShown(page, "Workspace updated");
    await dialogGone(page, "editWsModal");
    let stored = (await stack.rpc("workspace.list")).find((w) => w.id === created.id);
    assert.deepEqual([stored.name, stored.description], [HOSTILE, "from the row"]);

    // From the context menu.
    await page.waitForFunction((s) => document.querySelector(s)?.textContent.includes("from the row"), row);
    await rightClick(page, `${row} td`);
    await page.waitForSelector("#ctx-menu", { state: "visible" });
    assert.equal(await page.isVisible("#ctx-archive-btn"), false, "no archive for a workspace");
    await page.click("#ctx-edit-btn");
    await dialogShown(page, "editWsModal");
    assert.equal(await page.isVisible("#ctx-menu"), false);
    assert.equal(await page.inputValue("#edit-ws-name"), HOSTILE);
    await page.fill("#edit-ws-desc", "from the menu");
    await page.click("#editWsModal .modal-footer .btn-primary");
    await toastShown(page, "Workspace updated");
    stored = (await stack.rpc("workspace.list")).find((w) => w.id === created.id);
    assert.deepEqual([stored.name, stored.description], [HOSTILE, "from the menu"]);

    // The menu stays inside the window, and Escape or a click elsewhere hides it.
    await page.evaluate((s) => document.querySelector(s).dispatchEvent(new MouseEvent("contextmenu",
      { bubbles: true, cancelable: true, clientX: innerWidth - 3, clientY: innerHeight - 3 })), `${row} td`);
    const box = await page.evaluate(() => {
      const r = document.getElementById("ctx-menu").getBoundingClientRect();
      return { right: r.right <= innerWidth, bottom: r.bottom <= innerHeight, left: r.left >= 0 };
    });
    assert.deepEqual(box, { right: true, bottom: true, left: true });
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#ctx-menu"), false);
    await rightClick(page, `${row} td`);
    await page.mouse.click(5, 300);
    assert.equal(await page.isVisible("#ctx-menu"), false);

    // Delete asks first.
    await page.click(`${row} [data-action="delete"]`);
    await toastShown(page, "Workspace deleted");
    assert.equal(page.dialogs.at(-1), "Delete this workspace? This will also delete all channels, messages, and documents in it.");
    assert.equal((await stack.rpc("workspace.list")).some((w) => w.id === created.id), false);
    await page.waitForSelector(row, { state: "detached" });
    await finish(page);
  });

  test("a failing call shows its text and leaves the page usable", async () => {
    const page = await openDashboard({ hash: "#workspaces" });
    await page.route(`**${RPC_PATH}`, (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.method !== "workspace.create") return route.continue();
      return route.fulfill({ contentType: "application/json",
                             body: JSON.stringify({ jsonrpc: "2.0", id: body.id, error: { code: -32000, message: "disk full" } }) });
    });
    await page.click('[data-bs-target="#createWsModal"]');
    await dialogShown(page, "createWsModal");
    await page.fill("#ws-name", "never");
    await page.click("#createWsModal .modal-footer .btn-primary");
    await toastShown(page, "Error: disk full");
    assert.equal(await page.isVisible("#createWsModal"), true, "the dialog stays for another try");
    await page.unroute(`**${RPC_PATH}`);
    await page.click("#createWsModal .modal-footer .btn-primary");
    await toastShown(page, "Workspace created");
    const made = (await stack.rpc("workspace.list")).find((w) => w.name === "never");
    await stack.rpc("workspace.delete", { id: made.id });

    // A load that fails names what failed.
    await page.route(`**${RPC_PATH}`, (route) => route.fulfill({ status: 502, contentType: "text/plain", body: "Bad Gateway" }));
    await page.click('button[onclick="refresh()"]');
    await toastShown(page, "Failed to load workspaces: HTTP 502: Bad Gateway");
    await page.unroute(`**${RPC_PATH}`);
    await finish(page);
  });

  test("the navbar dot follows the calls until the connection poller has a state, then the poller alone", async () => {
    const failEveryCall = (page) => page.route(`**${RPC_PATH}`, (route) => route.abort("failed"));
    const dotIs = (page, className) =>
      page.waitForFunction((name) => document.getElementById("status-dot").className === name, className);

    // Without the poller's script the dashboard paints the dot from its own calls.
    const alone = await openDashboard({
      hash: "#workspaces",
      setup: (context) => context.route("**/static/js/connection-status.js", (route) => route.fulfill({ status: 404 })),
    });
    await dotIs(alone, "status-dot");
    await failEveryCall(alone);
    await alone.click('button[onclick="refresh()"]');
    await toastShown(alone, "Failed to load workspaces: Failed to fetch");
    await dotIs(alone, "status-dot disconnected");
    await alone.unroute(`**${RPC_PATH}`);
    await alone.click('button[onclick="refresh()"]');
    await dotIs(alone, "status-dot");
    assert.equal(await alone.evaluate(() => window._connectionStatusState), undefined);
    await finish(alone);

    // Once the poller (the other script) has a state, failed calls leave the dot to it.
    const page = await openDashboard({ hash: "#workspaces" });
    await page.waitForFunction(() => window._connectionStatusState === "connected");
    await failEveryCall(page);
    await page.click('button[onclick="refresh()"]');
    // Each failed call marks the connection before its toast shows.
    await toastShown(page, "Failed to load workspaces: Failed to fetch");
    assert.doesNotMatch(await page.evaluate(() => document.getElementById("status-dot").className), /disconnected/);
    await page.unroute(`**${RPC_PATH}`);
    await finish(page);
  });

  test("an ordinary user's delete is refused by the backend's rights and the workspace stays", async () => {
    const page = await openDashboard({ user: "bob", hash: "#workspaces" });
    const acme = (await stack.rpc("workspace.list")).find((w) => w.name === "Acme");
    const row = `#ws-table tr[data-id="${acme.id}"]`;
    await page.waitForSelector(row);
    await page.click(`${row} [data-action="delete"]`);
    await toastShown(page, `Error: Forbidden: workspace_manage needed to delete workspace ${acme.id}`);
    assert.equal((await stack.rpc("workspace.list")).some((w) => w.id === acme.id), true);
    assert.equal(await page.isVisible(row), true);
    await finish(page);
  });
});

describe("channels and users", () => {
  test("channels: choose a workspace, create, edit, archive from the menu, delete", async () => {
    const page = await openDashboard({ hash: "#channels" });
    assert.equal(await textOf(page, "#ch-table"), "Select a workspace first");
    await page.click('[data-bs-target="#createChModal"]');
    await dialogShown(page, "createChModal");
    await page.click("#createChModal .modal-footer .btn-primary");
    await toastShown(page, "Select a workspace first");
    await page.click("#createChModal .btn-close");
    await dialogGone(page, "createChModal");
    await chooseOption(page, "#ch-ws-select", 1);
    await page.waitForSelector(`#ch-table tr[data-id="${channels.general}"]`);

    await page.click('[data-bs-target="#createChModal"]');
    await dialogShown(page, "createChModal");
    await page.fill("#ch-name", "ops-room");
    await page.fill("#ch-desc", "On call");
    await page.selectOption("#ch-kind", "group");
    await page.check("#ch-private");
    await page.click("#createChModal .modal-footer .btn-primary");
    await toastShown(page, "Channel created");
    const made = (await stack.rpc("channel.list", { workspace_id: 1 }, { as: "alice" })).find((c) => c.name === "ops-room");
    assert.deepEqual([made.kind, made.is_private, made.description], ["group", true, "On call"]);
    const row = `#ch-table tr[data-id="${made.id}"]`;
    await page.waitForSelector(`${row} .bi-lock-fill`);

    await page.click(`${row} [data-action="edit"]`);
    await dialogShown(page, "editChModal");
    assert.equal(await page.inputValue("#edit-ch-name"), "ops-room");
    await page.fill("#edit-ch-name", "ops-desk");
    await page.click("#editChModal .modal-footer .btn-primary");
    await toastShown(page, "Channel updated");
    await dialogGone(page, "editChModal");

    await rightClick(page, `${row} td`);
    assert.equal(await page.isVisible("#ctx-archive-btn"), true);
    await page.click("#ctx-archive-btn");
    await toastShown(page, "Channel archived");
    assert.ok(page.dialogs.includes("Archive this channel?"));
    await page.waitForSelector(`${row} .badge:text("Archived")`);
    assert.equal(await page.$(`${row} [data-action="archive"]`), null, "no archive button once archived");
    await rightClick(page, `${row} td`);
    assert.equal(await page.isVisible("#ctx-archive-btn"), false);
    await page.keyboard.press("Escape");

    await page.click(`${row} [data-action="delete"]`);
    await toastShown(page, "Channel deleted");
    assert.equal(page.dialogs.at(-1), "Delete this channel permanently?");
    await page.waitForSelector(row, { state: "detached" });
    await finish(page);
  });

  test("users: create with e-mail and alias, status badges, edit from the menu, delete", async () => {
    const page = await openDashboard({ hash: "#users" });
    await page.click('[data-bs-target="#createUserModal"]');
    await dialogShown(page, "createUserModal");
    await page.fill("#user-name", "Eve O'Neil <script>");
    await page.fill("#user-email", "eve@example.com");
    await page.click("#createUserModal .modal-footer .btn-primary");
    await toastShown(page, "User created");
    const eve = (await stack.rpc("user.list")).find((u) => u.name === "Eve O'Neil <script>");
    assert.equal(eve.email, "eve@example.com");
    assert.equal(eve.alias ?? null, null, "an empty alias is not sent");
    const row = `#user-table tr[data-id="${eve.id}"]`;
    await page.waitForSelector(row);
    assert.equal(await textOf(page, `${row} .status-badge`), "offline");
    assert.ok(await page.$(`${row} .status-badge.text-bg-secondary`));

    await rightClick(page, `${row} td`);
    await page.click("#ctx-edit-btn");
    await dialogShown(page, "editUserModal");
    assert.equal(await page.inputValue("#edit-user-name"), "Eve O'Neil <script>");
    assert.equal(await page.inputValue("#edit-user-status"), "offline");
    await page.selectOption("#edit-user-status", "dnd");
    await page.fill("#edit-user-status-text", "heads down");
    await page.fill("#edit-user-alias", "eve");
    await page.click("#editUserModal .modal-footer .btn-primary");
    await toastShown(page, "User updated");
    await page.waitForSelector(`${row} .status-badge.text-bg-danger`);
    assert.equal(await textOf(page, `${row} .status-badge + div`), "heads down");
    const stored = (await stack.rpc("user.list")).find((u) => u.id === eve.id);
    assert.deepEqual([stored.status, stored.alias, stored.name], ["dnd", "eve", "Eve O'Neil <script>"]);

    await page.click(`${row} [data-action="delete"]`);
    await toastShown(page, "User deleted");
    assert.equal(page.dialogs.at(-1), "Delete this user?");
    await finish(page);
  });
});

describe("messages", () => {
  async function openChannel(page, channelId) {
    await openTab(page, "messages");
    await chooseOption(page, "#msg-ws-select", 1);
    await chooseOption(page, "#msg-ch-select", channelId);
    await page.waitForFunction(() => document.getElementById("ws-status").textContent === "Connected to real-time channel");
  }

  test("send as another user, hostile content inert, edit and delete from the menu", async () => {
    const page = await openDashboard();
    await openTab(page, "messages");
    await page.waitForFunction(() => document.getElementById("msg-list").textContent === "Select a workspace and channel to view messages");
    assert.equal(await textOf(page, "#ws-status"), "Disconnected");
    await page.fill("#msg-input", "nowhere");
    await page.press("#msg-input", "Enter");
    await toastShown(page, "Select a channel");
    await openChannel(page, channels.random);
    await page.press("#msg-input", "Enter");
    await toastShown(page, "Select a user");
    await chooseOption(page, "#msg-user-select", ids.bob);
    await page.fill("#msg-input", "sent by **bob** from the console");
    await page.press("#msg-input", "Enter");
    await page.waitForFunction(() => [...document.querySelectorAll("#msg-list .msg-box strong")].some((e) => e.textContent === "bob"));
    // The live event may draw the message before the send's answer clears the input.
    await page.waitForFunction(() => document.getElementById("msg-input").value === "");
    const sent = (await stack.rpc("message.list", { channel_id: channels.random }, { as: "alice" })).at(-1);
    assert.deepEqual([sent.user_id, sent.content], [ids.bob, "sent by **bob** from the console"]);
    assert.equal((await page.$$(`#msg-list .msg-box[data-id="${sent.id}"]`)).length, 1, "drawn once, live event or not");

    const hostile = await send("carol", channels.random,
      '<img src=x onerror="window.__xss=1"> <script>window.__xss=2</script> [click](javascript:window.__xss=3) ' +
      '<a href="javascript:window.__xss=4">raw link</a>');
    const box = `#msg-list .msg-box[data-id="${hostile.id}"]`;
    await page.waitForSelector(box);
    const inert = await page.evaluate((s) => {
      const element = document.querySelector(s);
      return { img: element.querySelectorAll("img, script").length,
               js: [...element.querySelectorAll("a")].filter((a) => /^\s*javascript:/i.test(a.getAttribute("href") ?? "")).length,
               text: element.querySelector(".markdown-body").textContent.includes("<img src=x"), xss: window.__xss ?? null };
    }, box);
    assert.deepEqual(inert, { img: 0, js: 0, text: true, xss: null });
    for (const link of await page.$$(`${box} a`)) await link.click({ force: true }).catch(() => {});
    assert.equal(await page.evaluate(() => window.__xss ?? null), null);

    // Edit in the full-screen editor (message mode: no title), then a new document shows the title again.
    await rightClick(page, `#msg-list .msg-box[data-id="${sent.id}"] .markdown-body`);
    await page.click("#ctx-edit-btn");
    await dialogShown(page, "mdEditorModal");
    assert.equal(await page.isVisible("#md-editor-title"), false);
    assert.equal(await page.getAttribute("#md-editor-title", "placeholder"), "Message (no title needed)");
    assert.equal(await textOf(page, "#md-editor-save-btn"), "Save");
    assert.equal(await page.inputValue("#md-editor-source"), "sent by **bob** from the console");
    await page.fill("#md-editor-source", "edited in the big editor");
    await page.click("#md-editor-save-btn");
    await toastShown(page, "Message updated");
    await dialogGone(page, "mdEditorModal");
    await page.waitForFunction((id) => document.querySelector(`#msg-list .msg-box[data-id="${id}"]`)?.textContent.includes("edited in the big editor"), sent.id);
    await page.waitForSelector(`#msg-list .msg-box[data-id="${sent.id}"] .badge:text("edited")`);
    await openTab(page, "documents");
    await page.click('[data-bs-target="#createDocModal"]');
    await dialogShown(page, "createDocModal");
    await page.click("#createDocModal .modal-footer .btn-outline-secondary");
    await dialogShown(page, "mdEditorModal");
    assert.equal(await page.isVisible("#md-editor-title"), true);
    assert.equal(await textOf(page, "#md-editor-save-btn"), "Create");
    await page.click("#mdEditorModal .modal-header .btn-secondary");
    await dialogGone(page, "mdEditorModal");

    // The small dialog's save.
    await openTab(page, "messages");
    await page.evaluate((id) => {
      document.getElementById("edit-msg-id").value = id;
      document.getElementById("edit-msg-content").value = "  via the small dialog  ";
      window.updateMessage();
    }, sent.id);
    await toastShown(page, "Message updated");
    assert.equal((await stack.rpc("message.get", { id: sent.id }, { as: "alice" })).content, "via the small dialog");

    // Delete from the menu.
    await chooseOption(page, "#msg-ch-select", channels.random);
    await page.waitForSelector(`#msg-list .msg-box[data-id="${hostile.id}"]`);
    await rightClick(page, `#msg-list .msg-box[data-id="${hostile.id}"] .markdown-body`);
    await page.click("#ctx-delete-btn");
    await toastShown(page, "Message deleted");
    assert.equal(page.dialogs.at(-1), "Delete this message permanently?");
    await page.waitForSelector(`#msg-list .msg-box[data-id="${hostile.id}"]`, { state: "detached" });
    await finish(page);
  });

  test("the live socket shows a message sent from the chat page, and its edit and deletion", async () => {
    const page = await openDashboard();
    await openChannel(page, channels.general);
    const bob = await openChat(stack, "bob", { hash: `#/1/${channels.general}` });
    await bob.fill("#msg-input", "live from the chat page");
    await bob.press("#msg-input", "Enter");
    await page.waitForFunction(() => [...document.querySelectorAll("#msg-list .msg-box")].some((e) => e.textContent.includes("live from the chat page")));
    const live = (await stack.rpc("message.list", { channel_id: channels.general }, { as: "alice" })).at(-1);
    await stack.rpc("message.update", { id: live.id, content: "live and edited" }, { as: "bob" });
    await page.waitForFunction((id) => document.querySelector(`.msg-box[data-id="${id}"]`)?.textContent.includes("live and edited"), live.id);
    await stack.rpc("message.delete", { id: live.id }, { as: "bob" });
    await page.waitForSelector(`.msg-box[data-id="${live.id}"]`, { state: "detached" });
    // Another channel's messages stay out.
    const elsewhere = await send("bob", channels.engineering, "not for this list");
    await send("bob", channels.general, "after the other one");
    await page.waitForFunction(() => document.getElementById("msg-list").textContent.includes("after the other one"));
    assert.equal(await page.$(`.msg-box[data-id="${elsewhere.id}"]`), null);
    // Choosing no channel closes it.
    await page.selectOption("#msg-ch-select", "");
    await page.waitForFunction(() => document.getElementById("ws-status").textContent === "Disconnected");
    await bob.context().close();
    await finish(page);
  });
});

describe("documents", () => {
  test("inline dialogs with live preview, the panel's 8 lines, hostile content inert", async () => {
    const page = await openDashboard({ hash: "#documents" });
    assert.equal(await textOf(page, "#doc-table"), "Select a workspace first");
    await chooseOption(page, "#doc-ws-select", 1);
    await page.click('[data-bs-target="#createDocModal"]');
    await dialogShown(page, "createDocModal");
    await page.click("#createDocModal .modal-footer .btn-primary");
    await toastShown(page, "Title is required");
    const lines = Array.from({ length: 12 }, (_, i) => `line **${i + 1}**`).join("\n");
    await page.fill("#doc-title", "Runbook");
    await page.fill("#doc-content", lines);
    await page.waitForFunction(() => document.querySelectorAll("#doc-content-preview strong").length === 12);
    await page.click("#createDocModal .modal-footer .btn-primary");
    await toastShown(page, "Document created");
    const doc = (await stack.rpc("document.list", { workspace_id: 1 }, { as: "alice" })).find((d) => d.title === "Runbook");
    const row = `#doc-table tr[data-id="${doc.id}"]`;
    await page.click(`${row} td`);
    await page.waitForSelector("#doc-detail-panel.open");
    await page.waitForFunction(() => document.getElementById("doc-detail-title").textContent === "Runbook");
    assert.match(await textOf(page, "#doc-detail-meta"), /^Author: Alice Martin · Created: .+/);
    const shown = () => page.$$eval("#doc-detail-body strong", (s) => s.length);
    assert.equal(await shown(), 8);
    await page.click("#doc-detail-body button:text('Show more')");
    assert.equal(await shown(), 12);
    await page.click("#doc-detail-body button:text('Show less')");
    assert.equal(await shown(), 8);

    // Edit from the panel; the panel follows.
    await page.click("#doc-edit-btn");
    await dialogShown(page, "editDocModal");
    assert.equal(await page.inputValue("#edit-doc-title"), "Runbook");
    await page.fill("#edit-doc-content", "# Short now\n\n<script>window.__xss=1</script> [x](javascript:window.__xss=2)");
    await page.waitForFunction(() => document.querySelector("#edit-doc-content-preview h1")?.textContent === "Short now");
    await page.click("#editDocModal .modal-footer .btn-primary");
    await toastShown(page, "Document updated");
    await page.waitForFunction(() => document.querySelector("#doc-detail-body h1")?.textContent === "Short now");
    const inert = await page.evaluate(() => ({
      scripts: document.querySelectorAll("#doc-detail-body script").length,
      js: [...document.querySelectorAll("#doc-detail-body a")].filter((a) => /javascript:/i.test(a.getAttribute("href") ?? "")).length,
      more: document.querySelector("#doc-detail-body button") !== null,
    }));
    assert.deepEqual(inert, { scripts: 0, js: 0, more: false });

    // The row's edit button loads the document and does not open the panel on another one.
    await page.click("#doc-detail-panel button[title='Close']");
    await page.click(`${row} [data-action="edit"]`);
    await dialogShown(page, "editDocModal");
    assert.match(await page.inputValue("#edit-doc-content"), /^# Short now/);
    assert.equal(await page.$("#doc-detail-panel.open"), null);
    await page.click("#editDocModal .btn-close");
    await dialogGone(page, "editDocModal");
    await page.click(`${row} [data-action="delete"]`);
    await toastShown(page, "Document deleted");
    assert.equal(page.dialogs.at(-1), "Delete this document?");
    assert.equal(await page.evaluate(() => window.__xss ?? null), null);
    await finish(page);
  });

  test("the full-screen editor: carried text, toolbar, keys, counts, lines, save; screenshots", async () => {
    for (const theme of ["dark", "light"]) {
      const page = await openDashboard({ theme, hash: "#documents" });
      await chooseOption(page, "#doc-ws-select", 1);
      await page.click('[data-bs-target="#createDocModal"]');
      await dialogShown(page, "createDocModal");
      await page.fill("#doc-title", `Design notes ${theme}`);
      await page.fill("#doc-content", "Intro text");
      await page.click("#createDocModal .modal-footer .btn-outline-secondary");
      await dialogShown(page, "mdEditorModal");
      assert.equal(await page.inputValue("#md-editor-title"), `Design notes ${theme}`);
      assert.equal(await page.inputValue("#md-editor-source"), "Intro text");
      assert.equal(await page.inputValue("#md-editor-mode"), "create");
      assert.equal(await textOf(page, "#md-editor-stats"), "2 words, 10 characters");

      const source = "#md-editor-source";
      await page.focus(source);
      await page.evaluate(() => { const s = document.getElementById("md-editor-source"); s.setSelectionRange(6, 10); });
      await page.evaluate(() => window.mdInsert("bold"));
      assert.equal(await page.inputValue(source), "Intro **text**");
      await page.keyboard.press("End");
      await page.keyboard.press("Enter");
      await page.evaluate(() => window.mdInsert("link"));
      await page.keyboard.type("docs");
      assert.equal(await page.inputValue(source), "Intro **text**\n[docs](url)");
      await page.keyboard.press("End");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Control+b");
      assert.equal(await page.inputValue(source), "Intro **text**\n[docs](url)\n    ****");
      await page.keyboard.press("Control+z");
      assert.equal(await page.inputValue(source), "Intro **text**\n[docs](url)\n    ", "the insertions are in the undo history");
      await page.keyboard.press("Control+b");
      await page.keyboard.type("key");
      assert.equal(await page.inputValue(source), "Intro **text**\n[docs](url)\n    **key**");
      await page.keyboard.press("End");
      await page.keyboard.press("Enter");
      await page.evaluate(() => window.mdInsert("table"));
      await page.evaluate(() => window.mdInsert("mermaid"));
      await page.waitForFunction(() => document.querySelector("#md-editor-preview table td")?.textContent === "Cell" &&
                                       document.querySelector("#md-editor-preview .mermaid-container svg"));
      const value = await page.inputValue(source);
      const lineCount = value.split("\n").length;
      assert.equal(await textOf(page, "#md-editor-line-numbers"), Array.from({ length: lineCount }, (_, i) => i + 1).join("\n"));
      assert.equal(await textOf(page, "#md-editor-stats"), `${value.trim().split(/\s+/).length} words, ${value.length} characters`);
      await page.evaluate(() => { const s = document.getElementById("md-editor-source"); s.setSelectionRange(17, 17); });
      await page.keyboard.press("ArrowRight");
      assert.equal(await textOf(page, "#md-editor-cursor"), "Ln 2, Col 4");
      await page.evaluate(() => { const s = document.getElementById("md-editor-source"); s.scrollTop = 40; s.dispatchEvent(new Event("scroll")); });
      assert.equal(await page.evaluate(() => document.getElementById("md-editor-line-numbers").scrollTop > 0 ||
                                          document.getElementById("md-editor-line-numbers").scrollHeight <= document.getElementById("md-editor-line-numbers").clientHeight), true);
      await page.evaluate(() => { const s = document.getElementById("md-editor-source"); s.scrollTop = 0; s.dispatchEvent(new Event("scroll")); });
      await shoot(page, `dashboard-editor-${theme}`);

      await page.fill("#md-editor-title", "");
      await page.click("#md-editor-save-btn");
      await toastShown(page, "Title is required");
      assert.equal(await page.evaluate(() => document.activeElement.id), "md-editor-title");
      await page.fill("#md-editor-title", `Design notes ${theme}`);
      await page.click("#md-editor-save-btn");
      await toastShown(page, "Document created");
      await dialogGone(page, "mdEditorModal");
      const doc = (await stack.rpc("document.list", { workspace_id: 1 }, { as: "alice" })).find((d) => d.title === `Design notes ${theme}`);
      assert.equal((await stack.rpc("document.get", { id: doc.id, include_content: true }, { as: "alice" })).content, value);

      // Pop out from the panel, edit, save: the panel follows.
      await page.click(`#doc-table tr[data-id="${doc.id}"] td`);
      await page.waitForFunction(() => document.querySelector("#doc-detail-body table"));
      await page.click("#doc-popout-btn");
      await dialogShown(page, "mdEditorModal");
      assert.equal(await page.inputValue("#md-editor-mode"), "edit");
      assert.equal(await textOf(page, "#md-editor-save-btn"), "Save");
      await page.fill("#md-editor-source", "## Rewritten");
      await page.click("#md-editor-save-btn");
      await toastShown(page, "Document updated");
      await page.waitForFunction(() => document.querySelector("#doc-detail-body h2")?.textContent === "Rewritten");
      await stack.rpc("document.delete", { id: doc.id }, { as: "alice" });
      await finish(page);
    }
  });

  // The dialogs animate; a button pressed before the opening (or closing) has ended must still act.
  test("a dialog's button pressed while it is opening, or the editor reopened while closing, is not lost", async () => {
    const page = await openDashboard({ hash: "#documents" });
    await chooseOption(page, "#doc-ws-select", 1);
    await page.evaluate(() => {
      document.querySelector('[data-bs-target="#createDocModal"]').click();
      document.getElementById("doc-title").value = "Opened in a hurry";
      window.upgradeToFullscreen("create");
    });
    await dialogShown(page, "mdEditorModal");
    await dialogGone(page, "createDocModal");
    assert.equal(await page.inputValue("#md-editor-title"), "Opened in a hurry");
    await page.click("#mdEditorModal .modal-header .btn-secondary");
    await dialogGone(page, "mdEditorModal");

    const doc = await stack.rpc("document.create", { workspace_id: 1, title: "Reopened", content: "body" }, { as: "alice" });
    await page.evaluate(() => window.refresh());
    await page.click(`#doc-table tr[data-id="${doc.id}"] td`);
    await page.click("#doc-popout-btn");
    // Open to the end: the editor takes the focus once shown.
    await page.waitForFunction(() => document.activeElement?.id === "md-editor-source");
    await page.evaluate(() => {
      const editor = document.getElementById("mdEditorModal");
      window.__editorClosed = false;
      editor.addEventListener("hidden.bs.modal", () => { window.__editorClosed = true; }, { once: true });
      window.mdEditorCancel();
      document.getElementById("doc-popout-btn").click();
    });
    await page.waitForFunction(() => window.__editorClosed);
    await dialogShown(page, "mdEditorModal");
    assert.equal(await page.inputValue("#md-editor-source"), "body");
    await stack.rpc("document.delete", { id: doc.id }, { as: "alice" });
    await finish(page);
  });
});

describe("groups", () => {
  test("global and scoped groups, members, resolve, rights with the admin rule; screenshots", async () => {
    const page = await openDashboard({ hash: "#groups" });
    await page.waitForSelector("#grp-table tr[data-id]");
    await page.click('[data-bs-target="#createGroupModal"]');
    await dialogShown(page, "createGroupModal");
    await page.fill("#grp-name", "Support");
    await page.fill("#grp-desc", "First line");
    await page.check("#grp-global");
    assert.equal(await page.isDisabled("#grp-create-ws-select"), true);
    await page.click("#createGroupModal .modal-footer .btn-primary");
    await toastShown(page, "Group created");
    await dialogGone(page, "createGroupModal");
    const groups = await stack.rpc("group.list");
    const support = groups.find((g) => g.name === "Support");
    assert.deepEqual(support.workspace_ids, []);
    await page.waitForSelector(`#grp-table tr[data-id="${support.id}"] .badge:text("Global")`);

    await page.click('[data-bs-target="#createGroupModal"]');
    await dialogShown(page, "createGroupModal");
    assert.equal(await page.isChecked("#grp-global"), false, "the dialog starts over");
    await page.fill("#grp-name", "Acme editors");
    await page.selectOption("#grp-create-ws-select", ["1"]);
    await page.click("#createGroupModal .modal-footer .btn-primary");
    await toastShown(page, "Group created");
    const editors = (await stack.rpc("group.list")).find((g) => g.name === "Acme editors");
    assert.deepEqual(editors.workspace_ids, [1]);
    await page.waitForFunction((id) => document.querySelector(`#grp-table tr[data-id="${id}"]`)?.textContent.includes("Acme"), editors.id);

    // The panel: members of both kinds, resolve, remove.
    await page.click(`#grp-table tr[data-id="${support.id}"] td`);
    await page.waitForFunction(() => document.getElementById("grp-detail-title").textContent === "Support");
    assert.match(await textOf(page, "#grp-detail-info"), /First line\s+ID:\s*\d+\s*·\s*Created:\s*\S/);
    await page.waitForFunction(() => document.getElementById("grp-member-table").textContent.trim() === "No members");
    await page.click("#grp-detail-panel button:text('Add')");
    await toastShown(page, "Select a member to add");
    await chooseOption(page, "#grp-add-member-id", ids.bob);
    await page.click("#grp-detail-panel button:text('Add')");
    await toastShown(page, "Member added");
    await page.selectOption("#grp-add-member-type", "group");
    await page.waitForFunction((id) => [...document.querySelectorAll("#grp-add-member-id option")].every((o) => o.value !== String(id)), support.id);
    await chooseOption(page, "#grp-add-member-id", editors.id);
    await page.click("#grp-detail-panel button:text('Add')");
    await page.waitForFunction(() => document.querySelectorAll("#grp-member-table tr[data-kind='member']").length === 2);
    await stack.rpc("group.member.add", { group_id: editors.id, member_id: ids.carol, member_type: "user" });
    await page.click("#grp-detail-panel button:text('Resolve Members')");
    await page.waitForFunction(() => document.getElementById("grp-resolved-members").textContent.includes("Resolved Users (2)"));
    assert.match(await textOf(page, "#grp-resolved-members"), /Bob Chen\s*bob@example.com/);
    await page.waitForFunction((id) => document.querySelector(`#grp-table tr[data-id="${id}"]`)?.textContent.includes("2"), support.id);

    // Rights: admin disables the others, saving sends every checked right.
    await page.check("#right-channel_manage");
    assert.equal(await page.isVisible("#right-channel_manage-ws"), true);
    await page.selectOption("#right-channel_manage-ws-select", ["1"]);
    await page.check("#right-group_manage");
    await page.check("#right-admin");
    const states = await page.evaluate(() => ["workspace_manage", "channel_manage", "workspace_admin", "group_manage"]
      .map((r) => [r, document.getElementById(`right-${r}`).disabled, document.getElementById(`right-${r}`).checked]));
    assert.deepEqual(states, [["workspace_manage", true, false], ["channel_manage", true, true],
                              ["workspace_admin", true, false], ["group_manage", true, true]]);
    await page.click("#grp-detail-panel button:text('Save Rights')");
    await toastShown(page, "Rights saved");
    assert.equal(await textOf(page, "#grp-rights-status"), "Saved");
    assert.deepEqual(await stack.rpc("group.rights.get", { group_id: support.id }), [
      { right: "admin", workspace_ids: [] }, { right: "channel_manage", workspace_ids: [1] }, { right: "group_manage", workspace_ids: [] },
    ]);
    await shoot(page, "dashboard-groups-dark");
    await page.click("#theme-toggle");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-bs-theme") === "light");
    await shoot(page, "dashboard-groups-light");
    await page.click("#theme-toggle");

    // Unchecking admin gives the boxes back; a reload shows what the backend holds.
    await page.uncheck("#right-admin");
    await page.uncheck("#right-group_manage");
    assert.equal(await page.isDisabled("#right-workspace_admin"), false);
    await page.click("#grp-detail-panel button:text('Save Rights')");
    await toastShown(page, "Rights saved");
    assert.deepEqual(await stack.rpc("group.rights.get", { group_id: support.id }), [{ right: "channel_manage", workspace_ids: [1] }]);
    await page.click(`#grp-table tr[data-id="${editors.id}"] td`);
    await page.waitForFunction(() => document.getElementById("grp-detail-title").textContent === "Acme editors");
    await page.waitForFunction(() => !document.getElementById("right-channel_manage").checked);
    await page.click(`#grp-table tr[data-id="${support.id}"] td`);
    await page.waitForFunction(() => document.getElementById("right-channel_manage").checked &&
                               document.getElementById("right-channel_manage-ws-select").selectedOptions[0]?.value === "1");

    // A refused save says so.
    await page.route(`**${RPC_PATH}`, (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.method !== "group.rights.set") return route.continue();
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ jsonrpc: "2.0", id: body.id, error: { code: -32003, message: "only admins may change rights" } }) });
    });
    await page.click("#grp-detail-panel button:text('Save Rights')");
    await toastShown(page, "Error saving rights: only admins may change rights");
    assert.equal(await textOf(page, "#grp-rights-status"), "Error");
    await page.unroute(`**${RPC_PATH}`);

    // Remove a member.
    await page.click(`#grp-member-table tr[data-id="group:${editors.id}"] [data-action="remove"]`);
    await toastShown(page, "Member removed");
    assert.equal(page.dialogs.at(-1), "Remove this member from the group?");
    assert.deepEqual((await stack.rpc("group.member.list", { group_id: support.id })).map((m) => m.member_id), [ids.bob]);

    // Search (debounced) and the workspace filter.
    await page.fill("#grp-search", "EDITORS");
    await page.waitForFunction(() => document.querySelectorAll("#grp-table tr[data-id]").length === 1);
    assert.equal(await textOf(page, "#badge-groups"), String((await stack.rpc("group.list")).length), "the badge counts before the search");
    await page.fill("#grp-search", "no such group");
    await page.waitForFunction(() => document.getElementById("grp-table").textContent.trim() === "No groups found");
    await page.fill("#grp-search", "");
    await chooseOption(page, "#grp-ws-select", 1);
    await page.waitForFunction(() => document.querySelectorAll("#grp-table tr[data-id]").length >= 3);

    // Edit from the menu (through group.get): the global group stays global, sent as an empty list.
    await rightClick(page, `#grp-table tr[data-id="${support.id}"] td`);
    await page.click("#ctx-edit-btn");
    await dialogShown(page, "editGroupModal");
    assert.equal(await page.inputValue("#edit-grp-name"), "Support");
    assert.equal(await page.isChecked("#edit-grp-global"), true);
    assert.equal(await page.isDisabled("#edit-grp-ws-select"), true);
    await page.fill("#edit-grp-desc", "Second line");
    const sent = page.waitForRequest((r) => r.url().endsWith(RPC_PATH) && JSON.parse(r.postData()).method === "group.update");
    await page.click("#editGroupModal .modal-footer .btn-primary");
    assert.deepEqual(JSON.parse((await sent).postData()).params.workspace_ids, []);
    await toastShown(page, "Group updated");

    // Delete closes the panel that showed the group.
    await page.click(`#grp-table tr[data-id="${support.id}"] td`);
    await page.waitForSelector("#grp-detail-panel.open");
    await page.click(`#grp-table tr[data-id="${support.id}"] [data-action="delete"]`);
    await toastShown(page, "Group deleted");
    assert.equal(page.dialogs.at(-1), "Delete this group? All member associations will be removed.");
    await page.waitForSelector("#grp-detail-panel.open", { state: "detached" });
    await stack.rpc("group.delete", { id: editors.id });
    await finish(page);
  });
});

describe("API docs", () => {
  test("every method of the backend, grouped and sorted", async () => {
    const page = await openDashboard({ hash: "#api-docs" });
    const discovered = await stack.rpc("rpc.discover");
    await page.waitForSelector("#api-docs-content .api-group");
    const drawn = await page.$$eval("#api-docs-content .api-group", (groups) => groups.map((g) =>
      [g.getAttribute("data-group"), [...g.querySelectorAll(".accordion-button code")].map((c) => c.textContent)]));
    const names = drawn.map(([group]) => group);
    assert.deepEqual(names, [...names].sort());
    assert.deepEqual(drawn.flatMap(([, methods]) => methods).sort(), discovered.methods.map((m) => m.name).sort());
    for (const [group, methods] of drawn) assert.ok(methods.every((m) => m.split(".")[0] === group), group);
    assert.match(await textOf(page, "#api-docs-content .api-header"), new RegExp(`Version: ${discovered.info.version} \\| ${discovered.methods.length} methods`));
    // A method's details.
    await page.click('#api-docs-content .accordion-button:has(code:text-is("group.rights.set"))');
    const body = page.locator('#api-docs-content .accordion-item:has(code:text-is("group.rights.set")) .accordion-body');
    await body.waitFor({ state: "visible" });
    assert.match(await body.textContent(), /group_id.*required.*rights.*array.*required/s);
    await finish(page);
  });

  test("falls back to openrpc.json when rpc.discover fails", async () => {
    const page = await openDashboard({
      setup: (context) => context.route(`**${RPC_PATH}`, (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.method !== "rpc.discover") return route.continue();
        return route.fulfill({ contentType: "application/json", body: JSON.stringify({ jsonrpc: "2.0", id: body.id, error: { code: -32601, message: "no" } }) });
      }),
    });
    const fallback = page.waitForResponse((r) => r.url().endsWith("/apps/collab/rpc/openrpc.json"));
    await openTab(page, "api-docs");
    assert.equal((await fallback).status(), 200);
    const discovered = await stack.rpc("rpc.discover");
    await page.waitForFunction((n) => document.querySelectorAll("#api-docs-content .accordion-item").length === n, discovered.methods.length);
    await page.context().route(`**/openrpc.json`, (route) => route.fulfill({ status: 404, body: "not here" }));
    await page.reload();
    await page.waitForFunction(() => document.getElementById("stat-workspaces").textContent !== "-");
    await openTab(page, "api-docs");
    await page.waitForFunction(() => document.getElementById("api-docs-content").textContent === "Failed to load API documentation: HTTP 404");
    assert.ok(await page.$("#api-docs-content.text-danger"));
    await finish(page);
  });
});

describe("theme and accessibility", () => {
  test("the toggle and the theme-change message switch the theme and the highlight sheets", async () => {
    const page = await openDashboard();
    const look = () => page.evaluate(() => ({
      theme: document.documentElement.getAttribute("data-bs-theme"),
      dark: document.getElementById("hljs-theme-dark").disabled,
      light: document.getElementById("hljs-theme-light").disabled,
      icon: document.getElementById("theme-icon").className,
      stored: localStorage.getItem("orvo_assistance-theme"),
    }));
    assert.deepEqual(await look(), { theme: "dark", dark: false, light: true, icon: "bi bi-sun", stored: null });
    await page.click("#theme-toggle");
    assert.deepEqual(await look(), { theme: "light", dark: true, light: false, icon: "bi bi-moon-stars", stored: "light" });
    await page.evaluate(() => window.postMessage({ type: "theme-change", theme: "dark" }, "*"));
    await page.waitForFunction(() => document.documentElement.getAttribute("data-bs-theme") === "dark");
    assert.deepEqual(await look(), { theme: "dark", dark: false, light: true, icon: "bi bi-sun", stored: "dark" });
    await page.evaluate(() => window.postMessage({ type: "theme-change", theme: "<b>" }, "*"));
    await page.evaluate(() => window.postMessage({ type: "orvo:theme", mode: "light" }, "*"));
    await page.waitForFunction(() => document.getElementById("hljs-theme-dark").disabled);
    assert.equal((await look()).theme, "light", "the host bridge's change also switches the sheets");
    await page.click("#theme-toggle");
    await page.reload();
    await page.waitForFunction(() => document.getElementById("stat-workspaces").textContent !== "-");
    assert.deepEqual(await look(), { theme: "dark", dark: false, light: true, icon: "bi bi-sun", stored: "dark" });
    await finish(page);
  });

  test("no serious accessibility violation on any tab or in the editor, dark and light", async () => {
    for (const theme of ["dark", "light"]) {
      const page = await openDashboard({ theme });
      const scan = async (where) => (await axeViolations(page)).map((violation) => `${where}: ${violation}`);
      const found = [...await scan("overview")];
      for (const tab of ["workspaces", "channels", "users", "messages", "documents", "groups", "api-docs"]) {
        await openTab(page, tab);
        if (tab === "channels") await chooseOption(page, "#ch-ws-select", 1);
        if (tab === "messages") {
          await chooseOption(page, "#msg-ws-select", 1);
          await chooseOption(page, "#msg-ch-select", channels.engineering);
          await page.waitForSelector("#msg-list .mermaid-container svg");
        }
        if (tab === "documents") {
          await chooseOption(page, "#doc-ws-select", 1);
          await page.click("#doc-table tr[data-id] td");
          await page.waitForFunction(() => document.getElementById("doc-detail-body").textContent.length > 0);
        }
        if (tab === "groups") {
          await page.click("#grp-table tr[data-id] td");
          await page.waitForFunction(() => document.getElementById("grp-member-table").textContent.length > 0);
        }
        if (tab === "api-docs") await page.waitForSelector("#api-docs-content .api-group");
        found.push(...await scan(tab));
      }
      await openTab(page, "documents");
      await page.click('[data-bs-target="#createDocModal"]');
      await dialogShown(page, "createDocModal");
      await page.fill("#doc-content", "# Title\n\n```js\nconst x = 1;\n```");
      await page.click("#createDocModal .modal-footer .btn-outline-secondary");
      await dialogShown(page, "mdEditorModal");
      await page.waitForSelector("#md-editor-preview pre code");
      found.push(...await scan("editor"));
      assert.deepEqual(found, [], theme);
      await finish(page);
    }
  });
});

/**
 * In the page: `window.__socketUrls` lists the WebSockets it opens, `window.__answered` the RPC
 * methods whose answers it has read, in that order. The page acts on an answer within the turn
 * that reads it, so once a method is listed, what the page does with its answer is done.
 */
const RECORD_SOCKETS_AND_ANSWERS = () => {
  const NativeSocket = window.WebSocket;
  window.__socketUrls = [];
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      window.__socketUrls.push(String(args[0]));
    }
  };
  const fetch = window.fetch;
  window.__answered = [];
  window.fetch = async function (input, init) {
    const response = await fetch.call(this, input, init);
    let method = null;
    try {
      method = JSON.parse(init?.body ?? "null")?.method ?? null;
    } catch {
      // not a JSON-RPC call
    }
    if (method) {
      for (const reader of ["text", "json"]) {
        const read = response[reader].bind(response);
        response[reader] = async () => {
          const body = await read();
          window.__answered.push(method);
          return body;
        };
      }
    }
    return response;
  };
};

describe("development mode without an identity", () => {
  let devStack;
  before(async () => {
    devStack = await startDevStack({ buildDir, dev: true });
  });
  after(async () => devStack?.close());

  test("the console works and the live socket stays Disconnected without trying", async () => {
    const sockets = [];
    const page = await openDashboard({ on: devStack, user: null, setup: async (context) => {
      context.on("page", (p) => p.on("websocket", (ws) => sockets.push(ws.url())));
      await context.addInitScript(RECORD_SOCKETS_AND_ANSWERS);
      await context.clock.install();
    } });
    await openTab(page, "messages");
    await chooseOption(page, "#msg-ws-select", 1);
    await chooseOption(page, "#msg-ch-select", 1);
    await page.waitForSelector("#msg-list .msg-box");
    // The page has read the identity check's answer (no user) and so decided about the socket.
    await page.waitForFunction(() => window.__answered.includes("user.me"));
    // The refresh timer: 30 s of the page's time at once, then its reload of the list read
    // (which asks for the socket again).
    const listed = () => page.evaluate(() => window.__answered.filter((method) => method === "message.list").length);
    const before = await listed();
    await page.clock.runFor(30000);
    await page.waitForFunction((n) => window.__answered.filter((method) => method === "message.list").length > n, before);
    assert.equal(await textOf(page, "#ws-status"), "Disconnected");
    assert.deepEqual(await page.evaluate(() => window.__socketUrls), []);
    assert.deepEqual(sockets, []);
    await finish(page);
  });
});
