// The sidebar's channel and direct-message lists from the keyboard: each list is one Tab stop
// (the row last focused in it, else the viewed channel, else its first shown row), the arrow
// keys, Home and End move within the list, Enter selects (bound with the clicks). A redraw keeps
// the focus on the row that had it.
import { nextRowIndex } from "./sidebar-rules.js";

const LIST_IDS = ["channels-list", "dm-list"];
const ROW = ".channel-item, .dm-item";

/** The row last focused in each list, by list id. @type {Record<string, string>} */
const lastFocused = {};
let bound = false;

/** @param {Element} list @returns {HTMLElement[]} */
function shownRows(list) {
  return /** @type {HTMLElement[]} */ (
    [...list.querySelectorAll(ROW)].filter((row) => !(/** @type {HTMLElement} */ (row).hidden))
  );
}

/** @param {Element} list @param {string|null|undefined} id */
function rowById(list, id) {
  if (id === null || id === undefined) return null;
  return shownRows(list).find((row) => row.getAttribute("data-channel-id") === id) ?? null;
}

/** Gives each list exactly one row in the Tab order. */
export function updateTabStops() {
  for (const listId of LIST_IDS) {
    const list = document.getElementById(listId);
    if (!list) continue;
    const rows = shownRows(list);
    const stop = rowById(list, lastFocused[listId]) ?? rows.find((row) => row.classList.contains("active")) ?? rows[0];
    for (const row of list.querySelectorAll(ROW)) row.setAttribute("tabindex", row === stop ? "0" : "-1");
  }
}

/** The channel id of the sidebar row that has the focus, if one has it. */
export function focusedRowId() {
  const active = document.activeElement;
  if (!active || !active.matches?.(ROW)) return null;
  const list = active.closest("ul");
  return list && LIST_IDS.includes(list.id)
    ? { listId: list.id, channelId: active.getAttribute("data-channel-id") }
    : null;
}

/** @param {KeyboardEvent} event */
function onListKey(event) {
  const row = /** @type {Element} */ (event.target).closest?.(ROW);
  if (!row || event.target !== row || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const list = /** @type {HTMLElement} */ (event.currentTarget);
  const rows = shownRows(list);
  const next = nextRowIndex(rows.indexOf(/** @type {HTMLElement} */ (row)), event.key, rows.length);
  if (next === null) return;
  event.preventDefault();
  rows[next].focus();
}

/** @param {FocusEvent} event */
function onListFocus(event) {
  const row = /** @type {Element} */ (event.target).closest?.(ROW);
  if (!row) return;
  const list = /** @type {HTMLElement} */ (event.currentTarget);
  lastFocused[list.id] = row.getAttribute("data-channel-id") ?? "";
  updateTabStops();
}

function bindOnce() {
  if (bound) return;
  bound = true;
  for (const listId of LIST_IDS) {
    const list = document.getElementById(listId);
    list?.addEventListener("keydown", onListKey);
    list?.addEventListener("focusin", onListFocus);
  }
}

/**
 * After the lists were drawn again: binds the keys (the first time), sets the Tab stops and puts
 * the focus back on the row that had it before the redraw.
 * @param {{ listId: string, channelId: string|null } | null} focused from `focusedRowId` before the redraw
 */
export function afterSidebarDraw(focused) {
  bindOnce();
  updateTabStops();
  if (!focused) return;
  const list = document.getElementById(focused.listId);
  const row = list ? rowById(list, focused.channelId) : null;
  row?.focus({ preventScroll: true });
}
