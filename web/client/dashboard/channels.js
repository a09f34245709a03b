// The channels tab: a workspace's channels, their dialogs and archiving.
import { html, setHtml } from "../shared/dom.js";
import { applyChange } from "./changes.js";
import { formatTime } from "./format.js";
import { loadStats } from "./overview.js";
import { registerActions } from "./registry.js";
import { asList } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { cached, state } from "./state.js";
import { showToast } from "./toasts.js";
import { $, actionButtons, emptyRow, fillSelect, hideModal, setValue, showModal, valueOf } from "./ui.js";
import { fetchWorkspaces, workspaceOptions } from "./workspaces.js";

function row(ch) {
  const archived = Boolean(ch.archived_at);
  return html`<tr data-kind="channel" data-id="${ch.id}" data-ctx-kind="channel" data-archived="${archived ? "1" : "0"}">
    <td><div class="fw-semibold"><span class="text-body-secondary">#</span>${ch.name}
      ${archived ? html`<span class="badge text-bg-secondary ms-1">Archived</span>` : ""}</div>
      <div class="small text-body-secondary record-id">#${ch.id}</div></td>
    <td><span class="badge badge-soft">${ch.kind ?? "channel"}</span></td>
    <td>${
      ch.is_private
        ? html`<i class="bi bi-lock-fill text-warning" role="img" title="Private" aria-label="Private"></i>`
        : html`<i class="bi bi-globe2 text-body-secondary" role="img" title="Public" aria-label="Public"></i>`
    }</td>
    <td class="text-body-secondary">${ch.description ?? ""}</td>
    <td class="text-nowrap small">${formatTime(ch.created_at)}</td>
    <td class="text-end">${actionButtons(
      archived
        ? html``
        : html`<button type="button" class="btn btn-sm btn-icon"
      data-action="archive" title="Archive" aria-label="Archive"><i class="bi bi-archive" aria-hidden="true"></i></button>`,
    )}</td></tr>`;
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
  await applyChange({
    method: "channel.create",
    params: {
      workspace_id: Number(workspaceId),
      name,
      description: valueOf("ch-desc").trim(),
      kind: valueOf("ch-kind") || "channel",
      is_private: Boolean(/** @type {HTMLInputElement} */ ($("ch-private"))?.checked),
    },
    then: async () => {
      await hideModal("createChModal");
      setValue("ch-name", "");
      setValue("ch-desc", "");
    },
    done: "Channel created",
    reload,
  });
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
  await applyChange({
    method: "channel.update",
    params: { id: Number(valueOf("edit-ch-id")), name, description: valueOf("edit-ch-desc").trim() },
    then: () => hideModal("editChModal"),
    done: "Channel updated",
    reload,
  });
}

export function archiveChannel(id) {
  return applyChange({
    confirm: "Archive this channel?",
    method: "channel.archive",
    params: { id: Number(id) },
    done: "Channel archived",
    reload,
  });
}

export function deleteChannel(id) {
  return applyChange({
    confirm: "Delete this channel permanently?",
    method: "channel.delete",
    params: { id: Number(id) },
    done: "Channel deleted",
    reload,
  });
}

registerActions("channel", { edit: editChannel, archive: archiveChannel, delete: deleteChannel });
