// The huddle view: the header button, the in-call bar, the anchors' buttons and the sidebar
// indicator's data. The call itself is run by the huddle manager (`window.HuddleManager`, from a
// script this server does not serve); without it every control here is inert.
import { byId, html, setHtml } from "../../shared/dom.js";
import { avatarStyle, initials } from "../../shared/format.js";
import { loadMessages, selectChannel } from "../sidebar/channels.js";
import { renderSidebar } from "../sidebar/sidebar.js";
import { updateMessageContent } from "../messages/list.js";
import { isHuddleAnchor } from "../messages/rules.js";
import { openThread } from "../messages/thread.js";
import { channelDisplayName } from "../core/people.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";
import { barModel, entryFromList, failureText, HUDDLE_POLL_MS, listChange, pollRefreshes } from "./rules.js";

/**
 * The huddle manager's interface as this view uses it.
 * @typedef {{
 *   getState(): import("./rules.js").ManagerState,
 *   joinHuddle(channelId: number): Promise<any>,
 *   leaveHuddle(): Promise<void>,
 *   toggleMute(): Promise<void>,
 *   setOnStateChange(callback: (managerState: import("./rules.js").ManagerState) => void): void,
 *   list(channelId: number): Promise<any[]>,
 *   handleWsEvent(frame: any): void,
 * }} HuddleManager
 */

/** @returns {HuddleManager|null} */
function manager() {
  return /** @type {any} */ (window).HuddleManager || null;
}

function managerState() {
  try {
    return manager()?.getState() ?? null;
  } catch (error) {
    console.warn("Huddle manager state unreadable:", error);
    return null;
  }
}

/**
 * Joins the viewed channel's huddle, or leaves the current call when there is one (one call at a
 * time: the header button and every card button leave first).
 */
export async function toggleHuddle() {
  const channel = state.currentChannel;
  if (!channel || !state.currentUser) return;
  const huddles = manager();
  if (!huddles) {
    showToast("Huddle feature not loaded", "error");
    return;
  }
  if (managerState()?.active) {
    await huddleLeave();
    return;
  }
  let room;
  try {
    room = await huddles.joinHuddle(channel.id);
  } catch (error) {
    showToast(`Failed to start huddle: ${failureText(error)}`, "error");
    return;
  }
  // The call is live from here on: what follows only brings the page up to date.
  try {
    const anchor = room?.thread_message_id;
    if (anchor !== undefined && anchor !== null && state.currentChannel === channel) {
      // The anchor was just created: load it, then open its thread to chat during the call.
      await loadMessages();
      if (state.currentChannel === channel) await openThread(Number(anchor));
    }
    await refreshChannelHuddleIndicator(channel.id);
  } catch (error) {
    console.warn("Post-join UI refresh failed (huddle is live):", error);
  }
}

/** Leaves the current call, then asks again about the viewed channel's huddle (and the call's). */
export async function huddleLeave() {
  const huddles = manager();
  if (!huddles) return;
  const viewed = state.currentChannel;
  const callChannel = managerState()?.room?.channel_id;
  try {
    await huddles.leaveHuddle();
  } catch (error) {
    console.warn("Leaving the huddle failed:", error);
  }
  if (viewed) await refreshChannelHuddleIndicator(viewed.id);
  // A call in another channel leaves that channel's indicator behind otherwise.
  if (typeof callChannel === "number" && callChannel !== viewed?.id) await refreshChannelHuddleIndicator(callChannel);
}

/**
 * The sidebar indicator: shows its channel, then joins unless a call is already running.
 * @param {number} channelId
 */
export async function joinHuddleFromSidebar(channelId) {
  const channel = state.channels.find((c) => c.id === Number(channelId));
  if (!channel) return;
  if (state.currentChannel?.id !== channel.id) await selectChannel(channel);
  if (state.currentChannel?.id !== channel.id || managerState()?.active) return;
  await toggleHuddle();
}

/** The bar's microphone button. */
export async function huddleToggleMute() {
  const huddles = manager();
  if (!huddles) return;
  try {
    await huddles.toggleMute();
  } catch (error) {
    console.warn("Huddle mute toggle failed:", error);
  }
}

function callChannelName(current) {
  const roomChannel = current?.room?.channel_id;
  const channel = state.channels.find((c) => c.id === roomChannel) ?? state.currentChannel;
  return channelDisplayName(channel);
}

/**
 * Draws the header button and the in-call bar from a manager state.
 * @param {import("./rules.js").ManagerState|null} current
 */
export function drawHuddleBar(current) {
  const model = barModel(current, callChannelName(current));
  const bar = byId("huddle-bar");
  const button = byId("huddle-btn");
  const label = byId("huddle-btn-label");
  if (bar) bar.hidden = !model.inCall;
  button?.classList.toggle("active", model.inCall);
  button?.setAttribute("aria-pressed", String(model.inCall));
  if (label) label.textContent = model.label;
  if (!model.inCall) return;
  const title = byId("huddle-bar-title");
  if (title) setHtml(title, html`<i class="bi bi-broadcast" aria-hidden="true"></i>${model.title}`);
  const participants = byId("huddle-participants");
  if (participants) {
    setHtml(
      participants,
      html`${model.participants.map((p) => html`<div class="huddle-participant${p.speaking ? " speaking" : ""}${p.muted ? " muted" : ""}" style="${avatarStyle(p.name)}" title="${p.tooltip}" role="img" aria-label="${p.tooltip}${p.muted ? ", muted" : ""}">${initials(p.name)}</div>`)}`,
    );
  }
  const mute = byId("huddle-mute-btn");
  if (mute) {
    mute.classList.toggle("muted", model.muted);
    mute.setAttribute("aria-pressed", String(model.muted));
    mute.title = model.muted ? "Unmute" : "Mute";
    setHtml(
      mute,
      model.muted
        ? html`<i class="bi bi-mic-mute-fill" aria-hidden="true"></i>`
        : html`<i class="bi bi-mic" aria-hidden="true"></i>`,
    );
  }
}

/** Redraws the drawn anchor cards in place, so that their Join and Leave follow the call. */
function redrawAnchorCards() {
  for (const message of state.messages) if (isHuddleAnchor(message)) updateMessageContent(message.id);
}

let lastInCall = false;

function onManagerState(current) {
  drawHuddleBar(current);
  // Speaking and mute changes come many times a second; the cards only change with the call.
  const inCall = !!current?.active;
  if (inCall !== lastInCall) {
    lastInCall = inCall;
    redrawAnchorCards();
  }
}

/**
 * Asks the manager about a channel's active huddle: the sidebar indicator follows the answer,
 * and the viewed channel's anchor card too. A failure clears the indicator rather than leave a
 * possibly dead "Join" behind.
 * @param {number} channelId
 */
export async function refreshChannelHuddleIndicator(channelId) {
  const huddles = manager();
  if (!huddles) return;
  const id = Number(channelId);
  const knownAnchor = state.activeHuddles[id]?.thread_message_id ?? null;
  try {
    const entry = entryFromList(await huddles.list(id));
    if (entry) state.activeHuddles[id] = entry;
    else delete state.activeHuddles[id];
    renderSidebar();
    if (state.currentChannel?.id !== id) return;
    const change = listChange(knownAnchor, entry);
    if (change.action === "reload") await loadMessages();
    else if (change.action === "redraw") updateMessageContent(change.anchorId);
  } catch (error) {
    console.warn("Huddle indicator refresh failed for channel", id, error);
    delete state.activeHuddles[id];
    renderSidebar();
  }
}

function reconcileTick() {
  try {
    const channel = state.currentChannel;
    if (!manager() || !channel || !pollRefreshes(channel.id, managerState())) return;
    refreshChannelHuddleIndicator(channel.id).catch((error) =>
      console.warn("Huddle reconciliation poll failed:", error),
    );
  } catch (error) {
    console.warn("Huddle reconciliation tick threw:", error);
  }
}

let pollTimer = null;

/** Wires the view to the manager: its state callback, the first drawing and the poll. */
export function initHuddleUI() {
  const huddles = manager();
  if (!huddles) return;
  huddles.setOnStateChange(onManagerState);
  const current = managerState();
  lastInCall = !!current?.active;
  drawHuddleBar(current);
  if (pollTimer === null) pollTimer = setInterval(reconcileTick, HUDDLE_POLL_MS);
}

/**
 * Hands a live huddle frame to the huddle manager; a frame it rejects is logged and dropped.
 * @param {any} frame
 */
export function huddleFrame(frame) {
  const huddles = manager();
  if (!huddles || typeof huddles.handleWsEvent !== "function") return;
  try {
    huddles.handleWsEvent(frame);
  } catch (error) {
    console.warn("Huddle manager rejected a live frame:", error);
  }
}
