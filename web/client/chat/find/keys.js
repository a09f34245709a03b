// Keys that work anywhere on the page, after the focused element's own handling.
import { hideEmojiPicker, isEmojiPickerOpen } from "../composer/emoji-picker.js";
import { closeContextMenu } from "../messages/context-menu.js";
import { focusComposer } from "../core/accessibility.js";
import { state } from "../core/state.js";
import { closeDialog, firstOpenDialog } from "../core/dialog.js";
import { insertFormat } from "../composer/composer.js";
import { formatMarkerForKey } from "./shortcut-rules.js";
import { editMessage } from "../messages/actions.js";
import { closeThread } from "../messages/thread.js";
import { showSearchModal } from "./search.js";
import { showKeyboardShortcuts } from "./shortcuts.js";

/** Whether keys typed into `element` become text. @param {Element|null} element */
function isTextEntry(element) {
  if (!element) return false;
  if (element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement) return true;
  if (element instanceof HTMLInputElement)
    return !["button", "checkbox", "radio", "submit", "reset"].includes(element.type);
  return /** @type {HTMLElement} */ (element).isContentEditable === true;
}

/** @param {KeyboardEvent} event */
export function onPageKey(event) {
  if (event.defaultPrevented) return;
  if (event.key === "Escape") {
    if (isEmojiPickerOpen()) {
      hideEmojiPicker();
      return;
    }
    if (document.getElementById("ctx-menu")) {
      closeContextMenu();
      return;
    }
    if (closeDialog(firstOpenDialog(), focusComposer)) return;
    if (state.threadParent) {
      closeThread();
      focusComposer();
    }
    return;
  }
  const input = /** @type {HTMLTextAreaElement|null} */ (document.getElementById("msg-input"));
  // Ctrl/Cmd+B and Ctrl/Cmd+I in the main composer wrap the selection like the toolbar buttons.
  const marker = formatMarkerForKey(event);
  if (marker && input && document.activeElement === input) {
    event.preventDefault();
    insertFormat(marker);
    return;
  }
  const mod = event.ctrlKey || event.metaKey;
  if (mod && event.key.toLowerCase() === "k") {
    event.preventDefault();
    showSearchModal();
    return;
  }
  // "?" opens the help too, as the welcome screen's hint says, where it types no text.
  if (
    (mod && event.key === "/") ||
    (event.key === "?" && !mod && !event.altKey && !isTextEntry(document.activeElement))
  ) {
    event.preventDefault();
    showKeyboardShortcuts();
    return;
  }
  if (
    event.key === "ArrowUp" &&
    !event.shiftKey &&
    !event.ctrlKey &&
    document.activeElement === input &&
    input &&
    !input.value
  ) {
    const own = state.currentUser
      ? [...state.messages].reverse().find((m) => m.user_id === state.currentUser.id)
      : null;
    if (own) {
      event.preventDefault();
      editMessage(own.id);
    }
  }
}
