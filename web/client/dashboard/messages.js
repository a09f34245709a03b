// The messages tab: a channel's newest 50 messages, sending as a chosen user, live updates, and
// editing and deleting from the context menu.
import { elementFrom, html, setHtml } from "../shared/dom.js";
import { applyChange } from "./changes.js";
import { formatTime } from "./format.js";
import { closeLiveSocket, liveHandlers, openLiveSocket } from "./live.js";
import { renderInto } from "./markdown.js";
import { loadStats } from "./overview.js";
import { registerActions } from "./registry.js";
import { asList } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { cached, state } from "./state.js";
import { showToast } from "./toasts.js";
import { $, fillSelect, hideModal, setValue, valueOf } from "./ui.js";
import { fetchUsers } from "./users.js";
import { fetchWorkspaces, workspaceOptions } from "./workspaces.js";

/** Opens the full-screen editor for a message; installed by the entry (the editor imports us). */
export const messageEditor = { open: (_message) => {} };

function box(message) {
  return html`<div class="msg-box" data-kind="message" data-id="${message.id}" data-ctx-kind="message"
      data-deleted="${message.deleted_at ? "1" : "0"}">
    <div class="msg-box-head">
      <span class="small fw-bold text-primary" title="User id">${message.user_id}</span>
      ${cached("user", message.user_id) ? html`<span class="small fw-semibold">${cached("user", message.user_id).name}</span>` : ""}
      <span class="small text-body-secondary">${formatTime(message.created_at)}</span>
      ${message.deleted_at ? html`<span class="badge text-bg-danger">deleted</span>` : ""}
      ${message.edited_at ? html`<span class="badge text-bg-secondary">edited</span>` : ""}
      ${message.thread_id ? html`<span class="badge text-bg-info">reply</span>` : ""}
    </div>
    <div class="markdown-body"></div></div>`;
}

function drawBox(message) {
  const element = elementFrom(box(message));
  renderInto(element.querySelector(".markdown-body"), message.content ?? "");
  return element;
}

function scrollToBottom() {
  const list = $("msg-list");
  if (list) list.scrollTop = list.scrollHeight;
}

function showListText(text) {
  const list = $("msg-list");
  if (list) setHtml(list, html`<div class="msg-list-empty text-body-secondary">${text}</div>`);
}

function drawList() {
  const list = $("msg-list");
  if (!list) return;
  if (state.messages.length === 0) {
    showListText("No messages in this channel");
    return;
  }
  list.replaceChildren(...state.messages.map(drawBox));
  scrollToBottom();
}

/** Fills the workspace and user selects (keeping their choices). */
export async function fillMessageSelects() {
  try {
    await Promise.all([fetchWorkspaces(), fetchUsers()]);
    fillSelect("msg-ws-select", "Select workspace...", workspaceOptions());
    fillSelect(
      "msg-user-select",
      "Select user...",
      state.users.map((user) => ({ value: String(user.id), label: String(user.name ?? user.id) })),
    );
  } catch (error) {
    showToast(`Failed to load workspaces: ${error.message}`, "danger");
  }
}

/** The chosen workspace's channels, the select reset to "Select channel...". */
export async function fillChannelSelect() {
  const workspaceId = valueOf("msg-ws-select");
  fillSelect("msg-ch-select", "Select channel...", []);
  setValue("msg-ch-select", "");
  if (!workspaceId) return;
  try {
    const channels = asList(await rpcCall("channel.list", { workspace_id: Number(workspaceId) }));
    fillSelect(
      "msg-ch-select",
      "Select channel...",
      channels.map((ch) => ({ value: String(ch.id), label: `#${ch.name ?? ch.id}` })),
    );
    setValue("msg-ch-select", "");
  } catch (error) {
    showToast(`Failed to load channels: ${error.message}`, "danger");
  }
}

/** Loads the chosen channel's messages and keeps the live socket open for them. */
export async function loadMessages() {
  const channelId = valueOf("msg-ch-select");
  if (!channelId) {
    state.messages = [];
    showListText("Select a workspace and channel to view messages");
    closeLiveSocket();
    return;
  }
  try {
    state.messages = asList(await rpcCall("message.list", { channel_id: Number(channelId), limit: 50 }));
    if (valueOf("msg-ch-select") !== channelId) return; // another channel was chosen meanwhile
    drawList();
    openLiveSocket();
  } catch (error) {
    showToast(`Failed to load messages: ${error.message}`, "danger");
  }
}

/** The tab's refresh: the selects, then the list. */
export async function loadMessagesTab() {
  await fillMessageSelects();
  await loadMessages();
}

export async function sendMessage() {
  const channelId = valueOf("msg-ch-select");
  const userId = valueOf("msg-user-select");
  if (!channelId) {
    showToast("Select a channel", "warning");
    return;
  }
  if (!userId) {
    showToast("Select a user", "warning");
    return;
  }
  const content = valueOf("msg-input");
  if (!content.trim()) return;
  await applyChange({
    method: "message.send",
    params: { channel_id: Number(channelId), user_id: Number(userId), content },
    then: () => setValue("msg-input", ""),
    reload: () => Promise.all([loadMessages(), loadStats()]),
  });
}

/** The small message dialog's save. */
export async function updateMessage() {
  const content = valueOf("edit-msg-content").trim();
  if (!content) return;
  await applyChange({
    method: "message.update",
    params: { id: Number(valueOf("edit-msg-id")), content },
    then: () => hideModal("editMsgModal"),
    done: "Message updated",
    reload: loadMessages,
  });
}

export function deleteMessage(id) {
  return applyChange({
    confirm: "Delete this message permanently?",
    method: "message.delete",
    params: { id: Number(id) },
    done: "Message deleted",
    reload: () => Promise.all([loadMessages(), loadStats()]),
  });
}

function messageElement(id) {
  return $("msg-list")?.querySelector(`.msg-box[data-id="${CSS.escape(String(id))}"]`) ?? null;
}

/** Applies a live frame to the list of the shown channel. */
function onFrame(frame) {
  const channelId = valueOf("msg-ch-select");
  if (frame.type === "message.created" && frame.message && typeof frame.message === "object") {
    const message = frame.message;
    if (String(message.channel_id) !== channelId || cached("message", message.id)) return;
    const list = $("msg-list");
    if (!list) return;
    if (state.messages.length === 0) list.replaceChildren();
    state.messages.push(message);
    list.appendChild(drawBox(message));
    scrollToBottom();
  } else if (frame.type === "message.updated" && frame.message && typeof frame.message === "object") {
    const record = cached("message", frame.message.id);
    if (!record) return;
    Object.assign(record, frame.message);
    messageElement(record.id)?.replaceWith(drawBox(record));
  } else if (frame.type === "message.deleted") {
    const id = frame.message_id ?? frame.message?.id;
    if (!cached("message", id)) return;
    state.messages = state.messages.filter((m) => String(m.id) !== String(id));
    messageElement(id)?.remove();
    if (state.messages.length === 0) showListText("No messages in this channel");
  }
}

liveHandlers.onFrame = onFrame;

registerActions("message", {
  edit: (id) => {
    const message = cached("message", id);
    if (message) messageEditor.open(message);
  },
  delete: deleteMessage,
});
