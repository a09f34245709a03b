// The groups tab's dialogs and wiring: create, edit (through group.get), delete, the global
// switch, row clicks into the panel, and the debounced search.
import { applyChange } from "./changes.js";
import { closeGroupPanel, fillMemberChoices, openGroupPanel } from "./group-panel.js";
import { loadGroups } from "./groups-table.js";
import { loadStats } from "./overview.js";
import { registerActions } from "./registry.js";
import { rpcCall } from "./rpc.js";
import { state } from "./state.js";
import { showError, showToast } from "./toasts.js";
import { $, fillSelect, hideModal, selectValues, selectedValues, setValue, showModal, valueOf } from "./ui.js";
import { workspaceOptions } from "./workspaces.js";

const SEARCH_DELAY_MS = 300;

/** "Global (all workspaces)" clears and disables the workspace multi-select. */
function applyGlobal(checkboxId, selectId) {
  const global = /** @type {HTMLInputElement|null} */ ($(checkboxId))?.checked ?? false;
  const select = /** @type {HTMLSelectElement|null} */ ($(selectId));
  if (!select) return;
  if (global) selectValues(selectId, []);
  select.disabled = global;
}

export const toggleGrpWorkspaces = () => applyGlobal("grp-global", "grp-create-ws-select");
export const toggleEditGrpWorkspaces = () => applyGlobal("edit-grp-global", "edit-grp-ws-select");

/** The workspace ids a dialog sends: none for a global group, else the chosen ones as numbers. */
function chosenWorkspaces(checkboxId, selectId) {
  if (/** @type {HTMLInputElement|null} */ ($(checkboxId))?.checked) return [];
  return selectedValues(selectId).map(Number);
}

async function reload() {
  await Promise.all([loadGroups(), loadStats()]);
}

export async function createGroup() {
  const name = valueOf("grp-name").trim();
  if (!name) {
    showToast("Name is required", "warning");
    return;
  }
  await applyChange({
    method: "group.create",
    params: {
      name,
      description: valueOf("grp-desc").trim(),
      workspace_ids: chosenWorkspaces("grp-global", "grp-create-ws-select"),
    },
    then: async () => {
      await hideModal("createGroupModal");
      setValue("grp-name", "");
      setValue("grp-desc", "");
      const global = /** @type {HTMLInputElement|null} */ ($("grp-global"));
      if (global) global.checked = false;
      selectValues("grp-create-ws-select", []);
      toggleGrpWorkspaces();
    },
    done: "Group created",
    reload,
  });
}

async function editGroup(id) {
  try {
    const group = (await rpcCall("group.get", { id: Number(id) })) ?? {};
    const ids = Array.isArray(group.workspace_ids) ? group.workspace_ids.map(String) : [];
    setValue("edit-grp-id", String(group.id ?? id));
    setValue("edit-grp-name", group.name ?? "");
    setValue("edit-grp-desc", group.description ?? "");
    fillSelect("edit-grp-ws-select", null, workspaceOptions());
    const global = /** @type {HTMLInputElement|null} */ ($("edit-grp-global"));
    if (global) global.checked = ids.length === 0;
    selectValues("edit-grp-ws-select", ids);
    toggleEditGrpWorkspaces();
    showModal("editGroupModal");
  } catch (error) {
    showError(error);
  }
}

export async function updateGroup() {
  const id = valueOf("edit-grp-id");
  const name = valueOf("edit-grp-name").trim();
  if (!name) {
    showToast("Name is required", "warning");
    return;
  }
  await applyChange({
    method: "group.update",
    params: {
      id: Number(id),
      name,
      description: valueOf("edit-grp-desc").trim(),
      workspace_ids: chosenWorkspaces("edit-grp-global", "edit-grp-ws-select"),
    },
    then: () => hideModal("editGroupModal"),
    done: "Group updated",
    reload: async () => {
      await reload();
      if (String(state.currentGroupId) === String(id) && $("grp-detail-panel")?.classList.contains("open"))
        await openGroupPanel(id);
    },
  });
}

function deleteGroup(id) {
  return applyChange({
    confirm: "Delete this group? All member associations will be removed.",
    method: "group.delete",
    params: { id: Number(id) },
    done: "Group deleted",
    reload: () => {
      closeGroupPanel(Number(id));
      return reload();
    },
  });
}

/** Row clicks open the panel; the filter reloads; the search reloads 300 ms after the last key. */
export function wireGroups() {
  $("grp-table")?.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("[data-action]")) return;
    const id = target.closest("tr[data-kind='group']")?.getAttribute("data-id");
    if (id) openGroupPanel(id);
  });
  $("grp-ws-select")?.addEventListener("change", () => loadGroups());
  let searchTimer = null;
  $("grp-search")?.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => loadGroups(), SEARCH_DELAY_MS);
  });
  $("grp-add-member-type")?.addEventListener("change", () => fillMemberChoices());
}

registerActions("group", { edit: editGroup, delete: deleteGroup });
