// The bell's dropdown: the unread mentions of the last poll. A mention marks itself read and
// opens its channel at the message; "Mark all as read" clears them all. Both poll again so the
// badge follows at once.
import { byId, elementFrom, html } from "../../shared/dom.js";
import { closeDialog, openDialog } from "../core/dialog.js";
import { notificationView } from "./notification-rules.js";
import { pollNotifications } from "../live/mentions.js";
import { rpc } from "../core/rpc.js";
import { showMessageInChannel } from "./search.js";
import { state } from "../core/state.js";

const DROPDOWN_ID = "notif-dropdown";
const GAP_PX = 4;
const WIDTH_PX = 350;

function close() {
  document.removeEventListener("mousedown", onOutsidePress, true);
  byId("notif-btn")?.setAttribute("aria-expanded", "false");
  closeDialog(DROPDOWN_ID, () => byId("notif-btn")?.focus());
}

/** @param {MouseEvent} event */
function onOutsidePress(event) {
  const target = /** @type {Node} */ (event.target);
  if (byId(DROPDOWN_ID)?.contains(target) || byId("notif-btn")?.contains(target)) return;
  close();
}

function rowMarkup(mention) {
  const view = notificationView(mention);
  return html`<li><button type="button" class="notif-item" data-mention-id="${view.mentionId ?? ""}" data-channel-id="${view.channelId ?? ""}" data-msg-id="${view.messageId ?? ""}">
    <span class="notif-item-title"><i class="bi bi-at" aria-hidden="true"></i>${view.title}</span>
    <span class="notif-item-text">${view.content}</span>
    <span class="notif-item-time">${view.createdAt}</span>
  </button></li>`;
}

/** Places the dropdown 4 px under the bell, its right edge on the bell's. */
function place(dropdown) {
  const bell = byId("notif-btn");
  if (!bell) return;
  const rect = bell.getBoundingClientRect();
  dropdown.style.top = `${rect.bottom + GAP_PX}px`;
  dropdown.style.right = `${Math.max(0, document.documentElement.clientWidth - rect.right)}px`;
  dropdown.style.width = `${Math.min(WIDTH_PX, window.innerWidth - 16)}px`;
}

async function openMention(button) {
  const mentionId = Number(button.getAttribute("data-mention-id"));
  const channelId = button.getAttribute("data-channel-id");
  const messageId = button.getAttribute("data-msg-id");
  close();
  try {
    await rpc("mention.mark_read", { mention_id: mentionId });
  } catch (error) {
    console.warn("mention.mark_read failed:", error);
  }
  if (channelId) await showMessageInChannel(Number(channelId), messageId ? Number(messageId) : null);
  pollNotifications();
}

async function markAllRead() {
  close();
  if (!state.currentUser) return;
  try {
    await rpc("mention.mark_read", { user_id: state.currentUser.id });
  } catch (error) {
    console.warn("mention.mark_read (all) failed:", error);
  }
  pollNotifications();
}

/** Opens the notifications dropdown under the bell, or closes it when it is open. */
export function showNotifications() {
  if (byId(DROPDOWN_ID)) {
    close();
    return;
  }
  const mentions = Array.isArray(state._unreadMentions) ? state._unreadMentions : [];
  const dropdown =
    elementFrom(html`<div id="${DROPDOWN_ID}" class="notif-dropdown" role="dialog" aria-labelledby="notif-title">
    <div class="notif-head" id="notif-title">Notifications</div>
    ${
      mentions.length === 0
        ? html`<div class="notif-empty">No new notifications</div>`
        : html`<ul class="notif-list">${mentions.map(rowMarkup)}</ul>`
    }
    <button type="button" class="notif-mark-all" data-notif-mark-all><i class="bi bi-check2-all" aria-hidden="true"></i>Mark all as read</button>
  </div>`);
  place(dropdown);
  dropdown.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("[data-notif-mark-all]")) {
      markAllRead();
      return;
    }
    const item = target.closest(".notif-item");
    if (item) openMention(item);
  });
  dropdown.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    const items = /** @type {HTMLElement[]} */ ([...dropdown.querySelectorAll("button")]);
    const index = items.indexOf(/** @type {HTMLElement} */ (document.activeElement));
    const next = event.key === "ArrowDown" ? Math.min(index + 1, items.length - 1) : Math.max(index - 1, 0);
    event.preventDefault();
    items[next]?.focus();
  });
  document.addEventListener("mousedown", onOutsidePress, true);
  byId("notif-btn")?.setAttribute("aria-haspopup", "dialog");
  byId("notif-btn")?.setAttribute("aria-expanded", "true");
  openDialog(dropdown);
}
