// The group panel: the group's details, its members and the choices to add, the resolved users,
// and the security rights with their workspace scopes.
import { html, setHtml } from "../shared/dom.js";
import { applyChange } from "./changes.js";
import { formatTime } from "./format.js";
import { loadGroups } from "./groups-table.js";
import { registerActions } from "./registry.js";
import { RIGHTS, SCOPED_RIGHTS, rightsFromRecords, rightsPayload, rightsView } from "./rights-rules.js";
import { asList, memberChoices } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { state } from "./state.js";
import { showToast } from "./toasts.js";
import { $, fillSelect, selectValues, selectedValues, valueOf } from "./ui.js";
import { fetchUsers } from "./users.js";
import { workspaceOptions } from "./workspaces.js";

const box = (right) => /** @type {HTMLInputElement|null} */ ($(`right-${right}`));
const isCurrent = (id) => String(state.currentGroupId) === String(id);

/** Opens the panel on a group. */
export async function openGroupPanel(id) {
  $("grp-detail-panel")?.classList.add("open");
  state.currentGroupId = Number(id);
  const resolved = $("grp-resolved-members");
  if (resolved) resolved.replaceChildren();
  try {
    const group = (await rpcCall("group.get", { id: Number(id) })) ?? {};
    if (!isCurrent(id)) return;
    const title = $("grp-detail-title");
    if (title) title.textContent = group.name || "Group Details";
    const info = $("grp-detail-info");
    if (info) {
      setHtml(
        info,
        html`<div class="mb-1">${group.description || "No description"}</div>
        <div><span class="text-body-secondary">ID:</span> ${group.id ?? id}
        <span class="mx-1">&middot;</span><span class="text-body-secondary">Created:</span> ${formatTime(group.created_at)}</div>`,
      );
    }
  } catch (error) {
    const info = $("grp-detail-info");
    if (info) setHtml(info, html`<div class="text-danger">Error loading group: ${error.message}</div>`);
    return;
  }
  await Promise.all([loadMembers(id), fillMemberChoices(), loadRights(id)]);
}

/** Closes the panel when it shows this group (any group when no id is given). */
export function closeGroupPanel(id = null) {
  if (id !== null && !isCurrent(id)) return;
  $("grp-detail-panel")?.classList.remove("open");
  state.currentGroupId = null;
}

// ---- members ----

async function loadMembers(groupId) {
  const body = $("grp-member-table");
  try {
    const members = asList(await rpcCall("group.member.list", { group_id: Number(groupId) }));
    if (!isCurrent(groupId) || !body) return;
    if (members.length === 0) {
      setHtml(body, html`<tr><td colspan="4" class="text-body-secondary">No members</td></tr>`);
      return;
    }
    setHtml(
      body,
      html`${members.map((member) => {
        const memberId = member.member_id ?? member.id;
        const type = member.member_type === "group" ? "group" : "user";
        return html`<tr data-kind="member" data-id="${type}:${memberId}">
        <td>${member.name ?? memberId}</td>
        <td><span class="badge ${type === "group" ? "text-bg-info" : "badge-soft"}">${type}</span></td>
        <td class="small text-body-secondary text-nowrap">${formatTime(member.added_at ?? member.created_at)}</td>
        <td class="text-end"><button type="button" class="btn btn-sm btn-icon btn-icon-danger" data-action="remove"
          title="Remove" aria-label="Remove member"><i class="bi bi-x-lg" aria-hidden="true"></i></button></td></tr>`;
      })}`,
    );
  } catch {
    if (body) setHtml(body, html`<tr><td colspan="4" class="text-danger">Failed to load members</td></tr>`);
  }
}

/** Refills the member choices for the chosen member type. */
export async function fillMemberChoices() {
  if (state.users.length === 0) {
    try {
      await fetchUsers();
    } catch {
      // The choices show what is cached.
    }
  }
  fillSelect(
    "grp-add-member-id",
    "Select...",
    memberChoices(valueOf("grp-add-member-type"), {
      users: state.users,
      groups: state.groups,
      groupId: state.currentGroupId,
    }),
  );
}

export async function addGroupMember() {
  const memberId = valueOf("grp-add-member-id");
  if (!memberId) {
    showToast("Select a member to add", "warning");
    return;
  }
  const groupId = state.currentGroupId;
  if (groupId === null) return;
  await applyChange({
    method: "group.member.add",
    params: { group_id: groupId, member_id: memberId, member_type: valueOf("grp-add-member-type") || "user" },
    done: "Member added",
    reload: () => Promise.all([loadMembers(groupId), loadGroups()]),
  });
}

async function removeGroupMember(key) {
  const [type, memberId] = String(key).split(":");
  const groupId = state.currentGroupId;
  if (groupId === null) return;
  await applyChange({
    confirm: "Remove this member from the group?",
    method: "group.member.remove",
    // The type goes along: a user and a group may share an id.
    params: { group_id: groupId, member_id: Number(memberId), member_type: type },
    done: "Member removed",
    reload: () => Promise.all([loadMembers(groupId), loadGroups()]),
  });
}

export async function resolveGroupMembers() {
  const area = $("grp-resolved-members");
  const groupId = state.currentGroupId;
  if (!area || groupId === null) return;
  setHtml(area, html`<div class="small text-body-secondary">Resolving...</div>`);
  try {
    const result = await rpcCall("group.members.resolve", { group_id: groupId });
    const users = asList(Array.isArray(result) ? result : result?.users);
    if (users.length === 0) {
      setHtml(area, html`<div class="small text-body-secondary">No resolved users</div>`);
      return;
    }
    setHtml(
      area,
      html`<div class="card card-body p-2 resolved-card">
      <div class="small fw-semibold mb-1">Resolved Users (${users.length})</div>
      <table class="table table-sm mb-0"><thead><tr><th>Name</th><th>E-mail</th></tr></thead><tbody>
      ${users.map((user) => html`<tr><td>${user.name ?? user.id}</td><td>${user.email || "-"}</td></tr>`)}
      </tbody></table></div>`,
    );
  } catch (error) {
    setHtml(area, html`<div class="small text-danger">Failed to resolve: ${error.message}</div>`);
  }
}

// ---- rights ----

function checkedBoxes() {
  return Object.fromEntries(RIGHTS.map((right) => [right, Boolean(box(right)?.checked)]));
}

/** The rule after every toggle and load: admin disables the others; scopes follow their boxes. */
export function onRightToggle() {
  const view = rightsView(checkedBoxes());
  for (const right of RIGHTS) {
    const element = box(right);
    if (element) element.disabled = view[right].disabled;
    if (SCOPED_RIGHTS.includes(right)) {
      const block = $(`right-${right}-ws`);
      if (block) block.style.display = view[right].scopeVisible ? "" : "none";
    }
  }
}

async function loadRights(groupId) {
  for (const right of RIGHTS) {
    const element = box(right);
    if (element) {
      element.checked = false;
      element.disabled = false;
    }
  }
  for (const right of SCOPED_RIGHTS) fillSelect(`right-${right}-ws-select`, null, workspaceOptions());
  onRightToggle();
  const status = $("grp-rights-status");
  if (status) status.textContent = "";
  let records = [];
  try {
    records = asList(await rpcCall("group.rights.get", { group_id: Number(groupId) }));
  } catch {
    return; // everything stays unchecked
  }
  if (!isCurrent(groupId)) return;
  const { checked, selected } = rightsFromRecords(records);
  for (const right of RIGHTS) {
    const element = box(right);
    if (element) element.checked = checked[right];
  }
  for (const right of SCOPED_RIGHTS) selectValues(`right-${right}-ws-select`, selected[right]);
  onRightToggle();
}

export async function saveGroupRights() {
  const groupId = state.currentGroupId;
  const status = $("grp-rights-status");
  if (groupId === null) return;
  const showStatus = (text, tone) => {
    if (!status) return;
    status.textContent = text;
    status.className = `small ${tone}`;
  };
  showStatus("Saving...", "text-body-secondary");
  const selected = Object.fromEntries(
    SCOPED_RIGHTS.map((right) => [right, selectedValues(`right-${right}-ws-select`)]),
  );
  try {
    await rpcCall("group.rights.set", { group_id: groupId, rights: rightsPayload(checkedBoxes(), selected) });
    showToast("Rights saved");
    showStatus("Saved", "text-success");
  } catch (error) {
    showToast(`Error saving rights: ${error.message}`, "danger");
    showStatus("Error", "text-danger");
  }
}

registerActions("member", { remove: removeGroupMember });
