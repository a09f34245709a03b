// What the catch-up fetches of the viewed channel after a gap in the live events: every
// top-level message after the newest one the live stream (or a load) had brought when the
// catch-up began, a page at a time, and where the recovered ones go in the list.

export const CATCH_UP_PAGE = 100;

/**
 * The id of the newest message in `messages` (0 for none), leaving out `unconfirmed` ids: the
 * user's own messages shown from the answer to their sending, whose live event has not come.
 * Sent during a gap, one of them is newer than the others' messages the gap hid, and starting
 * after it would skip those. Messages are held in arrival order, so the last one is not always
 * the newest.
 * @param {{id: number}[]} messages
 * @param {Set<number>} [unconfirmed]
 */
export function newestMessageId(messages, unconfirmed = new Set()) {
  let newest = 0;
  for (const message of messages) {
    if (typeof message.id === "number" && message.id > newest && !unconfirmed.has(message.id)) newest = message.id;
  }
  return newest;
}

/**
 * Where recovered messages go: the ones not held yet, and whether they simply follow every held
 * message (then they are appended) or some belong between held ones (then the list is the
 * merge of both in id order, and is redrawn).
 * @template {{id: number}} M
 * @param {M[]} held
 * @param {M[]} recovered
 * @returns {{added: M[], merged: M[]|null}} `merged` is null when appending keeps the order
 */
export function placeRecovered(held, recovered) {
  const heldIds = new Set(held.map((m) => m.id));
  const added = [];
  for (const message of recovered) {
    if (typeof message?.id === "number" && !heldIds.has(message.id)) {
      heldIds.add(message.id);
      added.push(message);
    }
  }
  const newestHeld = newestMessageId(held);
  if (added.every((m) => m.id > newestHeld)) return { added, merged: null };
  const merged = [...held, ...added].sort((a, b) => a.id - b.id);
  return { added, merged };
}

/**
 * The channel's messages after `sinceId`, oldest first: pages of `pageSize` until a short one,
 * so a gap longer than one page is filled whole.
 * @param {(method: string, params: object) => Promise<any[]>} list the RPC list call
 * @param {number} channelId
 * @param {number} sinceId
 * @param {number} [pageSize]
 * @returns {Promise<any[]>}
 */
export async function messagesAfter(list, channelId, sinceId, pageSize = CATCH_UP_PAGE) {
  const found = [];
  let after = sinceId;
  for (;;) {
    const page = await list("message.list", { channel_id: channelId, since_id: after, limit: pageSize });
    found.push(...page);
    if (page.length < pageSize) return found;
    const last = page[page.length - 1].id;
    if (!(typeof last === "number" && last > after)) return found; // a page that does not move on
    after = last;
  }
}
