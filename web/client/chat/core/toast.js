// Short notices at the bottom of the page: they slide in and are gone after two seconds.
import { noticeRole, showNotice } from "../../shared/notice.js";

/**
 * Shows a notice for two seconds. "success" (default) and "error" are the styled types.
 * @param {string} text
 * @param {string} [type]
 */
export function showToast(text, type = "success") {
  const toast = document.createElement("div");
  toast.className = "toast " + type;
  toast.setAttribute("role", noticeRole(type === "error"));
  toast.textContent = text;
  showNotice(document.body, toast, {
    visibleMs: 2000,
    fadeMs: 300,
    enter: (element) => element.classList.add("show"),
    fade: (element) => element.classList.remove("show"),
  });
}
