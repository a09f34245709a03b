// Starting direct messages: the "New Direct Message" dialog with its suggestions (people of the
// federated directory are claimed a local account first) and `startDm`, which finds or creates
// the conversation.
import { byId, html, setHtml } from "../../shared/dom.js";
import { selectChannel } from "../sidebar/channels.js";
import { addChannelOnce } from "./channel-dialogs.js";
import { closeModal, errorText, personAvatar, showModal } from "../core/modal.js";
import { findUser } from "../core/people.js";
import { claimUsername, dmCandidates, matchingIndexes, moveHighlight } from "./people-rules.js";
import { rpc } from "../core/rpc.js";
import { renderSidebar } from "../sidebar/sidebar.js";
import { state } from "../core/state.js";

const MODAL_ID = "new-dm-modal";

/** Everyone the dialog can suggest. @type {import("./people-rules.js").Person[]} */
let candidates = [];
/** Positions in `candidates` of the rows shown, in order. @type {number[]} */
let shown = [];
/** The highlighted row: a position in `shown`. */
let active = -1;

function input() {
  return /** @type {HTMLInputElement|null} */ (byId("dm-user-search"));
}

/** Opens "New Direct Message". */
export async function showNewDmModal() {
  let people = state.users;
  try {
    const available = await rpc("collab.users.available");
    if (Array.isArray(available?.users)) people = available.users;
  } catch (error) {
    console.warn("collab.users.available failed; suggesting the known users:", error);
  }
  candidates = dmCandidates(people, state.currentUser?.id);
  showModal({
    id: MODAL_ID,
    titleId: "new-dm-title",
    initialFocus: "#dm-user-search",
    box: html`<div class="modal-box new-dm-box">
      <div class="modal-header"><h3 id="new-dm-title">New Direct Message</h3>
        <button type="button" class="icon-btn" data-modal-close title="Close" aria-label="Close"><i class="bi bi-x-lg" aria-hidden="true"></i></button></div>
      <div class="modal-body">
        <label class="field-label" for="dm-user-search">To</label>
        <div class="dm-search-wrap">
          <input id="dm-user-search" class="input" type="text" placeholder="Search users..." autocomplete="off"
            role="combobox" aria-autocomplete="list" aria-controls="dm-autocomplete" aria-expanded="false">
          <div id="dm-autocomplete" class="dm-autocomplete" role="listbox" aria-label="Suggestions" hidden></div>
        </div>
      </div>
      <div class="modal-footer"><button type="button" class="btn" data-modal-close>Cancel</button></div>
    </div>`,
  });
  const field = input();
  field?.addEventListener("input", filterDmUsers);
  field?.addEventListener("keydown", dmSearchKey);
  const box = byId("dm-autocomplete");
  // Pressing the button picks without taking the focus from the input.
  box?.addEventListener("mousedown", (event) => {
    const row = /** @type {Element} */ (event.target).closest("[data-dm-index]");
    if (!row) return;
    event.preventDefault();
    pickDmUser(Number(row.getAttribute("data-dm-index")));
  });
  box?.addEventListener("mouseover", (event) => {
    const row = /** @type {Element} */ (event.target).closest("[data-dm-row]");
    if (row) setDmAcActive(Number(row.getAttribute("data-dm-row")));
  });
  filterDmUsers();
}

/** Draws the suggestions for the input's text; the first one is highlighted. */
export function filterDmUsers() {
  const box = byId("dm-autocomplete");
  const field = input();
  if (!box || !field) return;
  shown = matchingIndexes(candidates, field.value);
  active = shown.length > 0 ? 0 : -1;
  setHtml(
    box,
    html`${shown.map((index, row) => {
      const person = candidates[index];
      return html`<div class="dm-ac-item" id="dm-ac-${row}" role="option" aria-selected="false" data-dm-row="${row}" data-dm-index="${index}">
      ${personAvatar(person.name ?? "", 28)}<span class="dm-ac-name">${person.name ?? ""}</span>${person.local === false ? html`<span class="dm-ac-tag">Federated</span>` : html``}</div>`;
    })}`,
  );
  box.hidden = shown.length === 0;
  field.setAttribute("aria-expanded", String(shown.length > 0));
  setDmAcActive(active);
}

/**
 * Highlights a suggestion (a row number among those shown).
 * @param {number} row
 */
export function setDmAcActive(row) {
  const box = byId("dm-autocomplete");
  const field = input();
  if (!box) return;
  active = row;
  for (const item of box.querySelectorAll(".dm-ac-item")) {
    const on = Number(item.getAttribute("data-dm-row")) === row;
    item.classList.toggle("active", on);
    item.setAttribute("aria-selected", String(on));
    if (on) item.scrollIntoView({ block: "nearest" });
  }
  if (row >= 0 && row < shown.length) field?.setAttribute("aria-activedescendant", `dm-ac-${row}`);
  else field?.removeAttribute("aria-activedescendant");
}

/**
 * Keys in the search input: arrows move the highlight, Enter picks it, Escape closes.
 * @param {KeyboardEvent} event
 */
export function dmSearchKey(event) {
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    setDmAcActive(moveHighlight(active, event.key === "ArrowDown" ? 1 : -1, shown.length));
  } else if (event.key === "Enter") {
    event.preventDefault();
    if (active >= 0 && active < shown.length) pickDmUser(shown[active]);
  } else if (event.key === "Escape") {
    event.preventDefault();
    closeModal(MODAL_ID);
  }
}

/**
 * Picks a suggestion (its position among the candidates): a person of the federated directory
 * gets a local account first; then the direct message starts.
 * @param {number} index
 */
export async function pickDmUser(index) {
  const person = candidates[index];
  if (!person) return;
  closeModal(MODAL_ID);
  let userId = person.id;
  if (person.local === false) {
    try {
      const claimed = await rpc("collab.users.claim_federated", { username: claimUsername(person) });
      userId = Number(claimed?.id);
      if (!Number.isInteger(userId)) throw new Error("no user id in the answer");
    } catch (error) {
      alert(`Could not start DM: ${errorText(error)}`);
      return;
    }
    const known = findUser(userId);
    if (known) known.local = true;
    else state.users.push({ ...person, id: userId, local: true });
    // Picked again from this list, the person is local now and is not claimed twice.
    person.id = userId;
    person.local = true;
  }
  if (typeof userId === "number") await startDm(userId);
}

function existingDmWith(userId) {
  return state.channels.find((c) => c.kind === "dm" && state.dmPeers[c.id] === userId) ?? null;
}

/**
 * Opens the direct message with a user: the one in the sidebar, else the one the backend has,
 * else a new one with both people in it.
 * @param {number} userId a user of `state.users`
 */
export async function startDm(userId) {
  const peer = findUser(Number(userId));
  const self = state.currentUser;
  if (!peer || !self || !state.currentWorkspace) return;
  const open = existingDmWith(peer.id);
  if (open) {
    await selectChannel(open);
    return;
  }
  try {
    const found = await rpc("channel.find_dm", { user_a: self.id, user_b: peer.id });
    let channel;
    if (found && found.id !== undefined && found.id !== null) {
      channel = addChannelOnce(found);
    } else {
      const created = await rpc("channel.create", {
        workspace_id: state.currentWorkspace.id,
        name: peer.name,
        kind: "dm",
        is_private: true,
        created_by: self.id,
      });
      await rpc("channel.member.add", { channel_id: created.id, user_id: self.id, role: "member" });
      await rpc("channel.member.add", { channel_id: created.id, user_id: peer.id, role: "member" });
      channel = addChannelOnce(created);
    }
    state.dmPeers[channel.id] = peer.id;
    renderSidebar();
    await selectChannel(channel);
  } catch (error) {
    console.error("startDm failed:", error);
  }
}
