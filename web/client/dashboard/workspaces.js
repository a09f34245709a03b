// The workspaces tab: the table, its dialogs, and the workspace lists other tabs choose from.
import { html, setHtml } from "../shared/dom.js";
import { applyChange } from "./changes.js";
import { formatTime } from "./format.js";
import { loadStats } from "./overview.js";
import { registerActions } from "./registry.js";
import { asList } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { cached, state } from "./state.js";
import { showToast } from "./toasts.js";
import { $, actionButtons, emptyRow, hideModal, setValue, showModal, valueOf } from "./ui.js";

/** Loads `workspace.list` into the cache. */
export async function fetchWorkspaces() {
  state.workspaces = asList(await rpcCall("workspace.list"));
  return state.workspaces;
}

/** The cached workspaces as select options. */
export function workspaceOptions() {
  return state.workspaces.map((ws) => ({ value: String(ws.id), label: String(ws.name ?? ws.id) }));
}

function row(ws) {
  return html`<tr data-kind="workspace" data-id="${ws.id}" data-ctx-kind="workspace">
    <td><div class="fw-semibold">${ws.name}</div><div class="small text-body-secondary record-id">#${ws.id}</div></td>
    <td class="text-body-secondary">${ws.description ?? ""}</td>
    <td class="text-nowrap small">${formatTime(ws.created_at)}</td>
    <td class="text-end">${actionButtons()}</td></tr>`;
}

export async function loadWorkspaces() {
  try {
    const list = await fetchWorkspaces();
    const body = $("ws-table");
    if (list.length === 0) emptyRow("ws-table", "No workspaces yet", { colspan: 4 });
    else if (body) setHtml(body, html`${list.map(row)}`);
    const badge = $("badge-workspaces");
    if (badge) badge.textContent = String(list.length);
  } catch (error) {
    showToast(`Failed to load workspaces: ${error.message}`, "danger");
  }
}

async function reload() {
  await Promise.all([loadWorkspaces(), loadStats()]);
}

export async function createWorkspace() {
  const name = valueOf("ws-name").trim();
  if (!name) {
    showToast("Name is required", "warning");
    return;
  }
  await applyChange({
    method: "workspace.create",
    params: { name, description: valueOf("ws-desc").trim() },
    then: async () => {
      await hideModal("createWsModal");
      setValue("ws-name", "");
      setValue("ws-desc", "");
    },
    done: "Workspace created",
    reload,
  });
}

/** Opens the edit dialog filled from the cached record (the row carries only the id). */
export function editWorkspace(id) {
  const ws = cached("workspace", id);
  if (!ws) return;
  setValue("edit-ws-id", String(ws.id));
  setValue("edit-ws-name", ws.name ?? "");
  setValue("edit-ws-desc", ws.description ?? "");
  showModal("editWsModal");
}

export async function updateWorkspace() {
  const name = valueOf("edit-ws-name").trim();
  if (!name) {
    showToast("Name is required", "warning");
    return;
  }
  await applyChange({
    method: "workspace.update",
    params: { id: Number(valueOf("edit-ws-id")), name, description: valueOf("edit-ws-desc").trim() },
    then: () => hideModal("editWsModal"),
    done: "Workspace updated",
    reload,
  });
}

export function deleteWorkspace(id) {
  return applyChange({
    confirm: "Delete this workspace? This will also delete all channels, messages, and documents in it.",
    method: "workspace.delete",
    params: { id: Number(id) },
    done: "Workspace deleted",
    reload,
  });
}

registerActions("workspace", { edit: editWorkspace, delete: deleteWorkspace });
