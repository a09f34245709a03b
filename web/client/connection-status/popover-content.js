// The body of the connection popover, built from the last-check record. Every text that came from
// a check (service details, error messages, extra labels and values) goes through `html`, which
// escapes it; only our own fixed markup is written as is.

import { html } from "../shared/dom.js";
import { STATES, shownState } from "./states.js";

/** @typedef {import("./check.js").CheckRecord} CheckRecord */
/** @typedef {import("./states.js").ConnectionState} ConnectionState */
/** @typedef {import("../shared/dom.js").SafeHtml} SafeHtml */

export const POPOVER_TITLE = "Connection Status";

/** Class of the popover's recheck button; the poller finds clicks on it by this class. */
export const RECHECK_CLASS = "conn-status-recheck";

/**
 * @typedef {object} ContentOptions
 * @property {boolean} [withBackend] whether the page checks a backend at all (default true);
 *   without a ping there is no backend row
 * @property {(time: Date) => string} [formatTime] local time of the check
 */

const ICONS = {
  ok: html`<span class="conn-status-icon conn-status-icon-ok" aria-label="ok">✓</span>`,
  failed: html`<span class="conn-status-icon conn-status-icon-failed" aria-label="failed">✗</span>`,
  pending: html`<span class="conn-status-icon conn-status-icon-pending" aria-hidden="true">•</span>`,
};

/**
 * One result row: "Checking…" while unknown, else the icon, the name and the detail or, in red,
 * the failure text.
 * @param {string} name
 * @param {boolean | null} ok
 * @param {string | null} detail
 * @param {string | null} error
 */
function resultRow(name, ok, detail, error) {
  let icon;
  let value;
  if (ok === null) {
    icon = ICONS.pending;
    value = html`<small class="conn-status-secondary">Checking…</small>`;
  } else if (ok) {
    icon = ICONS.ok;
    value = html`<small class="conn-status-secondary">${detail || "ok"}</small>`;
  } else {
    icon = ICONS.failed;
    value = html`<small class="conn-status-error">${error || "unreachable"}</small>`;
  }
  return html`<tr><td class="conn-status-name">${icon} ${name}</td><td class="conn-status-value">${value}</td></tr>`;
}

/**
 * @param {import("./check.js").ExtraRow} row
 */
function extraRow(row) {
  return html`<tr class="conn-status-extra"><td><small class="conn-status-secondary">${row.label}</small></td><td class="conn-status-value"><small class="conn-status-strong">${row.value}</small></td></tr>`;
}

/**
 * The popover body for the last check. Before any check the state is unset and the heading is
 * that of "disconnected".
 * @param {CheckRecord} record
 * @param {ConnectionState | undefined} state
 * @param {ContentOptions} [options]
 * @returns {SafeHtml}
 */
export function buildPopoverContent(record, state, options = {}) {
  const { withBackend = true, formatTime = (time) => time.toLocaleTimeString() } = options;
  const key = shownState(state);
  const rows = [resultRow("UI Server", record.uiOk, record.uiDetail, record.error)];
  if (withBackend && record.uiOk !== false) {
    rows.push(resultRow("Backend", record.backendOk, record.backendDetail, record.backendError));
  }
  for (const row of record.extraInfo || []) rows.push(extraRow(row));
  const checked = record.time ? formatTime(record.time) : "—";
  return html`<div class="conn-status-content"><div class="conn-status-heading conn-status-heading-${key}"><span class="conn-status-heading-dot"></span>${STATES[key].heading}</div><table class="conn-status-table"><tbody>${rows}</tbody></table><div class="conn-status-time">Last checked: ${checked}</div><button type="button" class="${RECHECK_CLASS}">↺ Recheck now</button></div>`;
}
