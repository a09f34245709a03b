// The start of a session: who the user is (the front proxy's identity, or a pick in development
// mode), signing in, and the screens shown when there is nobody or no backend.
import { byId, html, setHtml } from "../shared/dom.js";
import { avatarStyle, initials } from "../shared/format.js";
import { selectChannel, selectWorkspace } from "./sidebar/channels.js";
import { showFirstRunSetup } from "./first-run.js";
import { connectWebSocket } from "./live/socket.js";
import { requestNotificationPermission, startMentionPolling } from "./live/mentions.js";
import { renderMessages, scrollToMessage } from "./messages/list.js";
import { findUser } from "./core/people.js";
import { renderSidebar } from "./sidebar/sidebar.js";
import { focusComposer } from "./core/accessibility.js";
import { editMessage } from "./messages/actions.js";
import { openThread } from "./messages/thread.js";
import { parseRoute } from "./core/route.js";
import { rpc } from "./core/rpc.js";
import { state } from "./core/state.js";
import { showToast } from "./core/toast.js";
/** @typedef {import("./core/state.js").User} User */

const USER_KEY = "orvo-collab-user-id";

function storageGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Private windows may refuse storage; the picker then asks again next time.
  }
}

/** Replaces the welcome screen's content with a notice and a "Retry" button. */
function showWelcomeNotice(markup) {
  const welcome = byId("welcome-screen");
  if (!welcome) return;
  welcome.removeAttribute("hidden");
  byId("channel-view")?.setAttribute("hidden", "");
  setHtml(welcome, markup);
}

function showNoUsers() {
  showWelcomeNotice(html`<div class="welcome-mark"><i class="bi bi-people" aria-hidden="true"></i></div>
    <h2>No users yet</h2>
    <p>The database is empty: there is nobody to sign in as.</p>
    <p class="welcome-detail">Restart the backend with its demo data (<code>orvo_assistance_server --seed</code>), or create a user from the browser console:</p>
    <pre class="welcome-code"><code>rpc('user.create', { name: 'Ada', email: 'ada@example.com' })</code></pre>
    <button type="button" class="btn btn-primary" data-welcome="retry">Retry</button>`);
}

function showCannotConnect(error) {
  showWelcomeNotice(html`<div class="welcome-mark welcome-mark-error"><i class="bi bi-plug" aria-hidden="true"></i></div>
    <h2>Cannot connect</h2>
    <p>Make sure orvo_assistance_server is running.</p>
    <code class="welcome-error">${error && error.message ? error.message : String(error)}</code>
    <button type="button" class="btn btn-primary" data-welcome="retry">Retry</button>`);
}

/** Lists the users to pick from (development mode without a proxy identity). */
export function showUserPicker() {
  const picker = byId("user-picker");
  const list = byId("user-picker-list");
  if (!picker || !list) return;
  setHtml(
    list,
    html`${state.users.map(
      (user) => html`<button type="button" class="user-picker-item" data-user-id="${user.id}">
      <div class="avatar" style="${avatarStyle(user.name ?? "")}" aria-hidden="true">${initials(user.name ?? "")}</div>
      <span class="user-picker-text"><span class="user-picker-name">${user.name ?? ""}</span><span class="user-picker-email">${user.email ?? ""}</span></span>
    </button>`,
    )}`,
  );
  picker.hidden = false;
  picker.setAttribute("role", "dialog");
  picker.setAttribute("aria-modal", "true");
  picker.setAttribute("aria-label", "Who are you?");
  list.querySelector("button")?.focus();
}

function hideUserPicker() {
  const picker = byId("user-picker");
  if (picker) picker.hidden = true;
}

function renderSidebarUser(user) {
  const box = byId("sidebar-user");
  if (!box) return;
  setHtml(
    box,
    html`<div class="avatar avatar-md" style="${avatarStyle(user.name ?? "")}" aria-hidden="true">${initials(user.name ?? "")}<span class="presence-dot online"></span></div>
    <div class="user-meta"><div class="user-name">${user.name ?? ""}</div><div class="user-status">Online</div></div>`,
  );
}

/** Goes to the workspace, channel and action the location hash names. */
export async function navigateToHash() {
  const route = parseRoute(location.hash);
  const workspace = route.workspaceId === null ? null : state.workspaces.find((w) => w.id === route.workspaceId);
  if (!workspace) {
    if (state.workspaces.length > 0) await selectWorkspace(state.workspaces[0]);
    return;
  }
  await selectWorkspace(workspace);
  if (route.channelId === null) return;
  const channel = state.channels.find((c) => c.id === route.channelId);
  if (!channel) return;
  if (state.currentChannel?.id !== channel.id) await selectChannel(channel);
  if (route.threadId !== null) openThread(route.threadId);
  else if (route.editId !== null) editMessage(route.editId);
  else if (route.messageId !== null) {
    const target = route.messageId;
    setTimeout(() => scrollToMessage(target), 100);
  }
}

/**
 * Signs in as a user: the socket, mention polling, then the workspace.
 * @param {User} user
 */
export async function pickUser(user) {
  if (!user) return;
  state.currentUser = user;
  storageSet(USER_KEY, String(user.id));
  hideUserPicker();
  renderSidebarUser(user);
  connectWebSocket();
  startMentionPolling();
  requestNotificationPermission();
  if (state.workspaces.length === 0) {
    showFirstRunSetup({ selectWorkspace, switchUser });
    return;
  }
  if (parseRoute(location.hash).workspaceId !== null) await navigateToHash();
  else await selectWorkspace(state.workspaces[0]);
  showToast(`Signed in as ${user.name}`);
  focusComposer();
}

/** From the first-run form: forget the pick and choose again. */
function switchUser() {
  storageSet(USER_KEY, null);
  state.currentUser = null;
  showUserPicker();
}

/** Finds out who the user is and signs in, or shows the picker or a notice. */
export async function startSession() {
  try {
    const me = await rpc("user.me");
    if (me && me.authenticated && me.user) {
      state.users = [me.user];
      const workspaces = await rpc("workspace.list");
      state.workspaces = Array.isArray(workspaces) ? workspaces : [];
      rpc("user.list")
        .then((users) => {
          if (!Array.isArray(users) || users.length <= 1) return;
          state.users = users;
          // Names drawn before the list arrived read "Unknown"; draw them again.
          renderSidebar();
          if (state.currentChannel && state.messages.length > 0) renderMessages();
        })
        .catch((error) => console.warn("user.list background refresh failed:", error));
      await pickUser(me.user);
      return;
    }
    const [workspaces, users] = await Promise.all([rpc("workspace.list"), rpc("user.list")]);
    state.workspaces = Array.isArray(workspaces) ? workspaces : [];
    state.users = Array.isArray(users) ? users : [];
    if (state.users.length === 0) {
      showNoUsers();
      return;
    }
    const storedId = Number(storageGet(USER_KEY));
    const stored = storageGet(USER_KEY) !== null ? findUser(storedId) : null;
    if (stored) await pickUser(stored);
    else if (state.users.length === 1) await pickUser(state.users[0]);
    else showUserPicker();
  } catch (error) {
    console.error("session start failed:", error);
    showCannotConnect(error);
  }
}
