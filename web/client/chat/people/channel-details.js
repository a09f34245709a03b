// A channel's details (opened from the header's title): what it is, its members with their roles,
// removing members of a private channel, adding people, and leaving.
import { byId, html } from "../../shared/dom.js";
import { selectChannel, showWelcome } from "../sidebar/channels.js";
import { closeModal, errorText, personAvatar, showModal } from "../core/modal.js";
import { channelDisplayName, findUser } from "../core/people.js";
import {
  addPeopleCandidates,
  detailsDisplayName,
  isDirectMessageKind,
  nameMatches,
  offersMemberRemoval,
  roleBadge,
  summaryLine,
} from "./people-rules.js";
import { rpc } from "../core/rpc.js";
import { renderSidebar } from "../sidebar/sidebar.js";
import { closeThread } from "../messages/thread.js";
import { clearChannelMessages } from "../messages/store.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";
/** @typedef {import("../core/state.js").Channel} Channel */
/** @typedef {import("./people-rules.js").Person} Person */

const DETAILS_ID = "channel-details-overlay";
const ADD_ID = "add-people-modal";

/** Channels being left right now: their `channel.removed` is the leave's own echo. */
const leaving = new Set();

/**
 * Whether the user is leaving this channel right now.
 * @param {number} channelId
 */
export function isLeaving(channelId) {
  return leaving.has(channelId);
}

/** @param {number|any} channelOrId */
function channelOf(channelOrId) {
  if (channelOrId && typeof channelOrId === "object")
    return state.channels.find((c) => c.id === channelOrId.id) ?? null;
  const id = channelOrId === undefined || channelOrId === null ? state.currentChannel?.id : Number(channelOrId);
  return state.channels.find((c) => c.id === id) ?? null;
}

async function loadMembers(channel) {
  try {
    const members = await rpc("channel.member.list", { channel_id: channel.id });
    return Array.isArray(members) ? members : [];
  } catch (error) {
    console.warn("channel.member.list failed; showing no members:", error);
    return [];
  }
}

function memberName(userId) {
  return findUser(userId)?.name || `User ${userId}`;
}

function memberRow(member, removable) {
  const name = memberName(member.user_id);
  const badge = roleBadge(member.role);
  const own = member.user_id === state.currentUser?.id;
  return html`<li class="details-member" data-member-id="${member.user_id}">
    ${personAvatar(name, 32)}<span class="details-member-name">${name}${own ? html` <span class="details-you">(you)</span>` : html``}</span>
    <span class="role-badge${badge.elevated ? " elevated" : ""}">${badge.text}</span>
    ${removable && !own ? html`<button type="button" class="icon-btn details-remove" data-remove-user-id="${member.user_id}" title="Remove from channel" aria-label="Remove ${name} from channel"><i class="bi bi-person-dash" aria-hidden="true"></i></button>` : html``}
  </li>`;
}

function headingIcon(channel) {
  if (isDirectMessageKind(channel)) return "bi-chat-dots";
  return channel.is_private ? "bi-lock-fill" : "bi-hash";
}

/**
 * Opens the details of a channel (default: the viewed one).
 * @param {number} [channelId]
 */
export async function showChannelDetailsPanel(channelId) {
  const channel = channelOf(channelId);
  if (!channel) return;
  drawDetails(channel, await loadMembers(channel));
}

/**
 * Redraws the details after a change made from them, unless they were closed while the members
 * loaded: a refresh never opens a panel the user has closed.
 * @param {number} channelId
 */
async function refreshDetails(channelId) {
  const channel = channelOf(channelId);
  if (!channel || !byId(DETAILS_ID)) return;
  const members = await loadMembers(channel);
  if (byId(DETAILS_ID)) drawDetails(channel, members);
}

/**
 * @param {Channel} channel
 * @param {{user_id: number, role?: string}[]} members
 */
function drawDetails(channel, members) {
  const selfId = state.currentUser?.id ?? null;
  const direct = isDirectMessageKind(channel);
  const isMember = members.some((m) => m.user_id === selfId);
  const removable = offersMemberRemoval(channel, isMember);
  const name = detailsDisplayName(channel, { peerId: state.dmPeers[channel.id], members, users: state.users, selfId });
  const summary = summaryLine(channel, members.length);
  showModal({
    id: DETAILS_ID,
    titleId: "channel-details-title",
    initialFocus: "[data-details-close]",
    box: html`<div class="modal-box details-box" data-channel-id="${channel.id}">
      <div class="modal-header"><h3 id="channel-details-title"><i class="bi ${headingIcon(channel)}" aria-hidden="true"></i> ${name}</h3>
        <button type="button" class="icon-btn" data-modal-close title="Close" aria-label="Close"><i class="bi bi-x-lg" aria-hidden="true"></i></button></div>
      <div class="modal-body">
        ${
          direct
            ? html``
            : channel.description
              ? html`<p class="details-desc">${channel.description}</p>`
              : html`<p class="details-desc"><em>No description</em></p>`
        }
        <p class="details-summary"><strong>${summary.bold}</strong>${summary.count ? html`&nbsp;·&nbsp;${summary.count}` : html``}</p>
        <h4 class="details-heading" id="details-members-heading">Members</h4>
        ${
          members.length === 0
            ? html`<p class="empty-note">No members recorded.</p>`
            : html`<ul class="details-members" aria-labelledby="details-members-heading">${members.map((m) => memberRow(m, removable))}</ul>`
        }
      </div>
      <div class="modal-footer">
        ${
          !direct && isMember
            ? html`<button type="button" class="btn" data-details-add><i class="bi bi-person-plus" aria-hidden="true"></i>Add people</button>
          <button type="button" class="btn btn-danger-outline" data-details-leave><i class="bi bi-box-arrow-right" aria-hidden="true"></i>Leave</button>`
            : html``
        }
        <button type="button" class="btn btn-primary" data-modal-close data-details-close>Close</button>
      </div>
    </div>`,
    onClick(target) {
      const remove = target.closest("[data-remove-user-id]");
      if (remove) {
        removeMember(channel, members, Number(remove.getAttribute("data-remove-user-id")));
        return;
      }
      if (target.closest("[data-details-add]")) showAddPeopleModal(channel, members);
      else if (target.closest("[data-details-leave]")) leaveChannel(channel);
    },
  });
}

/**
 * Removes a member after a confirmation. The open panel's member list forgets them at once, so
 * "Add people" pressed before the panel is redrawn already offers them again; the toast comes
 * once the redrawn panel is up.
 * @param {Channel} channel
 * @param {{user_id: number}[]} members the open panel's members
 * @param {number} userId
 */
async function removeMember(channel, members, userId) {
  const user = findUser(userId);
  if (!confirm(`Remove ${user?.name || "this user"} from #${channel.name}?`)) return;
  try {
    await rpc("channel.member.remove", { channel_id: channel.id, user_id: userId, caller_id: state.currentUser?.id });
  } catch (error) {
    showToast(`Failed to remove: ${errorText(error)}`, "error");
    return;
  }
  const index = members.findIndex((member) => member.user_id === userId);
  if (index >= 0) members.splice(index, 1);
  await refreshDetails(channel.id);
  showToast("Removed");
}

// ---- add people ----

let added = false;

// The buttons are disabled with aria-disabled, not `disabled`: a disabled button drops the
// focus to the page, and Escape would then close the dialog underneath instead of this one.
async function addPerson(button, channel) {
  if (button.getAttribute("aria-disabled") === "true") return;
  const userId = Number(button.getAttribute("data-add-user-id"));
  button.setAttribute("aria-disabled", "true");
  button.textContent = "Adding...";
  try {
    await rpc("channel.member.add", {
      channel_id: channel.id,
      user_id: userId,
      role: "member",
      caller_id: state.currentUser?.id,
    });
  } catch (error) {
    button.removeAttribute("aria-disabled");
    button.textContent = "Add";
    showToast(`Failed: ${errorText(error)}`, "error");
    return;
  }
  added = true;
  button.textContent = "Added";
  button.classList.replace("btn-primary", "btn-muted");
  button.removeAttribute("data-add-user-id");
  showToast(`Added to #${channel.name}`);
}

function filterAddPeople(overlay) {
  const query = /** @type {HTMLInputElement} */ (overlay.querySelector("#ap-search")).value;
  for (const row of overlay.querySelectorAll(".ap-row")) {
    const person = candidates[Number(row.getAttribute("data-ap-index"))];
    /** @type {HTMLElement} */ (row).hidden = !nameMatches(person, query);
  }
}

/** The people the open dialog offers. @type {Person[]} */
let candidates = [];

/**
 * Opens "Add people" for a channel, offering the people who are not in it yet.
 * @param {Channel|number} channelOrId
 * @param {{user_id: number}[]} [members] the channel's members (loaded when not given)
 */
export async function showAddPeopleModal(channelOrId, members) {
  const channel = channelOf(channelOrId);
  if (!channel) return;
  const present = members ?? (await loadMembers(channel));
  let people = state.users;
  try {
    const available = await rpc("collab.users.available");
    if (Array.isArray(available?.users)) people = available.users;
  } catch (error) {
    console.warn("collab.users.available failed; offering the known users:", error);
  }
  candidates = addPeopleCandidates(people, state.currentUser?.id, present);
  added = false;
  const overlay = showModal({
    id: ADD_ID,
    titleId: "add-people-title",
    initialFocus: "#ap-search",
    box: html`<div class="modal-box">
      <div class="modal-header"><h3 id="add-people-title">Add people to #${channel.name ?? ""}</h3>
        <button type="button" class="icon-btn" data-modal-close title="Close" aria-label="Close"><i class="bi bi-x-lg" aria-hidden="true"></i></button></div>
      <div class="modal-body">
        <input id="ap-search" class="input" type="search" placeholder="Search users..." aria-label="Search users" autocomplete="off">
        ${
          candidates.length === 0
            ? html`<p class="empty-note">Everyone in this workspace is already in this channel.</p>`
            : html`<ul class="ap-list">${candidates.map(
                (person, index) => html`<li class="list-row ap-row" data-ap-index="${index}">
              ${personAvatar(person.name ?? "", 28)}<span class="grow">${person.name ?? ""}</span>
              <button type="button" class="btn btn-primary btn-small" data-add-user-id="${person.id}" aria-label="Add ${person.name ?? ""}">Add</button></li>`,
              )}</ul>`
        }
      </div>
      <div class="modal-footer"><button type="button" class="btn" data-modal-close>Close</button></div>
    </div>`,
    onClick(target) {
      const button = target.closest("[data-add-user-id]");
      if (button) addPerson(/** @type {HTMLElement} */ (button), channel);
    },
  });
  overlay.querySelector("#ap-search")?.addEventListener("input", () => filterAddPeople(overlay));
  // The details underneath show the new members once this closes.
  new MutationObserver((_records, observer) => {
    if (overlay.isConnected) return;
    observer.disconnect();
    if (added) refreshDetails(channel.id);
  }).observe(document.body, { childList: true });
}

// ---- leave ----

/**
 * Leaves a channel (default: the viewed one) after a confirmation.
 * @param {Channel|number} [channelOrId]
 */
export async function leaveChannel(channelOrId) {
  const channel = channelOf(channelOrId);
  const user = state.currentUser;
  if (!channel || !user) return;
  const name = channelDisplayName(channel);
  if (!confirm(`Leave #${name}?`)) return;
  leaving.add(channel.id);
  try {
    await rpc("channel.member.remove", { channel_id: channel.id, user_id: user.id, caller_id: user.id });
  } catch (error) {
    showToast(`Failed to leave: ${errorText(error)}`, "error");
    return;
  } finally {
    // The live echo of the leave may come after the answer: it finds the channel gone.
    setTimeout(() => leaving.delete(channel.id), 5000);
  }
  closeModal(ADD_ID);
  closeModal(DETAILS_ID);
  state.channels = state.channels.filter((c) => c.id !== channel.id);
  delete state.dmPeers[channel.id];
  delete state.unreadCounts[channel.id];
  if (state.currentChannel?.id === channel.id) {
    if (state.threadParent) closeThread();
    if (state.channels.length > 0) {
      selectChannel(state.channels[0]);
    } else {
      state.currentChannel = null;
      clearChannelMessages();
      byId("messages-container")?.replaceChildren();
      showWelcome();
    }
  }
  renderSidebar();
  showToast(`Left #${name}`);
}

// The header's title opens the details from the keyboard too.
if (typeof document !== "undefined") {
  const title = document.querySelector(".channel-header .ch-title");
  if (title) {
    title.setAttribute("role", "button");
    title.setAttribute("tabindex", "0");
    title.setAttribute("aria-haspopup", "dialog");
    title.addEventListener("keydown", (event) => {
      if (/** @type {KeyboardEvent} */ (event).key === "Enter" || /** @type {KeyboardEvent} */ (event).key === " ") {
        event.preventDefault();
        showChannelDetailsPanel();
      }
    });
  }
}
