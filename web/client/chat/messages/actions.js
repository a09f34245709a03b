// What a person does to a drawn message: edit it in place, delete it, pin it, copy its text.
import { byId, elementFrom, html } from "../../shared/dom.js";
import { rpc } from "../core/rpc.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";
import { dropMessage } from "./gate.js";
import { renderMessages, updateActionBar, updateMessageContent } from "./list.js";
import { findMessage, updateMessage } from "./store.js";
import { reloadThread, renderThread } from "./thread.js";

/**
 * The drawn text of a message: in the channel list, else in the thread panel.
 * @returns {HTMLElement | null}
 */
function textElement(messageId) {
  const id = Number(messageId);
  return (
    document.querySelector(`#messages-container .message[data-msg-id="${id}"] > .msg-body > .msg-text`) ??
    byId(`thread-reply-${id}`)
  );
}

/**
 * Replaces a message's text with an editor: Enter saves, Escape or "Cancel" restores.
 * @param {number} messageId
 */
export function editMessage(messageId) {
  const message = findMessage(Number(messageId));
  const text = textElement(messageId);
  if (!message || !text || text.hidden) return;
  const before = message.content ?? "";
  const editor = elementFrom(html`<div class="msg-edit">
    <textarea class="composer-input msg-edit-input" aria-label="Edit message" style="min-height:60px"></textarea>
    <div class="msg-edit-actions"><span class="msg-edit-hint">Enter to save · Esc to cancel</span>
      <button type="button" class="btn" data-edit="cancel">Cancel</button>
      <button type="button" class="btn btn-primary" data-edit="save">Save</button></div>
  </div>`);
  const input = /** @type {HTMLTextAreaElement} */ (editor.querySelector("textarea"));
  input.value = before;
  text.hidden = true;
  text.after(editor);
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);

  let done = false;
  const finish = () => {
    done = true;
    editor.remove();
    text.hidden = false;
  };
  const save = async () => {
    if (done) return;
    const content = input.value.trim();
    if (!content || content === before.trim()) {
      finish();
      return;
    }
    done = true;
    try {
      await rpc("message.update", { id: message.id, content });
    } catch (error) {
      console.error("message.update failed:", error);
      done = false;
      showToast("Failed to update", "error");
      return;
    }
    updateMessage(message.id, { content });
    editor.remove();
    text.hidden = false;
    updateMessageContent(message.id);
    if (state.threadParent) await reloadThread();
    showToast("Message updated");
  };
  input.addEventListener("keydown", (event) => {
    event.stopPropagation();
    if (event.key === "Escape") {
      event.preventDefault();
      finish();
    } else if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      save();
    }
  });
  editor.addEventListener("click", (event) => {
    const action = /** @type {Element} */ (event.target).closest("[data-edit]")?.getAttribute("data-edit");
    if (action === "cancel") finish();
    else if (action === "save") save();
  });
}

/** Deletes a message after the browser's confirmation. */
export async function deleteMessage(messageId) {
  const id = Number(messageId);
  if (!confirm("Delete this message?")) return;
  try {
    await rpc("message.delete", { id });
  } catch (error) {
    console.error("message.delete failed:", error);
    showToast("Failed to delete", "error");
    return;
  }
  dropMessage(id);
  if (state.threadParent) renderThread();
  showToast("Message deleted");
}

/** Pins or unpins a message. */
export async function togglePin(messageId, pinned) {
  const id = Number(messageId);
  try {
    if (pinned) await rpc("message.unpin", { id });
    else await rpc("message.pin", { id });
  } catch (error) {
    console.error("pin change failed:", error);
    showToast("Failed to pin/unpin", "error");
    return;
  }
  showToast(pinned ? "Message unpinned" : "Message pinned");
  if (updateMessage(id, { pinned: !pinned })) updateActionBar(id);
}

/** Copies a message's Markdown text. */
export async function copyMessageText(messageId) {
  const message = findMessage(Number(messageId));
  if (!message) return;
  try {
    await navigator.clipboard.writeText(message.content ?? "");
    showToast("Copied to clipboard");
  } catch (error) {
    console.warn("clipboard write failed:", error);
    showToast("Could not copy", "error");
  }
}

/** The editor page hands a saved text back through local storage. */
export function onEditorSave(event) {
  if (!event.key || !event.key.startsWith("orvo-edit-saved-")) return;
  const id = Number(event.key.slice("orvo-edit-saved-".length));
  try {
    if (event.newValue !== null && event.newValue !== undefined) {
      // Only the channel's messages open in the editor page.
      if (state.messages.some((m) => m.id === id)) {
        updateMessage(id, { content: event.newValue, edited: true });
        renderMessages();
        showToast("Message updated");
      }
    }
  } finally {
    try {
      localStorage.removeItem(event.key);
    } catch {
      // storage refused: nothing to clean
    }
  }
}
