// The emoji picker: inserts into a composer, or reacts to a message.
import { byId, html, setHtml } from "../../shared/dom.js";
import { filterEmojiCategories, pickerPosition } from "./emoji-data.js";
import { updateSendButton, updateThreadSendButton } from "./composer.js";
import { toggleReaction } from "../messages/reactions.js";

/** What a pick does: react to `messageId`, or insert into the `composer` ("main" or "thread"). */
const target = { messageId: /** @type {number|null} */ (null), composer: "main" };

function picker() {
  return byId("emoji-picker");
}

/** Refills the grid for a filter. @param {string} [filter] */
function fill(filter = "") {
  const grid = byId("emoji-grid");
  if (!grid) return;
  const categories = filterEmojiCategories(filter);
  setHtml(
    grid,
    categories.length === 0
      ? html`<div class="emoji-empty">No emoji found</div>`
      : html`${categories.map(
          (category) =>
            html`<div class="emoji-picker-category">${category.name}</div>${category.emoji.map(
              (emoji) =>
                html`<span class="emoji-option" role="button" tabindex="0" data-emoji="${emoji}" aria-label="${emoji}">${emoji}</span>`,
            )}`,
        )}`,
  );
}

function show(event) {
  const element = picker();
  if (!element) return;
  fill();
  const anchor =
    event && event.currentTarget instanceof Element
      ? event.currentTarget
      : event && event.target instanceof Element
        ? event.target.closest("button")
        : null;
  if (anchor) {
    element.style.visibility = "hidden";
    element.hidden = false;
    const box = element.getBoundingClientRect();
    const { top, left } = pickerPosition(
      anchor.getBoundingClientRect(),
      { width: box.width, height: box.height },
      { width: window.innerWidth, height: window.innerHeight },
    );
    element.style.top = top + "px";
    element.style.left = left + "px";
    element.style.visibility = "";
  }
  element.hidden = false;
  const search = /** @type {HTMLInputElement|null} */ (byId("emoji-search"));
  if (search) {
    search.value = "";
    search.focus();
  }
}

export function hideEmojiPicker() {
  const element = picker();
  if (element) element.hidden = true;
}

export function isEmojiPickerOpen() {
  return !!picker() && !picker().hidden;
}

/** From a composer's button: opens the picker for that composer, or closes it. */
export function toggleEmojiPicker(composer = "main", event) {
  target.messageId = null;
  target.composer = composer || "main";
  if (isEmojiPickerOpen()) {
    hideEmojiPicker();
    return;
  }
  show(event);
}

/** From a message's "React": the pick reacts to that message. */
export function showEmojiPickerForMsg(messageId, event) {
  target.messageId = Number(messageId);
  show(event);
}

/** The search field refills the grid. */
export function filterEmojis() {
  const search = /** @type {HTMLInputElement|null} */ (byId("emoji-search"));
  fill(search ? search.value.toLowerCase() : "");
}

/** Inserts or reacts with one emoji. @param {string} emoji */
export function pickEmoji(emoji) {
  hideEmojiPicker();
  if (target.messageId !== null) {
    toggleReaction(target.messageId, emoji);
    return;
  }
  const thread = target.composer === "thread";
  const field = /** @type {HTMLTextAreaElement|null} */ (byId(thread ? "thread-input" : "msg-input"));
  if (!field) return;
  field.focus();
  field.setRangeText(emoji, field.selectionStart, field.selectionEnd, "end");
  if (thread) updateThreadSendButton();
  else updateSendButton();
}

/** Binds the grid's clicks and the outside-click rule once. */
export function bindEmojiPicker() {
  const grid = byId("emoji-grid");
  const choose = (event) => {
    const option = /** @type {Element} */ (event.target).closest("[data-emoji]");
    if (option) pickEmoji(option.getAttribute("data-emoji"));
  };
  grid?.addEventListener("click", choose);
  grid?.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      choose(event);
    }
  });
  document.addEventListener("click", (event) => {
    if (!isEmojiPickerOpen()) return;
    const clicked = /** @type {Element} */ (event.target);
    // The buttons that open it (composer tools, message actions) toggle it themselves.
    if (clicked.closest?.("#emoji-picker, .tool-btn, .toolbar-btn, .msg-action-btn, #ctx-menu")) return;
    hideEmojiPicker();
  });
}
