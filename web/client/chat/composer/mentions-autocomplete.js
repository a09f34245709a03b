// Suggesting people after an at sign in the main composer.
import { byId, html, setHtml } from "../../shared/dom.js";
import { avatarStyle, initials } from "../../shared/format.js";
import { mentionList, updateSendButton } from "./composer.js";
import { state } from "../core/state.js";

const MAX_SUGGESTIONS = 6;

/**
 * The mention being typed, from the text before the caret: the at sign's index and the
 * lower-cased query, or null when the caret is not in a mention.
 * @param {string} beforeCaret
 * @returns {{start: number, query: string}|null}
 */
export function mentionQuery(beforeCaret) {
  const start = beforeCaret.lastIndexOf("@");
  if (start < 0) return null;
  const before = start === 0 ? " " : beforeCaret[start - 1];
  if (before !== " " && before !== "\n") return null;
  const query = beforeCaret.slice(start + 1).toLowerCase();
  if (query.includes(" ")) return null;
  return { start, query };
}

/**
 * The first six users whose name or e-mail contains the query, in the order given.
 * @param {{name?: string, email?: string}[]} users
 * @param {string} query lower-cased
 */
export function mentionCandidates(users, query) {
  return users
    .filter(
      (user) =>
        String(user.name ?? "")
          .toLowerCase()
          .includes(query) ||
        String(user.email ?? "")
          .toLowerCase()
          .includes(query),
    )
    .slice(0, MAX_SUGGESTIONS);
}

const autocomplete = { open: false, start: -1, active: 0, candidates: [] };

function popup() {
  return byId("mention-popup");
}

function close() {
  autocomplete.open = false;
  autocomplete.candidates = [];
  const element = popup();
  if (element) {
    element.hidden = true;
    element.replaceChildren();
  }
  byId("msg-input")?.setAttribute("aria-expanded", "false");
}

function draw() {
  const element = popup();
  if (!element) return;
  setHtml(
    element,
    html`${autocomplete.candidates.map(
      (
        user,
        index,
      ) => html`<div class="mention-item${index === autocomplete.active ? " active" : ""}" role="option" aria-selected="${index === autocomplete.active}" data-user-id="${user.id}">
    <div class="avatar avatar-sm" style="${avatarStyle(user.name ?? "")}" aria-hidden="true">${initials(user.name ?? "")}</div><span>${user.name ?? ""}</span></div>`,
    )}`,
  );
  element.hidden = false;
}

/** Re-reads the composer after every input. */
export function onComposerInput() {
  const input = /** @type {HTMLTextAreaElement|null} */ (byId("msg-input"));
  if (!input) return;
  const found = mentionQuery(input.value.slice(0, input.selectionStart));
  const candidates = found ? mentionCandidates(state.users, found.query) : [];
  if (!found || candidates.length === 0) {
    close();
    return;
  }
  autocomplete.open = true;
  autocomplete.start = found.start;
  autocomplete.active = 0;
  autocomplete.candidates = candidates;
  input.setAttribute("aria-expanded", "true");
  draw();
}

/** Replaces the mention being typed with the user's name. */
export function insertMention(userId) {
  const user = state.users.find((u) => u.id === Number(userId));
  const input = /** @type {HTMLTextAreaElement|null} */ (byId("msg-input"));
  if (!user || !input) return;
  const start = autocomplete.open ? autocomplete.start : input.value.lastIndexOf("@", input.selectionStart);
  if (start < 0) return;
  input.setRangeText(`@${user.name} `, start, input.selectionStart, "end");
  input.focus();
  close();
  updateSendButton();
}

mentionList.isOpen = () => autocomplete.open;
mentionList.handleKey = (event) => {
  const count = autocomplete.candidates.length;
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    autocomplete.active = Math.min(count - 1, Math.max(0, autocomplete.active + (event.key === "ArrowDown" ? 1 : -1)));
    draw();
    return true;
  }
  if (event.key === "Enter" || event.key === "Tab") {
    event.preventDefault();
    insertMention(autocomplete.candidates[autocomplete.active]?.id);
    return true;
  }
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    close();
    return true;
  }
  return false;
};

/** Binds the composer and the list once. */
export function bindMentionAutocomplete() {
  const input = byId("msg-input");
  input?.addEventListener("input", onComposerInput);
  input?.setAttribute("aria-haspopup", "listbox");
  const element = popup();
  element?.setAttribute("role", "listbox");
  element?.setAttribute("aria-label", "People");
  element?.addEventListener("mousedown", (event) => {
    const row = /** @type {Element} */ (event.target).closest("[data-user-id]");
    if (!row) return;
    event.preventDefault();
    insertMention(Number(row.getAttribute("data-user-id")));
  });
}
