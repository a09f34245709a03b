// Short notices at the bottom of the page.

/**
 * Shows a notice for two seconds. "success" (default) and "error" are the styled types.
 * @param {string} text
 * @param {string} [type]
 */
export function showToast(text, type = "success") {
  const toast = document.createElement("div");
  toast.className = "toast " + type;
  toast.setAttribute("role", type === "error" ? "alert" : "status");
  toast.textContent = text;
  document.body.appendChild(toast);
  requestAnimationFrame(() => toast.classList.add("show"));
  setTimeout(() => {
    toast.classList.remove("show");
    setTimeout(() => toast.remove(), 300);
  }, 2000);
}
