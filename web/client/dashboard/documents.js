// The documents tab: a workspace's documents, the detail panel with its 8-line preview, and the
// inline create and edit dialogs with their live preview. The full-screen editor is editor.js.
import { html, setHtml } from "../shared/dom.js";
import { applyChange } from "./changes.js";
import { formatTime } from "./format.js";
import { renderInto } from "./markdown.js";
import { loadStats } from "./overview.js";
import { registerActions } from "./registry.js";
import { asList, documentPreview } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { cached, state } from "./state.js";
import { showError, showToast } from "./toasts.js";
import { $, actionButtons, emptyRow, fillSelect, hideModal, setValue, showModal, valueOf } from "./ui.js";
import { fetchUsers } from "./users.js";
import { fetchWorkspaces, workspaceOptions } from "./workspaces.js";

function authorName(userId) {
  if (userId === undefined || userId === null || userId === "") return "-";
  return cached("user", userId)?.name ?? String(userId);
}

function row(doc) {
  return html`<tr data-kind="document" data-id="${doc.id}" class="clickable-row">
    <td><div class="fw-semibold">${doc.title || "Untitled"}</div><div class="small text-body-secondary record-id">#${doc.id}</div></td>
    <td>${authorName(doc.created_by)}</td>
    <td class="text-nowrap small">${formatTime(doc.created_at)}</td>
    <td class="text-end">${actionButtons()}</td></tr>`;
}

export async function loadDocuments() {
  try {
    await fetchWorkspaces();
    fillSelect("doc-ws-select", "Select workspace...", workspaceOptions());
  } catch (error) {
    showToast(`Failed to load workspaces: ${error.message}`, "danger");
  }
  if (state.users.length === 0) await fetchUsers().catch(() => {}); // authors' names
  const workspaceId = valueOf("doc-ws-select");
  if (!workspaceId) {
    state.documents = [];
    emptyRow("doc-table", "Select a workspace first", { colspan: 4 });
    return;
  }
  try {
    state.documents = asList(await rpcCall("document.list", { workspace_id: Number(workspaceId) }));
    const body = $("doc-table");
    if (state.documents.length === 0) emptyRow("doc-table", "No documents in this workspace", { colspan: 4 });
    else if (body) setHtml(body, html`${state.documents.map(row)}`);
    const badge = $("badge-documents");
    if (badge) badge.textContent = String(state.documents.length);
  } catch (error) {
    showToast(`Failed to load documents: ${error.message}`, "danger");
  }
}

/** The table and the statistics again, after a change. */
export async function reloadDocuments() {
  await Promise.all([loadDocuments(), loadStats()]);
}

// ---- the detail panel ----

function drawPanelBody(content, expanded) {
  const body = $("doc-detail-body");
  if (!body) return;
  const { long, preview } = documentPreview(content);
  const text = long && !expanded ? preview : content;
  body.replaceChildren();
  const rendered = document.createElement("div");
  renderInto(rendered, text);
  body.appendChild(rendered);
  if (long) {
    const toggle = document.createElement("button");
    toggle.type = "button";
    toggle.className = "btn btn-sm btn-link px-0 doc-show-more";
    toggle.textContent = expanded ? "Show less" : "Show more";
    toggle.addEventListener("click", () => drawPanelBody(content, !expanded));
    body.appendChild(toggle);
  }
}

/** Opens the panel on a document, loading it with its content. */
export async function openDocumentPanel(id) {
  const panel = $("doc-detail-panel");
  panel?.classList.add("open");
  state.currentDocId = Number(id);
  try {
    const doc = await rpcCall("document.get", { id: Number(id), include_content: true });
    if (state.currentDocId !== Number(id)) return;
    state.currentDoc = doc ?? {};
    const title = $("doc-detail-title");
    if (title) title.textContent = state.currentDoc.title || "Document";
    const meta = $("doc-detail-meta");
    if (meta) {
      setHtml(
        meta,
        html`Author: ${authorName(state.currentDoc.created_by)} &middot; Created: ${formatTime(state.currentDoc.created_at)}`,
      );
    }
    drawPanelBody(String(state.currentDoc.content ?? ""), false);
  } catch (error) {
    state.currentDoc = null;
    const body = $("doc-detail-body");
    if (body) setHtml(body, html`<div class="text-danger">Error loading document: ${error.message}</div>`);
  }
}

/** Reloads the panel when it shows this document. */
export async function reloadPanelIfShowing(id) {
  if ($("doc-detail-panel")?.classList.contains("open") && String(state.currentDocId) === String(id)) {
    await openDocumentPanel(id);
  }
}

// ---- inline dialogs ----

/** Renders a dialog's preview from its source now. */
export function renderDialogPreview(sourceId, previewId) {
  renderInto($(previewId), valueOf(sourceId));
}

export async function createDocumentInline() {
  const title = valueOf("doc-title").trim();
  const workspaceId = valueOf("doc-ws-select");
  if (!title) {
    showToast("Title is required", "warning");
    return;
  }
  if (!workspaceId) {
    showToast("Select a workspace first", "warning");
    return;
  }
  await applyChange({
    method: "document.create",
    params: { workspace_id: Number(workspaceId), title, content: valueOf("doc-content") },
    then: async () => {
      await hideModal("createDocModal");
      setValue("doc-title", "");
      setValue("doc-content", "");
      renderDialogPreview("doc-content", "doc-content-preview");
    },
    done: "Document created",
    reload: reloadDocuments,
  });
}

/**
 * Opens the edit dialog on a document record (from the panel) or after `document.get` (from a
 * row's edit button).
 * @param {any} doc
 */
export function openEditDialog(doc) {
  setValue("edit-doc-id", String(doc.id));
  setValue("edit-doc-title", doc.title ?? "");
  setValue("edit-doc-content", doc.content ?? "");
  renderDialogPreview("edit-doc-content", "edit-doc-content-preview");
  showModal("editDocModal");
}

async function editDocument(id) {
  try {
    openEditDialog(await rpcCall("document.get", { id: Number(id), include_content: true }));
  } catch (error) {
    showError(error);
  }
}

export function editDocumentFromPanel() {
  if (state.currentDoc && state.currentDoc.id !== undefined) openEditDialog(state.currentDoc);
}

export async function updateDocumentInline() {
  const id = valueOf("edit-doc-id");
  const title = valueOf("edit-doc-title").trim();
  if (!title) {
    showToast("Title is required", "warning");
    return;
  }
  await applyChange({
    method: "document.update",
    params: { id: Number(id), title, content: valueOf("edit-doc-content") },
    then: () => hideModal("editDocModal"),
    done: "Document updated",
    reload: () => Promise.all([reloadDocuments(), reloadPanelIfShowing(id)]),
  });
}

function deleteDocument(id) {
  return applyChange({
    confirm: "Delete this document?",
    method: "document.delete",
    params: { id: Number(id) },
    done: "Document deleted",
    reload: () => {
      if (String(state.currentDocId) === String(id)) $("doc-detail-panel")?.classList.remove("open");
      return reloadDocuments();
    },
  });
}

/** Row clicks open the panel; the dialogs' sources drive their previews. */
export function wireDocuments() {
  $("doc-table")?.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("[data-action]")) return;
    const id = target.closest("tr[data-kind='document']")?.getAttribute("data-id");
    if (id) openDocumentPanel(id);
  });
  $("doc-content")?.addEventListener("input", () => renderDialogPreview("doc-content", "doc-content-preview"));
  $("edit-doc-content")?.addEventListener("input", () =>
    renderDialogPreview("edit-doc-content", "edit-doc-content-preview"),
  );
  $("createDocModal")?.addEventListener("shown.bs.modal", () =>
    renderDialogPreview("doc-content", "doc-content-preview"),
  );
}

registerActions("document", { edit: editDocument, delete: deleteDocument });
