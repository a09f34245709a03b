// The keyboard-shortcut help: the nine keys of the page and what they do.
import { byId, elementFrom, html } from "../../shared/dom.js";
import { closeDialog, openDialog } from "../core/dialog.js";
import { SHORTCUTS, keyCaps } from "./shortcut-rules.js";
import { focusComposer } from "../core/accessibility.js";

const MODAL_ID = "shortcuts-modal";

function close() {
  closeDialog(MODAL_ID, focusComposer);
}

function rowMarkup({ keys, description }) {
  return html`<dt class="shortcut-keys">${keyCaps(keys).map((cap, i) => html`${i > 0 ? html`<span class="shortcut-plus" aria-hidden="true">+</span>` : html``}<kbd>${cap}</kbd>`)}<span class="visually-hidden">: </span></dt>
    <dd class="shortcut-desc">${description}</dd>`;
}

/** Opens the keyboard-shortcut help (or focuses it when it is open). */
export function showKeyboardShortcuts() {
  const open = byId(MODAL_ID);
  if (open) {
    /** @type {HTMLElement|null} */ (open.querySelector("[data-shortcuts-close]"))?.focus();
    return;
  }
  const overlay =
    elementFrom(html`<div id="${MODAL_ID}" class="modal-overlay" role="dialog" aria-modal="true" aria-labelledby="shortcuts-title">
    <div class="modal-box shortcuts-box">
      <div class="modal-header"><h3 id="shortcuts-title"><i class="bi bi-keyboard" aria-hidden="true"></i> Keyboard Shortcuts</h3></div>
      <div class="modal-body"><dl class="shortcuts-grid">${SHORTCUTS.map(rowMarkup)}</dl></div>
      <div class="modal-footer"><button type="button" class="btn" data-shortcuts-close>Close</button></div>
    </div>
  </div>`);
  overlay.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target === overlay || target.closest("[data-shortcuts-close]")) close();
  });
  openDialog(overlay, { initialFocus: overlay.querySelector("[data-shortcuts-close]") });
}
