// Message search: a dialog with one field; typing waits 300 ms, then asks `message.search` and
// lists the results with their author and channel. A result selects its channel and shows the
// message there.
import { byId, elementFrom, html, setHtml } from "../../shared/dom.js";
import { dateStr, timeStr } from "../../shared/format.js";
import { selectChannel } from "../sidebar/channels.js";
import { closeDialog, openDialog } from "../core/dialog.js";
import { SEARCH_DEBOUNCE_MS, latestOnly, searchParams, searchResultView } from "./search-rules.js";
import { loadOlder, reachedStart } from "../messages/history.js";
import { openThread } from "../messages/thread.js";
import { authorName, channelDisplayName } from "../core/people.js";
import { rpcErrorMessage, rpcList } from "../core/rpc.js";
import { scrollToMessage } from "../messages/list.js";
import { state } from "../core/state.js";
import { focusComposer } from "../core/accessibility.js";

const MODAL_ID = "search-modal";
/** How many pages of older messages a jump reads back before it gives up on drawing the message. */
const MAX_PAGES_BACK = 10;

const requests = latestOnly();
let debounce = null;

/** @param {any} channelId */
function knownChannel(channelId) {
  return state.channels.find((c) => c.id === Number(channelId)) ?? null;
}

/**
 * Selects a channel the user has and shows a message there: a reply opens its thread; a
 * top-level message is read back to (a few pages at most) and scrolled to.
 * @param {number} channelId
 * @param {number|null} messageId
 * @param {number|null} [threadId]
 */
export async function showMessageInChannel(channelId, messageId, threadId = null) {
  const channel = knownChannel(channelId);
  if (!channel) return;
  if (state.currentChannel?.id !== channel.id) await selectChannel(channel);
  if (state.currentChannel !== channel || messageId === null || messageId === undefined) return;
  if (threadId !== null && threadId !== undefined) {
    openThread(Number(threadId));
    return;
  }
  const drawn = () => document.querySelector(`#messages-container .message[data-msg-id="${Number(messageId)}"]`);
  for (let page = 0; page < MAX_PAGES_BACK && !drawn() && !reachedStart(); page++) {
    if (!(await loadOlder())) break;
  }
  if (drawn()) scrollToMessage(messageId);
}

function close() {
  clearTimeout(debounce);
  requests.next(); // an answer still on its way is dropped
  closeDialog(MODAL_ID, focusComposer);
}

function resultMarkup(message) {
  const view = searchResultView(message, {
    authorName,
    channelOf: (id) => {
      const channel = knownChannel(id);
      return channel ? { name: channelDisplayName(channel), direct: channel.kind === "dm" } : null;
    },
  });
  const when = view.createdAt ? `${dateStr(view.createdAt)} ${timeStr(view.createdAt)}` : "";
  return html`<li><button type="button" class="search-result" data-msg-id="${view.messageId ?? ""}" data-channel-id="${view.channelId ?? ""}" data-thread-id="${view.threadId ?? ""}">
    <span class="search-result-head"><span class="search-result-who">${view.heading}</span><span class="search-result-time">${when}</span></span>
    <span class="search-result-text">${view.content}</span>
  </button></li>`;
}

/** @param {HTMLElement} results @param {HTMLElement} status */
async function runSearch(query, results, status) {
  const params = searchParams(query, state.currentWorkspace?.id);
  const ticket = requests.next();
  if (!params) {
    results.replaceChildren();
    status.textContent = "";
    return;
  }
  try {
    const found = await rpcList("message.search", params);
    if (!requests.isCurrent(ticket) || !results.isConnected) return;
    if (found.length === 0) {
      setHtml(results, html`<li class="search-empty">No results found.</li>`);
      status.textContent = "No results found.";
      return;
    }
    setHtml(results, html`${found.map(resultMarkup)}`);
    status.textContent = found.length === 1 ? "1 result" : `${found.length} results`;
  } catch (error) {
    if (!requests.isCurrent(ticket) || !results.isConnected) return;
    const text = `Search failed: ${rpcErrorMessage(error)}`;
    setHtml(results, html`<li class="search-error">${text}</li>`);
    status.textContent = text;
  }
}

/** Opens the search dialog, or focuses its field when it is open already. */
export function showSearchModal() {
  const open = byId(MODAL_ID);
  if (open) {
    /** @type {HTMLInputElement|null} */ (open.querySelector("#search-input"))?.focus();
    return;
  }
  const overlay =
    elementFrom(html`<div id="${MODAL_ID}" class="modal-overlay search-overlay" role="dialog" aria-modal="true" aria-label="Search messages">
    <div class="modal-box wide search-box">
      <div class="search-field">
        <i class="bi bi-search" aria-hidden="true"></i>
        <input id="search-input" class="input" type="search" placeholder="Search messages..." aria-label="Search messages" autocomplete="off" spellcheck="false">
        <button type="button" class="icon-btn" data-search-close title="Close" aria-label="Close"><i class="bi bi-x-lg" aria-hidden="true"></i></button>
      </div>
      <div class="visually-hidden" role="status" aria-live="polite" id="search-status"></div>
      <ul id="search-results" class="search-results" aria-label="Results"></ul>
    </div>
  </div>`);
  const input = /** @type {HTMLInputElement} */ (overlay.querySelector("#search-input"));
  const results = /** @type {HTMLElement} */ (overlay.querySelector("#search-results"));
  const status = /** @type {HTMLElement} */ (overlay.querySelector("#search-status"));
  input.addEventListener("input", () => {
    clearTimeout(debounce);
    debounce = setTimeout(() => runSearch(input.value, results, status), SEARCH_DEBOUNCE_MS);
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
    } else if (event.key === "ArrowDown") {
      const first = /** @type {HTMLElement|null} */ (results.querySelector(".search-result"));
      if (first) {
        event.preventDefault();
        first.focus();
      }
    }
  });
  results.addEventListener("keydown", (event) => {
    const buttons = /** @type {HTMLElement[]} */ ([...results.querySelectorAll(".search-result")]);
    const index = buttons.indexOf(/** @type {HTMLElement} */ (event.target));
    if (index < 0) return;
    if (event.key === "ArrowDown" && index < buttons.length - 1) buttons[index + 1].focus();
    else if (event.key === "ArrowUp") (index > 0 ? buttons[index - 1] : input).focus();
    else return;
    event.preventDefault();
  });
  overlay.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target === overlay || target.closest("[data-search-close]")) {
      close();
      return;
    }
    const result = target.closest(".search-result");
    if (!result) return;
    const channelId = result.getAttribute("data-channel-id");
    const messageId = result.getAttribute("data-msg-id");
    const threadId = result.getAttribute("data-thread-id");
    close();
    if (channelId)
      showMessageInChannel(Number(channelId), messageId ? Number(messageId) : null, threadId ? Number(threadId) : null);
  });
  openDialog(overlay, { initialFocus: input });
}
