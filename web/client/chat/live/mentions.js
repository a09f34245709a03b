// Mentions: polled every five minutes as a fallback for the live events, shown on the bell and,
// while the page is hidden, as desktop notifications.
import { byId } from "../../shared/dom.js";
import { findUser } from "../core/people.js";
import { rpcList } from "../core/rpc.js";
import { state } from "../core/state.js";
import { bellBadgeText, mentionNotification } from "./rules.js";

export const MENTION_POLL_MS = 300000;

/** Selects a channel by id; installed by the entry module. */
export const mentionActions = { selectChannelById: (_id) => {}, updateUnreadCounts: async () => {} };

function channelName(channelId) {
  const channel = state.channels.find((c) => c.id === Number(channelId));
  return channel ? (channel.name ?? null) : null;
}

function userName(userId) {
  const user = findUser(Number(userId));
  return user ? (user.name ?? null) : null;
}

/** Asks once for permission to show desktop notifications. */
export function requestNotificationPermission() {
  try {
    if (typeof Notification !== "undefined" && Notification.permission === "default") {
      Promise.resolve(Notification.requestPermission()).catch(() => {});
    }
  } catch {
    // Refusals and missing support are fine.
  }
}

/** Raises a desktop notification for a mention, only while the page is hidden. */
export function notifyMention(mention) {
  try {
    if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
    if (document.visibilityState !== "hidden") return;
    const note = mentionNotification(mention, userName, channelName);
    const title = note.sender + (note.channelName ? ` in #${note.channelName}` : "");
    const body = note.content ? String(note.content).slice(0, 200) : "mentioned you";
    const notification = new Notification(title, { body, tag: "mention-" + (note.mentionId ?? Date.now()) });
    notification.onclick = () => {
      window.focus();
      if (note.channelId !== null && note.channelId !== undefined)
        mentionActions.selectChannelById(Number(note.channelId));
      notification.close();
    };
  } catch (error) {
    console.warn("desktop notification failed:", error);
  }
}

function renderBell(count) {
  const badge = byId("notif-badge");
  if (!badge) return;
  const text = bellBadgeText(count);
  badge.textContent = text;
  badge.hidden = text === "";
  // The name starts with the badge's own text, so that speech input can say what it sees.
  const button = byId("notif-btn");
  if (text) button?.setAttribute("aria-label", `${text} unread notifications`);
  else button?.removeAttribute("aria-label");
}

// Polls asked for while one runs are folded into one more poll after it.
let runningPoll = null;
let pollAgain = false;

/** One poll of the unread mentions; notifies only of mentions new since the previous poll. */
export function pollNotifications() {
  if (runningPoll) {
    pollAgain = true;
    return runningPoll;
  }
  runningPoll = (async () => {
    try {
      do {
        pollAgain = false;
        await pollOnce();
      } while (pollAgain);
    } finally {
      runningPoll = null;
    }
  })();
  return runningPoll;
}

async function pollOnce() {
  if (!state.currentUser) return;
  try {
    const mentions = await rpcList("mention.list", { user_id: state.currentUser.id, unread_only: true });
    if (Array.isArray(state._unreadMentions)) {
      const known = new Set(state._unreadMentions.map((m) => m?.id));
      for (const mention of mentions) if (!known.has(mention?.id)) notifyMention(mention);
    }
    renderBell(mentions.length);
    state._unreadMentions = mentions;
  } catch {
    // The next poll or live event tries again.
  }
  await mentionActions.updateUnreadCounts();
}

/** Polls now and every five minutes. */
export function startMentionPolling() {
  clearInterval(state._notifInterval);
  pollNotifications();
  state._notifInterval = setInterval(pollNotifications, MENTION_POLL_MS);
}
