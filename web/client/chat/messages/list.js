// Drawing the viewed channel's messages: the full redraw on channel selection, appending one
// message, and the single-message updates that keep the reader's scroll position.
import { byId, elementFrom, html, setHtml, trusted } from "../../shared/dom.js";
import { dateStr } from "../../shared/format.js";
import { authorName, channelDisplayName, findUser } from "../core/people.js";
import { renderMarkdown } from "../core/render.js";
import { state } from "../core/state.js";
import {
  actionBarMarkup,
  dateDividerMarkup,
  emptyStateMarkup,
  huddleCardMarkup,
  messageMarkup,
  reactionsMarkup,
  threadPreviewMarkup,
} from "./markup.js";
import { afterInsert } from "./passes.js";
import { findMessage } from "./store.js";
import {
  cardAction,
  continuesGroup,
  isHuddleAnchor,
  isLongMessage,
  needsDateDivider,
  replyCountText,
} from "./rules.js";
/** @typedef {import("../core/state.js").Message} Message */

function container() {
  return byId("messages-container");
}

/**
 * The drawn element of a message, or null.
 * @param {number|string} messageId
 * @param {ParentNode} [root]
 * @returns {HTMLElement | null}
 */
export function messageElement(messageId, root = document) {
  return root.querySelector(`[data-msg-id="${Number(messageId)}"]`);
}

function setRenderedText(element, message) {
  const text = element.querySelector(":scope > .msg-body > .msg-text");
  if (text) setHtml(text, trusted(renderMarkdown(message.content || "")));
}

function drawMessage(message, continued) {
  return elementFrom(
    messageMarkup(message, {
      continued,
      long: isLongMessage(message.content),
      authorName: authorName(message.user_id),
      authorId: findUser(message.user_id)?.id ?? null,
      replies: state.threadCounts[message.id] || 0,
      viewerId: state.currentUser?.id,
    }),
  );
}

/** A huddle anchor's card, its button following the viewed channel's huddle and the manager. */
function drawHuddleCard(message) {
  const huddle = state.currentChannel ? state.activeHuddles[state.currentChannel.id] : null;
  const manager = typeof window !== "undefined" ? window.HuddleManager : undefined;
  const present = !!manager && typeof manager.getState === "function";
  const action = cardAction(message, huddle, present, present && !!manager.getState()?.active);
  return elementFrom(huddleCardMarkup(message, { replies: state.threadCounts[message.id] || 0, action }));
}

/**
 * Draws messages in order into a fragment: date dividers, huddle cards and groups.
 * @param {Message[]} messages
 * @param {Message|null} previous the message drawn just before them, or null
 */
function drawRun(messages, previous, now = new Date()) {
  const fragment = document.createDocumentFragment();
  for (const message of messages) {
    const divider = needsDateDivider(previous, message, now);
    if (divider) fragment.appendChild(elementFrom(dateDividerMarkup(dateStr(message.created_at, now))));
    if (isHuddleAnchor(message)) {
      fragment.appendChild(drawHuddleCard(message));
    } else {
      const element = drawMessage(message, continuesGroup(previous, message, divider));
      setRenderedText(element, message);
      fragment.appendChild(element);
    }
    previous = message;
  }
  return fragment;
}

/** Redraws the whole list from `state.messages`. */
export function renderMessages() {
  const list = container();
  if (!list) return;
  if (state.messages.length === 0) {
    setHtml(list, emptyStateMarkup(channelDisplayName(state.currentChannel)));
    return;
  }
  const inner = document.createElement("div");
  inner.className = "messages-inner";
  inner.appendChild(drawRun(state.messages, null));
  list.replaceChildren(inner);
  afterInsert(list);
}

/**
 * Draws older messages above the drawn ones; `state.messages` already starts with them. The
 * first message drawn before is drawn again when the seam changes its divider or its group.
 * @param {Message[]} older oldest first
 */
export function prependMessages(older) {
  const inner = container()?.querySelector(".messages-inner");
  if (!inner || older.length === 0) return;
  const seam = state.messages[older.length];
  const run = drawRun(older, null);
  if (seam) {
    const first = inner.firstElementChild;
    if (first && first.classList.contains("msg-date-divider")) first.remove();
    const seamElement = messageElement(seam.id, inner);
    const divider = needsDateDivider(older[older.length - 1], seam);
    const replacement = document.createDocumentFragment();
    if (divider) replacement.appendChild(elementFrom(dateDividerMarkup(dateStr(seam.created_at))));
    if (seamElement && !isHuddleAnchor(seam)) {
      const redrawn = drawMessage(seam, continuesGroup(older[older.length - 1], seam, divider));
      // The seam keeps its rendered text (and its diagrams) as they are.
      const oldText = seamElement.querySelector(":scope > .msg-body > .msg-text");
      const newText = redrawn.querySelector(":scope > .msg-body > .msg-text");
      if (oldText && newText) newText.replaceWith(oldText);
      seamElement.replaceWith(redrawn);
      redrawn.before(replacement);
    } else if (seamElement) {
      seamElement.before(replacement);
    }
  }
  const marker = run.firstChild;
  inner.prepend(run);
  if (marker) afterInsert(inner);
}

/**
 * Appends the last message of `state.messages` to the drawn list.
 * @param {Message} message
 */
export function appendMessage(message) {
  const list = container();
  if (!list) return;
  let inner = list.querySelector(".messages-inner");
  if (!inner) {
    inner = document.createElement("div");
    inner.className = "messages-inner";
    list.replaceChildren(inner);
  }
  const index = state.messages.indexOf(message);
  const previous = index > 0 ? state.messages[index - 1] : null;
  const divider = needsDateDivider(previous, message);
  if (divider) inner.appendChild(elementFrom(dateDividerMarkup(dateStr(message.created_at))));
  if (isHuddleAnchor(message)) {
    inner.appendChild(drawHuddleCard(message));
    return;
  }
  const element = drawMessage(message, continuesGroup(previous, message, divider));
  setRenderedText(element, message);
  inner.appendChild(element);
  afterInsert(element);
}

/** Redraws the reactions of a drawn message. */
export function updateReactions(messageId) {
  const message = findMessage(messageId);
  for (const element of document.querySelectorAll(`.message[data-msg-id="${Number(messageId)}"]`)) {
    const body = element.querySelector(":scope > .msg-body");
    if (!body) continue;
    body.querySelector(":scope > .msg-reactions")?.remove();
    if (!message || !Array.isArray(message.reactions) || message.reactions.length === 0) continue;
    const block = elementFrom(reactionsMarkup(message, state.currentUser?.id));
    const anchor =
      body.querySelector(":scope > .msg-attachments") ??
      body.querySelector(":scope > .msg-show-more") ??
      body.querySelector(":scope > .msg-text");
    if (anchor) anchor.after(block);
    else body.appendChild(block);
  }
}

/** Removes a drawn message. */
export function removeMessageElement(messageId) {
  for (const element of document.querySelectorAll(`.message[data-msg-id="${Number(messageId)}"]`)) element.remove();
}

/** Redraws the content of a drawn top-level message (a huddle card is drawn afresh). */
export function updateMessageContent(messageId) {
  const element = messageElement(messageId, container() ?? document);
  if (!element) return;
  const message = state.messages.find((m) => m.id === messageId);
  if (!message) return;
  if (isHuddleAnchor(message)) {
    element.replaceWith(drawHuddleCard(message));
    return;
  }
  setRenderedText(element, message);
  const text = element.querySelector(":scope > .msg-body > .msg-text");
  if (text) afterInsert(text);
}

/** Shows, updates or removes the reply count under a drawn message. */
export function updateReplyBadge(messageId, count) {
  const element = messageElement(messageId, container() ?? document);
  if (!element) return;
  // A huddle card counts its replies on its thread button.
  if (element.classList.contains("msg-huddle")) {
    updateMessageContent(messageId);
    return;
  }
  const preview = element.querySelector(".msg-thread-preview");
  if (count <= 0) {
    preview?.remove();
    return;
  }
  const countText = preview?.querySelector(".thread-count");
  if (countText) {
    countText.replaceChildren(
      elementFrom(html`<i class="bi bi-chat-dots" aria-hidden="true"></i>`),
      " " + replyCountText(count),
    );
    return;
  }
  const body = element.querySelector(":scope > .msg-body") ?? element;
  body.appendChild(elementFrom(threadPreviewMarkup(messageId, count)));
}

/** Rebuilds a top-level message's action bar from its record (pin state, ownership). */
export function updateActionBar(messageId) {
  const element = messageElement(messageId, container() ?? document);
  const message = state.messages.find((m) => m.id === messageId);
  // Huddle cards carry no action bar.
  if (!element || !message || isHuddleAnchor(message)) return;
  element.classList.toggle("msg-pinned", !!message.pinned);
  const bar = element.querySelector(":scope > .msg-actions");
  const fresh = elementFrom(actionBarMarkup(message, state.currentUser?.id));
  if (bar) bar.replaceWith(fresh);
  else element.appendChild(fresh);
}

/** "Show more" and "Show less" flip the clipping of the text just before the button. */
export function toggleShowMore(button) {
  const text = button.previousElementSibling;
  if (!text) return;
  const truncated = text.classList.toggle("msg-text-truncated");
  button.textContent = truncated ? "Show more" : "Show less";
  button.setAttribute("aria-expanded", String(!truncated));
}

/**
 * Within this distance of its newest end the list counts as showing it (the list scrolls in
 * reverse: offset 0 is newest).
 */
export const NEWEST_THRESHOLD_PX = 100;

/** Whether the list shows its newest end. */
export function isAtNewest() {
  const list = container();
  return !list || Math.abs(list.scrollTop) < NEWEST_THRESHOLD_PX;
}

/** Shows the "New messages" button while the list is away from its newest end. */
export function updateNewestButton() {
  const list = container();
  const button = byId("scroll-bottom-btn");
  if (!list || !button) return;
  const away = !isAtNewest();
  button.hidden = !away;
  button.style.display = away ? "flex" : "";
}

/** Scrolls the list to its newest message; the "New messages" button goes at once. */
export function scrollToNewest() {
  const list = container();
  if (list) list.scrollTop = 0;
  updateNewestButton();
}

/** Centres a drawn message and plays its highlight again. */
export function scrollToMessage(messageId) {
  const element = document.querySelector(`#messages-container .message[data-msg-id="${Number(messageId)}"]`);
  if (!element) return;
  element.scrollIntoView({ behavior: "smooth", block: "center" });
  element.classList.remove("msg-highlight");
  void (/** @type {HTMLElement} */ (element).offsetWidth);
  element.classList.add("msg-highlight");
}
