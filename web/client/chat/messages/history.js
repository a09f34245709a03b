// Reading a channel back to its start: the hundred messages before the oldest drawn one are
// loaded when the reader scrolls up to it, until the backend has no more.
import { byId, elementFrom, html } from "../../shared/dom.js";
import { channelDisplayName } from "../core/people.js";
import { rpcList } from "../core/rpc.js";
import { state } from "../core/state.js";
import { prependMessages } from "./list.js";
import { addOlderMessages } from "./store.js";

export const PAGE_SIZE = 100;
const NEAR_OLDEST_PX = 300;

/** Per channel: whether its first message is held, and whether a page is on its way. */
const history = { channel: null, reachedStart: false, loading: null };

function reset(channel) {
  history.channel = channel;
  history.reachedStart = state.messages.length < PAGE_SIZE;
  history.loading = null;
}

/** Called after the newest page of a channel has been drawn. */
export function startHistory(channel) {
  reset(channel);
  if (history.reachedStart) showStartMarker();
}

function showStartMarker() {
  const inner = byId("messages-container")?.querySelector(".messages-inner");
  if (!inner || inner.querySelector(".history-start")) return;
  inner.prepend(
    elementFrom(
      html`<div class="history-start" role="note"><i class="bi bi-flag" aria-hidden="true"></i> Beginning of #${channelDisplayName(state.currentChannel)}</div>`,
    ),
  );
}

/**
 * Loads the page before the oldest held message. Resolves to whether anything was added.
 * @returns {Promise<boolean>}
 */
export function loadOlder() {
  const channel = state.currentChannel;
  if (!channel || history.channel !== channel || history.reachedStart || state.messages.length === 0) {
    return Promise.resolve(false);
  }
  if (history.loading) return history.loading;
  const oldest = state.messages[0];
  history.loading = (async () => {
    try {
      const list = await rpcList("message.list", { channel_id: channel.id, before_id: oldest.id, limit: PAGE_SIZE });
      if (state.currentChannel !== channel || history.channel !== channel) return false;
      const held = new Set(state.messages.map((m) => m.id));
      const older = list.filter((m) => m && m.id !== undefined && !held.has(m.id) && m.id < oldest.id);
      if (list.length < PAGE_SIZE) history.reachedStart = true;
      if (older.length > 0) {
        addOlderMessages(older);
        prependMessages(older);
      }
      if (history.reachedStart) showStartMarker();
      return older.length > 0;
    } catch (error) {
      console.warn("loading older messages failed:", error);
      return false;
    } finally {
      history.loading = null;
    }
  })();
  return history.loading;
}

/** Whether the channel's first message is held. */
export function reachedStart() {
  return history.reachedStart;
}

/** On every scroll of the list: near the oldest drawn message, load the page before it. */
export function onListScroll() {
  const list = byId("messages-container");
  if (!list) return;
  // The list scrolls in reverse: 0 is the newest end, the oldest end is the whole range away.
  const fromOldest = list.scrollHeight - list.clientHeight - Math.abs(list.scrollTop);
  if (fromOldest < NEAR_OLDEST_PX) loadOlder();
}
