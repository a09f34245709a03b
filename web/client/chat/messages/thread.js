// The thread panel: a message and its replies beside the channel, with its own composer.
import { byId, elementFrom, html, setHtml, trusted } from "../../shared/dom.js";
import { timeStr } from "../../shared/format.js";
import { authorName } from "../core/people.js";
import { renderMarkdown } from "../core/render.js";
import { setRoute } from "../core/route.js";
import { rpc, rpcList } from "../core/rpc.js";
import { state } from "../core/state.js";
import { actionBarMarkup, attachmentsMarkup, avatarMarkup, reactionsMarkup } from "./markup.js";
import { afterInsert } from "./passes.js";
import { isLongMessage, replyCountText } from "./rules.js";
import { clearReplies, replaceReplies, takeLoadedReplies } from "./store.js";

function panel() {
  return byId("thread-messages");
}

function parentMarkup(message) {
  const name = authorName(message.user_id);
  const long = isLongMessage(message.content);
  return html`<div class="message thread-parent">
    ${avatarMarkup(name, "msg-avatar", html` data-profile-user-id="${message.user_id ?? ""}"`)}
    <div class="msg-body">
      <div class="msg-header"><span class="msg-author" data-profile-user-id="${message.user_id ?? ""}">${name}</span><span class="msg-timestamp">${timeStr(message.created_at)}</span></div>
      <div id="thread-parent-text" class="msg-text${long ? " msg-text-truncated" : ""}"></div>
      ${long ? html`<button type="button" class="msg-show-more" data-thread-parent-toggle>Show more</button>` : html``}
      ${attachmentsMarkup(message)}
    </div>
  </div>`;
}

function replyMarkup(message) {
  const name = authorName(message.user_id);
  return html`<div class="message" data-msg-id="${message.id}">
    ${avatarMarkup(name, "msg-avatar", html` data-profile-user-id="${message.user_id ?? ""}"`)}
    <div class="msg-body">
      <div class="msg-header"><span class="msg-author" data-profile-user-id="${message.user_id ?? ""}">${name}</span><span class="msg-timestamp">${timeStr(message.created_at)}</span>${message.edited ? html`<span class="msg-edited">(edited)</span>` : html``}</div>
      <div id="thread-reply-${message.id}" class="msg-text"></div>
      ${attachmentsMarkup(message)}
      ${reactionsMarkup(message, state.currentUser?.id)}
    </div>
    ${actionBarMarkup(message, state.currentUser?.id, { inThread: true })}
  </div>`;
}

/** Draws the open thread from `state.threadParent` and `state.threadReplies`. */
export function renderThread() {
  const list = panel();
  const parent = state.threadParent;
  if (!list || !parent) return;
  const parentElement = elementFrom(parentMarkup(parent));
  setHtml(parentElement.querySelector("#thread-parent-text"), trusted(renderMarkdown(parent.content || "")));
  const items = [parentElement];
  if (state.threadReplies.length > 0) {
    items.push(
      elementFrom(
        html`<div class="thread-replies-divider" role="separator">${replyCountText(state.threadReplies.length)}</div>`,
      ),
    );
    for (const reply of state.threadReplies) {
      const element = elementFrom(replyMarkup(reply));
      setHtml(element.querySelector(".msg-text"), trusted(renderMarkdown(reply.content || "")));
      items.push(element);
    }
  }
  list.replaceChildren(...items);
  afterInsert(list);
  list.scrollTop = 0;
}

/** The replies of a thread; null when they cannot be loaded. */
async function fetchReplies(parent) {
  try {
    return await rpcList("thread.replies", { thread_id: parent.id });
  } catch (error) {
    console.warn("thread.replies failed:", error);
    return null;
  }
}

/** Loads the open thread's replies again and redraws it. */
export async function reloadThread() {
  const parent = state.threadParent;
  if (!parent) return;
  const replies = await fetchReplies(parent);
  // A failed reload keeps the replies drawn.
  if (replies && state.threadParent === parent) replaceReplies(replies);
  renderThread();
}

/** Opens the thread of a message of the viewed channel. */
export async function openThread(messageId) {
  const parent = state.messages.find((m) => m.id === Number(messageId));
  if (!parent) return;
  state.threadParent = parent;
  clearReplies();
  if (state.currentWorkspace && state.currentChannel)
    setRoute(state.currentWorkspace.id, state.currentChannel.id, "thread", parent.id);
  byId("app")?.classList.add("thread-open");
  const threadPanel = byId("thread-panel");
  if (threadPanel) threadPanel.hidden = false;
  renderThread();
  const replies = (await fetchReplies(parent)) ?? [];
  if (state.threadParent !== parent) return;
  // Replies that arrived live while the list was on its way stay.
  takeLoadedReplies(replies);
  renderThread();
  byId("thread-input")?.focus({ preventScroll: true });
}

/** Closes the thread panel; uploads waiting for a reply are deleted. */
export function closeThread() {
  const pending = state.threadPendingAttachments;
  state.threadParent = null;
  clearReplies();
  state.threadPendingAttachments = [];
  for (const attachment of pending) {
    rpc("attachment.delete", { id: attachment.id }).catch((error) =>
      console.warn("attachment.delete of a pending thread upload failed:", error),
    );
  }
  if (state.currentWorkspace && state.currentChannel) setRoute(state.currentWorkspace.id, state.currentChannel.id);
  byId("app")?.classList.remove("thread-open");
  const threadPanel = byId("thread-panel");
  if (threadPanel) threadPanel.hidden = true;
  byId("pending-attachments-thread")?.remove();
  panel()?.replaceChildren();
}

/** "Show more" and "Show less" on the thread's parent. */
export function toggleThreadParent() {
  const text = byId("thread-parent-text");
  if (!text) return;
  const truncated = text.classList.toggle("msg-text-truncated");
  const button = text.parentElement?.querySelector("[data-thread-parent-toggle]");
  if (button) {
    button.textContent = truncated ? "Show more" : "Show less";
    button.setAttribute("aria-expanded", String(!truncated));
  }
}
