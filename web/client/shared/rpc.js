// The JSON-RPC client of both pages: a POST of one call to the server's relay, the answer read
// as JSON, the call failing with the error's message. Each page makes its own client with
// createRpcClient, saying where calls go and how it wants to hear about the connection.

/**
 * The message of a JSON-RPC error object: its `message`, or the whole error as JSON text.
 * @param {any} error
 * @returns {string}
 */
export function rpcErrorMessage(error) {
  if (error && typeof error === "object" && error.message) return String(error.message);
  return JSON.stringify(error);
}

/** How much of an unreadable answer's body goes into its error. */
export const UNREADABLE_ANSWER_EXCERPT = 200;

/**
 * The failure of an answer that is not JSON (a proxy's error page): its HTTP status and the
 * start of its text.
 * @param {number} status
 * @param {string} body
 * @returns {Error}
 */
export function unreadableAnswerError(status, body) {
  const text = body.trim();
  return new Error(`HTTP ${status}${text ? ": " + text.slice(0, UNREADABLE_ANSWER_EXCERPT) : ""}`);
}

/**
 * Whether a failure came from the network rather than from an answer: the browsers' fetch
 * failures name fetch ("Failed to fetch", "NetworkError when attempting to fetch resource").
 * @param {unknown} failure
 */
export function isNetworkFailure(failure) {
  return /fetch/i.test(String(/** @type {any} */ (failure)?.message));
}

/**
 * @typedef {object} RpcClientOptions
 * @property {string} url where calls are posted
 * @property {() => Record<string, string>} [headers] headers added to each call
 * @property {() => number} [nextId] the id of the next call (1 for every call when left out)
 * @property {boolean} [statusOnUnreadable] an answer that is not JSON fails with its HTTP status
 *   (unreadableAnswerError) instead of the parser's error
 * @property {(up: boolean) => void} [onConnection] told true when an answer was read, false when
 *   a call failed on the network
 * @property {(url: string, init: object) => Promise<{ status: number, text: () => Promise<string> }>} [fetch]
 *   the fetch to use; the page's, looked up at each call, when left out
 */

/**
 * @param {RpcClientOptions} options
 * @returns {(method: string, params?: object) => Promise<any>} calls a backend method and returns
 *   its result
 */
export function createRpcClient(options) {
  const { url, headers, nextId = () => 1, statusOnUnreadable = false, onConnection } = options;
  return async function call(method, params = {}) {
    const id = nextId();
    try {
      const init = {
        method: "POST",
        headers: { "Content-Type": "application/json", ...(headers ? headers() : {}) },
        body: JSON.stringify({ jsonrpc: "2.0", method, params, id }),
      };
      const response = await (options.fetch ? options.fetch(url, init) : fetch(url, init));
      const text = await response.text();
      let reply;
      try {
        reply = JSON.parse(text);
      } catch (parseError) {
        throw statusOnUnreadable ? unreadableAnswerError(response.status, text) : parseError;
      }
      if (onConnection) onConnection(true);
      if (reply && reply.error !== undefined && reply.error !== null) throw new Error(rpcErrorMessage(reply.error));
      return reply ? reply.result : undefined;
    } catch (failure) {
      if (onConnection && isNetworkFailure(failure)) onConnection(false);
      throw failure;
    }
  };
}
