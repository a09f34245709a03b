// Grouping, truncation and reaction rules of the message list, as pure functions.
import { dateStr, parseTimestamp } from "../../shared/format.js";
/** @typedef {import("../core/state.js").Message} Message */

/** Consecutive messages of one author within this window form one group. */
export const GROUP_WINDOW_MS = 300000;
const LONG_LINES = 10;
const LONG_CHARACTERS = 600;

/** The image types the server shows inline; any other file (an SVG too) is a download. */
const PREVIEWABLE_IMAGES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

/**
 * The type/subtype of a previewable image, lower case, or "" for anything else (parameters are
 * ignored, a list of types is not one type).
 * @param {string|undefined|null} mimeType
 */
export function previewableImageType(mimeType) {
  const type = String(mimeType ?? "")
    .split(";")[0]
    .trim()
    .toLowerCase();
  return PREVIEWABLE_IMAGES.has(type) ? type : "";
}

/** @param {{kind?: string}|null|undefined} message */
export function isHuddleAnchor(message) {
  return !!message && (message.kind === "huddle_start" || message.kind === "huddle_ended");
}

/**
 * A long message is drawn clipped, with "Show more".
 * @param {string|undefined|null} content
 */
export function isLongMessage(content) {
  const text = String(content ?? "");
  return text.split("\n").length > LONG_LINES || text.length > LONG_CHARACTERS;
}

/**
 * Whether `message` continues `previous` in one group: same author, under five minutes later,
 * and nothing between them (no date divider, no huddle card).
 * @param {Message|null} previous the item drawn just before, or null
 * @param {Message} message
 * @param {boolean} dividerBetween whether a date divider stands between them
 */
export function continuesGroup(previous, message, dividerBetween) {
  if (!previous || dividerBetween || isHuddleAnchor(previous)) return false;
  if (previous.user_id === undefined || previous.user_id === null || previous.user_id !== message.user_id) return false;
  const gap = parseTimestamp(message.created_at).getTime() - parseTimestamp(previous.created_at).getTime();
  return gap >= 0 && gap < GROUP_WINDOW_MS;
}

/**
 * Whether a date divider goes before `message` (always before the first one).
 * @param {Message|null} previous
 * @param {Message} message
 * @param {Date} [now]
 */
export function needsDateDivider(previous, message, now = new Date()) {
  return !previous || dateStr(previous.created_at, now) !== dateStr(message.created_at, now);
}

/**
 * One chip per distinct emoji, in order of first appearance, with its count and whether the
 * given user is among the reactors.
 * @param {{emoji: string, user_id: number}[]|undefined} reactions
 * @param {number|undefined} userId
 * @returns {{emoji: string, count: number, mine: boolean}[]}
 */
export function summarizeReactions(reactions, userId) {
  const chips = new Map();
  for (const reaction of Array.isArray(reactions) ? reactions : []) {
    if (!reaction || typeof reaction.emoji !== "string") continue;
    const chip = chips.get(reaction.emoji) ?? { emoji: reaction.emoji, count: 0, mine: false };
    chip.count += 1;
    if (userId !== undefined && reaction.user_id === userId) chip.mine = true;
    chips.set(reaction.emoji, chip);
  }
  return [...chips.values()];
}

/** @param {number} count */
export function replyCountText(count) {
  return `${count} ${count === 1 ? "reply" : "replies"}`;
}

/**
 * The join button of an anchor card: none unless the card is the start anchor of the viewed
 * channel's active huddle and a huddle manager is present; then "leave" while the manager
 * reports a call (any call: one at a time, so the button leaves it first), else "join".
 * @param {{id: number, kind?: string}} message the anchor
 * @param {{thread_message_id?: number|null}|null|undefined} entry the viewed channel's active huddle
 * @param {boolean} managerPresent
 * @param {boolean} inCall
 * @returns {"join"|"leave"|null}
 */
export function cardAction(message, entry, managerPresent, inCall) {
  if (!managerPresent || !message || message.kind !== "huddle_start") return null;
  if (!entry || entry.thread_message_id === undefined || entry.thread_message_id === null) return null;
  if (Number(entry.thread_message_id) !== Number(message.id)) return null;
  return inCall ? "leave" : "join";
}
