// Names and roles for the page's own controls that the markup leaves to their looks: icon-only
// buttons get their title as a name, inputs named only by a placeholder get it as a label, and
// the overlays say what they are.

const REGIONS = {
  "thread-panel": ["complementary", "Thread"],
  "emoji-picker": ["dialog", "Emoji picker"],
  "canvas-picker-modal": ["dialog", "Insert Canvas"],
  "sidebar-nav": [null, "Channels and direct messages"],
  "typing-indicator": ["status", null],
};

/** Applies the names once, when the client starts. */
export function labelPage() {
  for (const button of document.querySelectorAll("button[title]")) {
    if (!button.hasAttribute("aria-label") && !button.textContent.trim()) {
      button.setAttribute("aria-label", button.getAttribute("title"));
    }
  }
  for (const input of /** @type {NodeListOf<HTMLInputElement | HTMLTextAreaElement>} */ (
    document.querySelectorAll("input[placeholder], textarea[placeholder]")
  )) {
    if (!input.hasAttribute("aria-label") && !input.labels?.length) {
      input.setAttribute("aria-label", input.getAttribute("placeholder").replace(/\.\.\.$/, ""));
    }
  }
  for (const [id, [role, label]] of Object.entries(REGIONS)) {
    const element = document.getElementById(id);
    if (!element) continue;
    if (role) element.setAttribute("role", role);
    if (label) element.setAttribute("aria-label", label);
    if (role === "dialog") element.setAttribute("aria-modal", "true");
  }
  // The header holds its own buttons, so its title is the keyboard's way to open and close it.
  for (const title of document.querySelectorAll(".section-header .section-title")) {
    title.setAttribute("role", "button");
    title.setAttribute("tabindex", "0");
    title.setAttribute("aria-expanded", "true");
  }
}

/** Puts the keyboard back in the main composer (after sending, after an overlay closed). */
export function focusComposer() {
  const input = document.getElementById("msg-input");
  if (input && !document.getElementById("channel-view")?.hidden) input.focus({ preventScroll: true });
}
