// Pure rules of the Markdown editors: counts, the cursor line, line numbers and what each
// toolbar button inserts.

/**
 * "{words} words, {characters} characters": words split on white space, 0 for blank text.
 * @param {string} text
 */
export function editorStats(text) {
  const value = String(text ?? "");
  const trimmed = value.trim();
  const words = trimmed ? trimmed.split(/\s+/).length : 0;
  return `${words} words, ${value.length} characters`;
}

/**
 * "Ln {line}, Col {column}" of a caret offset, both counted from 1.
 * @param {string} text
 * @param {number} offset
 */
export function cursorLine(text, offset) {
  const before = String(text ?? "").slice(0, Math.max(0, offset));
  const line = before.split("\n").length;
  const column = before.length - (before.lastIndexOf("\n") + 1) + 1;
  return `Ln ${line}, Col ${column}`;
}

/**
 * The line-number gutter: one number per line of the text, one per row.
 * @param {string} text
 */
export function lineNumbers(text) {
  const count = String(text ?? "").split("\n").length;
  return Array.from({ length: count }, (_, i) => String(i + 1)).join("\n");
}

/** What each toolbar button puts before and after the selection. */
export const TOOLBAR = Object.freeze({
  heading: ["## ", ""],
  bold: ["**", "**"],
  italic: ["_", "_"],
  strikethrough: ["~~", "~~"],
  code: ["`", "`"],
  codeblock: ["```\n", "\n```"],
  quote: ["> ", ""],
  ul: ["- ", ""],
  ol: ["1. ", ""],
  checklist: ["- [ ] ", ""],
  link: ["[", "](url)"],
  image: ["![", "](url)"],
  hr: ["\n---\n", ""],
  table: ["\n| Header | Header |\n| --- | --- |\n| Cell | Cell |\n", ""],
  mermaid: ["```mermaid\ngraph TD\n    A[Start] --> B[End]\n```\n", ""],
});

/**
 * The text a toolbar button inserts in place of the selection, and where the caret goes then:
 * between the markers when nothing was selected and the button has a closing marker, else after
 * the insertion (null: the browser's own place after inserting).
 * @param {string} type a key of TOOLBAR
 * @param {string} selected
 * @returns {{ text: string, caret: number|null } | null} caret counted from the insertion's start
 */
export function toolbarInsertion(type, selected) {
  const markers = Object.hasOwn(TOOLBAR, type) ? TOOLBAR[type] : null;
  if (!markers) return null;
  const [before, after] = markers;
  const chosen = String(selected ?? "");
  return {
    text: before + chosen + after,
    caret: chosen === "" && after !== "" ? before.length : null,
  };
}
