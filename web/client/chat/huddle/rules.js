// The huddle view's rules, as pure functions: what the in-call bar shows, which button an anchor
// card carries, when the reconciliation poll asks again, and what an indicator answer changes.

/** How often the viewed channel's huddle is asked for again: the server ends abandoned huddles
 * (every 5 minutes) without telling the browsers. */
export const HUDDLE_POLL_MS = 30000;

/**
 * @typedef {{ user_name?: string, user_id?: number, speaking?: boolean, muted?: boolean }} Participant
 * @typedef {{ id?: number, channel_id?: number, thread_message_id?: number|null }} Room
 * @typedef {{ active?: boolean, room?: Room|null, participants?: Participant[], muted?: boolean }} ManagerState
 * @typedef {{ thread_message_id?: number|null, participant_count?: number }} HuddleEntry
 */

/**
 * A participant's tooltip: the name, plus " (speaking)" while speaking.
 * @param {string} name
 * @param {boolean} speaking
 */
export function participantTooltip(name, speaking) {
  return speaking ? `${name} (speaking)` : name;
}

/**
 * What the in-call bar and the header button show for a manager state.
 * @param {ManagerState|null|undefined} managerState
 * @param {string} channelName the name of the channel the call belongs to
 */
export function barModel(managerState, channelName) {
  const inCall = !!managerState?.active;
  if (!inCall) return { inCall, label: "Huddle", title: "Huddle", participants: [], muted: false };
  const participants = (Array.isArray(managerState.participants) ? managerState.participants : [])
    .filter((p) => p && typeof p === "object")
    .map((p) => {
      const name = String(p.user_name ?? "");
      const speaking = !!p.speaking;
      return { name, speaking, muted: !!p.muted, tooltip: participantTooltip(name, speaking) };
    });
  return { inCall, label: "In huddle", title: `Huddle in #${channelName}`, participants, muted: !!managerState.muted };
}

/**
 * Whether the poll refreshes the viewed channel's indicator: a channel is viewed and the user is
 * not in that channel's huddle (no call, or a call in another channel).
 * @param {number|null|undefined} viewedChannelId
 * @param {ManagerState|null|undefined} managerState
 */
export function pollRefreshes(viewedChannelId, managerState) {
  if (viewedChannelId === null || viewedChannelId === undefined) return false;
  if (!managerState?.active) return true;
  const roomChannel = managerState.room?.channel_id;
  return roomChannel === undefined || roomChannel === null || Number(roomChannel) !== Number(viewedChannelId);
}

/**
 * The channel's entry after an answer of the manager's list: its first huddle, or none.
 * @param {unknown} answer
 * @returns {HuddleEntry|null}
 */
export function entryFromList(answer) {
  if (!Array.isArray(answer) || answer.length === 0) return null;
  const first = answer[0];
  return first && typeof first === "object" ? first : null;
}

/**
 * What an indicator refresh does to the viewed channel's message list, given the anchor of the
 * huddle known before and the entry just answered: "reload" when the known huddle is gone (its
 * anchor now shows as ended), "redraw" the live anchor's card in place, or nothing.
 * @param {number|null|undefined} knownAnchor
 * @param {HuddleEntry|null} entry
 * @returns {{action: "reload"} | {action: "redraw", anchorId: number} | {action: "none"}}
 */
export function listChange(knownAnchor, entry) {
  const anchor = entry?.thread_message_id;
  const hasAnchor = anchor !== undefined && anchor !== null;
  const known = knownAnchor !== undefined && knownAnchor !== null;
  if (known && (!entry || !hasAnchor || Number(anchor) !== Number(knownAnchor))) return { action: "reload" };
  if (hasAnchor) return { action: "redraw", anchorId: Number(anchor) };
  return { action: "none" };
}

/**
 * The text of a failure, for "Failed to start huddle: {message}".
 * @param {unknown} error
 */
export function failureText(error) {
  if (error && typeof error === "object" && "message" in error && error.message) return String(error.message);
  return String(error ?? "unknown error");
}
