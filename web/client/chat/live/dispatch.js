// Every frame of the live socket goes through `dispatchFrame`: it moves the resume cursor and
// applies the event to the state and the views.
import { advanceReadCursor, dropMessage, insertMessage, insertReply } from "../messages/gate.js";
import { hooks } from "../core/hooks.js";
import { reloadPinnedIfOpen } from "../messages/pinned.js";
import { renderThread } from "../messages/thread.js";
import { clearChannelMessages, confirmSend, updateMessage } from "../messages/store.js";
import {
  isAtNewest,
  scrollToNewest,
  updateActionBar,
  updateMessageContent,
  updateReactions,
  updateReplyBadge,
} from "../messages/list.js";
import { findUser } from "../core/people.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";
import { renderSidebar } from "../sidebar/sidebar.js";
import { advanceSeq } from "./rules.js";
import { sendFrame } from "./socket.js";
import { applyTypingNotice } from "./typing.js";
import { notifyMention, pollNotifications } from "./mentions.js";

/** What the dispatcher needs from the channel module; installed by the entry module. */
export const liveActions = {
  catchUp: async () => {},
  updateUnreadCounts: async () => {},
  recordDmPeer: (_channel) => {},
  renderChannelHeader: (_channel) => {},
  showWelcome: () => {},
  refreshMemberCount: async () => {},
};

function onMessageCreated(frame) {
  const message = frame.message;
  if (!message || typeof message !== "object") return;
  const own = state.currentUser && message.user_id === state.currentUser.id;
  if (message.thread_id !== undefined && message.thread_id !== null) {
    if (state.threadParent && state.threadParent.id === message.thread_id) insertReply(message);
    if (!own) {
      const count = (state.threadCounts[message.thread_id] || 0) + 1;
      state.threadCounts[message.thread_id] = count;
      updateReplyBadge(message.thread_id, count);
    }
    return;
  }
  if (state.currentChannel && message.channel_id === state.currentChannel.id) {
    confirmSend(message.id);
    const atNewest = isAtNewest();
    if (insertMessage(message)) {
      if (atNewest) scrollToNewest();
      advanceReadCursor(message);
    }
    return;
  }
  if (!own && message.channel_id !== undefined) {
    state.unreadCounts[message.channel_id] = (state.unreadCounts[message.channel_id] || 0) + 1;
    renderSidebar();
  }
}

function onMessageUpdated(frame) {
  const update = frame.message;
  if (!update || update.id === undefined) return;
  const record = updateMessage(update.id, update);
  if (!record) return;
  updateMessageContent(record.id);
  if (state.threadParent && state.threadReplies.includes(record)) renderThread();
}

function onMessageDeleted(frame) {
  const id = frame.message_id;
  if (dropMessage(id)) renderThread();
}

function onPresence(frame) {
  if (frame.user_id === undefined || !frame.status) return;
  state.presence[frame.user_id] = { status: frame.status, last_seen: frame.last_seen ?? null };
  const user = findUser(frame.user_id);
  if (user) user.status = frame.status;
  for (const element of document.querySelectorAll(`[data-presence-user-id="${Number(frame.user_id)}"]`)) {
    element.classList.add("presence-dot", "presence-" + frame.status);
  }
  renderSidebar();
}

function onChannelAdded(frame) {
  const channel = frame.channel;
  if (!channel || typeof channel.id !== "number" || state.channels.some((c) => c.id === channel.id)) return;
  if (
    state.currentWorkspace &&
    channel.workspace_id !== undefined &&
    channel.workspace_id !== state.currentWorkspace.id
  )
    return;
  state.channels.push(channel);
  liveActions.recordDmPeer(channel);
  renderSidebar();
  liveActions.updateUnreadCounts();
}

function onChannelUpdated(frame) {
  const channel = frame.channel;
  if (!channel || typeof channel.id !== "number") return;
  const index = state.channels.findIndex((c) => c.id === channel.id);
  if (index < 0) return;
  state.channels[index] = channel;
  liveActions.recordDmPeer(channel);
  renderSidebar();
  if (state.currentChannel && state.currentChannel.id === channel.id) {
    state.currentChannel = channel;
    liveActions.renderChannelHeader(channel);
  }
}

function onChannelRemoved(frame) {
  const id = frame.channel_id;
  if (typeof id !== "number" || hooks.isLeaving(id)) return;
  state.channels = state.channels.filter((c) => c.id !== id);
  delete state.dmPeers[id];
  renderSidebar();
  if (state.currentChannel && state.currentChannel.id === id) {
    state.currentChannel = null;
    clearChannelMessages();
    liveActions.showWelcome();
    document.getElementById("messages-container")?.replaceChildren();
    showToast("You were removed from this channel");
  }
}

function forViewedChannel(frame) {
  return state.currentChannel && frame.channel_id === state.currentChannel.id;
}

/** @type {Record<string, (frame: any) => void>} */
const HANDLERS = {
  ping() {
    sendFrame({ type: "pong" });
  },
  "resume.failed"(frame) {
    console.warn("WS resume failed:", frame.reason || "(unspecified)");
    // After "events_gap" the numbering goes on (the server lost events, not this socket's
    // place); otherwise it starts over.
    if (frame.reason !== "events_gap") state.lastSeq = 0;
    liveActions.catchUp();
  },
  "message.created": onMessageCreated,
  "message.updated": onMessageUpdated,
  "message.deleted": onMessageDeleted,
  "message.reacted"(frame) {
    if (frame.message_id === undefined || !Array.isArray(frame.reactions)) return;
    const record = updateMessage(frame.message_id, { reactions: frame.reactions });
    if (!record) return;
    updateReactions(record.id);
  },
  "message.pin_updated"(frame) {
    const record = updateMessage(frame.message_id, { pinned: !!frame.pinned });
    if (record) updateActionBar(record.id);
    reloadPinnedIfOpen();
  },
  "typing.start"(frame) {
    if (forViewedChannel(frame) && frame.user_id !== state.currentUser?.id) applyTypingNotice(frame);
  },
  "typing.stop"(frame) {
    if (forViewedChannel(frame) && frame.user_id !== state.currentUser?.id) applyTypingNotice(frame);
  },
  "presence.update": onPresence,
  "read.updated"(frame) {
    if (state.currentUser && frame.user_id === state.currentUser.id) pollNotifications();
  },
  "mention.created"(frame) {
    pollNotifications();
    notifyMention(frame.mention ?? frame);
  },
  "channel.added": onChannelAdded,
  "channel.updated": onChannelUpdated,
  "channel.removed": onChannelRemoved,
  "channel.member_left"(frame) {
    if (typeof frame.channel_id !== "number" || typeof frame.user_id !== "number") return;
    if (!forViewedChannel(frame)) return;
    liveActions.refreshMemberCount();
    hooks.reloadMembersIfOpen();
  },
};

for (const type of ["huddle.started_or_joined", "huddle.participant_left", "huddle.ended"]) {
  HANDLERS[type] = (frame) => {
    const channelId = frame.channel_id ?? state.currentChannel?.id;
    if (channelId !== undefined) hooks.refreshHuddleIndicator(channelId);
    hooks.huddleFrame(frame);
  };
}

/**
 * Applies one parsed frame of the live socket.
 * @param {any} frame
 */
export function dispatchFrame(frame) {
  if (!frame || typeof frame !== "object") {
    console.warn("WS unknown event type", frame);
    return;
  }
  const lastSeq = advanceSeq(state.lastSeq, frame, state.wsAwaitingFirstSeq);
  if (typeof frame.seq === "number") state.wsAwaitingFirstSeq = false;
  state.lastSeq = lastSeq;
  const handler = Object.prototype.hasOwnProperty.call(HANDLERS, frame.type) ? HANDLERS[frame.type] : null;
  if (!handler) {
    console.debug("WS unknown event type", frame.type);
    return;
  }
  try {
    handler(frame);
  } catch (error) {
    console.error("WS event handling failed:", frame.type, error);
  }
}
