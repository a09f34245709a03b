// Typing notices: our own start and stop frames, and the line naming who else is typing.
import { byId } from "../../shared/dom.js";
import { state } from "../core/state.js";
import { typingLine } from "./rules.js";

const TYPING_STOP_AFTER_MS = 3000;
const TYPING_EXPIRES_AFTER_MS = 5000;
const TIMER_PREFIX = "_timeout_";

function socketOpen() {
  return !!state.ws && state.ws.readyState === WebSocket.OPEN;
}

function send(frame) {
  if (socketOpen()) state.ws.send(JSON.stringify(frame));
}

/** Names of the users typing now, in the order they started. */
export function typingNames() {
  return Object.keys(state.typingUsers)
    .filter((key) => !key.startsWith(TIMER_PREFIX))
    .map((key) => state.typingUsers[key]);
}

export function renderTypingLine() {
  const line = byId("typing-indicator");
  if (line) line.textContent = typingLine(typingNames());
}

/** Forgets everyone typing (channel switch, sign-out) and their timers. */
export function clearTypingUsers() {
  for (const [key, value] of Object.entries(state.typingUsers)) {
    if (key.startsWith(TIMER_PREFIX)) clearTimeout(value);
  }
  state.typingUsers = {};
  renderTypingLine();
}

/**
 * Applies a typing frame of another user in the viewed channel.
 * @param {{type: string, user_id: number, user_name?: string}} frame
 */
export function applyTypingNotice(frame) {
  const userId = frame.user_id;
  const timerKey = TIMER_PREFIX + userId;
  clearTimeout(state.typingUsers[timerKey]);
  delete state.typingUsers[timerKey];
  if (frame.type === "typing.start") {
    state.typingUsers[userId] = frame.user_name || "Someone";
    state.typingUsers[timerKey] = setTimeout(() => {
      delete state.typingUsers[userId];
      delete state.typingUsers[timerKey];
      renderTypingLine();
    }, TYPING_EXPIRES_AFTER_MS);
  } else {
    delete state.typingUsers[userId];
  }
  renderTypingLine();
}

/** Called on every key press in the main composer. */
export function noteOwnTyping() {
  const channel = state.currentChannel;
  const user = state.currentUser;
  if (!socketOpen() || !channel || !user) return;
  if (state.typingTimeout === null) {
    send({ type: "typing.start", channel_id: channel.id, user_id: user.id, user_name: user.name });
  }
  clearTimeout(state.typingTimeout);
  state.typingTimeout = setTimeout(() => {
    state.typingTimeout = null;
    const current = state.currentChannel;
    if (current && state.currentUser)
      send({ type: "typing.stop", channel_id: current.id, user_id: state.currentUser.id });
  }, TYPING_STOP_AFTER_MS);
}

/** After a message went out: stop typing at once. */
export function stopOwnTyping() {
  clearTimeout(state.typingTimeout);
  state.typingTimeout = null;
  const channel = state.currentChannel;
  if (channel && state.currentUser)
    send({ type: "typing.stop", channel_id: channel.id, user_id: state.currentUser.id });
}
