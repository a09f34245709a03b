// Workspaces, channels, unread counts and the messages of the viewed channel.
import { byId, html, setHtml } from "../../shared/dom.js";
import { loadCanvases } from "../composer/canvases.js";
import { hooks } from "../core/hooks.js";
import { startHistory } from "../messages/history.js";
import { renderMessages } from "../messages/list.js";
import { clearChannelMessages, takeLoadedMessages } from "../messages/store.js";
import { channelDisplayName, isDirectMessage, peerOf } from "../core/people.js";
import { parseRoute, setRoute } from "../core/route.js";
import { rpc, rpcList } from "../core/rpc.js";
import { renderSidebar } from "./sidebar.js";
import { state } from "../core/state.js";

/** Remembers the other participant of every direct-message channel. */
export function recordDmPeer(channel) {
  if (!isDirectMessage(channel) || !Array.isArray(channel.members)) return;
  const peer = peerOf(channel, state.currentUser?.id);
  if (peer !== null) state.dmPeers[channel.id] = peer;
}

/** Selects a workspace: its name in the header, its channels, then its canvases. */
export async function selectWorkspace(workspace) {
  state.currentWorkspace = workspace;
  const name = byId("ws-name");
  if (name) name.textContent = workspace?.name || "Workspace";
  await loadChannels();
  loadCanvases();
}

/** Loads the sidebar's channels; a workspace without any gets "general". */
export async function loadChannels() {
  if (!state.currentWorkspace) return;
  const workspaceId = state.currentWorkspace.id;
  let channels = await rpcList("channel.list", { workspace_id: workspaceId, member_of: state.currentUser?.id });
  if (channels.length === 0) {
    const general = await rpc("channel.create", {
      workspace_id: workspaceId,
      name: "general",
      description: "General discussion",
      kind: "channel",
      created_by: state.currentUser?.id,
    });
    channels = general ? [general] : [];
  }
  // A workspace switched away from while its channels were loading keeps out of the sidebar.
  if (state.currentWorkspace?.id !== workspaceId) return;
  state.channels = channels;
  for (const channel of channels) recordDmPeer(channel);
  renderSidebar();
  await updateUnreadCounts();
  if (!state.currentChannel && state.channels.length > 0) {
    // A link to one of this workspace's channels opens that channel directly: selecting the first
    // one on the way would mark it read without anyone seeing it.
    const route = parseRoute(location.hash);
    const linked = route.workspaceId === workspaceId ? state.channels.find((c) => c.id === route.channelId) : undefined;
    await selectChannel(linked ?? state.channels[0]);
  }
}

/** Replaces the unread counts with the backend's, in one call for every channel. */
export async function updateUnreadCounts() {
  if (state.currentUser && state.currentWorkspace && state.channels.length > 0) {
    try {
      const counts = await rpc("read.unread_counts", {
        workspace_id: state.currentWorkspace.id,
        user_id: state.currentUser.id,
      });
      /** @type {Record<number, number>} */
      const next = {};
      for (const [id, count] of Object.entries(counts || {})) {
        // The channel being read has no unread messages, even while its read.mark is on its way.
        if (state.currentChannel && Number(id) === state.currentChannel.id) continue;
        if (Number(count) > 0) next[Number(id)] = Number(count);
      }
      state.unreadCounts = next;
    } catch (error) {
      console.warn("read.unread_counts failed; keeping the previous counts:", error);
    }
  }
  renderSidebar();
}

/** The channel header and the composer's placeholder, as channel selection writes them. */
export function renderChannelHeader(channel) {
  const header = byId("ch-header-name");
  const dm = channel.kind === "dm";
  const name = channelDisplayName(channel);
  if (header) {
    setHtml(
      header,
      dm
        ? html`${name}`
        : html`<i class="bi ${channel.is_private ? "bi-lock-fill" : "bi-hash"}" aria-hidden="true"></i>${name}`,
    );
  }
  const description = byId("ch-header-desc");
  if (description) description.textContent = channel.description || "";
  const input = /** @type {HTMLTextAreaElement | null} */ (byId("msg-input"));
  if (input) {
    input.placeholder = dm ? `Message ${name}` : `Message #${name}`;
    input.setAttribute("aria-label", input.placeholder);
  }
}

/** Loads the newest 100 messages and the reply counts of the viewed channel, then draws. */
export async function loadMessages() {
  const channel = state.currentChannel;
  if (!channel) return;
  const [loaded, threads] = await Promise.all([
    rpcList("message.list", { channel_id: channel.id, limit: 100 }).catch(() => []),
    rpcList("thread.list", { channel_id: channel.id }).catch(() => []),
  ]);
  if (state.currentChannel !== channel) return;
  // Live messages that arrived while the list was on its way are kept, after the loaded ones.
  takeLoadedMessages(loaded);
  /** @type {Record<number, number>} */
  const counts = {};
  for (const entry of threads) {
    const id = entry?.message_id ?? entry?.id;
    if (id !== undefined) counts[id] = Number(entry.reply_count) || 0;
  }
  state.threadCounts = counts;
  renderMessages();
  startHistory(channel);
}

/** Shows a channel: header, messages, read position. */
export async function selectChannel(channel) {
  if (!channel) return;
  state.currentChannel = channel;
  clearChannelMessages();
  if (state.currentWorkspace) setRoute(state.currentWorkspace.id, channel.id);
  hooks.clearTyping();
  byId("welcome-screen")?.setAttribute("hidden", "");
  byId("channel-view")?.removeAttribute("hidden");
  byId("messages-container")?.replaceChildren();
  renderChannelHeader(channel);
  renderSidebar();
  await loadMessages();
  if (state.currentChannel !== channel) return;
  hooks.refreshHuddleIndicator(channel.id);
  refreshMemberCount();
  if (state.currentUser) {
    if (state.messages.length > 0) {
      const newest = state.messages[state.messages.length - 1];
      rpc("read.mark", { channel_id: channel.id, user_id: state.currentUser.id, last_read_msg: newest.id }).catch(
        (error) => console.warn("read.mark on channel select failed — unread count may lag:", error),
      );
    }
    delete state.unreadCounts[channel.id];
    renderSidebar();
  }
}

/** The header's member count; a failure keeps the shown value. */
export async function refreshMemberCount() {
  const channel = state.currentChannel;
  if (!channel) return;
  try {
    const members = await rpc("channel.member.list", { channel_id: channel.id });
    if (state.currentChannel !== channel) return;
    const count = byId("member-count");
    if (count) count.textContent = String(Array.isArray(members) ? members.length : 0);
  } catch (error) {
    console.warn("channel.member.list failed:", error);
  }
}

/** Shows the welcome screen instead of a channel. */
export function showWelcome() {
  byId("channel-view")?.setAttribute("hidden", "");
  byId("welcome-screen")?.removeAttribute("hidden");
}
