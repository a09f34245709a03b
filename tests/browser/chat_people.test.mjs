// Finding one's way between workspaces, channels and people, end to end through the dev stack:
// the workspace switcher, creating, browsing, joining and leaving channels, members and channel
// details, adding and removing people, direct messages (also with people of the federated
// directory), the profile popover and the canvas menu; hostile records, failing calls, an
// accessibility scan of every dialog, screenshots.
//
//   node tests/browser/chat_people.test.mjs <build-dir> [screenshot-dir]

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { startSeededStack } from "./chat_pages.mjs";
import { BASE_PATH } from "./devstack.mjs";
import { animationsSettled, axeViolations, chatSettled, openChat, openRow, suiteArguments, waitForOpenRow } from "./harness.mjs";

const [buildDir, screenshotDir] = suiteArguments(import.meta.url, "<build-dir> [screenshot-dir]");

let stack;
let ids;
let channels;
before(async () => {
  ({ stack, ids, channels } = await startSeededStack(buildDir));
});
after(async () => stack?.close());

describe("screenshots", { skip: !screenshotDir }, () => {
  test("the details dialog of a private channel and the new-DM dialog with suggestions", async () => {
    // First, before the other cases fill the sidebar with their channels and hostile names.
    const room = await makeChannel("alice", { name: "launch-crew", description: "Everything for the 3.0 launch: dates, owners and the checklist.",
                                              is_private: true, members: ["bob", "carol", "dave"] });
    await as("bob", "message.send", { channel_id: room.id, user_id: ids.bob, content: "Release notes draft is up — comments welcome." });
    await as("carol", "message.send", { channel_id: room.id, user_id: ids.carol, content: "Checklist reviewed. **Go** from support." });
    for (const theme of ["dark", "light"]) {
      const page = await open("alice", { theme, hash: `#/1/${room.id}` });
      await chatSettled(page);
      await openDetails(page);
      await page.evaluate(animationsSettled);
      await page.screenshot({ path: join(screenshotDir, `chat-details-${theme}.png`) });
      await page.keyboard.press("Escape");
      await page.click('button[title="New direct message"]');
      await page.waitForSelector(".dm-ac-item");
      await page.press("#dm-user-search", "ArrowDown");
      await page.evaluate(animationsSettled);
      await page.screenshot({ path: join(screenshotDir, `chat-new-dm-${theme}.png`) });
      await page.context().close();
    }
  });
});

const open = (user, options = {}) => openChat(stack, user, { dialogs: "accept", ...options });
const as = (user, method, params) => stack.rpc(method, params, { as: user });
let serial = 0;
const unique = (prefix) => `${prefix}-${++serial}`;

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, selector);
const textsOf = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), selector);
const waitForToast = (page, text) => page.waitForFunction((t) => window.__toasts.includes(t), text);

/** Waits until the page has shown a browser dialog (alert, confirm) whose text passes `test`. */
async function waitForDialog(page, test) {
  for (let i = 0; i < 200 && !page.dialogs.some(test); i++) await new Promise((done) => setTimeout(done, 25));
  assert.ok(page.dialogs.some(test), `no such dialog among: ${page.dialogs.join(" | ")}`);
}

/** The params of every call of `method` the page makes from now on. */
function recordCalls(page, method) {
  const calls = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/rpc") || request.method() !== "POST") return;
    const body = JSON.parse(request.postData() || "{}");
    if (body.method === method) calls.push(body.params);
  });
  return calls;
}

/** Makes `method` fail with `message` (the backend's error form) until the returned function runs. */
async function failCalls(page, method, message) {
  const handler = (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.method !== method) return route.continue();
    return route.fulfill({ status: 200, contentType: "application/json",
                           body: JSON.stringify({ jsonrpc: "2.0", id: 1, error: { code: -32000, message } }) });
  };
  await page.route("**/rpc", handler);
  return () => page.unroute("**/rpc", handler);
}

/** Holds each call of `method` back by `ms` until the returned function runs. */
async function delayCalls(page, method, ms) {
  const handler = async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.method === method) await new Promise((done) => setTimeout(done, ms));
    return route.continue();
  };
  await page.route("**/rpc", handler);
  return () => page.unroute("**/rpc", handler);
}

async function openDetails(page) {
  await page.click(".ch-title");
  await page.waitForSelector("#channel-details-overlay .details-summary");
}

/** The sidebar's rows (channels and direct messages) named `name`, or all of them. */
const sidebarRows = (page, name = null) => page.evaluate((name) => [...document.querySelectorAll(".channel-item, .dm-item")]
  .filter((row) => name === null || row.querySelector(".ch-name")?.textContent === name).length, name);

async function selectChannel(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitForOpenRow(page, channelId);
}

/** A channel made by `owner` with `members` added, returned with its id. */
async function makeChannel(owner, { members = [], ...params }) {
  const channel = await as(owner, "channel.create", { workspace_id: 1, created_by: ids[owner], kind: "channel", ...params });
  for (const member of members) await as(owner, "channel.member.add", { channel_id: channel.id, user_id: ids[member] });
  return channel;
}

describe("direct messages", () => {
  test("a DM created by B shows B's name in A's sidebar, header and details dialog", async () => {
    const carol = await open("carol");
    const dave = await open("dave");
    await dave.click('button[title="New direct message"]');
    await dave.waitForSelector("#dm-autocomplete .dm-ac-item");
    assert.equal(await dave.evaluate(() => document.activeElement.id), "dm-user-search");
    assert.ok(!(await textsOf(dave, "#dm-autocomplete .dm-ac-name")).includes("Dave Okafor"), "not oneself");
    await dave.fill("#dm-user-search", "caro");
    assert.deepEqual(await textsOf(dave, "#dm-autocomplete .dm-ac-name"), ["Carol Diaz"]);
    await dave.press("#dm-user-search", "Enter");
    await waitForOpenRow(dave, null, { dm: true });
    assert.equal(await dave.$("#new-dm-modal"), null);
    assert.equal(await textOf(dave, "#ch-header-name"), "Carol Diaz");
    const dmId = (await openRow(dave)).id;
    // The creator named it after Carol; Carol sees Dave.
    assert.equal((await stack.rpc("channel.get", { id: dmId })).name, "Carol Diaz");
    await carol.waitForFunction((id) => document.querySelector(`#dm-list [data-channel-id="${id}"] .ch-name`)?.textContent === "Dave Okafor", dmId);
    await selectChannel(carol, dmId);
    assert.equal(await textOf(carol, "#ch-header-name"), "Dave Okafor");
    assert.equal(await carol.getAttribute("#msg-input", "placeholder"), "Message Dave Okafor");
    await openDetails(carol);
    assert.equal(await textOf(carol, "#channel-details-title"), "Dave Okafor");
    assert.equal(await textOf(carol, ".details-summary"), "Direct message");
    assert.equal(await carol.$(".details-desc"), null, "no description line for a direct message");
    assert.deepEqual(await textsOf(carol, "#channel-details-overlay .modal-footer button"), ["Close"]);
    assert.equal(await carol.$(".details-remove"), null);
    // Starting it again from either side opens the same conversation.
    await carol.click("[data-details-close]");
    const dmRows = await carol.evaluate(() => document.querySelectorAll("#dm-list .dm-item").length);
    await carol.click('button[title="New direct message"]');
    await carol.fill("#dm-user-search", "dave");
    await carol.press("#dm-user-search", "Enter");
    await waitForOpenRow(carol, dmId);
    await carol.waitForFunction(() => !document.getElementById("new-dm-modal"));
    assert.equal(await carol.evaluate(() => document.querySelectorAll("#dm-list .dm-item").length), dmRows, "no second row");
    await carol.context().close();
    await dave.context().close();
  });

  test("keys move the highlight within the list, the mouse picks without leaving the input, Escape closes", async () => {
    const page = await open("bob");
    await page.click('button[title="New direct message"]');
    await page.waitForSelector("#dm-autocomplete .dm-ac-item");
    const highlighted = () => page.evaluate(() => [...document.querySelectorAll(".dm-ac-item")].findIndex((e) => e.classList.contains("active")));
    const rows = (await textsOf(page, ".dm-ac-name")).length;
    assert.ok(rows >= 3);
    assert.equal(await highlighted(), 0);
    await page.press("#dm-user-search", "ArrowUp");
    assert.equal(await highlighted(), 0, "clamped at the top");
    for (let i = 0; i < rows + 2; i++) await page.press("#dm-user-search", "ArrowDown");
    assert.equal(await highlighted(), rows - 1, "clamped at the bottom");
    assert.equal(await page.getAttribute("#dm-user-search", "aria-activedescendant"), `dm-ac-${rows - 1}`);
    await page.hover(".dm-ac-item >> nth=1");
    assert.equal(await highlighted(), 1);
    await page.fill("#dm-user-search", "zzz-nobody");
    assert.equal(await page.isHidden("#dm-autocomplete"), true, "no suggestion: the box hides");
    await page.press("#dm-user-search", "Enter");
    assert.notEqual(await page.$("#new-dm-modal"), null, "Enter with nothing to pick does nothing");
    await page.press("#dm-user-search", "Escape");
    assert.equal(await page.$("#new-dm-modal"), null);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("title")), "New direct message", "focus back");
    // The mouse: pressing the button on a row picks it (the seeded DM with Alice is selected).
    await page.click('button[title="New direct message"]');
    await page.fill("#dm-user-search", "alice");
    const alice = await page.textContent(".dm-ac-item >> nth=0 >> .dm-ac-name");
    const seeded = await page.evaluate((name) => [...document.querySelectorAll("#dm-list .dm-item")]
      .find((row) => row.querySelector(".ch-name")?.textContent === name)?.dataset.channelId, alice);
    assert.ok(seeded, `a direct message with ${alice} in the sidebar`);
    await page.dispatchEvent(".dm-ac-item >> nth=0", "mousedown");
    await waitForOpenRow(page, seeded);
    await page.context().close();
  });

  test("picking a federated-only user claims once; a failed claim starts nothing", async () => {
    const page = await open("dave");
    const claims = recordCalls(page, "collab.users.claim_federated");
    const creates = recordCalls(page, "channel.create");
    await page.click('button[title="New direct message"]');
    await page.fill("#dm-user-search", "erin");
    await page.waitForFunction(() => document.querySelector(".dm-ac-item .dm-ac-tag")?.textContent === "Federated");
    await page.press("#dm-user-search", "Enter");
    await waitForOpenRow(page, null, { dm: true });
    await page.waitForFunction(() => document.getElementById("ch-header-name").textContent === "Erin Novak");
    assert.deepEqual(claims, [{ username: "erin" }], "claimed by alias");
    const erin = await page.evaluate(() => state.users.find((u) => u.name === "Erin Novak"));
    assert.equal(erin.local, true);
    const dmId = (await openRow(page)).id;
    assert.deepEqual((await stack.rpc("channel.member.list", { channel_id: dmId })).map((m) => m.user_id).sort(),
                     [ids.dave, erin.id].sort());
    // Picked again: Erin is local now, nothing is claimed, the same conversation opens.
    await selectChannel(page, channels.general);
    await page.click('button[title="New direct message"]');
    await page.fill("#dm-user-search", "erin");
    await page.waitForSelector(".dm-ac-item");
    assert.equal(await page.$(".dm-ac-item .dm-ac-tag"), null);
    await page.dispatchEvent(".dm-ac-item >> nth=0", "mousedown");
    await waitForOpenRow(page, dmId);
    assert.equal(claims.length, 1);
    assert.equal(creates.length, 1);

    // Farid (e-mail only) with the claim failing: an alert, no channel.
    const restore = await failCalls(page, "collab.users.claim_federated", "directory unavailable");
    const before = await sidebarRows(page);
    await page.click('button[title="New direct message"]');
    await page.fill("#dm-user-search", "farid");
    await page.press("#dm-user-search", "Enter");
    await page.waitForFunction(() => !document.getElementById("new-dm-modal"));
    await waitForDialog(page, (text) => text.startsWith("Could not start DM: "));
    assert.deepEqual(claims.at(-1), { username: "farid@partner.example" }, "claimed by e-mail");
    assert.ok(page.dialogs.includes("Could not start DM: directory unavailable"), page.dialogs.join(" | "));
    assert.equal(creates.length, 1, "nothing started");
    assert.equal(await sidebarRows(page), before);
    assert.equal((await openRow(page)).id, dmId);
    await restore();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("channels", () => {
  test("\"Project Updates\" is created as project-updates; an empty name does nothing; a failure keeps the dialog", async () => {
    const page = await open("bob");
    const creates = recordCalls(page, "channel.create");
    await page.click('button[title="Create channel"]');
    await page.waitForSelector("#create-ch-modal");
    assert.equal(await page.evaluate(() => document.activeElement.id), "new-ch-name");
    await page.click("#create-ch-modal [data-create-submit]");
    assert.equal(creates.length, 0, "an empty name sends nothing");
    assert.notEqual(await page.$("#create-ch-modal"), null);

    const restore = await failCalls(page, "channel.create", "name already taken");
    await page.fill("#new-ch-name", "  Project   Updates ");
    await page.fill("#new-ch-desc", "  Weekly status  ");
    await page.check("#new-ch-private");
    await page.press("#new-ch-name", "Enter");
    await waitForToast(page, "Error: name already taken");
    assert.notEqual(await page.$("#create-ch-modal"), null, "the dialog stays");
    assert.equal(await page.inputValue("#new-ch-name"), "  Project   Updates ");
    await restore();

    await page.click("#create-ch-modal [data-create-submit]");
    await waitForToast(page, "Channel #project-updates created");
    assert.deepEqual(creates.at(-1), { workspace_id: 1, name: "project-updates", description: "Weekly status", kind: "channel",
                                       is_private: true, created_by: ids.bob });
    await waitForOpenRow(page, null, { name: "project-updates" });
    await page.waitForFunction(() => !document.getElementById("create-ch-modal"));
    assert.equal(await sidebarRows(page, "project-updates"), 1, "listed once");
    assert.match(await textOf(page, ".channel-item.active .ch-name"), /^project-updates$/);
    assert.equal(await page.$(".channel-item.active .bi-lock-fill") !== null, true);
    await page.context().close();
  });

  test("a private channel's details: remove buttons on every row but one's own; removal is live for the removed", async () => {
    // Carol made it (owner); Bob and Dave are members. Bob, an ordinary member, manages it.
    const secret = await makeChannel("carol", { name: unique("secret"), description: "Plans", is_private: true, members: ["bob", "dave"] });
    const dave = await open("dave", { hash: `#/1/${secret.id}` });
    const bob = await open("bob", { hash: `#/1/${secret.id}` });
    await openDetails(bob);
    assert.equal(await textOf(bob, "#channel-details-title"), secret.name);
    assert.equal(await textOf(bob, ".details-desc"), "Plans");
    assert.equal(await textOf(bob, ".details-summary"), "Private channel\u00a0·\u00a03 members");
    const rows = await bob.evaluate(() => [...document.querySelectorAll(".details-member")].map((row) => ({
      id: Number(row.getAttribute("data-member-id")), badge: row.querySelector(".role-badge").textContent,
      elevated: row.querySelector(".role-badge").classList.contains("elevated"), remove: !!row.querySelector(".details-remove"),
    })));
    assert.deepEqual(rows.sort((a, b) => a.id - b.id), [
      { id: ids.bob, badge: "MEMBER", elevated: false, remove: false },
      { id: ids.carol, badge: "OWNER", elevated: true, remove: true },
      { id: ids.dave, badge: "MEMBER", elevated: false, remove: true },
    ]);
    assert.deepEqual(await textsOf(bob, "#channel-details-overlay .modal-footer button"), ["Add people", "Leave", "Close"]);
    assert.equal(await bob.getAttribute(`[data-remove-user-id="${ids.dave}"]`, "title"), "Remove from channel");

    // The owner is not Bob's to remove: the backend's refusal, and the dialog stays usable.
    await bob.click(`[data-remove-user-id="${ids.carol}"]`);
    await bob.waitForFunction(() => window.__toasts.some((t) => t.startsWith("Failed to remove: Forbidden")));
    assert.ok(bob.dialogs.includes(`Remove Carol Diaz from #${secret.name}?`));
    await bob.click(`[data-remove-user-id="${ids.dave}"]`);
    await waitForToast(bob, "Removed");
    await bob.waitForFunction((id) => !document.querySelector(`.details-member[data-member-id="${id}"]`) &&
                             document.querySelector(".details-summary").textContent.endsWith("2 members"), ids.dave);
    await dave.waitForFunction((id) => !document.querySelector('[data-channel-id][aria-current="page"]') && !document.getElementById("welcome-screen").hidden &&
                              !document.querySelector(`[data-channel-id="${id}"]`), secret.id);
    await waitForToast(dave, "You were removed from this channel");
    await bob.waitForFunction(() => document.getElementById("member-count").textContent === "2");
    await dave.context().close();
    await bob.context().close();
  });

  test("add people offers the others, filters them, and adds live", async () => {
    const crew = await makeChannel("bob", { name: unique("crew"), is_private: true });
    const alice = await open("alice");
    const bob = await open("bob", { hash: `#/1/${crew.id}` });
    await openDetails(bob);
    await bob.click("[data-details-add]");
    await bob.waitForSelector("#add-people-modal .ap-row");
    assert.equal(await bob.evaluate(() => document.activeElement.id), "ap-search");
    const names = await textsOf(bob, ".ap-row .grow");
    assert.ok(names.includes("Alice Martin") && names.includes("Dave Okafor"), names.join(","));
    assert.ok(!names.includes("Bob Chen"), "not oneself");
    assert.ok(!names.includes("Erin Novak") || (await bob.evaluate(() => state.users.some((u) => u.name === "Erin Novak"))),
              "no one without a local account");
    await bob.fill("#ap-search", "ALI");
    assert.deepEqual(await bob.evaluate(() => [...document.querySelectorAll(".ap-row")].filter((r) => !r.hidden).map((r) => r.querySelector(".grow").textContent)),
                     ["Alice Martin"]);
    const adds = recordCalls(bob, "channel.member.add");
    const restore = await failCalls(bob, "channel.member.add", "try later");
    await bob.click(`[data-add-user-id="${ids.alice}"]`);
    await waitForToast(bob, "Failed: try later");
    assert.equal(await textOf(bob, `[data-add-user-id="${ids.alice}"]`), "Add");
    await restore();
    const undelay = await delayCalls(bob, "channel.member.add", 500);
    await bob.click(`[data-add-user-id="${ids.alice}"]`);
    assert.deepEqual(await bob.evaluate(() => [...document.querySelectorAll(".ap-row button")].filter((b) => b.textContent === "Adding...")
      .map((b) => b.getAttribute("aria-disabled"))), ["true"]);
    await bob.click(".ap-row button >> text=Adding...", { force: true });  // a second click while busy adds nothing twice
    await waitForToast(bob, `Added to #${crew.name}`);
    await bob.waitForFunction(() => [...document.querySelectorAll(".ap-row button")].some((b) => b.textContent === "Added" && b.getAttribute("aria-disabled") === "true"));
    await undelay();
    assert.equal(await bob.evaluate(() => document.activeElement.textContent), "Added", "the focus stays in the dialog");
    assert.deepEqual(adds, [1, 2].map(() => ({ channel_id: crew.id, user_id: ids.alice, role: "member", caller_id: ids.bob })));
    await alice.waitForSelector(`#channels-list [data-channel-id="${crew.id}"]`);
    // Escape closes the dialog on top; the details underneath show the new member.
    await bob.keyboard.press("Escape");
    assert.equal(await bob.$("#add-people-modal"), null);
    await bob.waitForFunction(() => document.querySelector(".details-summary")?.textContent.endsWith("2 members"));
    await alice.context().close();
    await bob.context().close();
  });

  test("a public channel's details show no remove buttons; the members list counts them", async () => {
    const page = await open("dave", { hash: `#/1/${channels.random}` });
    await openDetails(page);
    assert.equal(await page.$(".details-remove"), null);
    assert.match(await textOf(page, ".details-summary"), /^Public channel\u00a0·\u00a0\d+ members$/);
    assert.deepEqual(await textsOf(page, "#channel-details-overlay .modal-footer button"), ["Add people", "Leave", "Close"]);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("channel-details-overlay"));
    await page.click("#members-btn");
    await page.waitForSelector("#members-modal .member-row");
    assert.equal(await textOf(page, "#members-title"), "Members of #random");
    const count = (await textsOf(page, "#members-modal .member-row")).length;
    assert.equal(await textOf(page, "#member-count"), String(count));
    assert.equal(count, (await stack.rpc("channel.member.list", { channel_id: channels.random })).length);
    await page.click("#members-modal .btn-block");
    assert.equal(await page.$("#members-modal"), null);
    await page.context().close();
  });

  test("leaving selects the first remaining channel, or the welcome screen when none is left", async () => {
    const leaveMe = await makeChannel("dave", { name: unique("leave-me") });
    const page = await open("dave", { hash: `#/1/${leaveMe.id}` });
    await openDetails(page);
    await page.click("[data-details-leave]");
    await waitForToast(page, `Left #${leaveMe.name}`);
    assert.ok(page.dialogs.includes(`Leave #${leaveMe.name}?`));
    await waitForOpenRow(page, null, { first: true });
    await page.waitForFunction((id) => !document.querySelector(`[data-channel-id="${id}"]`) &&
                               !document.getElementById("channel-details-overlay"), leaveMe.id);
    // A message sent after the leave comes down the same socket after any frame the leave caused:
    // once it is drawn, a removal notice would have been shown.
    const marker = unique("after-leave");
    await as("dave", "message.send", { channel_id: (await openRow(page)).id, user_id: ids.dave, content: marker });
    await page.waitForFunction((text) => [...document.querySelectorAll("#messages-container .msg-text")]
      .some((e) => e.textContent.includes(text)), marker);
    assert.ok(!(await page.evaluate(() => window.__toasts)).includes("You were removed from this channel"), "leaving is no removal");
    assert.deepEqual(await stack.rpc("channel.member.list", { channel_id: leaveMe.id }), []);

    // A failing leave says so and keeps the channel.
    const restore = await failCalls(page, "channel.member.remove", "locked");
    const current = (await openRow(page)).id;
    await page.evaluate(() => window.leaveChannel());
    await waitForToast(page, "Failed to leave: locked");
    assert.equal((await openRow(page)).id, current);
    await restore();
    await page.context().close();

    // Someone in no channel but one: leaving it shows the welcome screen.
    await stack.createUsers([{ name: "Lone Ranger", alias: "lone" }]);
    const lonely = await as("alice", "channel.create", { workspace_id: 1, name: unique("solo"), kind: "channel", created_by: (await stack.userIds()).lone });
    const lone = await open("lone", { hash: `#/1/${lonely.id}` });
    await lone.evaluate(() => window.leaveChannel());
    await lone.waitForFunction(() => !document.querySelector('[data-channel-id][aria-current="page"]') && !document.getElementById("welcome-screen").hidden &&
                               document.getElementById("channel-view").hidden);
    await lone.context().close();
  });

  test("browse lists public channels with Join or Joined; joining adds the channel; failures say so", async () => {
    const openHouse = await makeChannel("bob", { name: unique("open-house"), description: "Everyone welcome" });
    const hidden = await makeChannel("bob", { name: unique("hush"), is_private: true });
    const page = await open("dave");
    const restoreList = await failCalls(page, "channel.list", "down");
    await page.click('button[title="Browse channels"]');
    await page.waitForSelector("#browse-modal .text-danger");
    assert.equal(await textOf(page, "#browse-modal .text-danger"), "Failed to load channels.");
    await restoreList();
    await page.evaluate(() => window.browseChannels());  // the header button closes an open one
    assert.equal(await page.$("#browse-modal"), null);
    await page.evaluate(() => window.browseChannels());
    await page.waitForSelector("#browse-modal .browse-card");
    const cards = await page.evaluate(() => [...document.querySelectorAll(".browse-card")].map((card) => ({
      name: card.querySelector(".browse-card-name").textContent, button: card.querySelector("button").textContent,
      disabled: card.querySelector("button").disabled,
    })));
    assert.deepEqual(cards.find((c) => c.name === `# ${openHouse.name}`), { name: `# ${openHouse.name}`, button: "Join", disabled: false });
    assert.deepEqual(cards.find((c) => c.name === "# general"), { name: "# general", button: "Joined", disabled: true });
    assert.equal(cards.find((c) => c.name === `# ${hidden.name}`), undefined, "private channels stay out");
    assert.equal(cards.find((c) => c.name === "# leadership"), undefined);
    const restoreAdd = await failCalls(page, "channel.member.add", "nope");
    await page.click(`[data-join-id="${openHouse.id}"]`);
    await waitForToast(page, "Failed to join");
    await restoreAdd();
    await page.click(`[data-join-id="${openHouse.id}"]`);
    await waitForToast(page, `Joined #${openHouse.name}`);
    await page.waitForFunction((id) => document.querySelector(`#channels-list [data-channel-id="${id}"]`), openHouse.id);
    assert.equal(await page.evaluate((name) => [...document.querySelectorAll(".browse-card")]
      .find((card) => card.querySelector(".browse-card-name").textContent === `# ${name}`).querySelector("button").textContent, openHouse.name), "Joined");
    // The header button closes it again.
    await page.evaluate(() => window.browseChannels());
    assert.equal(await page.$("#browse-modal"), null);
    await page.context().close();
  });
});

describe("the workspace switcher", () => {
  test("opens under the header, closes on an outside click, and a pick shows the other workspace's first channel", async () => {
    const beta = await as("alice", "workspace.create", { name: "Beta <i>labs</i>" });
    const betaTalk = await as("alice", "channel.create", { workspace_id: beta.id, name: "beta-talk", created_by: ids.alice });
    const page = await open("alice", { hash: `#/1/${channels.engineering}` });
    await page.click("#ws-header");
    await page.waitForSelector("#ws-dropdown.show .ws-dropdown-item");
    const geometry = await page.evaluate(async () => {
      const dropdown = document.getElementById("ws-dropdown");
      await Promise.all(dropdown.getAnimations().map((animation) => animation.finished));
      const header = document.getElementById("ws-header").getBoundingClientRect();
      const list = dropdown.getBoundingClientRect();
      return { header: [header.left, header.bottom, header.width].map(Math.round), list: [list.left, list.top, list.width].map(Math.round),
               position: getComputedStyle(dropdown).position };
    });
    assert.deepEqual(geometry.list, geometry.header);
    assert.equal(geometry.position, "fixed");
    assert.deepEqual(await textsOf(page, ".ws-dropdown-item"), ["Acme", "Beta <i>labs</i>"]);
    assert.deepEqual(await textsOf(page, ".ws-dropdown-item.active"), ["Acme"]);
    // An outside click hides it; the header toggles it.
    await page.click("#messages-container");
    assert.equal(await page.$("#ws-dropdown.show"), null);
    await page.click("#ws-header");
    await page.click("#ws-header");
    assert.equal(await page.$("#ws-dropdown.show"), null);
    // From the keyboard: Enter opens, ArrowDown moves, Enter picks.
    await page.focus("#ws-header");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#ws-dropdown.show");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForFunction((id) => location.hash.startsWith(`#/${id}/`), beta.id);
    await waitForOpenRow(page, null, { first: true });
    assert.equal((await openRow(page)).id, betaTalk.id);
    assert.equal(await page.evaluate(() => location.hash), `#/${beta.id}/${betaTalk.id}`);
    assert.equal(await textOf(page, "#ws-name"), "Beta <i>labs</i>");
    assert.equal(await textOf(page, "#ch-header-name"), "beta-talk");
    assert.equal(await page.$("#ws-dropdown.show"), null);
    // And back with the mouse.
    await page.click("#ws-header");
    await page.click('.ws-dropdown-item[data-workspace-id="1"]');
    await page.waitForFunction(() => location.hash.startsWith("#/1/") && document.getElementById("ws-name").textContent !== "Beta <i>labs</i>");
    await waitForOpenRow(page, null, { first: true });
    await page.context().close();
  });
});

describe("the profile popover and the canvas menu", () => {
  test("an author's profile opens under the name with presence, and Send DM opens the conversation", async () => {
    // Erin (from the federated directory) never opens the chat, so no live presence of hers
    // comes in while the test sets the map.
    const erin = (await as("alice", "collab.users.claim_federated", { username: "erin" })).id;
    await as("alice", "message.send", { channel_id: channels.general, user_id: erin, content: "Hello from the partner team" });
    const alice = await open("alice", { hash: `#/1/${channels.general}` });
    // Presence comes from the live map first (as a presence event leaves it), then the record.
    await alice.evaluate((id) => { state.presence[id] = { status: "online", last_seen: null }; }, erin);
    const author = `#messages-container .msg-author[data-profile-user-id="${erin}"]`;
    await alice.click(author);
    await alice.waitForSelector("#user-profile-popover");
    const placement = (selector) => alice.evaluate(async (selector) => {
      const popover = document.getElementById("user-profile-popover");
      await Promise.all(popover.getAnimations().map((animation) => animation.finished));
      const anchor = document.querySelector(selector).getBoundingClientRect();
      const box = popover.getBoundingClientRect();
      return { below: Math.round(box.top - anchor.bottom), above: Math.round(anchor.top - box.bottom), left: box.left,
               width: box.width, inside: box.bottom <= innerHeight && box.top >= 0 };
    }, selector);
    // Erin's message is the newest, at the bottom of the window: the popover opens above it.
    const low = await placement(author);
    assert.ok(low.above === 6 && low.inside && low.left >= 8 && low.width >= 260 && low.width <= 320, JSON.stringify(low));
    assert.equal(await textOf(alice, ".profile-name"), "Erin Novak");
    assert.equal(await textOf(alice, ".profile-status"), "online");
    assert.notEqual(await alice.$(".profile-dot.online"), null);
    assert.deepEqual(await textsOf(alice, ".profile-line"), ["erin@partner.example", "erin", '"Partner design team"']);
    await alice.evaluate((id) => { state.presence[id] = { status: "away", last_seen: null }; }, erin);
    await alice.click(author);
    await alice.waitForFunction(() => document.querySelector(".profile-status")?.textContent === "away");
    assert.equal(await alice.$(".profile-dot.online"), null);
    // A press outside closes it.
    await alice.mouse.click(700, 120);
    await alice.waitForFunction(() => !document.getElementById("user-profile-popover"));
    // Bob's, higher up, gets it 6 px under the name.
    const higher = `#messages-container .msg-author[data-profile-user-id="${ids.bob}"]`;
    await alice.click(higher);
    await alice.waitForFunction(() => document.querySelector(".profile-name")?.textContent === "Bob Chen");
    const high = await placement(higher);
    assert.ok(high.below === 6 && high.inside && high.left >= 8, JSON.stringify(high));
    await alice.click("[data-profile-close]");
    await alice.click(author);
    await alice.click("[data-profile-dm]");
    await waitForOpenRow(alice, null, { dm: true, name: "Erin Novak" });
    assert.equal(await textOf(alice, "#ch-header-name"), "Erin Novak");
    assert.equal(await alice.$("#user-profile-popover"), null);
    // One's own profile has no Send DM.
    await selectChannel(alice, channels.general);
    await alice.click(`#messages-container [data-profile-user-id="${ids.alice}"]`);
    await alice.waitForSelector("#user-profile-popover");
    assert.deepEqual(await textsOf(alice, "#user-profile-popover button"), ["Close"]);
    await alice.click("[data-profile-close]");
    assert.equal(await alice.$("#user-profile-popover"), null);
    await alice.context().close();
  });

  test("the canvas menu: Open, Copy link, and Delete only on one's own canvases", async () => {
    const temp = await as("alice", "canvas.create", { workspace_id: 1, title: "", created_by: ids.alice });
    const alice = await open("alice");
    await alice.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await alice.waitForSelector(`#canvas-list [data-canvas-id="${temp.id}"]`);
    await alice.click(`#canvas-list [data-canvas-id="${temp.id}"]`, { button: "right" });
    assert.deepEqual(await textsOf(alice, "#canvas-ctx-menu .menu-item"), ["Open", "Copy link", "Delete"]);
    await alice.click('#canvas-ctx-menu [data-canvas-menu="copy"]');
    await waitForToast(alice, "Link copied");
    assert.equal(await alice.evaluate(() => navigator.clipboard.readText()), `${stack.origin}${BASE_PATH}/canvas/${temp.id}`);
    assert.equal(await alice.$("#canvas-ctx-menu"), null);
    // Any click closes it.
    await alice.click(`#canvas-list [data-canvas-id="${temp.id}"]`, { button: "right" });
    await alice.mouse.click(700, 300);
    assert.equal(await alice.$("#canvas-ctx-menu"), null);
    const popup = alice.context().waitForEvent("page");
    await alice.click(`#canvas-list [data-canvas-id="${temp.id}"]`, { button: "right" });
    await alice.click('#canvas-ctx-menu [data-canvas-menu="open"]');
    assert.match((await popup).url(), new RegExp(`/canvas/${temp.id}$`));
    // Delete asks first, quoting "Untitled" for a canvas without a title.
    await alice.evaluate((id) => { state.canvases.find((c) => c.id === id).title = ""; }, temp.id);
    await alice.click(`#canvas-list [data-canvas-id="${temp.id}"]`, { button: "right" });
    await alice.click('#canvas-ctx-menu [data-canvas-menu="delete"]');
    await waitForToast(alice, "Canvas deleted");
    assert.ok(alice.dialogs.includes('Delete "Untitled"?'));
    assert.equal(await alice.$(`#canvas-list [data-canvas-id="${temp.id}"]`), null);
    await alice.context().close();

    // Bob's menu on Alice's canvas has no Delete; a refused delete (there is none to offer) is not tried.
    const bob = await open("bob");
    const roadmap = await bob.evaluate(async () => {
      while (!state.canvases.some((c) => c.title === "Q3 roadmap")) await new Promise((done) => setTimeout(done, 25));
      return state.canvases.find((c) => c.title === "Q3 roadmap").id;
    });
    await bob.click(`#canvas-list [data-canvas-id="${roadmap}"]`, { button: "right" });
    assert.deepEqual(await textsOf(bob, "#canvas-ctx-menu .menu-item"), ["Open", "Copy link"]);
    await bob.keyboard.press("Escape");
    assert.equal(await bob.$("#canvas-ctx-menu"), null);
    // A canvas tab's change reaches the list through the broadcast channel.
    const fresh = await as("bob", "canvas.create", { workspace_id: 1, title: "Broadcast test", created_by: ids.bob });
    await bob.evaluate(() => new BroadcastChannel("orvo-collab-canvas").postMessage({ type: "canvas.changed" }));
    await bob.waitForSelector(`#canvas-list [data-canvas-id="${fresh.id}"]`);
    await bob.context().close();
  });
});

describe("hostile records", () => {
  test("names, aliases, e-mails and descriptions with markup, quotes and backslashes stay text and handlers keep working", async () => {
    const evil = `<img src=x onerror="window.__pwned=1">Eve "Q" 'S' \\ <b>`;
    const user = await as("alice", "user.create", { name: evil, alias: `al"ias<i>`, email: `x"y@<b>e</b>.example` });
    await as("alice", "user.update", { id: user.id, status_text: `<script>window.__pwned=2</script>\\"` });
    const room = await makeChannel("alice", { name: `<b>room</b> "${serial}" \\`, description: `<img src=y onerror="window.__pwned=3"> 'd' \\`,
                                              is_private: true, members: ["bob"] });
    await as("alice", "message.send", { channel_id: room.id, user_id: user.id, content: "hello" }).catch(() => {});
    await as("alice", "channel.member.add", { channel_id: room.id, user_id: user.id });
    await as("alice", "message.send", { channel_id: room.id, user_id: user.id, content: "hello" });
    const page = await open("alice", { hash: `#/1/${room.id}` });
    // Hostile federated people too (the directory answer is extended in the page).
    const hostileFederated = { name: `<svg onload="window.__pwned=4">Fed "F" \\`, alias: `f"ed'<u>`, email: null, local: false, status: "offline" };
    await page.route("**/rpc", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.method !== "collab.users.available") return route.continue();
      const response = await route.fetch();
      const answer = await response.json();
      answer.result.users.push(hostileFederated);
      return route.fulfill({ response, json: answer });
    });
    const claims = recordCalls(page, "collab.users.claim_federated");
    const check = async (where) => {
      const state = await page.evaluate(() => ({
        pwned: window.__pwned ?? null,
        injected: document.querySelectorAll("img[src='x'], img[src='y'], svg[onload], [onerror], [onload]").length +
          [...document.querySelectorAll("script")].filter((script) => script.textContent.includes("__pwned")).length,
      }));
      assert.deepEqual(state, { pwned: null, injected: 0 }, where);
    };

    await openDetails(page);
    assert.equal(await textOf(page, "#channel-details-title"), room.name);
    assert.equal(await textOf(page, ".details-desc"), room.description);
    assert.ok((await textsOf(page, ".details-member-name")).includes(evil));
    await check("details");
    // The remove button of the hostile row works from its data attribute.
    // A slow member list (as on a loaded machine): "Add people" pressed while the panel is being
    // redrawn after the removal must offer the removed person, and the redraw must not reopen the
    // panel once it is closed.
    await page.route("**/rpc", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.method === "channel.member.list") await new Promise((resolve) => setTimeout(resolve, 800));
      return route.fallback();
    });
    await page.click(`[data-remove-user-id="${user.id}"]`);
    await waitForToast(page, "Removed");
    assert.ok(page.dialogs.includes(`Remove ${evil} from #${room.name}?`));
    await page.click("[data-details-add]");
    await page.waitForSelector(".ap-row");
    assert.equal(await textOf(page, "#add-people-title"), `Add people to #${room.name}`);
    await page.fill("#ap-search", "eve \"q\"");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".ap-row")].filter((r) => !r.hidden).map((r) => r.querySelector(".grow").textContent)), [evil]);
    await page.click(`[data-add-user-id="${user.id}"]`);
    await waitForToast(page, `Added to #${room.name}`);
    await check("add people");
    await page.click("#add-people-modal .modal-footer [data-modal-close]");
    await page.click("#channel-details-overlay [data-details-close]");

    await page.click(`#messages-container .msg-author[data-profile-user-id="${user.id}"]`);
    await page.waitForSelector("#user-profile-popover");
    assert.equal(await textOf(page, ".profile-name"), evil);
    assert.deepEqual(await textsOf(page, ".profile-line"), [`x"y@<b>e</b>.example`, `al"ias<i>`, `"<script>window.__pwned=2</script>\\""`]);
    await check("profile");
    await page.click("[data-profile-dm]");
    await waitForOpenRow(page, null, { dm: true, name: evil });
    assert.equal(await textOf(page, "#ch-header-name"), evil);
    assert.ok((await textsOf(page, "#dm-list .ch-name")).includes(evil));

    await page.click('button[title="New direct message"]');
    await page.fill("#dm-user-search", "fed \"f\"");
    await page.waitForSelector(".dm-ac-item");
    assert.deepEqual(await textsOf(page, ".dm-ac-name"), [hostileFederated.name]);
    await check("suggestions");
    await page.press("#dm-user-search", "Enter");
    await page.waitForFunction(() => !document.getElementById("new-dm-modal"));
    // The claim goes by the alias, exactly; Alice is an admin, so the backend makes the account.
    await waitForOpenRow(page, null, { dm: true, name: hostileFederated.name });
    assert.deepEqual(claims, [{ username: hostileFederated.alias }]);
    assert.equal(await textOf(page, "#ch-header-name"), hostileFederated.name);
    await check("claim");
    await selectChannel(page, room.id);
    await page.click("#members-btn");
    await page.waitForSelector("#members-modal .member-row");
    const memberNames = await textsOf(page, "#members-modal .member-row .grow");
    assert.ok(memberNames.includes(evil), memberNames.join(" | "));
    assert.equal(await textOf(page, "#members-title"), `Members of #${room.name}`);
    await check("members");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("accessibility", () => {
  test("every dialog and the switcher pass axe in both themes; dialogs keep Tab inside and give the focus back", async () => {
    const privateRoom = await makeChannel("alice", { name: unique("axe-room"), description: "Scanned", is_private: true, members: ["bob", "carol"] });
    for (const theme of ["dark", "light"]) {
      const page = await open("alice", { theme, hash: `#/1/${privateRoom.id}` });
      // Each scan covers the dialog (the page around it is the other suites' to scan).
      const scans = {
        "create channel": [["#create-ch-modal"], async () => { await page.click('button[title="Create channel"]'); await page.waitForSelector("#create-ch-modal"); }],
        browse: [["#browse-modal"], async () => { await page.click('button[title="Browse channels"]'); await page.waitForSelector("#browse-modal .browse-card"); }],
        members: [["#members-modal"], async () => { await page.click("#members-btn"); await page.waitForSelector("#members-modal .member-row"); }],
        details: [["#channel-details-overlay"], async () => { await openDetails(page); }],
        "add people": [["#add-people-modal"], async () => { await openDetails(page); await page.click("[data-details-add]"); await page.waitForSelector("#add-people-modal .ap-row"); }],
        "new DM": [["#new-dm-modal"], async () => { await page.click('button[title="New direct message"]'); await page.waitForSelector(".dm-ac-item"); }],
        profile: [["#user-profile-popover"], async () => { await page.click("#messages-container .msg-author"); await page.waitForSelector("#user-profile-popover"); }],
        switcher: [["#ws-header", "#ws-dropdown"], async () => { await page.click("#ws-header"); await page.waitForSelector("#ws-dropdown.show"); }],
      };
      await as("alice", "message.send", { channel_id: privateRoom.id, user_id: ids.bob, content: "scan me" }).catch(() => {});
      await page.waitForSelector("#messages-container .msg-author").catch(() => {});
      for (const [name, [include, openIt]] of Object.entries(scans)) {
        await openIt();
        assert.deepEqual(await axeViolations(page, include.map((selector) => [selector])), [], `${name}, ${theme}`);
        await page.keyboard.press("Escape");
        if (await page.$(".modal-overlay")) await page.keyboard.press("Escape");
        await page.mouse.click(700, 400);
        await page.waitForFunction(() => !document.querySelector(".modal-overlay, #user-profile-popover, #ws-dropdown.show"));
      }
      // Tab stays inside a dialog; closing it puts the focus back on the button that opened it.
      await page.focus('button[title="Create channel"]');
      await page.keyboard.press("Enter");
      await page.waitForSelector("#create-ch-modal");
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => !!document.activeElement.closest("#create-ch-modal")), true, `tab ${i}`);
      }
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("title")), "Create channel");
      await page.context().close();
    }
  });
});
