// What the live dispatcher, the channel view and the message list need from views that import
// them (the members list, the leave, the huddle view, the emoji picker, the typing line): index.js
// fills these in; until then each does nothing. They keep the feature folders from importing each
// other both ways.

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
  /** Joins or leaves the viewed channel's huddle (the anchor card's button). */
  toggleHuddle() {},
  /** Opens the emoji picker to react to a message. @param {number} _messageId @param {Event} [_event] */
  openReactionPicker(_messageId, _event) {},
  /** Forgets who is typing (the viewed channel changed). */
  clearTyping() {},
};
