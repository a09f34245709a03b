// The dev stack (devstack.mjs) with the backend's demo data, shared by the chat client's
// end-to-end tests; they open the chat with openChat (harness.mjs).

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
