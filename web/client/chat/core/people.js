// Looking people and channels up in the state.
import { state } from "./state.js";
/** @typedef {import("./state.js").Channel} Channel */

/** @param {number|undefined|null} userId */
export function findUser(userId) {
  return state.users.find((user) => user.id === userId) ?? null;
}

/** The author's name, "Unknown" when the user is not known here. */
export function authorName(userId) {
  const user = findUser(userId);
  return user && user.name ? user.name : "Unknown";
}

/** @param {Channel} channel */
export function isDirectMessage(channel) {
  return !!channel && (channel.kind === "dm" || channel.kind === "group_dm");
}

/**
 * The other participant of a direct-message channel: the first member that is not `selfId`.
 * @param {Channel} channel
 * @param {number|undefined} selfId
 */
export function peerOf(channel, selfId) {
  const members = Array.isArray(channel?.members) ? channel.members : [];
  const peer = members.find((id) => id !== selfId);
  return peer === undefined ? null : peer;
}

/**
 * The name a channel is shown under: for a direct message, the other participant's name (the
 * stored name is the one its creator gave it, which reads wrong for the other side).
 * @param {Channel} channel
 */
export function channelDisplayName(channel) {
  if (!channel) return "";
  if (channel.kind === "dm") {
    const peer = findUser(state.dmPeers[channel.id]);
    if (peer && peer.name) return peer.name;
  }
  return channel.name ?? "";
}
