// Dark and light: the root's data-bs-theme, the toggle's icon and the two highlighting sheets.

export const THEME_KEY = "orvo_assistance-theme";

function stored() {
  try {
    return localStorage.getItem(THEME_KEY);
  } catch {
    return null;
  }
}

function store(theme) {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Storage may be refused; the theme still applies to this page.
  }
}

/** The icon shows what a click gives: a sun while dark, a moon while light. */
function showTheme(theme) {
  const icon = document.getElementById("theme-icon");
  if (icon) icon.className = theme === "dark" ? "bi bi-sun" : "bi bi-moon-stars";
  const dark = /** @type {HTMLLinkElement | null} */ (document.getElementById("hljs-theme-dark"));
  const light = /** @type {HTMLLinkElement | null} */ (document.getElementById("hljs-theme-light"));
  if (dark) dark.disabled = theme !== "dark";
  if (light) light.disabled = theme !== "light";
}

/**
 * Sets, shows and (unless told otherwise) stores a theme.
 * @param {"dark"|"light"} theme
 */
export function setTheme(theme, { save = true } = {}) {
  document.documentElement.setAttribute("data-bs-theme", theme);
  if (save) store(theme);
  showTheme(theme);
}

export function currentTheme() {
  return document.documentElement.getAttribute("data-bs-theme") || "dark";
}

export function toggleTheme() {
  setTheme(currentTheme() === "dark" ? "light" : "dark");
}

/** Applies the stored theme, wires the toggle, and follows an embedding host's "theme-change". */
export function startTheme() {
  const saved = stored();
  if (saved === "dark" || saved === "light") setTheme(saved, { save: false });
  else showTheme(currentTheme());
  document.getElementById("theme-toggle")?.addEventListener("click", toggleTheme);
  // The page's own bridge for an embedding host ("orvo:theme") sets the attribute directly.
  new MutationObserver(() => showTheme(currentTheme())).observe(document.documentElement, {
    attributes: true,
    attributeFilter: ["data-bs-theme"],
  });
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (data && data.type === "theme-change" && (data.theme === "dark" || data.theme === "light")) setTheme(data.theme);
  });
}
