// The chat page's globals, all in one place. Modules never call each other through these: they
// import. The globals exist for code outside this bundle:
// - the inline onclick/oninput/onkeydown handlers of web/templates/chat.html;
// - the huddle script (`window.HuddleManager`) and its page functions;
// - an embedding host and the browser tests, which read `window.state` and call `rpc`, and the
//   remaining actions that an embedding page may bind to its own controls.
import { selectChannel, updateUnreadCounts } from "./sidebar/channels.js";
import {
  autoGrow,
  handleInputKey,
  handleThreadKey,
  insertFormat,
  insertPrefix,
  sendMessage,
  sendThreadReply,
} from "./composer/composer.js";
import { closeThread, openThread, toggleThreadParent } from "./messages/thread.js";
import { copyMessageText, deleteMessage, editMessage, togglePin } from "./messages/actions.js";
import { closeContextMenu } from "./messages/context-menu.js";
import { showPinnedMessages } from "./messages/pinned.js";
import { filterEmojis, pickEmoji, showEmojiPickerForMsg, toggleEmojiPicker } from "./composer/emoji-picker.js";
import { toggleReaction } from "./messages/reactions.js";
import { insertMention } from "./composer/mentions-autocomplete.js";
import {
  createCanvas,
  filterCanvasPicker,
  hideCanvasPicker,
  openCanvas,
  showCanvasPicker,
} from "./composer/canvases.js";
import { downloadAttachment } from "./messages/download.js";
import {
  removePendingAttachment,
  removeThreadPendingAttachment,
  showAttachmentPicker,
} from "./composer/attachments.js";
import {
  huddleLeave,
  huddleToggleMute,
  initHuddleUI,
  joinHuddleFromSidebar,
  refreshChannelHuddleIndicator,
  toggleHuddle,
} from "./huddle/view.js";
import { scrollToNewest } from "./messages/list.js";
import { rpc } from "./core/rpc.js";
import { pickUser } from "./session.js";
import { filterChannels, toggleSection } from "./sidebar/sidebar.js";
import { state } from "./core/state.js";
import { pickWorkspace, toggleWorkspaceSwitcher } from "./sidebar/workspace-switcher.js";
import { browseChannels, createChannel, showCreateChannelModal, showMembersPanel } from "./people/channel-dialogs.js";
import { leaveChannel, showAddPeopleModal, showChannelDetailsPanel } from "./people/channel-details.js";
import {
  dmSearchKey,
  filterDmUsers,
  pickDmUser,
  setDmAcActive,
  showNewDmModal,
  startDm,
} from "./people/direct-messages.js";
import { showUserProfilePopover } from "./people/profile-popover.js";
import { showSearchModal } from "./find/search.js";
import { showNotifications } from "./find/notifications.js";
import { showKeyboardShortcuts } from "./find/shortcuts.js";

/** Called by the inline handlers of web/templates/chat.html. */
const inlineHandlers = {
  sendMessage,
  handleInputKey,
  autoGrow,
  insertFormat,
  insertPrefix,
  scrollToBottom: scrollToNewest,
  filterChannels,
  toggleSection,
  closeThread,
  sendThreadReply,
  handleThreadKey,
  showPinnedMessages,
  toggleEmojiPicker,
  filterEmojis,
  showAttachmentPicker,
  createCanvas,
  showCanvasPicker,
  hideCanvasPicker,
  filterCanvasPicker,
  toggleWorkspaceSwitcher,
  showCreateChannelModal,
  browseChannels,
  showMembersPanel,
  showChannelDetailsPanel,
  showNewDmModal,
  toggleHuddle,
  huddleLeave,
  huddleToggleMute,
  showSearchModal,
  showNotifications,
  showKeyboardShortcuts,
};

/**
 * The huddle view's other page functions (toggleHuddle, huddleLeave and huddleToggleMute are
 * inline handlers above), for the huddle script and its page.
 */
const huddleFunctions = { joinHuddleFromSidebar, initHuddleUI, refreshChannelHuddleIndicator };

/**
 * The rest of the published surface: the state and the RPC client (read by embedding hosts and
 * the browser tests), and the actions an embedding page may call on its own.
 */
const hostSurface = {
  rpc,
  state,
  selectChannel,
  pickUser,
  updateUnreadCounts,
  openThread,
  toggleThreadParent,
  editMessage,
  deleteMessage,
  togglePin,
  copyMessageText,
  closeContextMenu,
  toggleReaction,
  addReaction: toggleReaction,
  showEmojiPickerForMsg,
  pickEmoji,
  insertMention,
  removePendingAttachment,
  removeThreadPendingAttachment,
  downloadAttachment,
  openCanvas,
  pickWorkspace,
  createChannel,
  showAddPeopleModal,
  leaveChannel,
  filterDmUsers,
  dmSearchKey,
  setDmAcActive,
  pickDmUser,
  startDm,
  showUserProfilePopover,
};

/** Assigns the page globals; called once when the script loads. */
export function publishPageGlobals() {
  Object.assign(window, inlineHandlers, huddleFunctions, hostSurface);
}
