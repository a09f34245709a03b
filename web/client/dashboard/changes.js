// The shape of every change the dashboard makes to the backend's data: (ask first,) the call,
// what follows it (closing the dialog, clearing its fields), the success toast, the reload of
// what shows the data; a failure anywhere on the way is the toast "Error: {message}".
import { rpcCall } from "./rpc.js";
import { showError, showToast } from "./toasts.js";
import { confirmed } from "./ui.js";

/**
 * @typedef {object} Change
 * @property {string} [confirm] the question asked first; declined, nothing happens
 * @property {string} method the backend method
 * @property {object} params its params
 * @property {() => unknown} [then] after the call succeeded, before the toast; awaited
 * @property {string} [done] the success toast (none when left out)
 * @property {() => Promise<unknown>} [reload] after the toast; awaited
 */

/**
 * Makes one change and shows how it went.
 * @param {Change} change
 * @returns {Promise<void>}
 */
export async function applyChange({ confirm, method, params, then, done, reload }) {
  if (confirm !== undefined && !confirmed(confirm)) return;
  try {
    await rpcCall(method, params);
    if (then) await then();
    if (done !== undefined) showToast(done);
    if (reload) await reload();
  } catch (error) {
    showError(error);
  }
}
