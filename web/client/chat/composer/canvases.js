// The workspace's canvases: the sidebar list, creating and opening them, and the picker that
// puts a canvas into a message as "[canvas:{id}]".
import { byId, elementFrom, html, setHtml } from "../../shared/dom.js";
import { timeAgo } from "../../shared/format.js";
import { BASE_PATH } from "../core/config.js";
import { updateSendButton, updateThreadSendButton } from "./composer.js";
import { findUser } from "../core/people.js";
import { rpc, rpcList } from "../core/rpc.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";

/** Loads the current workspace's canvases and draws them. */
export async function loadCanvases() {
  const workspace = state.currentWorkspace;
  if (!workspace) return;
  let canvases = [];
  try {
    canvases = await rpcList("canvas.list", { workspace_id: workspace.id });
  } catch (error) {
    console.warn("canvas.list failed:", error);
  }
  if (state.currentWorkspace !== workspace) return;
  state.canvases = canvases;
  renderCanvasList();
}

/** Draws the sidebar's canvas list. */
export function renderCanvasList() {
  const list = byId("canvas-list");
  if (!list) return;
  setHtml(
    list,
    html`${state.canvases.map((canvas) => {
      const mine = state.currentUser && canvas.created_by === state.currentUser.id;
      const creator = mine ? null : findUser(canvas.created_by)?.name;
      const line = [creator, canvas.updated_at ? timeAgo(canvas.updated_at) : ""].filter(Boolean).join(" · ");
      return html`<li class="channel-item canvas-item" data-canvas-id="${canvas.id}" tabindex="0">
      <i class="bi ${mine ? "bi-file-earmark-richtext" : "bi-file-earmark-person"} ch-icon" aria-hidden="true"></i>
      <span class="ch-name">${canvas.title || "Untitled canvas"}${line ? html`<span class="canvas-item-sub">${line}</span>` : html``}</span></li>`;
    })}`,
  );
}

/** Opens a canvas in a new window. */
export function openCanvas(canvasId) {
  window.open(`${BASE_PATH}/canvas/${Number(canvasId)}`, "_blank", "noopener");
}

/**
 * Creates a canvas in the workspace and opens it.
 * @returns {Promise<any|null>} the new canvas
 */
export async function createCanvas() {
  const workspace = state.currentWorkspace;
  if (!workspace) return null;
  try {
    const params = { workspace_id: workspace.id, title: "Untitled canvas" };
    if (state.currentUser) params.created_by = state.currentUser.id;
    const canvas = await rpc("canvas.create", params);
    state.canvases = [canvas, ...state.canvases];
    renderCanvasList();
    openCanvas(canvas.id);
    return canvas;
  } catch (error) {
    showToast(`Failed to create canvas: ${error && error.message ? error.message : error}`, "error");
    return null;
  }
}

// ---- the picker ----

let pickerTarget = "main";

function pickerList() {
  return byId("canvas-picker-list");
}

/** Inserts "[canvas:{id}]" at the caret of the target composer and closes the picker. */
function insertCanvas(canvasId) {
  hideCanvasPicker();
  const thread = pickerTarget === "thread";
  const field = /** @type {HTMLTextAreaElement|null} */ (byId(thread ? "thread-input" : "msg-input"));
  if (!field) return;
  field.setRangeText(`[canvas:${Number(canvasId)}]`, field.selectionStart, field.selectionEnd, "end");
  field.focus();
  if (thread) updateThreadSendButton();
  else updateSendButton();
}

/** Redraws the picker's rows for the search text. */
export function filterCanvasPicker() {
  const list = pickerList();
  if (!list) return;
  const search = /** @type {HTMLInputElement|null} */ (byId("canvas-picker-search"));
  const query = (search ? search.value : "").toLowerCase();
  const matches = state.canvases.filter((canvas) =>
    String(canvas.title || "Untitled canvas")
      .toLowerCase()
      .includes(query),
  );
  setHtml(
    list,
    html`<div class="list-row canvas-picker-create" role="button" tabindex="0" data-canvas-create><i class="bi bi-plus-lg" aria-hidden="true"></i>Create new canvas</div>
    ${
      matches.length === 0
        ? html`<div class="empty-note">No canvases found</div>`
        : matches.map(
            (canvas) =>
              html`<div class="list-row" role="button" tabindex="0" data-canvas-pick="${canvas.id}"><i class="bi bi-file-earmark-richtext" aria-hidden="true"></i>${canvas.title || "Untitled canvas"}</div>`,
          )
    }`,
  );
}

/** Opens the picker for a composer ("main" or "thread"). */
export function showCanvasPicker(target) {
  pickerTarget = target === "thread" ? "thread" : "main";
  const modal = byId("canvas-picker-modal");
  if (!modal) return;
  modal.hidden = false;
  const search = /** @type {HTMLInputElement|null} */ (byId("canvas-picker-search"));
  if (search) search.value = "";
  filterCanvasPicker();
  search?.focus();
}

export function hideCanvasPicker() {
  const modal = byId("canvas-picker-modal");
  if (modal) modal.hidden = true;
}

/** Binds the sidebar list, the picker and the live refresh once. */
export function bindCanvases() {
  const list = byId("canvas-list");
  const activate = (event) => {
    const row = /** @type {Element} */ (event.target).closest("[data-canvas-id]");
    if (row) openCanvas(row.getAttribute("data-canvas-id"));
  };
  list?.addEventListener("click", activate);
  list?.addEventListener("keydown", (event) => {
    if (event.key === "Enter") activate(event);
    // The context-menu key (or Shift+F10) opens the canvas menu from the keyboard.
    if (event.key === "ContextMenu" || (event.shiftKey && event.key === "F10")) {
      const row = /** @type {Element} */ (event.target).closest("[data-canvas-id]");
      if (!row) return;
      event.preventDefault();
      const box = row.getBoundingClientRect();
      showCanvasMenu(Number(row.getAttribute("data-canvas-id")), box.left + 16, box.bottom);
    }
  });
  list?.addEventListener("contextmenu", (event) => {
    const row = /** @type {Element} */ (event.target).closest("[data-canvas-id]");
    if (!row) return;
    event.preventDefault();
    showCanvasMenu(Number(row.getAttribute("data-canvas-id")), event.clientX, event.clientY);
  });
  document.addEventListener("click", closeCanvasMenu);
  // The picker's markup comes after the page's scripts: its events are taken at the document.
  const inPicker = (event) => /** @type {Element} */ (event.target).closest?.("#canvas-picker-modal");
  const choose = async (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.id === "canvas-picker-modal") {
      hideCanvasPicker();
      return;
    }
    if (target.closest("[data-canvas-create]")) {
      const canvas = await createCanvas();
      if (canvas) insertCanvas(canvas.id);
      else hideCanvasPicker();
      return;
    }
    const row = target.closest("[data-canvas-pick]");
    if (row) insertCanvas(row.getAttribute("data-canvas-pick"));
  };
  document.addEventListener("click", (event) => {
    if (inPicker(event)) choose(event);
  });
  document.addEventListener("keydown", (event) => {
    if (!inPicker(event)) return;
    if (event.key === "Enter" && /** @type {Element} */ (event.target).closest("[role=button]")) choose(event);
    if (event.key === "Escape") hideCanvasPicker();
  });
  try {
    const channel = new BroadcastChannel("orvo-collab-canvas");
    channel.onmessage = (event) => {
      if (event.data && event.data.type === "canvas.changed") loadCanvases();
    };
  } catch {
    // Environments without broadcast channels miss only the live refresh.
  }
}

// ---- the canvas menu ----

const MENU_ID = "canvas-ctx-menu";

/** Closes the canvas menu when it is open. */
export function closeCanvasMenu() {
  byId(MENU_ID)?.remove();
}

async function deleteCanvas(canvas) {
  if (!confirm(`Delete "${canvas.title || "Untitled"}"?`)) return;
  try {
    await rpc("canvas.delete", { id: canvas.id });
  } catch (error) {
    showToast(`Delete failed: ${error && error.message ? error.message : error}`, "error");
    return;
  }
  state.canvases = state.canvases.filter((c) => c.id !== canvas.id);
  renderCanvasList();
  showToast("Canvas deleted");
}

async function copyCanvasLink(canvas) {
  const link = `${location.origin}${BASE_PATH}/canvas/${Number(canvas.id)}`;
  try {
    await navigator.clipboard.writeText(link);
    showToast("Link copied");
  } catch (error) {
    console.warn("copying the canvas link failed:", error);
    showToast("Could not copy the link", "error");
  }
}

/**
 * Opens the menu of a canvas at a point of the window: "Open", "Copy link" and, for the user's
 * own canvases, "Delete". The next click anywhere closes it.
 * @param {number} canvasId
 * @param {number} x
 * @param {number} y
 */
export function showCanvasMenu(canvasId, x, y) {
  closeCanvasMenu();
  const canvas = state.canvases.find((c) => c.id === canvasId);
  if (!canvas) return;
  const mine = !!state.currentUser && canvas.created_by === state.currentUser.id;
  const menu = elementFrom(html`<div id="${MENU_ID}" class="ctx-menu" role="menu" aria-label="Canvas">
    <button type="button" class="menu-item" role="menuitem" data-canvas-menu="open"><i class="bi bi-box-arrow-up-right" aria-hidden="true"></i>Open</button>
    <button type="button" class="menu-item" role="menuitem" data-canvas-menu="copy"><i class="bi bi-link-45deg" aria-hidden="true"></i>Copy link</button>
    ${mine ? html`<div class="menu-sep" role="separator"></div><button type="button" class="menu-item danger" role="menuitem" data-canvas-menu="delete"><i class="bi bi-trash" aria-hidden="true"></i>Delete</button>` : html``}
  </div>`);
  document.body.appendChild(menu);
  const box = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(4, Math.min(x, window.innerWidth - box.width - 4))}px`;
  menu.style.top = `${Math.max(4, Math.min(y, window.innerHeight - box.height - 4))}px`;
  menu.addEventListener("click", (event) => {
    const item = /** @type {Element} */ (event.target).closest("[data-canvas-menu]");
    if (!item) return;
    const action = item.getAttribute("data-canvas-menu");
    closeCanvasMenu();
    if (action === "open") openCanvas(canvas.id);
    else if (action === "copy") copyCanvasLink(canvas);
    else if (action === "delete") deleteCanvas(canvas);
  });
  menu.addEventListener("keydown", (event) => {
    const items = /** @type {HTMLElement[]} */ ([...menu.querySelectorAll(".menu-item")]);
    const at = items.indexOf(/** @type {HTMLElement} */ (document.activeElement));
    if (event.key === "Escape" || event.key === "Tab") {
      event.preventDefault();
      closeCanvasMenu();
      /** @type {HTMLElement|null} */ (document.querySelector(`#canvas-list [data-canvas-id="${canvas.id}"]`))?.focus();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      items[(at + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
    }
  });
  /** @type {HTMLElement|null} */ (menu.querySelector(".menu-item"))?.focus();
}
