// Views that other modules redraw without importing them (the thread panel, the huddle
// indicator, the member count), so that the data modules do not depend on every view. The
// entry module installs the real functions; until a view exists its hook does nothing.

export const hooks = {
  /** Redraws the open thread panel. */
  renderThread() {},
  /** Redraws the huddle indicator of a channel. @param {number} _channelId */
  refreshHuddleIndicator(_channelId) {},
  /** Refreshes the header's member count. */
  refreshMemberCount() {},
  /** Reloads the pinned-messages list when it is open. */
  reloadPinnedIfOpen() {},
  /** Reopens the members list with fresh data when it is open. */
  reloadMembersIfOpen() {},
  /** Loads the workspace's canvases. */
  loadCanvases() {},
  /** Opens the thread of a message. @param {number} _messageId */
  openThread(_messageId) {},
  /** Closes the thread panel. */
  closeThread() {},
  /** Starts editing a message. @param {number} _messageId */
  editMessage(_messageId) {},
  /** A channel's newest messages have been drawn. @param {any} _channel */
  messagesLoaded(_channel) {},
  /** Hands a live huddle frame to the huddle manager. */
  huddleFrame(_frame) {},
};
