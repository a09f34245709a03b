// The full-screen Markdown editor, for documents ("create", "edit") and messages ("message"):
// toolbar and keys, a preview 150 ms after the last input, counts, the cursor line and line
// numbers that scroll with the source.
import { cursorLine, editorStats, lineNumbers, toolbarInsertion } from "./editor-rules.js";
import { reloadDocuments, reloadPanelIfShowing } from "./documents.js";
import { renderInto } from "./markdown.js";
import { loadMessages } from "./messages.js";
import { rpcCall } from "./rpc.js";
import { state } from "./state.js";
import { showError, showToast } from "./toasts.js";
import { $, hideModal, setValue, showModal, valueOf } from "./ui.js";

const PREVIEW_DELAY_MS = 150;
const REOPEN_DELAY_MS = 300;

let previewTimer = null;

function source() {
  return /** @type {HTMLTextAreaElement|null} */ ($("md-editor-source"));
}

function renderPreviewNow() {
  clearTimeout(previewTimer);
  previewTimer = null;
  renderInto($("md-editor-preview"), source()?.value ?? "");
}

function updateCursor() {
  const area = source();
  const cursor = $("md-editor-cursor");
  if (area && cursor) cursor.textContent = cursorLine(area.value, area.selectionStart);
}

/** Counts, line numbers and the delayed preview after every change of the source. */
function onSourceInput() {
  const area = source();
  if (!area) return;
  const stats = $("md-editor-stats");
  if (stats) stats.textContent = editorStats(area.value);
  const gutter = $("md-editor-line-numbers");
  if (gutter) {
    gutter.textContent = lineNumbers(area.value);
    gutter.scrollTop = area.scrollTop;
  }
  updateCursor();
  clearTimeout(previewTimer);
  previewTimer = setTimeout(renderPreviewNow, PREVIEW_DELAY_MS);
}

/**
 * Opens the editor.
 * @param {{ mode: "create"|"edit"|"message", title?: string, content?: string, id?: string|number|null }} what
 */
export function openEditor({ mode, title = "", content = "", id = null }) {
  setValue("md-editor-mode", mode);
  setValue("md-editor-doc-id", id === null || id === undefined ? "" : String(id));
  const titleField = /** @type {HTMLInputElement|null} */ ($("md-editor-title"));
  if (titleField) {
    const message = mode === "message";
    titleField.value = message ? "" : title;
    titleField.placeholder = message ? "Message (no title needed)" : "Title";
    titleField.hidden = message;
  }
  const save = $("md-editor-save-btn");
  if (save) save.textContent = mode === "create" ? "Create" : "Save";
  const area = source();
  if (area) {
    area.value = content;
    area.scrollTop = 0;
    area.setSelectionRange(0, 0);
  }
  onSourceInput();
  renderPreviewNow();
  showModal("mdEditorModal");
}

/** From a dialog: carries over title, text and id, and opens the editor once the dialog is gone. */
export async function upgradeToFullscreen(mode) {
  const edit = mode === "edit";
  /** @type {{ mode: "edit" | "create", title: string, content: string, id: string | null }} */
  const carried = {
    mode: edit ? "edit" : "create",
    title: valueOf(edit ? "edit-doc-title" : "doc-title"),
    content: valueOf(edit ? "edit-doc-content" : "doc-content"),
    id: edit ? valueOf("edit-doc-id") : null,
  };
  await hideModal(edit ? "editDocModal" : "createDocModal");
  setTimeout(() => openEditor(carried), REOPEN_DELAY_MS);
}

/** The document panel's pop-out button. */
export function popoutDocument() {
  const doc = state.currentDoc;
  if (!doc || doc.id === undefined) return;
  openEditor({ mode: "edit", title: doc.title ?? "", content: String(doc.content ?? ""), id: doc.id });
}

/** The context menu's "Edit" of a message. */
export function editMessageFullscreen(message) {
  openEditor({ mode: "message", content: String(message.content ?? ""), id: message.id });
}

/**
 * Inserts a toolbar button's markers around the selection, through the browser's text-insertion
 * command so that the change enters the undo history.
 * @param {string} type
 */
export function mdInsert(type) {
  const area = source();
  if (!area) return;
  const start = area.selectionStart;
  const end = area.selectionEnd;
  const insertion = toolbarInsertion(type, area.value.slice(start, end));
  if (!insertion) return;
  insertText(area, insertion.text);
  if (insertion.caret !== null) area.setSelectionRange(start + insertion.caret, start + insertion.caret);
  updateCursor();
}

function insertText(area, text) {
  area.focus();
  const inserted = document.execCommand && document.execCommand("insertText", false, text);
  if (!inserted) {
    area.setRangeText(text, area.selectionStart, area.selectionEnd, "end");
    area.dispatchEvent(new Event("input", { bubbles: true }));
  }
}

function onSourceKey(event) {
  const area = /** @type {HTMLTextAreaElement} */ (event.target);
  if (event.key === "Tab" && !event.ctrlKey && !event.metaKey && !event.altKey) {
    event.preventDefault();
    insertText(area, "    ");
    return;
  }
  if ((event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey) {
    const type = { b: "bold", i: "italic", k: "link" }[event.key.toLowerCase()];
    if (type) {
      event.preventDefault();
      mdInsert(type);
    }
  }
}

export function mdEditorCancel() {
  clearTimeout(previewTimer);
  hideModal("mdEditorModal");
}

export async function mdEditorSave() {
  const mode = valueOf("md-editor-mode");
  const id = valueOf("md-editor-doc-id");
  const content = source()?.value ?? "";
  try {
    if (mode === "message") {
      await rpcCall("message.update", { id: Number(id), content });
      showToast("Message updated");
      await hideModal("mdEditorModal");
      await loadMessages();
      return;
    }
    const title = valueOf("md-editor-title").trim();
    if (!title) {
      showToast("Title is required", "warning");
      $("md-editor-title")?.focus();
      return;
    }
    if (mode === "create") {
      const workspaceId = valueOf("doc-ws-select");
      if (!workspaceId) {
        showToast("Select a workspace first", "warning");
        return;
      }
      await rpcCall("document.create", { workspace_id: Number(workspaceId), title, content });
      showToast("Document created");
    } else {
      await rpcCall("document.update", { id: Number(id), title, content });
      showToast("Document updated");
      await reloadPanelIfShowing(id);
    }
    await hideModal("mdEditorModal");
    await reloadDocuments();
  } catch (error) {
    showError(error);
  }
}

/** The source's events: input, keys, caret moves and scrolling with the gutter. */
export function wireEditor() {
  const area = source();
  if (!area) return;
  area.addEventListener("input", onSourceInput);
  area.addEventListener("keydown", onSourceKey);
  area.addEventListener("keyup", updateCursor);
  area.addEventListener("click", updateCursor);
  area.addEventListener("scroll", () => {
    const gutter = $("md-editor-line-numbers");
    if (gutter) gutter.scrollTop = area.scrollTop;
  });
  $("mdEditorModal")?.addEventListener("shown.bs.modal", () => area.focus());
}
