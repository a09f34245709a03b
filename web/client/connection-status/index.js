// Served as /static/js/connection-status.js. The chat page and the dashboard start it with
//
//   startConnectionStatusPoller({ healthUrl, pingFn, dotId, labelId, intervalMs, ... })
//
// and the popover's button (or anyone) runs a check at once with _connectionStatusPollNow().
// The current state is published in window._connectionStatusState, and each change of it is
// announced on window as the event "connection-status:change" (shared/connection-events.js).

import { announceConnectionState } from "../shared/connection-events.js";
import { createConnectionStatus } from "./poller.js";

const timeoutSignal =
  typeof AbortSignal !== "undefined" && typeof AbortSignal.timeout === "function"
    ? (ms) => AbortSignal.timeout(ms)
    : undefined;

const poller = createConnectionStatus({
  window,
  document,
  // Looked up at call time, so that a page (or a test) that replaces fetch is followed.
  fetch: (url, init) => window.fetch(url, init),
  timers: {
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(/** @type {number} */ (id)),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(/** @type {number} */ (id)),
  },
  timeoutSignal,
  now: () => new Date(),
  warn: (message) => console.warn(message),
  announce: (state) => announceConnectionState(window, state),
});

/** @param {import("./poller.js").PollerOptions} options */
window.startConnectionStatusPoller = (options) => {
  try {
    poller.start(options);
  } catch (failure) {
    console.warn("connection status: could not start", failure);
  }
};

window._connectionStatusPollNow = () => poller.pollNow();
