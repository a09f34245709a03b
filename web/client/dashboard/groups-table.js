// The groups table: the workspace filter, the search, and the rows.
import { html, setHtml } from "../shared/dom.js";
import { formatTime } from "./format.js";
import { asList, filterGroups, groupWorkspacesText } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { state } from "./state.js";
import { showToast } from "./toasts.js";
import { $, actionButtons, emptyRow, fillSelect, valueOf } from "./ui.js";
import { fetchWorkspaces, workspaceOptions } from "./workspaces.js";

function row(group) {
  const names = groupWorkspacesText(group.workspace_ids, state.workspaces);
  return html`<tr data-kind="group" data-id="${group.id}" data-ctx-kind="group" class="clickable-row">
    <td><div class="fw-semibold">${group.name}</div><div class="small text-body-secondary record-id">#${group.id}</div></td>
    <td>${names === null ? html`<span class="badge text-bg-info">Global</span>` : html`<span class="small">${names}</span>`}</td>
    <td><span class="badge badge-soft">${group.member_count ?? "-"}</span></td>
    <td class="text-nowrap small">${formatTime(group.created_at)}</td>
    <td class="text-end">${actionButtons()}</td></tr>`;
}

/** Loads the groups (of the filtered workspace) and draws those the search keeps. */
export async function loadGroups() {
  try {
    await fetchWorkspaces();
    fillSelect("grp-ws-select", "All workspaces...", workspaceOptions());
    fillSelect("grp-create-ws-select", null, workspaceOptions());
  } catch (error) {
    showToast(`Failed to load workspaces: ${error.message}`, "danger");
  }
  const workspaceId = valueOf("grp-ws-select");
  try {
    state.groups = asList(await rpcCall("group.list", workspaceId ? { workspace_id: Number(workspaceId) } : {}));
    const shown = filterGroups(state.groups, valueOf("grp-search"));
    const body = $("grp-table");
    if (shown.length === 0) emptyRow("grp-table", "No groups found", { colspan: 5 });
    else if (body) setHtml(body, html`${shown.map(row)}`);
    const badge = $("badge-groups");
    if (badge) badge.textContent = String(state.groups.length);
  } catch (error) {
    showToast(`Failed to load groups: ${error.message}`, "danger");
  }
}
