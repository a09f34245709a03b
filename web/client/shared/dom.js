// The one place where text taken from records enters markup. Every drawing module builds its
// HTML with `html` (or escapes by hand with `escapeHtml` / `escapeAttr`), so record text can
// never open a tag, close an attribute or reach handler code.

const CONTENT_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;" };
const ATTRIBUTE_ESCAPES = { ...CONTENT_ESCAPES, '"': "&quot;", "'": "&#39;" };

/**
 * Escapes text for element content: the ampersand and the angle brackets.
 * @param {unknown} value null and undefined give the empty text
 * @returns {string}
 */
export function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>]/g, (c) => CONTENT_ESCAPES[c]);
}

/**
 * Escapes text for a quoted attribute value: also both quote characters.
 * @param {unknown} value
 * @returns {string}
 */
export function escapeAttr(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) => ATTRIBUTE_ESCAPES[c]);
}

/** Markup that is already safe (built by `html`, or sanitised HTML); `html` inserts it as is. */
export class SafeHtml {
  /** @param {string} text */
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

/**
 * Marks sanitised or self-built markup as safe. The only callers are the Markdown renderer (its
 * output went through the sanitiser) and code joining `html` results.
 * @param {string} text
 */
export function trusted(text) {
  return new SafeHtml(text);
}

function interpolate(value) {
  if (value instanceof SafeHtml) return value.text;
  if (Array.isArray(value)) return value.map(interpolate).join("");
  if (value === false || value === null || value === undefined) return "";
  // Attribute escaping is also correct in element content, so one rule serves both places.
  return escapeAttr(value);
}

/**
 * Template tag: every interpolated value is escaped for content and attributes alike, unless it
 * is SafeHtml (or a list of them); false, null and undefined give nothing, for conditionals.
 * @param {TemplateStringsArray} strings
 * @param {...unknown} values
 * @returns {SafeHtml}
 */
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += interpolate(values[i]) + strings[i + 1];
  return new SafeHtml(out);
}

/**
 * Builds one element from markup made by `html`.
 * @param {SafeHtml} markup a single root element
 * @returns {HTMLElement}
 */
export function elementFrom(markup) {
  const template = document.createElement("template");
  template.innerHTML = markup.text.trim();
  return /** @type {HTMLElement} */ (template.content.firstElementChild);
}

/**
 * Replaces an element's children with the markup.
 * @param {Element} element
 * @param {SafeHtml} markup
 */
export function setHtml(element, markup) {
  element.innerHTML = markup.text;
}

/** @param {string} id */
export function byId(id) {
  return document.getElementById(id);
}
