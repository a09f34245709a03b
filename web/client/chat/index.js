// The chat page's script: wires the modules' hooks, publishes the page globals
// (page-contract.js) and `CollabChat` with `init` and `destroy`.
import { byId, escapeHtml } from "../shared/dom.js";
import { dateStr, initials, timeAgo, timeStr, userColor } from "../shared/format.js";
import {
  recordDmPeer,
  refreshMemberCount,
  renderChannelHeader,
  selectChannel,
  selectWorkspace,
  showWelcome,
  updateUnreadCounts,
} from "./sidebar/channels.js";
import { updateSendButton, updateThreadSendButton } from "./composer/composer.js";
import { closeThread, openThread } from "./messages/thread.js";
import { editMessage, onEditorSave } from "./messages/actions.js";
import { bindContextMenu } from "./messages/context-menu.js";
import { pinnedActions } from "./messages/pinned.js";
import { bindEmojiPicker, showEmojiPickerForMsg } from "./composer/emoji-picker.js";
import { onPageKey } from "./find/keys.js";
import { bindMentionAutocomplete } from "./composer/mentions-autocomplete.js";
import { insertHooks } from "./messages/passes.js";
import { bindCanvases } from "./composer/canvases.js";
import { loadOlder, onListScroll, reachedStart } from "./messages/history.js";
import { bindAttachmentStrips, loadImagePreviews } from "./composer/attachments.js";
import { hooks } from "./core/hooks.js";
import {
  huddleFrame,
  initHuddleUI,
  joinHuddleFromSidebar,
  refreshChannelHuddleIndicator,
  toggleHuddle,
} from "./huddle/view.js";
import { catchUp } from "./live/recover.js";
import { dispatchFrame, liveActions } from "./live/dispatch.js";
import { mentionActions } from "./live/mentions.js";
import { closeWebSocket, socketHandlers } from "./live/socket.js";
import { clearTypingUsers } from "./live/typing.js";
import { labelPage } from "./core/accessibility.js";
import { bindMessageList } from "./messages/message-events.js";
import { publishPageGlobals } from "./page-contract.js";
import { isHashChangeSuppressed, parseRoute } from "./core/route.js";
import { renderMarkdown } from "./core/render.js";
import { pickUser, startSession } from "./session.js";
import { scrollToMessage } from "./messages/list.js";
import { resetState, state } from "./core/state.js";
import { showToast } from "./core/toast.js";
import { reloadMembersIfOpen } from "./people/channel-dialogs.js";
import { isLeaving } from "./people/channel-details.js";

socketHandlers.onFrame = dispatchFrame;
socketHandlers.catchUp = catchUp;
Object.assign(liveActions, {
  catchUp,
  updateUnreadCounts,
  recordDmPeer,
  renderChannelHeader,
  showWelcome,
  refreshMemberCount,
});
mentionActions.updateUnreadCounts = updateUnreadCounts;
mentionActions.selectChannelById = (id) => {
  const channel = state.channels.find((c) => c.id === id);
  if (channel) selectChannel(channel);
};
insertHooks.afterInsert = loadImagePreviews;
// A pinned message older than the drawn ones: read back until it is there, or the start is.
pinnedActions.jumpTo = async (messageId) => {
  const drawn = () => document.querySelector(`#messages-container .message[data-msg-id="${messageId}"]`);
  while (!drawn() && !reachedStart() && (await loadOlder()));
  if (drawn()) scrollToMessage(messageId);
  else showToast("Message not found", "error");
};

Object.assign(hooks, {
  refreshHuddleIndicator: refreshChannelHuddleIndicator,
  huddleFrame,
  reloadMembersIfOpen,
  isLeaving,
  toggleHuddle,
  openReactionPicker: showEmojiPickerForMsg,
  clearTyping: clearTypingUsers,
});
publishPageGlobals();

// ---- listeners bound once, when the script loads ----

window.addEventListener("hashchange", async () => {
  if (isHashChangeSuppressed() || !state.currentUser) return;
  const route = parseRoute(location.hash);
  if (route.workspaceId !== null && route.workspaceId !== state.currentWorkspace?.id) {
    const workspace = state.workspaces.find((w) => w.id === route.workspaceId);
    if (workspace) await selectWorkspace(workspace);
  }
  if (route.channelId !== null && route.channelId !== state.currentChannel?.id) {
    const channel = state.channels.find((c) => c.id === route.channelId);
    if (channel) await selectChannel(channel);
  }
  if (route.threadId !== null) {
    if (state.threadParent?.id !== route.threadId) openThread(route.threadId);
  } else if (state.threadParent) {
    closeThread();
  }
  if (route.editId !== null) editMessage(route.editId);
  if (route.messageId !== null) {
    const target = route.messageId;
    setTimeout(() => scrollToMessage(target), 100);
  }
});

function channelRowTarget(event) {
  const row = /** @type {Element} */ (event.target).closest("[data-channel-id]");
  if (!row) return null;
  return state.channels.find((c) => c.id === Number(row.getAttribute("data-channel-id"))) ?? null;
}

function onChannelListActivate(event) {
  const indicator = /** @type {Element} */ (event.target).closest("[data-join-channel-id]");
  if (indicator) {
    joinHuddleFromSidebar(Number(indicator.getAttribute("data-join-channel-id")));
    return;
  }
  const channel = channelRowTarget(event);
  if (channel) selectChannel(channel);
}

function onDmListActivate(event) {
  const channel = channelRowTarget(event);
  if (channel) selectChannel(channel);
}

const activateOnKeys = (handler) => (event) => {
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    handler(event);
  }
};

byId("channels-list")?.addEventListener("click", onChannelListActivate);
byId("channels-list")?.addEventListener("keydown", activateOnKeys(onChannelListActivate));
byId("dm-list")?.addEventListener("click", onDmListActivate);
byId("dm-list")?.addEventListener("keydown", activateOnKeys(onDmListActivate));
byId("user-picker-list")?.addEventListener("click", (event) => {
  const item = /** @type {Element} */ (event.target).closest("[data-user-id]");
  if (!item) return;
  const user = state.users.find((u) => u.id === Number(item.getAttribute("data-user-id")));
  if (user) pickUser(user);
});
document.addEventListener("keydown", onPageKey);

// The editor page hands saved texts back through local storage.
window.addEventListener("storage", onEditorSave);

// Sidebar section headers open and close from the keyboard too.
for (const title of document.querySelectorAll(".section-header .section-title")) {
  title.addEventListener("keydown", (/** @type {KeyboardEvent} */ event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      /** @type {HTMLElement} */ (title).click();
    }
  });
}

// Text that arrives without a key press (paste, drop, dictation) also enables sending.
byId("msg-input")?.addEventListener("input", updateSendButton);
byId("thread-input")?.addEventListener("input", updateThreadSendButton);
byId("welcome-screen")?.addEventListener("click", (event) => {
  if (/** @type {Element} */ (event.target).closest('[data-welcome="retry"]')) location.reload();
});

// ---- the module ----

let boundAtFirstStart = false;

function init() {
  if (!boundAtFirstStart) {
    boundAtFirstStart = true;
    labelPage();
    bindMessageList();
    byId("messages-container")?.addEventListener("scroll", onListScroll, { passive: true });
    bindContextMenu();
    bindEmojiPicker();
    bindMentionAutocomplete();
    bindAttachmentStrips();
    bindCanvases();
  }
  const started = startSession();
  if (window.HuddleManager) started.then(() => initHuddleUI());
  return started;
}

function destroy() {
  closeWebSocket();
  clearInterval(state._notifInterval);
  clearTimeout(state.typingTimeout);
  clearTypingUsers();
  resetState();
}

window.CollabChat = {
  init,
  destroy,
  /** Exposed for embedding hosts and tests: message Markdown to safe HTML. */
  renderMarkdown,
  /** The shared helpers every view uses. */
  helpers: { userColor, initials, timeStr, dateStr, timeAgo, escapeHtml, showToast },
};
