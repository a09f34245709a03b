// Creating and browsing channels, and the members list behind the header's members button.
import { byId, html, setHtml } from "../../shared/dom.js";
import { loadChannels, recordDmPeer, refreshMemberCount, selectChannel } from "../sidebar/channels.js";
import { closeModal, errorText, personAvatar, showModal } from "../core/modal.js";
import { channelDisplayName, findUser } from "../core/people.js";
import { normaliseChannelName } from "./people-rules.js";
import { rpc, rpcList } from "../core/rpc.js";
import { renderSidebar } from "../sidebar/sidebar.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";
/** @typedef {import("../core/state.js").Channel} Channel */

const CREATE_ID = "create-ch-modal";
const BROWSE_ID = "browse-modal";
const MEMBERS_ID = "members-modal";

/**
 * Puts a channel into the sidebar's list once (the live `channel.added` may have brought it
 * already) and returns the listed record.
 * @param {Channel} channel
 */
export function addChannelOnce(channel) {
  const listed = state.channels.find((c) => c.id === channel.id);
  if (listed) return listed;
  state.channels.push(channel);
  recordDmPeer(channel);
  return channel;
}

// ---- create ----

/** Opens "Create a channel". */
export function showCreateChannelModal() {
  showModal({
    id: CREATE_ID,
    titleId: "create-ch-title",
    initialFocus: "#new-ch-name",
    box: html`<form class="modal-box" data-create-channel novalidate>
      <div class="modal-header"><h3 id="create-ch-title">Create a channel</h3>
        <button type="button" class="icon-btn" data-modal-close title="Close" aria-label="Close"><i class="bi bi-x-lg" aria-hidden="true"></i></button></div>
      <div class="modal-body">
        <label class="field"><span class="field-label">Name</span>
          <input id="new-ch-name" class="input" type="text" placeholder="e.g. project-updates" maxlength="80" autocomplete="off" required></label>
        <label class="field"><span class="field-label">Description <span class="field-optional">(optional)</span></span>
          <input id="new-ch-desc" class="input" type="text" placeholder="What is this channel about?" autocomplete="off"></label>
        <label class="field-check"><input id="new-ch-private" type="checkbox"> Make private</label>
      </div>
      <div class="modal-footer">
        <button type="button" class="btn" data-modal-close>Cancel</button>
        <button type="submit" class="btn btn-primary" data-create-submit>Create</button>
      </div>
    </form>`,
  })
    .querySelector("form")
    ?.addEventListener("submit", (event) => {
      event.preventDefault();
      createChannel();
    });
}

let creating = false;

/** Creates the channel the dialog describes; an empty name does nothing, a failure keeps the dialog. */
export async function createChannel() {
  const nameInput = /** @type {HTMLInputElement|null} */ (byId("new-ch-name"));
  const raw = nameInput ? nameInput.value.trim() : "";
  if (!raw || !state.currentWorkspace || creating) return;
  const description = /** @type {HTMLInputElement|null} */ (byId("new-ch-desc"))?.value.trim() ?? "";
  const isPrivate = !!(/** @type {HTMLInputElement|null} */ (byId("new-ch-private"))?.checked);
  const submit = /** @type {HTMLButtonElement|null} */ (document.querySelector(`#${CREATE_ID} [data-create-submit]`));
  creating = true;
  if (submit) submit.disabled = true;
  try {
    const created = await rpc("channel.create", {
      workspace_id: state.currentWorkspace.id,
      name: normaliseChannelName(raw),
      description,
      kind: "channel",
      is_private: isPrivate,
      created_by: state.currentUser?.id,
    });
    const channel = addChannelOnce(created);
    renderSidebar();
    closeModal(CREATE_ID);
    showToast(`Channel #${channel.name} created`);
    await selectChannel(channel);
  } catch (error) {
    showToast(`Error: ${errorText(error)}`, "error");
    nameInput?.focus();
  } finally {
    creating = false;
    if (submit) submit.disabled = false;
  }
}

// ---- browse ----

function browseCard(channel) {
  const joined = state.channels.some((c) => c.id === channel.id);
  return html`<div class="browse-card">
    <div class="browse-card-text"><div class="browse-card-name"># ${channel.name ?? ""}</div>
      ${channel.description ? html`<div class="browse-card-desc">${channel.description}</div>` : html``}</div>
    ${
      joined
        ? html`<button type="button" class="btn btn-muted" disabled>Joined</button>`
        : html`<button type="button" class="btn btn-primary" data-join-id="${channel.id}">Join</button>`
    }
  </div>`;
}

async function fillBrowse(body, workspace) {
  try {
    const all = await rpcList("channel.list", { workspace_id: workspace.id });
    if (!body.isConnected) return;
    const open = all.filter((c) => !c.is_private && c.kind !== "dm");
    browsed = open;
    setHtml(
      body,
      open.length === 0
        ? html`<div class="empty-note">No public channels found.</div>`
        : html`<div class="browse-list">${open.map(browseCard)}</div>`,
    );
  } catch (error) {
    console.warn("channel.list failed:", error);
    if (body.isConnected) setHtml(body, html`<div class="empty-note text-danger">Failed to load channels.</div>`);
  }
}

/** The channels the open browse dialog lists. @type {Channel[]} */
let browsed = [];

// Disabled with aria-disabled, so that the focus stays on the button (a disabled one drops it).
async function join(button) {
  if (button.getAttribute("aria-disabled") === "true") return;
  const id = Number(button.getAttribute("data-join-id"));
  const channel = browsed.find((c) => c.id === id);
  if (!channel || !state.currentUser) return;
  button.setAttribute("aria-disabled", "true");
  try {
    await rpc("channel.member.add", { channel_id: id, user_id: state.currentUser.id });
  } catch (error) {
    console.error("channel.member.add failed:", error);
    button.removeAttribute("aria-disabled");
    showToast("Failed to join", "error");
    return;
  }
  button.textContent = "Joined";
  button.classList.replace("btn-primary", "btn-muted");
  button.removeAttribute("data-join-id");
  showToast(`Joined #${channel.name}`);
  await loadChannels().catch((error) => console.warn("channel reload after join failed:", error));
}

/** Opens "Browse Channels", or closes it when it is open. */
export function browseChannels() {
  if (byId(BROWSE_ID)) {
    closeModal(BROWSE_ID);
    return;
  }
  const workspace = state.currentWorkspace;
  if (!workspace) return;
  browsed = [];
  const overlay = showModal({
    id: BROWSE_ID,
    titleId: "browse-title",
    box: html`<div class="modal-box">
      <div class="modal-header"><h3 id="browse-title">Browse Channels</h3>
        <button type="button" class="icon-btn" data-modal-close title="Close" aria-label="Close"><i class="bi bi-x-lg" aria-hidden="true"></i></button></div>
      <div class="modal-body browse-body" aria-live="polite"><div class="empty-note">Loading...</div></div>
    </div>`,
    onClick(target) {
      const button = target.closest("[data-join-id]");
      if (button) join(button);
    },
  });
  fillBrowse(/** @type {HTMLElement} */ (overlay.querySelector(".browse-body")), workspace);
}

// ---- members ----

function memberRow(member) {
  const name = findUser(member.user_id)?.name || "Unknown";
  return html`<li class="list-row member-row">${personAvatar(name, 28)}<span class="grow">${name}</span></li>`;
}

async function fillMembers(list, channel) {
  try {
    const members = await rpc("channel.member.list", { channel_id: channel.id });
    if (!list.isConnected) return;
    const rows = Array.isArray(members) ? members : [];
    setHtml(list, rows.length === 0 ? html`<li class="empty-note">No members yet</li>` : html`${rows.map(memberRow)}`);
    const count = byId("member-count");
    if (count && state.currentChannel === channel) count.textContent = String(rows.length);
  } catch (error) {
    console.error("channel.member.list failed:", error);
  }
}

/** Opens the members of the viewed channel. */
export function showMembersPanel() {
  const channel = state.currentChannel;
  if (!channel) return;
  const overlay = showModal({
    id: MEMBERS_ID,
    titleId: "members-title",
    initialFocus: "[data-modal-close]",
    box: html`<div class="modal-box user-picker-dialog">
      <div class="modal-header"><h3 id="members-title">Members of #${channelDisplayName(channel)}</h3></div>
      <div class="modal-body"><ul class="member-list" aria-labelledby="members-title"><li class="empty-note">Loading...</li></ul></div>
      <div class="modal-footer"><button type="button" class="btn btn-block" data-modal-close>Close</button></div>
    </div>`,
  });
  fillMembers(/** @type {HTMLElement} */ (overlay.querySelector(".member-list")), channel);
}

/** Someone left the viewed channel: the open members list and the count follow. */
export function reloadMembersIfOpen() {
  const list = byId(MEMBERS_ID)?.querySelector(".member-list");
  if (list && state.currentChannel) fillMembers(/** @type {HTMLElement} */ (list), state.currentChannel);
  else refreshMemberCount();
}
