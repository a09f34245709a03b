// Opening the chat page in Chromium through the dev stack (devstack.mjs), shared by the chat
// client's end-to-end tests.

import { startDevStack } from "./devstack.mjs";

/**
 * The dev stack with the backend's demo data, its users' ids, its channels by name, and a
 * `send(user, channelId, content, extra)` that posts as that user straight to the backend.
 * @param {string} buildDir
 */
export async function startSeededStack(buildDir) {
  const stack = await startDevStack({ buildDir });
  const ids = await stack.userIds();
  const channels = Object.fromEntries((await stack.rpc("channel.list", { workspace_id: 1 })).map((c) => [c.name, c.id]));
  const send = (user, channel, content, extra = {}) =>
    stack.rpc("message.send", { channel_id: channel, user_id: ids[user], content, ...extra }, { as: user });
  return { stack, ids, channels, send };
}

/** Toasts come and go within 2.3 s; this init script makes the page record every one it shows. */
export const RECORD_TOASTS = () => {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.classList && node.classList.contains("toast")) window.__toasts.push(node.textContent);
      }
    }
  }).observe(document, { childList: true, subtree: true });
};

/**
 * Opens the chat as `user` and waits until a channel is drawn and the socket is open. The page
 * records its dialogs (answered with `dialogs`: "dismiss" or "accept") and its uncaught errors.
 * @param {import("./devstack.mjs").DevStack} stack
 * @param {string|null} user
 * @param {{ theme?: string, hash?: string, setup?: (context: any) => Promise<void>, viewport?: object,
 *           dialogs?: "accept"|"dismiss" }} [options]
 */
export async function openChat(stack, user, { theme, hash = "", setup, viewport, dialogs = "dismiss" } = {}) {
  const context = await stack.newContext(user, { theme, ...(viewport ? { viewport } : {}) });
  await context.addInitScript(RECORD_TOASTS);
  if (setup) await setup(context);
  const page = await context.newPage();
  page.dialogs = [];
  page.errors = [];
  page.on("dialog", (dialog) => {
    page.dialogs.push(dialog.message());
    (dialogs === "accept" ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  page.on("pageerror", (error) => page.errors.push(error.message));
  await page.goto(stack.chatUrl + hash);
  await page.waitForFunction(() => window.state && state.currentChannel && state.ws && state.ws.readyState === 1 &&
                              document.getElementById("messages-container").childElementCount > 0);
  return page;
}
