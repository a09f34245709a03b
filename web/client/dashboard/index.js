// Served as /static/js/dashboard.js: the administration console at /admin. Starts on the
// document's content-loaded event and exposes the page globals that the page's inline handlers
// call; everything else is wired here with listeners.
import { loadApiDocs, wireApiDocs } from "./api-docs.js";
import { createChannel, loadChannels, updateChannel } from "./channels.js";
import { BASE_PATH } from "./config.js";
import { ctxArchive, ctxDelete, ctxEdit, wireContextMenu } from "./context-menu.js";
import {
  createDocumentInline,
  editDocumentFromPanel,
  loadDocuments,
  updateDocumentInline,
  wireDocuments,
} from "./documents.js";
import {
  editMessageFullscreen,
  mdEditorCancel,
  mdEditorSave,
  mdInsert,
  popoutDocument,
  upgradeToFullscreen,
  wireEditor,
} from "./editor.js";
import { addGroupMember, onRightToggle, resolveGroupMembers, saveGroupRights } from "./group-panel.js";
import { loadGroups } from "./groups-table.js";
import { createGroup, toggleEditGrpWorkspaces, toggleGrpWorkspaces, updateGroup, wireGroups } from "./groups.js";
import {
  fillChannelSelect,
  loadMessages,
  loadMessagesTab,
  messageEditor,
  sendMessage,
  updateMessage,
} from "./messages.js";
import { loadOverview, loadStats, stampUpdated } from "./overview.js";
import { wireRowButtons } from "./registry.js";
import { rpcCall } from "./rpc.js";
import { state } from "./state.js";
import { startTheme } from "./theme.js";
import { $ } from "./ui.js";
import { createUser, loadUsers, updateUser } from "./users.js";
import { createWorkspace, loadWorkspaces, updateWorkspace } from "./workspaces.js";

const REFRESH_INTERVAL_MS = 10000;
const POLL_INTERVAL_MS = 5000;

/** What each tab loads on a refresh (the API docs tab loads once, on its first visit). */
const TAB_LOADERS = {
  overview: loadOverview,
  workspaces: loadWorkspaces,
  channels: loadChannels,
  users: loadUsers,
  messages: loadMessagesTab,
  documents: loadDocuments,
  groups: loadGroups,
};

/** The statistics and the current tab's data, both awaited, failures ignored. */
export async function refresh() {
  stampUpdated();
  const loader = TAB_LOADERS[state.currentTab];
  await Promise.allSettled([loadStats(), loader ? loader() : null]);
}

/**
 * Shows a tab (an unknown name shows the overview), closes the detail panels, loads the API
 * description on the first visit of its tab, and writes the tab as the location hash.
 * @param {string} name
 */
export function switchTab(name) {
  const tab = $(`tab-${name}`) ? name : "overview";
  for (const pane of document.querySelectorAll(".tab-pane")) pane.classList.remove("active");
  for (const button of document.querySelectorAll("#main-tabs [data-tab]")) {
    const active = button.getAttribute("data-tab") === tab;
    button.classList.toggle("active", active);
    if (active) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  $(`tab-${tab}`)?.classList.add("active");
  for (const panel of document.querySelectorAll(".detail-panel.open")) panel.classList.remove("open");
  state.currentGroupId = null;
  if (tab === "api-docs" && !state.apiDocsLoaded) {
    state.apiDocsLoaded = true;
    loadApiDocs();
  }
  state.currentTab = tab;
  if (location.hash.slice(1) !== tab) history.replaceState(null, "", `#${tab}`);
}

function wire() {
  $("main-tabs")?.addEventListener("click", (event) => {
    const button = /** @type {Element} */ (event.target).closest("[data-tab]");
    if (!button) return;
    switchTab(button.getAttribute("data-tab"));
    refresh();
  });
  $("ch-ws-select")?.addEventListener("change", () => loadChannels());
  $("doc-ws-select")?.addEventListener("change", () => loadDocuments());
  $("msg-ws-select")?.addEventListener("change", async () => {
    await fillChannelSelect();
    await loadMessages();
  });
  $("msg-ch-select")?.addEventListener("change", () => loadMessages());
  $("msg-input")?.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      sendMessage();
    }
  });
  wireRowButtons();
  wireContextMenu();
  wireDocuments();
  wireEditor();
  wireGroups();
  wireApiDocs();
  messageEditor.open = editMessageFullscreen;
}

async function start() {
  startTheme();
  const initial = location.hash.replace(/^#/, "") || "overview";
  wire();
  switchTab(initial);
  await refresh();
  state.refreshTimer = setInterval(refresh, REFRESH_INTERVAL_MS);
  if (typeof window.startConnectionStatusPoller === "function") {
    window.startConnectionStatusPoller({
      healthUrl: BASE_PATH + "/health",
      pingFn: () => rpcCall("system.ping", {}),
      intervalMs: POLL_INTERVAL_MS,
    });
  }
}

Object.assign(window, {
  refresh,
  createWorkspace,
  updateWorkspace,
  createChannel,
  updateChannel,
  createUser,
  updateUser,
  createDocumentInline,
  updateDocumentInline,
  upgradeToFullscreen,
  editDocumentFromPanel,
  popoutDocument,
  mdInsert,
  mdEditorCancel,
  mdEditorSave,
  createGroup,
  updateGroup,
  toggleGrpWorkspaces,
  toggleEditGrpWorkspaces,
  addGroupMember,
  resolveGroupMembers,
  onRightToggle,
  saveGroupRights,
  sendMessage,
  updateMessage,
  ctxEdit,
  ctxArchive,
  ctxDelete,
});

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
