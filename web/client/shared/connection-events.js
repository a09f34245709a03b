// The connection dot's state, told to whoever on the page wants it. The connection-status script
// and the page's own script are separate bundles: the state crosses between them as an event on
// window, "connection-status:change", whose detail is { state } (undefined while the poller has
// no state yet, as after a start).

export const CONNECTION_STATUS_EVENT = "connection-status:change";

/**
 * @param {EventTarget} target window
 * @param {string|undefined} state
 */
export function announceConnectionState(target, state) {
  target.dispatchEvent(new CustomEvent(CONNECTION_STATUS_EVENT, { detail: { state } }));
}

/**
 * Calls the listener with every state announced from now on.
 * @param {EventTarget} target window
 * @param {(state: string|undefined) => void} listener
 */
export function onConnectionState(target, listener) {
  target.addEventListener(CONNECTION_STATUS_EVENT, (event) =>
    listener(/** @type {CustomEvent} */ (event).detail?.state),
  );
}
