// Fail-over between two UI server instances behind nginx (devstack.mjs with `instances: 2`), in
// Chromium: two people whose sockets nginx keeps on different instances; one instance is killed,
// its person's tab reconnects through nginx to the other one, which cannot resume the old
// numbering, and catches up. Every message sent before, during and after the switch, from the
// pages and straight to the backend, shows once in both tabs.
//
//   node tests/browser/failover.test.mjs <build-dir>

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startDevStack, waitFor } from "./devstack.mjs";
import { openChat, suiteArguments } from "./harness.mjs";

const [buildDir] = suiteArguments(import.meta.url, "<build-dir>");

// In the page: every user socket the client opens, its URL, its first frame and the seq of each
// numbered frame.
function recordSockets() {
  const Native = window.WebSocket;
  window.__sockets = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const entry = { url: String(args[0]), first: null, seqs: [] };
      window.__sockets.push(entry);
      this.addEventListener("message", (event) => {
        const frame = JSON.parse(event.data);
        entry.first ??= frame;
        if (typeof frame.seq === "number") entry.seqs.push(frame.seq);
      });
    }
  };
}

const drawnCount = (page, content) => page.evaluate((content) => ({
  dom: [...document.querySelectorAll("#messages-container .message .msg-text")]
    .filter((e) => e.textContent.trim() === content).length,
  state: state.messages.filter((m) => m.content === content).length,
}), content);

async function sendFromPage(page, content) {
  await page.fill("#msg-input", content);
  await page.press("#msg-input", "Enter");
  await page.waitForFunction(() => !document.getElementById("msg-input").value);
}

describe("two UI server instances behind nginx", () => {
  let stack;
  let ids;
  let general;
  before(async () => {
    stack = await startDevStack({ buildDir, instances: 2 });
    ids = await stack.userIds();
    general = (await stack.rpc("channel.list", { workspace_id: 1 })).find((c) => c.name === "general").id;
  });
  after(async () => stack?.close());

  // One person whose sockets nginx sends to each instance. Where a user lands depends on the
  // socket paths (a fresh temporary directory), so more people join #general until both
  // instances have one.
  async function onePersonPerInstance() {
    const placed = {};
    const candidates = ["alice", "bob", "carol", "dave"];
    for (let n = 1; n <= 24 && Object.keys(placed).length < 2; n++) {
      let user = candidates.shift();
      if (!user) {
        user = `member${n}`;
        const created = await stack.createUsers([user]);
        ids[user] = created[user].id;
        await stack.rpc("channel.member.add", { channel_id: general, user_id: ids[user] });
      }
      placed[await stack.instanceOf(user, ids[user])] ??= user;
    }
    assert.deepEqual(Object.keys(placed).sort(), ["1", "2"], "nobody landed on one of the instances");
    return [placed[1], placed[2]];
  }

  test("a killed instance's person reconnects to the other one and misses no message", async () => {
    const [moved, kept] = await onePersonPerInstance();
    const hash = `#/1/${general}`;
    const movedPage = await openChat(stack, moved, { hash, setup: (context) => context.addInitScript(recordSockets) });
    const keptPage = await openChat(stack, kept, { hash });
    // The server counts a socket once it has attached it, just after the browser sees it open.
    const counted = (expected) => waitFor(async () => JSON.stringify(await stack.socketCounts()) === JSON.stringify(expected),
                                          { what: `the instances to hold ${expected} sockets` });
    await counted([1, 1]);

    const sent = [];
    const send = async (how, content) => {
      sent.push(content);
      // A page sends from its composer; a name, straight to the backend as that person.
      if (typeof how !== "string") await sendFromPage(how, content);
      else await stack.rpc("message.send", { channel_id: general, user_id: ids[how], content }, { as: how });
    };
    const shownInBoth = async () => {
      for (const page of [movedPage, keptPage]) {
        for (const content of sent) {
          await page.waitForFunction((content) => state.messages.some((m) => m.content === content), content);
        }
      }
    };

    await send(movedPage, "before: from the page on the first instance");
    await send(keptPage, "before: from the page on the second instance");
    await send(kept, "before: straight to the backend");
    await shownInBoth();
    const cursorBefore = await movedPage.evaluate(() => state.lastSeq);
    assert.ok(cursorBefore > 0);

    // The first instance dies without a word; its socket file stays behind.
    await stack.stopUi({ instance: 1, signal: "SIGKILL" });
    await movedPage.waitForFunction(() => !state.ws || state.ws.readyState !== 1);
    await send(kept, "during: straight to the backend, from the other person");
    await send(moved, "during: straight to the backend, from the moved person");
    await send(keptPage, "during: from the page on the second instance");
    // Its calls go through nginx too, which now finds the first instance refusing.
    await send(movedPage, "during: from the page whose instance is gone");

    // Its tab reconnects through nginx to the second instance, by itself.
    await movedPage.waitForFunction(() => state.ws && state.ws.readyState === 1, null, { timeout: 60_000 });
    await counted([0, 2]);
    await send(movedPage, "after: from the moved page");
    await send(keptPage, "after: from the page that stayed");
    await send(moved, "after: straight to the backend");
    await shownInBoth();
    for (const page of [movedPage, keptPage]) {
      for (const content of sent) assert.deepEqual(await drawnCount(page, content), { dom: 1, state: 1 }, content);
    }
    assert.deepEqual(await movedPage.evaluate(() => state.messages.map((m) => m.id)),
                     await keptPage.evaluate(() => state.messages.map((m) => m.id)));

    // The reconnect asked to resume from the first instance's numbering; the second one has
    // its own, which the tab now follows, so that its next resume names a seq of it.
    const sockets = await movedPage.evaluate(() => window.__sockets);
    const last = sockets.at(-1);
    assert.match(last.url, new RegExp(`/ws/user/${ids[moved]}\\?resume_from=${cursorBefore}$`));
    assert.ok(last.first.type === "resume.failed" ? last.first.reason === "no_buffer" : last.first.seq <= cursorBefore,
              `the first frame on the second instance: ${JSON.stringify(last.first)}`);
    assert.equal(await movedPage.evaluate(() => state.lastSeq), Math.max(...last.seqs));
    // Nothing went wrong in the person's eyes: no toast but the greeting, no error.
    assert.deepEqual((await movedPage.evaluate(() => window.__toasts)).filter((text) => !text.startsWith("Signed in as")), []);
    assert.deepEqual(movedPage.errors, []);

    // The first instance comes back. nginx tries it again once its 10 s of rest are over, and the
    // moved person's new tabs go there while the old tab stays; each gets every message.
    await stack.startUi({ instance: 1 });
    await waitFor(async () => (await stack.instanceOf(moved, ids[moved])) === 1,
                  { what: "nginx to send the moved person to the first instance again", intervalMs: 1000 });
    const newTab = await openChat(stack, moved, { hash });
    await counted([1, 2]);
    await send(kept, "back: straight to the backend");
    await send(newTab, "back: from the new tab");
    for (const page of [movedPage, keptPage, newTab]) {
      for (const content of ["back: straight to the backend", "back: from the new tab"]) {
        await page.waitForFunction((content) => state.messages.some((m) => m.content === content), content);
        assert.deepEqual(await drawnCount(page, content), { dom: 1, state: 1 }, content);
      }
    }
    for (const page of [movedPage, keptPage, newTab]) await page.context().close();
    assert.deepEqual(stack.problems, []);
  });
});
