// The dashboard's JSON-RPC client: every backend call goes through `rpcCall`.
import { onConnectionState } from "../shared/connection-events.js";
import { createRpcClient, rpcErrorMessage } from "../shared/rpc.js";
import { RPC_PATH } from "./config.js";

export { rpcErrorMessage };

let requestCounter = 0;

/** The connection poller's state as it last announced it; undefined until it has one. */
let pollerState;
if (typeof window !== "undefined")
  onConnectionState(window, (state) => {
    pollerState = state;
  });

/**
 * Paints the navbar dot from a call's outcome, but only until the connection poller has reported
 * a state: from then on the poller alone owns the dot.
 * @param {boolean} up
 */
function markConnection(up) {
  if (pollerState !== undefined) return;
  const dot = document.getElementById("status-dot");
  if (dot) dot.className = up ? "status-dot" : "status-dot disconnected";
}

/**
 * Calls a backend method and returns its result. An answer that is not JSON (a proxy's error
 * page) fails with its HTTP status; a failure of the network marks the connection down.
 */
export const rpcCall = createRpcClient({
  url: RPC_PATH,
  nextId: () => ++requestCounter,
  statusOnUnreadable: true,
  onConnection: markConnection,
});
