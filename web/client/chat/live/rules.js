// Rules of the live connection, as pure functions.

export const FIRST_RECONNECT_DELAY_MS = 1000;
export const MAX_RECONNECT_DELAY_MS = 30000;

/**
 * The socket URL; `resume_from` only on a reconnect of this session with events seen.
 * @param {{protocol: string, host: string}} location
 * @param {string} basePath
 * @param {number} userId
 * @param {{hasConnectedBefore: boolean, lastSeq: number}} cursor
 */
export function socketUrl(location, basePath, userId, { hasConnectedBefore, lastSeq }) {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  let url = `${scheme}://${location.host}${basePath}/ws/user/${userId}`;
  if (hasConnectedBefore && lastSeq > 0) url += `?resume_from=${lastSeq}`;
  return url;
}

/**
 * The delay after `current`: doubled, at most 30 s.
 * @param {number|undefined} current
 */
export function nextReconnectDelay(current) {
  return Math.min((current || FIRST_RECONNECT_DELAY_MS) * 2, MAX_RECONNECT_DELAY_MS);
}

/**
 * Close codes by which the server refuses the connection: no reconnect.
 * @param {number} code
 */
export function isRefusal(code) {
  return code === 1008 || code === 1011 || code >= 4000;
}

/**
 * The resume cursor after a frame: a numeric `seq` above it moves it. The first numbered frame
 * of a socket sets it whatever its seq: a server that goes on with the tab's numbering sends one
 * above the cursor, so one at or below it comes from a numbering begun afresh (a restarted
 * server, or another server instance behind the proxy), which the next resume must name.
 * @param {number} lastSeq
 * @param {any} frame
 * @param {boolean} [firstOfSocket] no numbered frame has come on this socket yet
 */
export function advanceSeq(lastSeq, frame, firstOfSocket = false) {
  const seq = frame && typeof frame.seq === "number" ? frame.seq : NaN;
  if (!Number.isFinite(seq)) return lastSeq;
  return firstOfSocket || seq > lastSeq ? seq : lastSeq;
}

/**
 * The typing line: empty, "{name} is typing...", or "a, b are typing...".
 * @param {string[]} names
 */
export function typingLine(names) {
  if (names.length === 0) return "";
  if (names.length === 1) return `${names[0]} is typing...`;
  return `${names.join(", ")} are typing...`;
}

/**
 * The desktop notification for a mention, from its `data` (or the mention itself).
 * @param {any} mention
 * @param {(id: any) => string|null} userName
 * @param {(id: any) => string|null} channelName
 */
export function mentionNotification(mention, userName, channelName) {
  const data = mention && typeof mention.data === "object" && mention.data !== null ? mention.data : mention || {};
  const sender = userName(data.sender_id) || mention?.sender_name || "Someone";
  const channel = channelName(data.channel_id) || "";
  return {
    sender,
    channelName: channel,
    content: data.content ?? "",
    channelId: data.channel_id ?? null,
    messageId: data.message_id ?? null,
    mentionId: mention?.id ?? null,
  };
}

/** "99+" above 99, nothing at 0. @param {number} count */
export function bellBadgeText(count) {
  if (count <= 0) return "";
  return count > 99 ? "99+" : String(count);
}
