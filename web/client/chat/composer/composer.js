// The main composer: sending, keys, growing, and the formatting buttons.
import { byId } from "../../shared/dom.js";
import { advanceReadCursor, insertMessage, insertReply } from "../messages/gate.js";
import { scrollToNewest, updateReplyBadge } from "../messages/list.js";
import { noteUnconfirmedSend } from "../messages/store.js";
import { rpc } from "../core/rpc.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";
import { noteOwnTyping, stopOwnTyping } from "../live/typing.js";
import { focusComposer } from "../core/accessibility.js";

const MAX_INPUT_HEIGHT_PX = 200;

/** The mention autocomplete of the composer; it takes Enter while its list is open. */
export const mentionList = {
  isOpen: () => false,
  /** @param {KeyboardEvent} _event @returns {boolean} whether the key was taken */
  handleKey: (_event) => false,
};

function input() {
  return /** @type {HTMLTextAreaElement|null} */ (byId("msg-input"));
}

/** A composer's send button is enabled exactly when it has text or a pending attachment. */
function updateButton(buttonId, inputId, pending) {
  const button = /** @type {HTMLButtonElement|null} */ (byId(buttonId));
  const field = /** @type {HTMLTextAreaElement|null} */ (byId(inputId));
  if (button) button.disabled = !(field && field.value.trim()) && pending.length === 0;
}

/** The main composer's send button rule. */
export function updateSendButton() {
  updateButton("send-btn", "msg-input", state.pendingAttachments);
}

/** Sends the composer's text (and pending attachments) to the viewed channel. */
export async function sendMessage() {
  const field = input();
  const text = field ? field.value.trim() : "";
  const channel = state.currentChannel;
  const user = state.currentUser;
  if ((!text && state.pendingAttachments.length === 0) || !channel || !user) return;
  if (field) {
    field.value = "";
    field.style.height = "";
  }
  const button = /** @type {HTMLButtonElement|null} */ (byId("send-btn"));
  if (button) button.disabled = true;
  const params = { channel_id: channel.id, user_id: user.id, content: text };
  const attachments = state.pendingAttachments.slice();
  if (attachments.length > 0) params.attachment_ids = attachments.map((a) => a.id);
  try {
    const message = await rpc("message.send", params);
    state.pendingAttachments = state.pendingAttachments.filter((a) => !attachments.includes(a));
    byId("pending-attachments")?.replaceChildren();
    // The user may have switched channels while the message was on its way.
    if (message && state.currentChannel && message.channel_id === state.currentChannel.id) {
      if (insertMessage(message)) noteUnconfirmedSend(message.id);
      scrollToNewest();
      advanceReadCursor(message);
    }
    stopOwnTyping();
    focusComposer();
  } catch (error) {
    console.error("message.send failed:", error);
    showToast("Failed to send message", "error");
    // The text comes back for another try, unless the user has started a new one.
    if (field && !field.value && state.currentChannel === channel) {
      field.value = text;
      autoGrow(field);
    }
  } finally {
    updateSendButton();
  }
}

/** Keys of the main composer: Enter sends, Shift+Enter breaks the line. */
export function handleInputKey(event) {
  if (mentionList.isOpen() && mentionList.handleKey(event)) return;
  setTimeout(updateSendButton, 0);
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    // The send ends the typing notice; this key does not start another.
    sendMessage();
    return;
  }
  noteOwnTyping();
}

/** Grows a text area with its content, up to 200 px. @param {HTMLTextAreaElement} element */
export function autoGrow(element) {
  if (!element) return;
  element.style.height = "auto";
  element.style.height = Math.min(element.scrollHeight, MAX_INPUT_HEIGHT_PX) + "px";
}

function replaceSelection(field, before, after, selectInner) {
  const start = field.selectionStart;
  const end = field.selectionEnd;
  const selected = field.value.slice(start, end);
  field.focus();
  field.setRangeText(before + selected + after, start, end, "end");
  if (selectInner) field.setSelectionRange(start + before.length, start + before.length + selected.length);
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

/** Wraps the selection in a marker, or puts the caret between two of them. @param {string} marker */
export function insertFormat(marker) {
  const field = input();
  if (!field) return;
  replaceSelection(field, marker, marker, true);
  updateSendButton();
}

/** Starts a new line with the prefix at the caret. @param {string} prefix */
export function insertPrefix(prefix) {
  const field = input();
  if (!field) return;
  const start = field.selectionStart;
  field.focus();
  field.setRangeText("\n" + prefix, start, field.selectionEnd, "end");
  field.dispatchEvent(new Event("input", { bubbles: true }));
  updateSendButton();
}

/** The thread composer's send button rule. */
export function updateThreadSendButton() {
  updateButton("thread-send-btn", "thread-input", state.threadPendingAttachments);
}

/** Sends the thread composer's text as a reply to the open thread. */
export async function sendThreadReply() {
  const field = /** @type {HTMLTextAreaElement|null} */ (byId("thread-input"));
  const text = field ? field.value.trim() : "";
  const parent = state.threadParent;
  const user = state.currentUser;
  if ((!text && state.threadPendingAttachments.length === 0) || !parent || !user) return;
  if (field) field.value = "";
  const button = /** @type {HTMLButtonElement|null} */ (byId("thread-send-btn"));
  if (button) button.disabled = true;
  const params = { channel_id: parent.channel_id, user_id: user.id, content: text, thread_id: parent.id };
  const attachments = state.threadPendingAttachments.slice();
  if (attachments.length > 0) params.attachment_ids = attachments.map((a) => a.id);
  try {
    const reply = await rpc("message.send", params);
    state.threadPendingAttachments = state.threadPendingAttachments.filter((a) => !attachments.includes(a));
    byId("pending-attachments-thread")?.replaceChildren();
    if (reply && state.threadParent === parent) insertReply(reply);
    if (reply) {
      // This tab counts its own replies; the live event counts only others'.
      const count = (state.threadCounts[parent.id] || 0) + 1;
      state.threadCounts[parent.id] = count;
      updateReplyBadge(parent.id, count);
    }
    field?.focus();
  } catch (error) {
    console.error("reply failed:", error);
    showToast("Failed to send reply", "error");
    if (field && !field.value && state.threadParent === parent) field.value = text;
  } finally {
    updateThreadSendButton();
  }
}

/** Keys of the thread composer: Enter sends, Shift+Enter breaks the line. */
export function handleThreadKey(event) {
  setTimeout(updateThreadSendButton, 0);
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    sendThreadReply();
  }
}
