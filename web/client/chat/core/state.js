// The client state, one object shared by every module and published as `window.state`.

/**
 * @typedef {{ id: number, name?: string, email?: string, alias?: string, status?: string,
 *              status_text?: string, local?: boolean }} User
 * @typedef {{ id: number, name?: string }} Workspace
 * @typedef {{ id: number, name?: string, description?: string, kind?: string,
 *              is_private?: boolean, members?: number[] }} Channel
 * @typedef {{ id: number, channel_id: number, user_id?: number, content?: string,
 *              created_at?: string, thread_id?: number|null, kind?: string,
 *              reactions?: {emoji: string, user_id: number}[], pinned?: boolean,
 *              attachments?: object[], edited?: boolean }} Message
 */

/** The fields and their values at the start of a session. */
export function initialState() {
  return {
    /** @type {User|null} */ currentUser: null,
    /** @type {Workspace|null} */ currentWorkspace: null,
    /** @type {Channel|null} */ currentChannel: null,
    /** @type {Workspace[]} */ workspaces: [],
    /** @type {Channel[]} */ channels: [],
    /** @type {User[]} */ users: [],
    // messages, unconfirmedSends and threadReplies (and their records' fields) are written by
    // messages/store.js only.
    /** @type {Message[]} */ messages: [],
    /** @type {Set<number>} own messages shown from the send answer, their live event not yet in */
    unconfirmedSends: new Set(),
    /** @type {Message|null} */ threadParent: null,
    /** @type {Message[]} */ threadReplies: [],
    /** @type {Record<number, number>} message id → reply count */ threadCounts: {},
    pendingAttachments: [],
    threadPendingAttachments: [],
    /** @type {Record<number, number>} channel id → unread count, only counts above zero */
    unreadCounts: {},
    /** user id → display name, plus "_timeout_{id}" → that user's expiry timer */
    typingUsers: {},
    typingTimeout: null,
    canvases: [],
    /** @type {WebSocket|null} */ ws: null,
    lastSeq: 0,
    /** @type {Record<number, {status: string, last_seen: string|null}>} */ presence: {},
    /** @type {Record<number, number>} direct-message channel id → the other participant */
    dmPeers: {},
    activeHuddles: {},
    wsHasConnectedBefore: false,
    /** No numbered frame has come on the current socket yet (see advanceSeq). */
    wsAwaitingFirstSeq: false,
    // _wsBackoffMs, _notifInterval and _unreadMentions are absent until first used.
  };
}

export const state = initialState();

/** Returns every field to its initial value, in place, so that references stay valid. */
export function resetState() {
  for (const key of Object.keys(state)) delete state[key];
  Object.assign(state, initialState());
}
