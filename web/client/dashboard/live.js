// The messages tab's live socket. This server pushes events per user, not per channel, so the
// dashboard listens on /ws/user/{id} of the identity the front proxy gives (`user.me`) and the
// messages tab keeps the frames of the channel it shows. Without an identity (development mode
// without a user) it stays "Disconnected" and does not try.
import { BASE_PATH } from "./config.js";
import { rpcCall } from "./rpc.js";
import { $ } from "./ui.js";

/** What to do with an event frame; installed by the messages tab. */
export const liveHandlers = { onFrame: (_frame) => {} };

/** @type {WebSocket|null} */
let socket = null;
/** undefined until `user.me` has answered; null without an identity */
let me;
// Bumped by every close, so that an open waiting for `user.me` knows it is no longer wanted.
let generation = 0;

function showStatus(connected) {
  const status = $("ws-status");
  if (!status) return;
  status.textContent = connected ? "Connected to real-time channel" : "Disconnected";
  status.classList.toggle("text-success", connected);
  status.classList.toggle("text-danger", !connected);
}

async function identity() {
  if (me === undefined) {
    const answer = await rpcCall("user.me");
    me = answer && answer.authenticated && answer.user ? answer.user : null;
  }
  return me;
}

/**
 * The socket URL: ws: or wss: after the page's protocol, the host, the base path and the user.
 * @param {{ protocol: string, host: string }} where
 * @param {string} basePath
 * @param {number|string} userId
 */
export function liveSocketUrl(where, basePath, userId) {
  const scheme = where.protocol === "https:" ? "wss" : "ws";
  return `${scheme}://${where.host}${basePath}/ws/user/${encodeURIComponent(String(userId))}`;
}

/** Opens the socket unless it is open or opening. */
export async function openLiveSocket() {
  if (socket && (socket.readyState === WebSocket.OPEN || socket.readyState === WebSocket.CONNECTING)) return;
  const wanted = generation;
  let user = null;
  try {
    user = await identity();
  } catch {
    // The next refresh asks again.
  }
  if (wanted !== generation || socket) return;
  if (!user || user.id === undefined || user.id === null) {
    showStatus(false);
    return;
  }
  const ws = new WebSocket(liveSocketUrl(location, BASE_PATH, user.id));
  socket = ws;
  ws.onopen = () => {
    if (socket === ws) showStatus(true);
  };
  ws.onmessage = (event) => {
    if (socket !== ws) return;
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch {
      return; // not JSON: ignored
    }
    if (!frame || typeof frame !== "object") return;
    // The server closes a socket that leaves its heartbeat unanswered.
    if (frame.type === "ping") {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "pong" }));
      return;
    }
    liveHandlers.onFrame(frame);
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    showStatus(false);
  };
  ws.onerror = () => {};
}

/** Closes the socket; the status reads "Disconnected". */
export function closeLiveSocket() {
  generation += 1;
  const ws = socket;
  socket = null;
  if (ws) {
    try {
      ws.close();
    } catch {
      // already closed
    }
  }
  showStatus(false);
}
