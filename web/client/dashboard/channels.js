// The channels tab: a workspace's channels, their dialogs and archiving.
import { html, setHtml } from "../shared/dom.js";
import { formatTime } from "./format.js";
import { loadStats } from "./overview.js";
import { registerActions } from "./registry.js";
import { asList } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { cached, state } from "./state.js";
import { showError, showToast } from "./toasts.js";
import { $, actionButtons, confirmed, emptyRow, fillSelect, hideModal, setValue, showModal, valueOf } from "./ui.js";
import { fetchWorkspaces, workspaceOptions } from "./workspaces.js";

function row(ch) {
  const archived = Boolean(ch.archived_at);
  return html`<tr data-kind="channel" data-id="${ch.id}" data-ctx-kind="channel" data-archived="${archived ? "1" : "0"}">
    <td><div class="fw-semibold"><span class="text-body-secondary">#</span>${ch.name}
      ${archived ? html`<span class="badge text-bg-secondary ms-1">Archived</span>` : ""}</div>
      <div class="small text-body-secondary record-id">#${ch.id}</div></td>
    <td><span class="badge badge-soft">${ch.kind ?? "channel"}</span></td>
    <td>${ch.is_private
      ? html`<i class="bi bi-lock-fill text-warning" role="img" title="Private" aria-label="Private"></i>`
      : html`<i class="bi bi-globe2 text-body-secondary" role="img" title="Public" aria-label="Public"></i>`}</td>
    <td class="text-body-secondary">${ch.description ?? ""}</td>
    <td class="text-nowrap small">${formatTime(ch.created_at)}</td>
    <td class="text-end">${actionButtons(archived ? html`` : html`<button type="button" class="btn btn-sm btn-icon"
      data-action="archive" title="Archive" aria-label="Archive"><i class="bi bi-archive" aria-hidden="true"></i></button>`)}</td></tr>`;
}

export async function loadChannels() {
  try {
    await fetchWorkspaces();
    fillSelect("ch-ws-select", "Select workspace...", workspaceOptions());
  } catch (error) {
    showToast(`Failed to load workspaces: ${error.message}`, "danger");
  }
  const workspaceId = valueOf("ch-ws-select");
  if (!workspaceId) {
    state.channels = [];
    emptyRow("ch-table", "Select a workspace first");
    return;
  }
  try {
    state.channels = asList(await rpcCall("channel.list", { workspace_id: Number(workspaceId) }));
    const body = $("ch-table");
    if (state.channels.length === 0) emptyRow("ch-table", "No channels in this workspace");
    else if (body) setHtml(body, html`${state.channels.map(row)}`);
    const badge = $("badge-channels");
    if (badge) badge.textContent = String(state.channels.length);
  } catch (error) {
    showToast(`Failed to load channels: ${error.message}`, "danger");
  }
}

async function reload() {
  await Promise.all([loadChannels(), loadStats()]);
}

export async function createChannel() {
  const workspaceId = valueOf("ch-ws-select");
  if (!workspaceId) {
    showToast("Select a workspace first", "warning");
    return;
  }
  const name = valueOf("ch-name").trim();
  if (!name) {
    showToast("Name is required", "warning");
    return;
  }
  try {
    await rpcCall("channel.create", {
      workspace_id: Number(workspaceId),
      name,
      description: valueOf("ch-desc").trim(),
      kind: valueOf("ch-kind") || "channel",
      is_private: Boolean(/** @type {HTMLInputElement} */ ($("ch-private"))?.checked),
    });
    await hideModal("createChModal");
    setValue("ch-name", "");
    setValue("ch-desc", "");
    showToast("Channel created");
    await reload();
  } catch (error) {
    showError(error);
  }
}

export function editChannel(id) {
  const ch = cached("channel", id);
  if (!ch) return;
  setValue("edit-ch-id", String(ch.id));
  setValue("edit-ch-name", ch.name ?? "");
  setValue("edit-ch-desc", ch.description ?? "");
  showModal("editChModal");
}

export async function updateChannel() {
  const name = valueOf("edit-ch-name").trim();
  if (!name) {
    showToast("Name is required", "warning");
    return;
  }
  try {
    await rpcCall("channel.update", { id: Number(valueOf("edit-ch-id")), name, description: valueOf("edit-ch-desc").trim() });
    await hideModal("editChModal");
    showToast("Channel updated");
    await reload();
  } catch (error) {
    showError(error);
  }
}

export async function archiveChannel(id) {
  if (!confirmed("Archive this channel?")) return;
  try {
    await rpcCall("channel.archive", { id: Number(id) });
    showToast("Channel archived");
    await reload();
  } catch (error) {
    showError(error);
  }
}

export async function deleteChannel(id) {
  if (!confirmed("Delete this channel permanently?")) return;
  try {
    await rpcCall("channel.delete", { id: Number(id) });
    showToast("Channel deleted");
    await reload();
  } catch (error) {
    showError(error);
  }
}

registerActions("channel", { edit: editChannel, archive: archiveChannel, delete: deleteChannel });
