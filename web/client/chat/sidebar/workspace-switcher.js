// The workspace switcher: the sidebar header opens a list of the workspaces just under itself;
// picking one switches to it and shows its first channel.
import { byId, html, setHtml } from "../../shared/dom.js";
import { selectChannel, selectWorkspace, showWelcome } from "./channels.js";
import { setRoute } from "../core/route.js";
import { closeThread } from "../messages/thread.js";
import { state } from "../core/state.js";

function dropdown() {
  return byId("ws-dropdown");
}

function header() {
  return byId("ws-header");
}

function isOpen() {
  return !!dropdown()?.classList.contains("show");
}

function hide() {
  dropdown()?.classList.remove("show");
  header()?.setAttribute("aria-expanded", "false");
}

/** Opens the list under the header, or hides it when it is shown. */
export function toggleWorkspaceSwitcher() {
  const list = dropdown();
  const head = header();
  if (!list || !head) return;
  if (isOpen()) {
    hide();
    return;
  }
  const box = head.getBoundingClientRect();
  Object.assign(list.style, {
    position: "fixed",
    top: `${box.bottom}px`,
    left: `${box.left}px`,
    width: `${box.width}px`,
    right: "auto",
  });
  const current = state.currentWorkspace?.id;
  setHtml(
    list,
    html`${state.workspaces.map(
      (
        workspace,
      ) => html`<div class="ws-dropdown-item${workspace.id === current ? " active" : ""}" role="option" tabindex="-1" aria-selected="${workspace.id === current ? "true" : "false"}" data-workspace-id="${workspace.id}">
    <i class="bi bi-building" aria-hidden="true"></i><span class="ws-dropdown-name">${workspace.name || "Workspace"}</span>${workspace.id === current ? html`<i class="bi bi-check2 ws-dropdown-check" aria-hidden="true"></i>` : html``}</div>`,
    )}`,
  );
  list.classList.add("show");
  head.setAttribute("aria-expanded", "true");
  const items = /** @type {HTMLElement[]} */ ([...list.querySelectorAll(".ws-dropdown-item")]);
  (items.find((item) => item.classList.contains("active")) ?? items[0])?.focus();
}

/**
 * Switches to a workspace: writes its route, selects it and shows its first channel.
 * @param {number} workspaceId
 */
export async function pickWorkspace(workspaceId) {
  hide();
  const workspace = state.workspaces.find((w) => w.id === Number(workspaceId));
  if (!workspace) return;
  setRoute(workspace.id);
  if (state.currentWorkspace?.id === workspace.id) return;
  // A channel of another workspace would stay on screen otherwise: the new workspace opens at
  // its first channel.
  if (state.threadParent) closeThread();
  state.currentChannel = null;
  await selectWorkspace(workspace);
  if (state.currentWorkspace !== workspace) return;
  if (!state.currentChannel) {
    if (state.channels.length > 0) await selectChannel(state.channels[0]);
    else showWelcome();
  }
}

function onListKey(event) {
  const list = dropdown();
  if (!list) return;
  const items = /** @type {HTMLElement[]} */ ([...list.querySelectorAll(".ws-dropdown-item")]);
  const at = items.indexOf(/** @type {HTMLElement} */ (document.activeElement));
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    const next = Math.min(items.length - 1, Math.max(0, at + (event.key === "ArrowDown" ? 1 : -1)));
    items[next]?.focus();
  } else if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    if (at >= 0) pickWorkspace(Number(items[at].getAttribute("data-workspace-id")));
  } else if (event.key === "Escape" || event.key === "Tab") {
    if (event.key === "Escape") event.preventDefault();
    hide();
    if (event.key === "Escape") header()?.focus();
  }
}

/** Binds the list's clicks and keys, the header's keys and the outside click, once. */
function bind() {
  const list = dropdown();
  const head = header();
  if (!list || !head) return;
  list.setAttribute("role", "listbox");
  list.setAttribute("aria-label", "Workspaces");
  head.setAttribute("role", "button");
  head.setAttribute("tabindex", "0");
  head.setAttribute("aria-haspopup", "listbox");
  head.setAttribute("aria-expanded", "false");
  // The header's name is the workspace's; what it does is its title.
  head.setAttribute("title", "Switch workspace");
  head.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      toggleWorkspaceSwitcher();
    }
  });
  list.addEventListener("click", (event) => {
    event.stopPropagation();
    const item = /** @type {Element} */ (event.target).closest("[data-workspace-id]");
    if (item) pickWorkspace(Number(item.getAttribute("data-workspace-id")));
  });
  list.addEventListener("keydown", onListKey);
  document.addEventListener("click", (event) => {
    if (!isOpen()) return;
    const target = /** @type {Node} */ (event.target);
    if (list.contains(target) || head.contains(target)) return;
    hide();
  });
}

if (typeof document !== "undefined") bind();
