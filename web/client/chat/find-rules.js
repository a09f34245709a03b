// The pure rules behind finding one's way around the chat: message search requests and result
// labels, the notifications list, the keyboard-shortcut table, the formatting keys, the sidebar
// rows' accessible names and the arrow-key movement through a list. No DOM here.

/** How long typing in the search field waits before asking the backend. */
export const SEARCH_DEBOUNCE_MS = 300;
/** How many results one search asks for. */
export const SEARCH_LIMIT = 20;

/**
 * The keyboard-shortcut help, in its order: the key as shown and what it does.
 * @type {ReadonlyArray<{ keys: string, description: string }>}
 */
export const SHORTCUTS = Object.freeze([
  { keys: "Enter", description: "Send message" },
  { keys: "Shift+Enter", description: "New line" },
  { keys: "Ctrl+K", description: "Search channels" },
  { keys: "Escape", description: "Close panel / cancel edit" },
  { keys: "Ctrl+B", description: "Bold text" },
  { keys: "Ctrl+I", description: "Italic text" },
  { keys: "@name", description: "Mention a user" },
  { keys: "Up", description: "Edit last message (when input empty)" },
  { keys: "Ctrl+/", description: "Show this help" },
]);

/**
 * The key caps of a shortcut: "Shift+Enter" is two caps, "Ctrl+/" two, "@name" one.
 * @param {string} keys
 * @returns {string[]}
 */
export function keyCaps(keys) {
  const parts = keys.split("+");
  // A plus sign as the key itself ("Ctrl++") leaves an empty part behind.
  return parts.every((p) => p !== "") ? parts : [keys];
}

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
 * @param {any} message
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
 * One row of the notifications dropdown.
 * @param {any} mention a record of `mention.list`
 */
export function notificationView(mention) {
  const data = mention && typeof mention.data === "object" && mention.data !== null ? mention.data : {};
  return {
    title: `${mention?.sender_name || "Someone"} mentioned you`,
    content: String(mention?.content ?? data.content ?? ""),
    createdAt: String(mention?.created_at ?? ""),
    mentionId: mention?.id ?? null,
    channelId: mention?.channel_id ?? data.channel_id ?? null,
    messageId: mention?.message_id ?? data.message_id ?? null,
  };
}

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

/**
 * The Markdown marker a formatting key puts around the selection: Ctrl/Cmd+B bold, Ctrl/Cmd+I
 * italic (the toolbar's markers); null for any other key or with Shift or Alt held.
 * @param {{ key: string, ctrlKey?: boolean, metaKey?: boolean, shiftKey?: boolean, altKey?: boolean }} event
 */
export function formatMarkerForKey(event) {
  if (!(event.ctrlKey || event.metaKey) || event.shiftKey || event.altKey) return null;
  const key = String(event.key).toLowerCase();
  if (key === "b") return "**";
  if (key === "i") return "_";
  return null;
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
