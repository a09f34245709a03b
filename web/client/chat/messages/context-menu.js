// The right-click menu of a message.
import { byId, elementFrom, html } from "../../shared/dom.js";
import { placeMenu } from "../../shared/menu-position.js";
import { state } from "../core/state.js";
import { runMessageAction } from "./message-actions.js";

export const MENU_BOX_PX = 200;
export const MENU_MARGIN_PX = 8;

/**
 * Where the menu opens for a pointer at (x, y): moved left or up so that its box, at least
 * 200 × 200 (a taller menu keeps its own height), stays 8 px inside the window.
 * @returns {{left: number, top: number}}
 */
export function menuPosition(x, y, windowWidth, windowHeight, menuWidth = 0, menuHeight = 0) {
  return placeMenu(
    { x, y },
    { width: menuWidth, height: menuHeight },
    { width: windowWidth, height: windowHeight },
    { overflow: "pull-in", minBox: MENU_BOX_PX, margin: MENU_MARGIN_PX },
  );
}

/** Closes the menu when it is open. */
export function closeContextMenu() {
  byId("ctx-menu")?.remove();
}

function item(action, icon, label, danger = false) {
  return html`<button type="button" class="menu-item${danger ? " danger" : ""}" role="menuitem" data-ctx-action="${action}"><i class="bi ${icon}" aria-hidden="true"></i>${label}</button>`;
}

function open(message, x, y) {
  closeContextMenu();
  const own = state.currentUser && message.user_id === state.currentUser.id;
  const menu =
    elementFrom(html`<div id="ctx-menu" class="ctx-menu" role="menu" aria-label="Message actions" data-msg-id="${message.id}">
    ${item("copy", "bi-clipboard", "Copy text")}
    ${item("react", "bi-emoji-smile", "Add reaction")}
    ${item("thread", "bi-chat-text", "Reply in thread")}
    ${item("pin", message.pinned ? "bi-pin-angle-fill" : "bi-pin-angle", message.pinned ? "Unpin message" : "Pin message")}
    ${own ? html`<div class="menu-sep" role="separator"></div>${item("edit", "bi-pencil", "Edit message")}${item("delete", "bi-trash", "Delete message", true)}` : html``}
  </div>`);
  menu.style.visibility = "hidden";
  document.body.appendChild(menu);
  const size = menu.getBoundingClientRect();
  const { left, top } = menuPosition(x, y, window.innerWidth, window.innerHeight, size.width, size.height);
  menu.style.left = left + "px";
  menu.style.top = top + "px";
  menu.style.visibility = "";
  menu.addEventListener("click", (event) => {
    const action = /** @type {Element} */ (event.target).closest("[data-ctx-action]")?.getAttribute("data-ctx-action");
    closeContextMenu();
    runMessageAction(action ?? null, message.id);
  });
  menu.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeContextMenu();
  });
  /** @type {HTMLElement|null} */ (menu.querySelector(".menu-item"))?.focus();
}

/** Binds the menu to the document once. */
export function bindContextMenu() {
  document.addEventListener("contextmenu", (event) => {
    // A huddle card is the call's anchor, not a message to copy, pin or edit: no menu.
    const element = /** @type {Element} */ (event.target).closest?.(".message:not(.msg-huddle)");
    if (!element) {
      closeContextMenu();
      return;
    }
    event.preventDefault();
    const id = Number(element.getAttribute("data-msg-id"));
    const message = id ? state.messages.find((m) => m.id === id) : null;
    if (message) open(message, event.clientX, event.clientY);
  });
  document.addEventListener("click", (event) => {
    if (!(/** @type {Element} */ (event.target).closest?.("#ctx-menu"))) closeContextMenu();
  });
}
