// The pure rules of message search: the request for what the field holds, what a result card
// shows, and the guard that draws only the newest of overlapping answers. No DOM here.
/** @typedef {import("../core/state.js").Message} Message */

/** How long typing in the search field waits before asking the backend. */
export const SEARCH_DEBOUNCE_MS = 300;
/** How many results one search asks for. */
export const SEARCH_LIMIT = 20;

/**
 * The parameters of `message.search` for what the field holds, or null when there is nothing
 * to look for (the results are cleared instead).
 * @param {string} query
 * @param {number|null|undefined} workspaceId
 * @returns {{ query: string, limit: number, workspace_id?: number } | null}
 */
export function searchParams(query, workspaceId) {
  const text = String(query ?? "").trim();
  if (!text) return null;
  /** @type {{ query: string, limit: number, workspace_id?: number }} */
  const params = { query: text, limit: SEARCH_LIMIT };
  if (workspaceId !== null && workspaceId !== undefined) params.workspace_id = workspaceId;
  return params;
}

/**
 * What one search result card shows and where a click goes. A channel reads " in #name"; a
 * direct message " in a direct message with {peer}" (a hash would make it look like a channel).
 * @param {Message} message
 * @param {{ authorName: (userId: any) => string,
 *           channelOf: (channelId: any) => { name: string, direct: boolean } | null }} lookups
 *   `channelOf` gives null for a channel the user does not have in the sidebar
 */
export function searchResultView(message, { authorName, channelOf }) {
  const channel = channelOf(message?.channel_id);
  const known = channel !== null && channel !== undefined;
  const where = !known ? "" : channel.direct ? ` in a direct message with ${channel.name}` : ` in #${channel.name}`;
  return {
    heading: authorName(message?.user_id) + where,
    content: String(message?.content ?? ""),
    createdAt: message?.created_at ?? "",
    messageId: message?.id ?? null,
    channelId: known ? message.channel_id : null,
    threadId: message?.thread_id ?? null,
  };
}

/**
 * Hands out numbers so that only the newest of several overlapping requests is drawn.
 */
export function latestOnly() {
  let latest = 0;
  return {
    /** A number for a new request. */
    next: () => ++latest,
    /** @param {number} ticket */
    isCurrent: (ticket) => ticket === latest,
  };
}
