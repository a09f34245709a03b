// The pure rules of the keyboard: the shortcut table the help shows, its key caps, and the
// Markdown marker a formatting key puts around the selection. No DOM here.

/**
 * The keyboard-shortcut help, in its order: the key as shown and what it does.
 * @type {ReadonlyArray<{ keys: string, description: string }>}
 */
export const SHORTCUTS = Object.freeze([
  { keys: "Enter", description: "Send message" },
  { keys: "Shift+Enter", description: "New line" },
  { keys: "Ctrl+K", description: "Search channels" },
  { keys: "Escape", description: "Close panel / cancel edit" },
  { keys: "Ctrl+B", description: "Bold text" },
  { keys: "Ctrl+I", description: "Italic text" },
  { keys: "@name", description: "Mention a user" },
  { keys: "Up", description: "Edit last message (when input empty)" },
  { keys: "Ctrl+/", description: "Show this help" },
]);

/**
 * The key caps of a shortcut: "Shift+Enter" is two caps, "Ctrl+/" two, "@name" one.
 * @param {string} keys
 * @returns {string[]}
 */
export function keyCaps(keys) {
  const parts = keys.split("+");
  // A plus sign as the key itself ("Ctrl++") leaves an empty part behind.
  return parts.every((p) => p !== "") ? parts : [keys];
}

/**
 * The Markdown marker a formatting key puts around the selection: Ctrl/Cmd+B bold, Ctrl/Cmd+I
 * italic (the toolbar's markers); null for any other key or with Shift or Alt held.
 * @param {{ key: string, ctrlKey?: boolean, metaKey?: boolean, shiftKey?: boolean, altKey?: boolean }} event
 */
export function formatMarkerForKey(event) {
  if (!(event.ctrlKey || event.metaKey) || event.shiftKey || event.altKey) return null;
  const key = String(event.key).toLowerCase();
  if (key === "b") return "**";
  if (key === "i") return "_";
  return null;
}
