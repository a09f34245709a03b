// What the catch-up fetches of the viewed channel after a gap in the live events: every
// top-level message after the newest one held when the catch-up began, a page at a time.

export const CATCH_UP_PAGE = 100;

/**
 * The id of the newest message in `messages` (0 for none). Messages are held in arrival order,
 * so the last one is not always the newest.
 * @param {{id: number}[]} messages
 */
export function newestMessageId(messages) {
  let newest = 0;
  for (const message of messages) if (typeof message.id === "number" && message.id > newest) newest = message.id;
  return newest;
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
