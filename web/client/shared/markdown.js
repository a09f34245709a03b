// Markdown to safe HTML, for the chat's messages and the dashboard's messages and documents.
// The order of the steps matters: the sanitiser runs after the converter and before the two
// chat-only replacements whose output has a fixed shape (mentions and canvas cards take only word
// characters or digits from the text).
import { escapeAttr, escapeHtml } from "./dom.js";

/**
 * @typedef {{ marked?: any, DOMPurify?: any, hljs?: any, basePath?: string }} MarkdownLibraries
 * @typedef {{ chatTokens?: boolean }} MarkdownOptions chatTokens (default true): `@mentions`
 *   become mention spans and `[canvas:N]` canvas cards, as the chat draws them
 */

// Sources of the diagram placeholders made by the converter, by placeholder id. The sanitiser
// drops every attribute holding "-->" (nearly every flowchart), so the diagram pass takes the
// source from here when `data-mermaid-source` did not survive.
const diagramSources = new Map();
let diagramCounter = 0;

/** @param {string} id */
export function takeDiagramSource(id) {
  const source = diagramSources.get(id);
  diagramSources.delete(id);
  return source;
}

// A tag, with quoted attribute values that may hold ">" themselves.
const TAG = /<(?:[^>"']|"[^"]*"|'[^']*')*>/g;

/** Applies `replace` to the text between tags only, so attribute values stay intact. */
function replaceInText(htmlText, pattern, replace) {
  let out = "";
  let last = 0;
  for (const match of htmlText.matchAll(TAG)) {
    out += htmlText.slice(last, match.index).replace(pattern, replace) + match[0];
    last = match.index + match[0].length;
  }
  return out + htmlText.slice(last).replace(pattern, replace);
}

function highlight(hljs, source, lang) {
  try {
    if (!hljs) return escapeHtml(source);
    if (lang && hljs.getLanguage(lang)) return hljs.highlight(source, { language: lang, ignoreIllegals: true }).value;
    return hljs.highlightAuto(source).value;
  } catch {
    return escapeHtml(source);
  }
}

function makeConverter(libs) {
  const converter = new libs.marked.Marked();
  converter.use({
    gfm: true,
    breaks: true,
    renderer: {
      // Raw HTML in a message is shown as text, never passed through.
      html(token) {
        return escapeHtml(token.text ?? token.raw ?? "");
      },
      code(token) {
        const lang = String(token.lang || "").match(/^\S*/)[0];
        const source = String(token.text ?? "");
        if (lang === "mermaid") {
          const id = "mermaid-" + ++diagramCounter;
          const trimmed = source.trim();
          diagramSources.set(id, trimmed);
          return `<div class="mermaid-container" id="${id}" data-mermaid-source="${escapeAttr(trimmed)}">Rendering diagram...</div>`;
        }
        const classAttr = lang ? ` class="language-${escapeAttr(lang)}"` : "";
        return `<pre><code${classAttr}>${highlight(libs.hljs, source, lang)}</code></pre>\n`;
      },
    },
  });
  return converter;
}

/**
 * Builds `renderMarkdown` over the given libraries (the page's globals by default).
 * @param {() => MarkdownLibraries} getLibraries
 * @param {MarkdownOptions} [options]
 * @returns {(text: string) => string}
 */
export function createMarkdownRenderer(getLibraries, { chatTokens = true } = {}) {
  let converter = null;
  let converterFor = null;
  return function renderMarkdown(text) {
    if (!text) return "";
    try {
      const libs = getLibraries();
      if (converterFor !== libs.marked) {
        converter = makeConverter(libs);
        converterFor = libs.marked;
      }
      const converted = converter.parse(String(text));
      let safe =
        libs.DOMPurify && typeof libs.DOMPurify.sanitize === "function"
          ? libs.DOMPurify.sanitize(converted, { USE_PROFILES: { html: true } })
          : escapeHtml(converted);
      if (!chatTokens) return safe;
      safe = replaceInText(safe, /@(\w+)/g, '<span class="mention">@$1</span>');
      const base = escapeAttr(libs.basePath ?? "");
      safe = replaceInText(
        safe,
        /\[canvas:(\d+)\]/g,
        (_, id) =>
          `<a class="canvas-card" href="${base}/canvas/${id}" target="_blank" rel="noopener noreferrer" data-canvas-id="${id}">` +
          `<i class="bi bi-file-earmark-richtext" aria-hidden="true"></i><span class="canvas-card-title">Canvas #${id}</span></a>`,
      );
      return safe;
    } catch {
      return escapeHtml(text);
    }
  };
}

/**
 * The renderer over the page's own copies of the libraries (window.marked, window.DOMPurify,
 * window.hljs), looked up at each call so that a library that loads late is still used.
 * @param {{ basePath?: string } & MarkdownOptions} [options] basePath: where the canvas cards link
 */
export function createPageMarkdownRenderer({ basePath = "", chatTokens = true } = {}) {
  return createMarkdownRenderer(
    () => ({
      marked: window.marked,
      DOMPurify: window.DOMPurify,
      hljs: window.hljs,
      basePath,
    }),
    { chatTokens },
  );
}
