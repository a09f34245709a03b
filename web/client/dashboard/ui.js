// Small page helpers shared by the tabs: dialogs, selects, field values and confirmations.
import { html, setHtml } from "../shared/dom.js";

/** @param {string} id */
export const $ = (id) => document.getElementById(id);

/** The value of a field by id ("" when missing). */
export function valueOf(id) {
  const element = /** @type {HTMLInputElement|null} */ ($(id));
  return element ? element.value : "";
}

/** Sets a field's value by id. */
export function setValue(id, value) {
  const element = /** @type {HTMLInputElement|null} */ ($(id));
  if (element) element.value = value ?? "";
}

function modal(id) {
  const element = $(id);
  const bootstrap = /** @type {any} */ (window).bootstrap;
  if (!element || !bootstrap?.Modal) return null;
  return bootstrap.Modal.getOrCreateInstance(element);
}

/**
 * Where each dialog is in its life. Bootstrap ignores show() and hide() while a dialog is still
 * opening or closing, so a call made then has to wait for the transition to end.
 * @type {WeakMap<EventTarget, "opening"|"open"|"closing"|"closed">}
 */
const dialogPhase = new WeakMap();
for (const [event, phase] of /** @type {const} */ ([
  ["show.bs.modal", "opening"],
  ["shown.bs.modal", "open"],
  ["hide.bs.modal", "closing"],
  ["hidden.bs.modal", "closed"],
])) {
  // On the way down, before the dialog's own listeners: one of them may start the next
  // transition, whose event must not be overwritten by this one's.
  document.addEventListener(
    event,
    (e) => {
      if (e.target instanceof HTMLElement && e.target.classList.contains("modal")) dialogPhase.set(e.target, phase);
    },
    { capture: true },
  );
}

/** Opens a dialog by id (once it has finished closing, when it is closing). */
export function showModal(id) {
  const element = $(id);
  const instance = modal(id);
  if (!element || !instance) return;
  const phase = dialogPhase.get(element);
  if (phase === "closing") element.addEventListener("hidden.bs.modal", () => instance.show(), { once: true });
  else if (phase !== "opening" && phase !== "open") instance.show();
}

/**
 * Closes a dialog by id; resolves once it is hidden (at once when it was not open). A dialog
 * still opening closes as soon as it is open, so a quick click on one of its buttons is not lost.
 */
export function hideModal(id) {
  const element = $(id);
  const instance = modal(id);
  const phase = element ? dialogPhase.get(element) : undefined;
  if (!element || !instance || phase === undefined || phase === "closed") return Promise.resolve();
  return new Promise((resolve) => {
    element.addEventListener("hidden.bs.modal", () => resolve(), { once: true });
    if (phase === "opening") element.addEventListener("shown.bs.modal", () => instance.hide(), { once: true });
    else if (phase === "open") instance.hide();
  });
}

/** Asks before a destructive action. */
export function confirmed(question) {
  return window.confirm(question);
}

/**
 * Fills a select with a first option and records, keeping the choice when it is still there.
 * @param {string} id
 * @param {string|null} first the text of the first, empty-valued option (null: none)
 * @param {{ value: string|number, label: string }[]} options
 */
export function fillSelect(id, first, options) {
  const select = /** @type {HTMLSelectElement|null} */ ($(id));
  if (!select) return;
  const kept = select.multiple ? [...select.selectedOptions].map((o) => o.value) : [select.value];
  setHtml(
    select,
    html`${first === null ? "" : html`<option value="">${first}</option>`}${options.map(
      (option) => html`<option value="${option.value}">${option.label}</option>`,
    )}`,
  );
  for (const option of select.options) option.selected = kept.includes(option.value) && option.value !== "";
  if (!select.multiple && !kept[0]) select.value = "";
}

/** The selected values of a multi-select. */
export function selectedValues(id) {
  const select = /** @type {HTMLSelectElement|null} */ ($(id));
  return select ? [...select.selectedOptions].map((option) => option.value) : [];
}

/**
 * Selects exactly the given values in a multi-select.
 * @param {string} id
 * @param {string[]} values
 */
export function selectValues(id, values) {
  const select = /** @type {HTMLSelectElement|null} */ ($(id));
  if (!select) return;
  for (const option of select.options) option.selected = values.includes(option.value);
}

/** A table body's single row of text spanning every column. */
export function emptyRow(tbodyId, text, { colspan = 6, tone = "text-body-secondary" } = {}) {
  const body = $(tbodyId);
  if (body) setHtml(body, html`<tr><td colspan="${colspan}" class="${tone} empty-row">${text}</td></tr>`);
}

/**
 * The edit and delete buttons of a row (and any buttons before them); the row's delegated
 * listener reads `data-action`.
 * @param {import("../shared/dom.js").SafeHtml} [extra]
 */
export function actionButtons(extra = html``) {
  return html`<div class="row-actions">${extra}
    <button type="button" class="btn btn-sm btn-icon" data-action="edit" title="Edit" aria-label="Edit"><i class="bi bi-pencil" aria-hidden="true"></i></button>
    <button type="button" class="btn btn-sm btn-icon btn-icon-danger" data-action="delete" title="Delete" aria-label="Delete"><i class="bi bi-trash" aria-hidden="true"></i></button></div>`;
}
