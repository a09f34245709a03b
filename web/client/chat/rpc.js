// The JSON-RPC client: every backend call of the chat goes through `rpc`.
import { BASE_PATH } from "./config.js";

/** A bearer token an embedding host shell may have left in local storage. */
function hostToken() {
  try {
    return localStorage.getItem("orvo_os_jwt") || localStorage.getItem("orvo_os_session_token") || "";
  } catch {
    return "";
  }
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
 * Calls a backend method through the server's relay and returns its result; fails with the
 * error's message, or with the parser's error when the answer is not JSON.
 * @param {string} method
 * @param {object} [params]
 * @returns {Promise<any>}
 */
export async function rpc(method, params = {}) {
  const headers = { "Content-Type": "application/json" };
  const token = hostToken();
  if (token) headers.Authorization = "Bearer " + token;
  const response = await fetch(BASE_PATH + "/rpc", {
    method: "POST",
    headers,
    body: JSON.stringify({ jsonrpc: "2.0", method, params, id: 1 }),
  });
  const reply = JSON.parse(await response.text());
  if (reply && reply.error !== undefined && reply.error !== null) throw new Error(rpcErrorMessage(reply.error));
  return reply ? reply.result : undefined;
}

/**
 * Calls a method whose result is a list; anything else counts as an empty list.
 * @param {string} method
 * @param {object} [params]
 * @returns {Promise<any[]>}
 */
export async function rpcList(method, params = {}) {
  const result = await rpc(method, params);
  return Array.isArray(result) ? result : [];
}
