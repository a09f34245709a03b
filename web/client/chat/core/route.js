// The location hash: "#/{workspace}/{channel}/{msg|thread|edit}/{message}". Pure functions, so
// that the rules run without a browser.

/**
 * @typedef {{ workspaceId: number|null, channelId: number|null, messageId: number|null,
 *             threadId: number|null, editId: number|null }} Route
 */

function numberOrNull(segment) {
  if (segment === undefined) return null;
  const value = Number(decodeURIComponent(segment));
  return Number.isFinite(value) ? value : null;
}

/**
 * @param {string} hash the location hash, with or without its "#"
 * @returns {Route}
 */
export function parseRoute(hash) {
  let text = String(hash || "");
  if (text.startsWith("#")) text = text.slice(1);
  if (text.startsWith("/")) text = text.slice(1);
  const segments = text.split("/").filter((segment) => segment.length > 0);
  const route = {
    workspaceId: numberOrNull(segments[0]),
    channelId: numberOrNull(segments[1]),
    messageId: null,
    threadId: null,
    editId: null,
  };
  if (segments.length >= 4) {
    const target = numberOrNull(segments[3]);
    if (segments[2] === "msg") route.messageId = target;
    else if (segments[2] === "thread") route.threadId = target;
    else if (segments[2] === "edit") route.editId = target;
  }
  return route;
}

/**
 * @param {number|string} workspaceId
 * @param {number|string|null} [channelId]
 * @param {string|null} [action] "msg", "thread" or "edit"
 * @param {number|string|null} [targetId]
 * @returns {string}
 */
export function formatRoute(workspaceId, channelId, action, targetId) {
  let hash = "#/" + encodeURIComponent(String(workspaceId));
  if (channelId !== undefined && channelId !== null && channelId !== "") {
    hash += "/" + channelId;
    if (action && targetId !== undefined && targetId !== null) hash += "/" + action + "/" + targetId;
  }
  return hash;
}

let suppressHashChange = false;

/**
 * Writes the route; the hash-change event this causes is ignored (the flag is cleared on the
 * next tick, after the browser has queued that event).
 */
export function setRoute(workspaceId, channelId, action, targetId) {
  suppressHashChange = true;
  location.hash = formatRoute(workspaceId, channelId, action, targetId);
  setTimeout(() => {
    suppressHashChange = false;
  }, 0);
}

/** Whether the current hash change was made by `setRoute`. */
export function isHashChangeSuppressed() {
  return suppressHashChange;
}
