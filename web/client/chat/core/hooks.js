// What the live dispatcher and the channel view need from views that import them (the members
// list, the leave, the huddle view): index.js fills these in; until then each does nothing.

export const hooks = {
  /** Redraws the huddle indicator of a channel. @param {number} _channelId */
  refreshHuddleIndicator(_channelId) {},
  /** Reopens the members list with fresh data when it is open. */
  reloadMembersIfOpen() {},
  /** Whether the user is leaving this channel (its `channel.removed` is then no removal). */
  isLeaving(_channelId) {
    return false;
  },
  /** Hands a live huddle frame to the huddle manager. */
  huddleFrame(_frame) {},
};
