// The catch-up after a reconnect, or when the server could not resume the event stream: fetch
// what the gap may have hidden (unread counts, mentions, the viewed channel's missed messages)
// and put the missed messages in their place. The pure parts (where to start, where recovered
// messages go) are in catch-up.js.
import { loadMessages, updateUnreadCounts } from "../sidebar/channels.js";
import { insertMessage } from "../messages/gate.js";
import { isAtNewest, renderMessages, scrollToNewest } from "../messages/list.js";
import { confirmSend, replaceMessages } from "../messages/store.js";
import { rpcList } from "../core/rpc.js";
import { state } from "../core/state.js";
import { messagesAfter, newestMessageId, placeRecovered } from "./catch-up.js";
import { pollNotifications } from "./mentions.js";

/** After a reconnect, or when the server could not resume: fetch what the gap may have hidden. */
export async function catchUp() {
  // Taken now: live messages that land while the counts load come after the gap and must not
  // move the starting point past it.
  const channel = state.currentChannel;
  const newest = newestMessageId(state.messages, state.unconfirmedSends);
  await updateUnreadCounts().catch((error) => console.warn("catch-up: unread counts failed:", error));
  await pollNotifications().catch((error) => console.warn("catch-up: mentions failed:", error));
  if (!channel || state.currentChannel !== channel) return;
  // A list that never loaded (the server was away) is loaded whole.
  if (newest === 0) {
    await loadMessages().catch((error) => console.warn("catch-up: message load failed:", error));
    return;
  }
  try {
    const missed = await messagesAfter(rpcList, channel.id, newest);
    if (state.currentChannel !== channel) return;
    for (const message of missed) confirmSend(message.id);
    // Live messages that came after the gap may already be drawn: a recovered one older than
    // them goes in its place, not below them.
    const { added, merged } = placeRecovered(state.messages, missed);
    if (!merged) {
      for (const message of added) insertMessage(message);
      return;
    }
    const atNewest = isAtNewest();
    replaceMessages(merged);
    renderMessages();
    if (atNewest) scrollToNewest();
  } catch (error) {
    console.warn("catch-up: message.list failed:", error);
  }
}
