// The sidebar's channel and direct-message lists, the filter and the collapsible sections.
import { byId, html, setHtml } from "../../shared/dom.js";
import { avatarStyle, initials } from "../../shared/format.js";
import { channelDisplayName, findUser } from "../core/people.js";
import { state } from "../core/state.js";
import { mentionCountsByChannel, sidebarRowLabel } from "./sidebar-rules.js";
import { afterSidebarDraw, focusedRowId, updateTabStops } from "./sidebar-keys.js";

/** "99+" above 99. @param {number} count */
export function unreadBadgeText(count) {
  return count > 99 ? "99+" : String(count);
}

function unreadBadge(count) {
  return count > 0
    ? html`<span class="unread-badge" aria-label="${count} unread">${unreadBadgeText(count)}</span>`
    : html``;
}

function huddleIndicator(channelId) {
  const huddle = state.activeHuddles[channelId];
  if (!huddle) return html``;
  const n = Number(huddle.participant_count) || 0;
  return html`<span class="huddle-indicator" role="button" tabindex="0" data-join-channel-id="${channelId}" title="Click to join active huddle (${n} participant(s))"><i class="bi bi-headphones" aria-hidden="true"></i>${n > 0 ? html` ${n}` : html``}</span>`;
}

function rowState(channel) {
  const unread = state.unreadCounts[channel.id] || 0;
  const active = state.currentChannel && state.currentChannel.id === channel.id;
  return { unread, classes: `${active ? " active" : ""}${unread > 0 ? " has-unread" : ""}`, active };
}

/** The row's accessible name: the name with the true unread and mention counts. */
function rowLabel(channel, name, unread, presence) {
  const mentions = mentionCountsByChannel(state._unreadMentions)[channel.id] || 0;
  return sidebarRowLabel({
    name,
    isPrivate: !!channel.is_private && channel.kind !== "dm",
    presence,
    unread,
    mentions,
  });
}

function channelRow(channel) {
  const { unread, classes, active } = rowState(channel);
  return html`<li class="channel-item${classes}" data-channel-id="${channel.id}" tabindex="0" aria-label="${rowLabel(channel, channel.name ?? "", unread, null)}"${active ? html` aria-current="page"` : html``}>
    <i class="bi ${channel.is_private ? "bi-lock-fill" : "bi-hash"} ch-icon" aria-hidden="true"></i><span class="ch-name">${channel.name ?? ""}</span>${huddleIndicator(channel.id)}${unreadBadge(unread)}</li>`;
}

function dmRow(channel) {
  const { unread, classes, active } = rowState(channel);
  const name = channelDisplayName(channel);
  const peer = findUser(state.dmPeers[channel.id]);
  const online = peer && peer.status === "online";
  return html`<li class="dm-item${classes}" data-channel-id="${channel.id}" tabindex="0" aria-label="${rowLabel(channel, name, unread, online ? "online" : "offline")}"${active ? html` aria-current="page"` : html``}>
    <div class="dm-avatar" style="${avatarStyle(name)}" aria-hidden="true">${initials(name)}<span class="status-dot ${online ? "online" : "offline"}"${peer ? html` data-presence-user-id="${peer.id}"` : html``}></span></div><span class="ch-name">${name}</span><span class="visually-hidden">${online ? "online" : "offline"}</span>${unreadBadge(unread)}</li>`;
}

/** Redraws the channel and direct-message lists from the state, keeping the filter applied. */
export function renderSidebar() {
  const focused = focusedRowId();
  const channelsList = byId("channels-list");
  const dmList = byId("dm-list");
  if (channelsList) setHtml(channelsList, html`${state.channels.filter((c) => c.kind !== "dm").map(channelRow)}`);
  if (dmList) {
    const dms = state.channels.filter((c) => c.kind === "dm");
    setHtml(
      dmList,
      dms.length > 0
        ? html`${dms.map(dmRow)}`
        : html`<li class="sidebar-empty">No direct messages yet. Click <i class="bi bi-plus-lg" aria-hidden="true"></i> to start one.</li>`,
    );
  }
  filterChannels();
  afterSidebarDraw(focused);
}

/** Hides every sidebar row whose name lacks the filter text. */
export function filterChannels() {
  const input = /** @type {HTMLInputElement | null} */ (byId("channel-search"));
  const query = (input ? input.value : "").toLowerCase();
  for (const row of document.querySelectorAll(".channel-item, .dm-item")) {
    const name = row.querySelector(".ch-name");
    const text = (name ? name.textContent : "").toLowerCase();
    /** @type {HTMLElement} */ (row).hidden = !text.includes(query);
  }
  updateTabStops();
}

/** Collapses or opens a sidebar section. @param {string} listId */
export function toggleSection(listId) {
  const list = byId(listId);
  if (!list) return;
  list.hidden = !list.hidden;
  byId(listId + "-caret")?.classList.toggle("collapsed");
  list.closest(".section")?.querySelector(".section-title")?.setAttribute("aria-expanded", String(!list.hidden));
}
