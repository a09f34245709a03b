// The pure rules of the sidebar: unread mentions per channel, the rows' accessible names and
// the arrow-key movement through the rows. No DOM here.

/**
 * Unread mentions per channel id.
 * @param {any[]|undefined} mentions the last poll's list
 * @returns {Record<number, number>}
 */
export function mentionCountsByChannel(mentions) {
  /** @type {Record<number, number>} */
  const counts = {};
  for (const mention of Array.isArray(mentions) ? mentions : []) {
    const id = mention?.channel_id ?? mention?.data?.channel_id;
    if (id === null || id === undefined) continue;
    counts[Number(id)] = (counts[Number(id)] || 0) + 1;
  }
  return counts;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

/**
 * The accessible name of a sidebar row: what is shown, plus what sight alone tells (private,
 * presence) and the true counts (the badge says "99+", the name says 150).
 * @param {{ name: string, isPrivate?: boolean, presence?: "online"|"offline"|null,
 *           unread?: number, mentions?: number }} row
 */
export function sidebarRowLabel({ name, isPrivate = false, presence = null, unread = 0, mentions = 0 }) {
  const parts = [name || "Unnamed"];
  if (isPrivate) parts.push("private");
  if (presence) parts.push(presence);
  if (unread > 0) parts.push(plural(unread, "unread message", "unread messages"));
  if (mentions > 0) parts.push(plural(mentions, "mention", "mentions"));
  return parts.join(", ");
}

/**
 * Where an arrow key moves the focus in a list of `count` rows from `index` (-1: none has it):
 * ArrowDown and ArrowUp one row (stopping at the ends), Home and End to the ends; null for any
 * other key or an empty list.
 * @param {number} index
 * @param {string} key
 * @param {number} count
 * @returns {number|null}
 */
export function nextRowIndex(index, key, count) {
  if (count <= 0) return null;
  switch (key) {
    case "ArrowDown":
      return index < 0 ? 0 : Math.min(index + 1, count - 1);
    case "ArrowUp":
      return index < 0 ? count - 1 : Math.max(index - 1, 0);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
