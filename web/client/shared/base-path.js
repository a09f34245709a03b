// Where a page is mounted: the "base-path" meta element the server writes into every page, read
// once when a script loads.

/**
 * The content of a page's `meta` element by name; null when there is none (or no document, as
 * under Node).
 * @param {string} name
 * @returns {string|null}
 */
export function metaContent(name) {
  if (typeof document === "undefined") return null;
  const element = document.querySelector(`meta[name="${name}"]`);
  return element ? element.getAttribute("content") : null;
}

/**
 * @typedef {object} BasePathRules
 * @property {unknown} [fallback] used when the element is missing or empty (the chat's
 *   window.COLLAB_BASE, set by a host page that embeds it)
 * @property {boolean} [trimTrailingSlashes] "/apps/x/" reads "/apps/x"
 */

/**
 * The base path from the meta element's content under a page's rules; "" at the root.
 * @param {string|null|undefined} content
 * @param {BasePathRules} [rules]
 * @returns {string}
 */
export function basePathFrom(content, { fallback, trimTrailingSlashes = false } = {}) {
  const path = content || (fallback ? String(fallback) : "");
  return trimTrailingSlashes ? path.replace(/\/+$/, "") : path;
}

/**
 * This page's base path.
 * @param {BasePathRules} [rules]
 */
export function readBasePath(rules) {
  return basePathFrom(metaContent("base-path"), rules);
}
