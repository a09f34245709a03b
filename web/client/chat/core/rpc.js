// The chat's JSON-RPC client: every backend call of the chat goes through `rpc`, posted to
// {base path}/rpc with the bearer token an embedding host may have left, always with id 1.
import { createRpcClient, rpcErrorMessage } from "../../shared/rpc.js";
import { BASE_PATH } from "./config.js";

export { rpcErrorMessage };

/** A bearer token an embedding host shell may have left in local storage. */
function hostToken() {
  try {
    return localStorage.getItem("orvo_os_jwt") || localStorage.getItem("orvo_os_session_token") || "";
  } catch {
    return "";
  }
}

/**
 * Calls a backend method through the server's relay and returns its result; fails with the
 * error's message, or with the parser's error when the answer is not JSON.
 */
export const rpc = createRpcClient({
  url: BASE_PATH + "/rpc",
  headers: () => {
    const token = hostToken();
    return token ? { Authorization: "Bearer " + token } : {};
  },
});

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
