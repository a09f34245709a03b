// The overlay every channel and people dialog is built on: a `div.modal-overlay` with a fixed id
// that replaces an earlier one of the same id, closes on a click on its backdrop, and opens and
// closes through dialog.js (Tab stays inside; the focus goes back where it came from).
import { elementFrom, html } from "../../shared/dom.js";
import { avatarStyle, initials } from "../../shared/format.js";
import { focusComposer } from "./accessibility.js";
import { closeDialog, openDialog } from "./dialog.js";

/**
 * Closes a dialog by id; the focus goes back to where it was, else to the composer.
 * @param {string} id
 */
export function closeModal(id) {
  return closeDialog(id, focusComposer);
}

/**
 * Opens a dialog.
 * @param {{ id: string, titleId: string, box: import("../../shared/dom.js").SafeHtml,
 *           initialFocus?: string, onClick?: (target: Element, event: MouseEvent) => void }} options
 *   `box` is the dialog's markup (one element); `initialFocus` a selector inside it;
 *   `onClick` gets every click inside the dialog except those on the backdrop.
 * @returns {HTMLElement} the overlay
 */
export function showModal({ id, titleId, box, initialFocus, onClick }) {
  if (document.getElementById(id)) closeModal(id);
  const overlay = elementFrom(
    html`<div id="${id}" class="modal-overlay" role="dialog" aria-modal="true" aria-labelledby="${titleId}">${box}</div>`,
  );
  overlay.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target === overlay) {
      closeModal(id);
      return;
    }
    if (target.closest("[data-modal-close]")) {
      closeModal(id);
      return;
    }
    onClick?.(target, event);
  });
  // Escape closes this dialog, also when it lies over another (the page's own Escape handler
  // would take the first in the page, the one underneath).
  overlay.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    event.preventDefault();
    closeModal(id);
  });
  openDialog(overlay, { initialFocus: initialFocus ? overlay.querySelector(initialFocus) : null });
  return overlay;
}

/** The error text of a failed call. @param {unknown} error */
export function errorText(error) {
  return error && typeof error === "object" && "message" in error ? String(error.message) : String(error);
}

/**
 * A round avatar in the name's colour with its initials (decorative: the name is shown beside it).
 * @param {string} name
 * @param {number} size in pixels
 */
export function personAvatar(name, size) {
  return html`<span class="person-avatar" style="${avatarStyle(name)};width:${size}px;height:${size}px;font-size:${Math.round(size * 0.4)}px" aria-hidden="true">${initials(name)}</span>`;
}
