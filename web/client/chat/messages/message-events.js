// Clicks and keys on drawn messages, delegated from the two lists, and the scroll listener
// behind the "New messages" button. Handlers read ids from data attributes and look records up
// in the state.
import { byId } from "../../shared/dom.js";
import { downloadAttachment } from "./download.js";
import { hooks } from "../core/hooks.js";
import { toggleShowMore, updateNewestButton } from "./list.js";
import { runMessageAction } from "./message-actions.js";
import { openThread } from "./thread.js";
import { toggleReaction } from "./reactions.js";

function idOf(element, attribute) {
  return Number(element.getAttribute(attribute));
}

/**
 * Acts on a click (or Enter/Space) inside a message list.
 * @param {Event} event
 * @returns {boolean} whether the event was taken
 */
function activate(event) {
  const target = /** @type {Element} */ (event.target);
  // Canvas cards open their canvas and nothing else.
  if (target.closest(".canvas-card")) return false;
  const showMore = target.closest(".msg-show-more");
  if (showMore) {
    toggleShowMore(showMore);
    return true;
  }
  const chip = target.closest(".msg-reaction");
  if (chip) {
    toggleReaction(idOf(chip, "data-msg-id"), chip.getAttribute("data-emoji"));
    return true;
  }
  const preview = target.closest(".msg-thread-preview");
  if (preview) {
    openThread(idOf(preview, "data-thread-id"));
    return true;
  }
  const huddleButton = target.closest("[data-huddle-action]");
  if (huddleButton) {
    if (huddleButton.getAttribute("data-huddle-action") === "toggle") hooks.toggleHuddle();
    else openThread(idOf(huddleButton, "data-thread-id"));
    return true;
  }
  const attachment = target.closest("[data-attachment-id]");
  if (attachment) {
    event.preventDefault();
    downloadAttachment(idOf(attachment, "data-attachment-id"));
    return true;
  }
  const action = target.closest(".msg-action-btn");
  if (action) {
    runMessageAction(action.getAttribute("data-action"), idOf(action, "data-msg-id"), event);
    return true;
  }
  return false;
}

function onKey(event) {
  if (event.key !== "Enter" && event.key !== " ") return;
  const target = /** @type {Element} */ (event.target);
  if (!target.matches('[role="button"]')) return;
  if (activate(event)) event.preventDefault();
}

/** Binds the list listeners; called once per page. */
export function bindMessageList() {
  const list = byId("messages-container");
  if (list) {
    list.setAttribute("role", "log");
    list.setAttribute("aria-live", "polite");
    list.setAttribute("aria-label", "Messages");
    list.setAttribute("tabindex", "0");
    list.addEventListener("scroll", updateNewestButton, { passive: true });
  }
  for (const root of [list, byId("thread-messages")]) {
    if (!root) continue;
    root.addEventListener("click", activate);
    root.addEventListener("keydown", onKey);
  }
}
