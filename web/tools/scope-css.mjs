// Derives the embeddable chat style sheet from the page's own: every rule is scoped under the
// #app element, and the palettes are rearranged so that the light one applies unless the host
// marks its root (or #app itself) dark. The page's sheet defaults to dark instead.
//
//   node scope-css.mjs <page.css> <out.css>

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

const SCOPE = "#app";
const DARK = '[data-bs-theme="dark"]';
const LIGHT = '[data-bs-theme="light"]';

// Splits CSS text into top-level items: comments, at-statements and blocks with their prelude.
function splitBlocks(text) {
  const items = [];
  let i = 0;
  while (i < text.length) {
    if (/\s/.test(text[i])) {
      ++i;
      continue;
    }
    if (text.startsWith("/*", i)) {
      const end = text.indexOf("*/", i + 2);
      if (end < 0) throw new Error("unterminated comment");
      items.push({ comment: text.slice(i, end + 2) });
      i = end + 2;
      continue;
    }
    let j = i;
    let quote = null;
    while (j < text.length && (quote || (text[j] !== "{" && text[j] !== ";"))) {
      if (quote) {
        if (text[j] === "\\") ++j;
        else if (text[j] === quote) quote = null;
      } else if (text[j] === '"' || text[j] === "'") quote = text[j];
      ++j;
    }
    const prelude = text.slice(i, j).trim();
    if (text[j] === ";") {
      items.push({ statement: prelude + ";" });
      i = j + 1;
      continue;
    }
    let depth = 1;
    let k = j + 1;
    quote = null;
    while (k < text.length && depth > 0) {
      const c = text[k];
      if (quote) {
        if (c === "\\") ++k;
        else if (c === quote) quote = null;
      } else if (c === '"' || c === "'") quote = c;
      else if (text.startsWith("/*", k)) {
        k = text.indexOf("*/", k + 2) + 1;
      } else if (c === "{") ++depth;
      else if (c === "}") --depth;
      ++k;
    }
    if (depth !== 0) throw new Error(`unbalanced braces after "${prelude}"`);
    items.push({ prelude, body: text.slice(j + 1, k - 1) });
    i = k;
  }
  return items;
}

function splitSelectors(prelude) {
  const parts = [];
  let depth = 0,
    start = 0;
  for (let i = 0; i < prelude.length; ++i) {
    const c = prelude[i];
    if (c === "(" || c === "[") ++depth;
    else if (c === ")" || c === "]") --depth;
    else if (c === "," && depth === 0) {
      parts.push(prelude.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(prelude.slice(start).trim());
  return parts.filter(Boolean);
}

function scopeSelector(selector) {
  if (selector === ":root") return []; // the page's dark default
  if (selector === DARK) return [`${DARK} ${SCOPE}`, `${SCOPE}${DARK}`];
  if (selector === LIGHT || selector === "html" || selector === "body") return [SCOPE];
  if (selector.includes("data-bs-theme")) {
    // The two sheets default to different themes, so themes differ only through the palettes.
    throw new Error(`${selector}: use a palette token instead of a theme-specific rule`);
  }
  const root = /^\.app(?![\w-])/;
  if (root.test(selector)) return [selector.replace(root, SCOPE)];
  return [`${SCOPE} ${selector}`];
}

function scopeItems(items, indent) {
  let out = "";
  for (const item of items) {
    if (item.comment) {
      out += indent + item.comment + "\n";
      continue;
    }
    if (item.statement) {
      out += indent + item.statement + "\n";
      continue;
    }
    const { prelude, body } = item;
    if (/^@(-webkit-)?keyframes\b|^@font-face\b/.test(prelude)) {
      out += `${indent}${prelude} {${body}}\n`;
    } else if (/^@(media|supports|container)\b/.test(prelude)) {
      out += `${indent}${prelude} {\n${scopeItems(splitBlocks(body), indent + "  ")}${indent}}\n`;
    } else if (prelude.startsWith("@")) {
      throw new Error(`no scoping rule for ${prelude}`);
    } else {
      const selectors = [...new Set(splitSelectors(prelude).flatMap(scopeSelector))];
      if (selectors.length) out += `${indent}${selectors.join(", ")} {${body}}\n`;
    }
  }
  return out;
}

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: scope-css.mjs <page.css> <out.css>");
  process.exit(2);
}
const header =
  "/* Orvo Collab chat styles for embedding: every rule applies inside #app; the light palette\n" +
  '   applies unless the page root or #app carries data-bs-theme="dark". */\n';
mkdirSync(dirname(output), { recursive: true });
writeFileSync(output, header + scopeItems(splitBlocks(readFileSync(input, "utf8")), ""));
