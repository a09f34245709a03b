// The chat's records: the viewed channel's messages (`state.messages`, oldest first), the open
// thread's replies (`state.threadReplies`) and the user's own messages shown from the answer to
// sending whose live event has not come yet (`state.unconfirmedSends`). This module is the only
// writer of the three lists and of the records' fields; it draws nothing, so the drawing modules decide what to redraw from what
// these functions return.
import { state } from "../core/state.js";
/** @typedef {import("../core/state.js").Message} Message */

/** A record with an id that the list does not hold yet. */
function acceptable(message, list) {
  return !!message && message.id !== undefined && message.id !== null && !list.some((m) => m.id === message.id);
}

/**
 * The held record of a message: in the channel's list, else in the open thread.
 * @param {number} messageId
 */
export function findMessage(messageId) {
  return state.messages.find((m) => m.id === messageId) ?? state.threadReplies.find((m) => m.id === messageId) ?? null;
}

/**
 * Applies changed fields (an edit, a pin, the reaction list) to the held record of a message,
 * the one object that the list, the thread and the menus all read.
 * @param {number} messageId
 * @param {object} fields
 * @returns {Message|null} the record, or null when the message is not held
 */
export function updateMessage(messageId, fields) {
  const record = findMessage(messageId);
  if (record) Object.assign(record, fields);
  return record;
}

/**
 * Adds a message at the newest end of the viewed channel's list. A record without an id, or one
 * already held, is refused: a message delivered both as the answer of `message.send` and as a
 * live event is held once, whichever comes first.
 * @returns {boolean} whether it was added
 */
export function addMessage(message) {
  if (!acceptable(message, state.messages)) return false;
  state.messages.push(message);
  return true;
}

/**
 * Adds a reply at the end of the open thread, refused as `addMessage` refuses.
 * @returns {boolean} whether it was added
 */
export function addReply(message) {
  if (!acceptable(message, state.threadReplies)) return false;
  state.threadReplies.push(message);
  return true;
}

/**
 * Puts a page of older messages (oldest first, none of them held) before the held ones.
 * @param {Message[]} older
 */
export function addOlderMessages(older) {
  state.messages = [...older, ...state.messages];
}

/**
 * Takes the channel's freshly loaded newest messages as the list. Live messages that arrived
 * while the load was on its way stay, after the loaded ones, unless the load holds them or they
 * are older than its newest.
 * @param {Message[]} loaded oldest first
 */
export function takeLoadedMessages(loaded) {
  const loadedIds = new Set(loaded.map((m) => m?.id));
  const newestLoaded = loaded.length > 0 ? loaded[loaded.length - 1].id : -Infinity;
  const arrived = state.messages.filter((m) => !loadedIds.has(m.id) && m.id > newestLoaded);
  state.messages = [...loaded, ...arrived];
}

/**
 * Replaces the list as a whole (the catch-up's merge of recovered messages).
 * @param {Message[]} messages oldest first
 */
export function replaceMessages(messages) {
  state.messages = messages;
}

/** Empties the list and forgets the unconfirmed sends: another channel is viewed, or none. */
export function clearChannelMessages() {
  state.messages = [];
  state.unconfirmedSends.clear();
}

/**
 * Removes a deleted message from the channel's list and the open thread.
 * @param {number} messageId
 * @returns {{fromList: boolean, fromThread: boolean}} where it was held
 */
export function removeMessage(messageId) {
  const fromList = state.messages.some((m) => m.id === messageId);
  const fromThread = state.threadReplies.some((m) => m.id === messageId);
  if (fromList) state.messages = state.messages.filter((m) => m.id !== messageId);
  if (fromThread) state.threadReplies = state.threadReplies.filter((m) => m.id !== messageId);
  return { fromList, fromThread };
}

/** Empties the thread's replies: a thread opens, or the panel closes. */
export function clearReplies() {
  state.threadReplies = [];
}

/**
 * Replaces the open thread's replies with a fresh load.
 * @param {Message[]} replies oldest first
 */
export function replaceReplies(replies) {
  state.threadReplies = replies;
}

/**
 * Takes the first load of an opened thread: replies that arrived live while it was on its way
 * stay, after the loaded ones, unless the load holds them.
 * @param {Message[]} replies oldest first
 */
export function takeLoadedReplies(replies) {
  const loaded = new Set(replies.map((r) => r.id));
  state.threadReplies = [...replies, ...state.threadReplies.filter((r) => !loaded.has(r.id))];
}

/**
 * Marks one of the user's messages as shown from the answer to sending: until its live event
 * comes, the catch-up does not count it as received (it may be newer than a gap).
 * @param {number} messageId
 */
export function noteUnconfirmedSend(messageId) {
  state.unconfirmedSends.add(messageId);
}

/**
 * The message's live event came, or the catch-up fetched it: it is received.
 * @param {number} messageId
 */
export function confirmSend(messageId) {
  state.unconfirmedSends.delete(messageId);
}
