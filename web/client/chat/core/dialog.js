// Dialogs (`.modal-overlay` elements): while one is open, Tab and Shift+Tab stay inside it, and
// closing it gives the focus back to the element that had it when the dialog opened.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
  'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Where the focus goes back to, per open dialog. @type {WeakMap<Element, Element|null>} */
/** @type {WeakMap<Element, HTMLElement | null>} */
const returnTargets = new WeakMap();

/**
 * The elements Tab can reach inside `root`, in document order, skipping hidden ones.
 * @param {Element} root
 * @returns {HTMLElement[]}
 */
export function focusableIn(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    /** @returns {el is HTMLElement} */ (el) =>
      el instanceof HTMLElement && !el.hidden && el.getClientRects().length > 0,
  );
}

/** @param {KeyboardEvent} event */
function keepTabInside(event) {
  if (event.key !== "Tab") return;
  const overlay = /** @type {Element} */ (event.currentTarget);
  const reachable = focusableIn(overlay);
  if (!reachable.length) {
    event.preventDefault();
    return;
  }
  const first = reachable[0];
  const last = reachable[reachable.length - 1];
  const active = document.activeElement;
  if (event.shiftKey && (active === first || !overlay.contains(active))) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !overlay.contains(active))) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Shows `overlay` (appending it to the body when it is not in the page yet), keeps Tab inside
 * it and focuses `initialFocus` or its first focusable element.
 * @param {HTMLElement} overlay
 * @param {{ initialFocus?: HTMLElement | null }} [options]
 */
export function openDialog(overlay, options = {}) {
  const active = document.activeElement;
  returnTargets.set(overlay, active instanceof HTMLElement && active !== document.body ? active : null);
  if (!overlay.isConnected) document.body.appendChild(overlay);
  overlay.addEventListener("keydown", keepTabInside);
  const target = options.initialFocus ?? focusableIn(overlay)[0];
  target?.focus();
}

/**
 * Removes a dialog (an element or its id) and gives the focus back where it was; true when
 * there was one. When the element that had the focus is gone, `fallback` runs instead.
 * @param {HTMLElement | string | null} dialog
 * @param {() => void} [fallback]
 */
export function closeDialog(dialog, fallback) {
  const overlay = typeof dialog === "string" ? document.getElementById(dialog) : dialog;
  if (!overlay) return false;
  const returnTo = returnTargets.get(overlay);
  overlay.remove();
  if (returnTo && returnTo.isConnected) returnTo.focus();
  else fallback?.();
  return true;
}

/** The first open dialog in the page, if any. */
export function firstOpenDialog() {
  return /** @type {HTMLElement | null} */ (document.querySelector(".modal-overlay"));
}
