// Recognising the URLs the editor may follow or load.
//
// Both checks work on the raw string as written in the document, never on what a URL parser
// normalises it into: "/api/attachment/1/../../x" must be refused, not resolved to "/x" and
// judged afterwards. Both accept an optional mount prefix (the path the front proxy serves the
// application under, e.g. "/orvo") made of plain path segments, and absolute URLs only when they
// start with exactly this page's origin.

/** Kinds of objects an internal link can point at. */
export const INTERNAL_KINDS = Object.freeze(["channel", "message", "canvas"]);

const MAX_ID = 18446744073709551615n; // ids are unsigned 64-bit numbers on the server

// A path segment of a mount prefix: no ".", "..", "%" escapes, backslashes or empty segments.
const SEGMENT = "[A-Za-z0-9_~-][A-Za-z0-9._~-]*";
const PAGE_PATH = new RegExp(`^(?:/${SEGMENT})*/?$`);
const ATTACHMENT_PATH = new RegExp(`^(?:/${SEGMENT})*/api/attachment/[0-9]+$`);
const ROUTE = new RegExp(`^/(${INTERNAL_KINDS.join("|")})/(0|[1-9][0-9]*)$`);
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;
// Printable ASCII without space and backslash: browsers strip or rewrite anything else
// (tabs and newlines vanish, "\" becomes "/"), so such strings never mean what they show.
const PLAIN = /^[!-[\]-~]*$/;

function currentOrigin() {
  const origin = globalThis.location?.origin;
  return typeof origin === "string" && origin !== "null" ? origin : null;
}

// The path of `text` when it names this origin: "" stays "", "/x" stays "/x",
// "<origin>/x" becomes "/x"; anything else (other origins, "//host", relative paths) is null.
function sameOriginPath(text, origin) {
  if (text === "" || (text.startsWith("/") && !text.startsWith("//"))) return text;
  if (SCHEME.test(text) && origin && text.startsWith(origin + "/")) {
    return text.slice(origin.length);
  }
  return null;
}

/**
 * Recognises a link to an object of the chat. Internal links are hash routes, alone or after a
 * same-origin page path:
 *
 *   "#/channel/5", "#/message/42", "#/canvas/7",
 *   "/#/canvas/7", "/orvo/#/channel/5", "https://chat.example/orvo/#/message/42" (same origin)
 *
 * Returns `{ kind, id }` with `id` as a canonical decimal string (ids are 64-bit and do not fit
 * a JavaScript number), or null for anything else: other kinds, signs, leading zeros, trailing
 * slashes, queries, other origins, ids above 2^64-1.
 */
export function parseInternalUrl(url, origin = currentOrigin()) {
  if (typeof url !== "string" || !PLAIN.test(url)) return null;
  const hashAt = url.indexOf("#");
  if (hashAt < 0) return null;
  const page = sameOriginPath(url.slice(0, hashAt), origin);
  if (page === null || (page !== "" && !PAGE_PATH.test(page))) return null;
  const match = ROUTE.exec(url.slice(hashAt + 1));
  if (!match || BigInt(match[2]) > MAX_ID) return null;
  return { kind: match[1], id: match[2] };
}

/** The link an internal object is shown under: "#/message/42". Null for an invalid kind or id. */
export function internalUrl(kind, id) {
  const text = `#/${kind}/${id}`;
  return parseInternalUrl(text) ? text : null;
}

/**
 * Whether an image source may be loaded by the editor. Only two kinds of source are allowed:
 *
 *  - `blob:` URLs created by this page (local previews of files being uploaded);
 *  - attachments of this server: "/api/attachment/{digits}", optionally behind a mount prefix
 *    ("/orvo/api/attachment/12"), or the same written as an absolute URL of this page's origin.
 *
 * Everything else is refused: other origins (which would learn who reads the document and when),
 * "data:" and "javascript:" URLs, protocol-relative "//host/...", queries and fragments,
 * non-numeric ids and dot segments.
 */
export function isAllowedImageSrc(src, origin = currentOrigin()) {
  if (typeof src !== "string" || !PLAIN.test(src)) return false;
  if (src.startsWith("blob:")) {
    if (!origin || !src.startsWith(`blob:${origin}/`)) return false;
    try {
      return new URL(src).origin === origin;
    } catch {
      return false;
    }
  }
  const path = sameOriginPath(src, origin);
  return path !== null && ATTACHMENT_PATH.test(path);
}
