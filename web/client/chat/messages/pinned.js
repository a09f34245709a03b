// The pinned messages of the viewed channel, in a modal opened from the header.
import { byId, elementFrom, html, setHtml } from "../../shared/dom.js";
import { timeStr } from "../../shared/format.js";
import { authorName } from "../core/people.js";
import { rpc, rpcList } from "../core/rpc.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";
import { updateActionBar } from "./list.js";
import { updateMessage } from "./store.js";
import { closeDialog, openDialog } from "../core/dialog.js";

const MODAL_ID = "pinned-modal";

/** Scrolls to a message; supplied by the entry module (it may need to load older messages). */
export const pinnedActions = { jumpTo: async (_messageId) => {} };

function close() {
  closeDialog(MODAL_ID, () => document.getElementById("msg-input")?.focus({ preventScroll: true }));
}

function cardMarkup(message) {
  return html`<div class="pinned-card" role="button" tabindex="0" data-pinned-id="${message.id}">
    <div class="pinned-card-head"><strong>${authorName(message.user_id)}</strong><span class="pinned-card-time">${timeStr(message.created_at)}</span>
      <button type="button" class="icon-btn pinned-unpin" title="Unpin" aria-label="Unpin" data-unpin-id="${message.id}"><i class="bi bi-pin-angle-fill" aria-hidden="true"></i></button></div>
    <div class="pinned-card-text">${message.content ?? ""}</div>
  </div>`;
}

const EMPTY = html`<div class="empty-note">No pinned messages in this channel.</div>`;

async function fill(body, channel) {
  try {
    const list = await rpcList("message.list_pinned", { channel_id: channel.id });
    if (!body.isConnected || state.currentChannel !== channel) return;
    setHtml(body, list.length === 0 ? EMPTY : html`${list.map(cardMarkup)}`);
  } catch (error) {
    console.warn("message.list_pinned failed:", error);
    if (body.isConnected)
      setHtml(body, html`<div class="empty-note text-danger">Failed to load pinned messages.</div>`);
  }
}

async function unpin(button, body) {
  const id = Number(button.getAttribute("data-unpin-id"));
  try {
    await rpc("message.unpin", { id });
  } catch (error) {
    console.error("message.unpin failed:", error);
    showToast("Failed to unpin", "error");
    return;
  }
  if (updateMessage(id, { pinned: false })) updateActionBar(id);
  button.closest(".pinned-card")?.remove();
  if (!body.querySelector(".pinned-card")) setHtml(body, EMPTY);
  showToast("Message unpinned");
}

/** Opens the pinned list, or closes it when it is open. */
export function showPinnedMessages() {
  if (byId(MODAL_ID)) {
    close();
    return;
  }
  const channel = state.currentChannel;
  if (!channel) return;
  const overlay =
    elementFrom(html`<div id="${MODAL_ID}" class="modal-overlay" role="dialog" aria-modal="true" aria-labelledby="pinned-title">
    <div class="modal-box wide">
      <div class="modal-header"><h3 id="pinned-title"><i class="bi bi-pin-angle" aria-hidden="true"></i> Pinned Messages</h3>
        <button type="button" class="icon-btn" data-pinned-close title="Close" aria-label="Close"><i class="bi bi-x-lg" aria-hidden="true"></i></button></div>
      <div class="modal-body pinned-body"><div class="empty-note">Loading...</div></div>
    </div>
  </div>`);
  const body = /** @type {HTMLElement} */ (overlay.querySelector(".pinned-body"));
  overlay.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target === overlay || target.closest("[data-pinned-close]")) {
      close();
      return;
    }
    const unpinButton = target.closest("[data-unpin-id]");
    if (unpinButton) {
      event.stopPropagation();
      unpin(unpinButton, body);
      return;
    }
    const card = target.closest("[data-pinned-id]");
    if (card) {
      close();
      pinnedActions.jumpTo(Number(card.getAttribute("data-pinned-id")));
    }
  });
  overlay.addEventListener("keydown", (event) => {
    const card = /** @type {Element} */ (event.target).closest?.("[data-pinned-id]");
    if (card && (event.key === "Enter" || event.key === " ") && event.target === card) {
      event.preventDefault();
      /** @type {HTMLElement} */ (card).click();
    }
  });
  openDialog(overlay, { initialFocus: overlay.querySelector("[data-pinned-close]") });
  fill(body, channel);
}

/** A pin changed live: the open list shows the new pins. */
export function reloadPinnedIfOpen() {
  const body = byId(MODAL_ID)?.querySelector(".pinned-body");
  if (body && state.currentChannel) fill(/** @type {HTMLElement} */ (body), state.currentChannel);
}
