// Short notices in the corner: a coloured icon and the text, gone after three seconds.
import { html, elementFrom } from "../shared/dom.js";
import { noticeRole, showNotice } from "../shared/notice.js";

const ICONS = {
  error: "bi-exclamation-circle-fill",
  danger: "bi-exclamation-circle-fill",
  success: "bi-check-circle-fill",
  warning: "bi-exclamation-triangle-fill",
};

/**
 * @param {string} message
 * @param {"success"|"error"|"danger"|"warning"|"info"|string} [type]
 */
export function showToast(message, type = "success") {
  const container = document.getElementById("toast-container");
  if (!container) return;
  const icon = ICONS[type] ?? "bi-info-circle-fill";
  const role = noticeRole(type === "error" || type === "danger" || type === "warning");
  const toast = elementFrom(html`<div class="toast toast-${type} show" role="${role}">
    <i class="bi ${icon}" aria-hidden="true"></i><span class="toast-text">${message}</span></div>`);
  showNotice(container, toast, {
    visibleMs: 3000,
    fadeMs: 200,
    fade: (element) => element.classList.add("fading"),
  });
}

/** The failure toast of an action: "Error: {message}". */
export function showError(error) {
  showToast(`Error: ${error?.message ?? error}`, "danger");
}
