// The users tab: the table with status badges, and its dialogs.
import { html, setHtml } from "../shared/dom.js";
import { applyChange } from "./changes.js";
import { formatTime } from "./format.js";
import { loadStats } from "./overview.js";
import { registerActions } from "./registry.js";
import { asList, statusBadgeClass } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { cached, state } from "./state.js";
import { showToast } from "./toasts.js";
import { $, actionButtons, emptyRow, hideModal, setValue, showModal, valueOf } from "./ui.js";

/** Loads `user.list` into the cache. */
export async function fetchUsers() {
  state.users = asList(await rpcCall("user.list"));
  return state.users;
}

function row(user) {
  const status = user.status || "offline";
  return html`<tr data-kind="user" data-id="${user.id}" data-ctx-kind="user">
    <td><div class="fw-semibold">${user.name}</div><div class="small text-body-secondary record-id">#${user.id}</div></td>
    <td>${user.alias ?? ""}</td>
    <td>${user.email ?? ""}</td>
    <td><span class="badge status-badge text-bg-${statusBadgeClass(status)}">${status}</span>
      ${user.status_text ? html`<div class="small text-body-secondary">${user.status_text}</div>` : ""}</td>
    <td class="text-nowrap small">${formatTime(user.created_at)}</td>
    <td class="text-end">${actionButtons()}</td></tr>`;
}

export async function loadUsers() {
  try {
    const list = await fetchUsers();
    const body = $("user-table");
    if (list.length === 0) emptyRow("user-table", "No users yet");
    else if (body) setHtml(body, html`${list.map(row)}`);
    const badge = $("badge-users");
    if (badge) badge.textContent = String(list.length);
  } catch (error) {
    showToast(`Failed to load users: ${error.message}`, "danger");
  }
}

async function reload() {
  await Promise.all([loadUsers(), loadStats()]);
}

export async function createUser() {
  const name = valueOf("user-name").trim();
  if (!name) {
    showToast("Name is required", "warning");
    return;
  }
  const params = { name };
  const email = valueOf("user-email").trim();
  const alias = valueOf("user-alias").trim();
  if (email) params.email = email;
  if (alias) params.alias = alias;
  await applyChange({
    method: "user.create",
    params,
    then: async () => {
      await hideModal("createUserModal");
      for (const id of ["user-name", "user-email", "user-alias"]) setValue(id, "");
    },
    done: "User created",
    reload,
  });
}

export function editUser(id) {
  const user = cached("user", id);
  if (!user) return;
  setValue("edit-user-id", String(user.id));
  setValue("edit-user-name", user.name ?? "");
  setValue("edit-user-email", user.email ?? "");
  setValue("edit-user-status", user.status || "offline");
  setValue("edit-user-status-text", user.status_text ?? "");
  setValue("edit-user-alias", user.alias ?? "");
  showModal("editUserModal");
}

export async function updateUser() {
  const name = valueOf("edit-user-name").trim();
  if (!name) {
    showToast("Name is required", "warning");
    return;
  }
  await applyChange({
    method: "user.update",
    params: {
      id: Number(valueOf("edit-user-id")),
      name,
      email: valueOf("edit-user-email").trim(),
      status: valueOf("edit-user-status") || "offline",
      status_text: valueOf("edit-user-status-text").trim(),
      alias: valueOf("edit-user-alias").trim(),
    },
    then: () => hideModal("editUserModal"),
    done: "User updated",
    reload,
  });
}

export function deleteUser(id) {
  return applyChange({
    confirm: "Delete this user?",
    method: "user.delete",
    params: { id: Number(id) },
    done: "User deleted",
    reload,
  });
}

registerActions("user", { edit: editUser, delete: deleteUser });
