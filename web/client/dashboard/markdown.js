// Markdown for messages, documents and previews: the chat's renderer (raw HTML escaped, code
// highlighted, diagrams, sanitised) without the chat's mention spans and canvas cards.
import { trusted, setHtml } from "../shared/dom.js";
import { renderDiagrams } from "../shared/diagrams.js";
import { createPageMarkdownRenderer } from "../shared/markdown.js";

export const renderMarkdown = createPageMarkdownRenderer({ chatTokens: false });

/**
 * Draws Markdown into an element and renders its diagrams afterwards.
 * @param {Element|null} element
 * @param {string} text
 */
export function renderInto(element, text) {
  if (!element) return;
  setHtml(element, trusted(renderMarkdown(text)));
  renderDiagrams(element);
}
