// The dashboard's JSON-RPC client: every backend call goes through `rpcCall`.
import { RPC_PATH } from "./config.js";

let requestCounter = 0;

/**
 * Paints the navbar dot from a call's outcome, but only until the connection poller has reported
 * a state: from then on the poller alone owns the dot.
 * @param {boolean} up
 */
function markConnection(up) {
  if (window._connectionStatusState !== undefined) return;
  const dot = document.getElementById("status-dot");
  if (dot) dot.className = up ? "status-dot" : "status-dot disconnected";
}

/**
 * The message of a JSON-RPC error object: its `message`, or the whole error as JSON text.
 * @param {any} error
 */
export function rpcErrorMessage(error) {
  if (error && typeof error === "object" && error.message) return String(error.message);
  return JSON.stringify(error);
}

/**
 * Calls a backend method and returns its result. An answer that is not JSON (a proxy's error
 * page) fails with its HTTP status; a failure of the network marks the connection down.
 * @param {string} method
 * @param {object} [params]
 * @returns {Promise<any>}
 */
export async function rpcCall(method, params = {}) {
  const id = ++requestCounter;
  try {
    const response = await fetch(RPC_PATH, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id, method, params }),
    });
    const text = await response.text();
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new Error(`HTTP ${response.status}${text.trim() ? ": " + text.trim().slice(0, 200) : ""}`);
    }
    markConnection(true);
    if (reply && reply.error !== undefined && reply.error !== null) throw new Error(rpcErrorMessage(reply.error));
    return reply ? reply.result : undefined;
  } catch (failure) {
    if (/fetch/i.test(String(failure?.message))) markConnection(false);
    throw failure;
  }
}
