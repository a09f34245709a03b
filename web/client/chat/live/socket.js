// One WebSocket per tab to /ws/user/{id}: resumes after a drop from the last `seq` seen,
// reconnects with a growing delay, and catches up through RPC whatever the gap.
import { BASE_PATH } from "../core/config.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";
import { FIRST_RECONNECT_DELAY_MS, isRefusal, nextReconnectDelay, socketUrl } from "./rules.js";

/** Installed by the entry module: the frame dispatcher and the catch-up. */
export const socketHandlers = {
  onFrame: (_frame) => {},
  catchUp: async () => {},
};

let reconnectTimer = null;

/** Opens the socket unless one is open or connecting. */
export function connectWebSocket() {
  if (!state.currentUser) return;
  if (state.ws && (state.ws.readyState === WebSocket.OPEN || state.ws.readyState === WebSocket.CONNECTING)) return;
  if (state.ws) {
    try {
      state.ws.close();
    } catch {
      // already closed
    }
    state.ws = null;
  }
  clearTimeout(reconnectTimer);
  reconnectTimer = null;
  const userId = state.currentUser.id;
  const url = socketUrl(location, BASE_PATH, userId, {
    hasConnectedBefore: state.wsHasConnectedBefore,
    lastSeq: state.lastSeq,
  });
  const ws = new WebSocket(url);
  state.ws = ws;
  state.wsAwaitingFirstSeq = true;

  ws.onopen = () => {
    if (state.ws !== ws) return;
    const reconnect = state.wsHasConnectedBefore;
    state.wsHasConnectedBefore = true;
    state._wsBackoffMs = FIRST_RECONNECT_DELAY_MS;
    if (reconnect) socketHandlers.catchUp();
  };

  ws.onmessage = (event) => {
    if (state.ws !== ws) return;
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch {
      console.warn("WS bad JSON", event.data);
      return;
    }
    socketHandlers.onFrame(frame);
  };

  ws.onclose = (event) => {
    // A socket replaced or abandoned by destroy() has no say any more.
    if (state.ws !== ws) return;
    state.ws = null;
    if (isRefusal(event.code)) {
      console.warn("WebSocket refused by the server:", event.code, event.reason);
      showToast(`Connection closed: ${event.reason || "code " + event.code}`, "error");
      return;
    }
    scheduleReconnect();
  };
  // Errors end in a close, which decides.
  ws.onerror = () => {};
}

function scheduleReconnect() {
  if (!state.currentUser || reconnectTimer !== null) return;
  const delay = state._wsBackoffMs || FIRST_RECONNECT_DELAY_MS;
  state._wsBackoffMs = nextReconnectDelay(delay);
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    connectWebSocket();
  }, delay);
}

/** Closes the socket for good (sign-out); its close handler finds no user and stays quiet. */
export function closeWebSocket() {
  clearTimeout(reconnectTimer);
  reconnectTimer = null;
  const ws = state.ws;
  state.ws = null;
  if (ws) {
    try {
      ws.close();
    } catch {
      // already closed
    }
  }
}

/** Sends a frame when the socket is open. */
export function sendFrame(frame) {
  if (state.ws && state.ws.readyState === WebSocket.OPEN) state.ws.send(JSON.stringify(frame));
}
