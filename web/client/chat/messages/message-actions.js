// What a message's action buttons and its right-click menu can do: one table from the
// `data-action` / `data-ctx-action` name to the function, so both menus act the same way.
import { hooks } from "../core/hooks.js";
import { copyMessageText, deleteMessage, editMessage, togglePin } from "./actions.js";
import { findMessage } from "./store.js";
import { openThread } from "./thread.js";

/** @type {Record<string, (messageId: number, event?: Event) => unknown>} */
const messageActions = {
  copy: (id) => copyMessageText(id),
  react: (id, event) => hooks.openReactionPicker(id, event),
  thread: (id) => openThread(id),
  pin: (id) => togglePin(id, !!findMessage(id)?.pinned),
  edit: (id) => editMessage(id),
  delete: (id) => deleteMessage(id),
};

/**
 * Runs the named action on a message; false when there is no action of that name.
 * @param {string|null} action
 * @param {number} messageId
 * @param {Event} [event] the click, where the action opens something at the pointer
 */
export function runMessageAction(action, messageId, event) {
  const run = action ? messageActions[action] : undefined;
  if (!run) return false;
  run(messageId, event);
  return true;
}
