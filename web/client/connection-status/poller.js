// The connection status poller: runs a check at once and then every interval while the page is
// visible, shows the outcome on the dot and the label, publishes it in
// window._connectionStatusState, announces each change of it to the page's other scripts (the
// dashboard's RPC client listens) and tells the page. Everything it touches in the browser comes
// in through the host object, so that it runs the same against fakes.
//
// Checks are not serialised: the timer, the visibility change and the recheck button each start
// one, and the last to finish decides the state. A check started before the poller was started
// again belongs to the earlier start and is dropped when it finishes.

import { emptyRecord, runCheck } from "./check.js";
import { buildPopoverContent } from "./popover-content.js";
import { attachPopover } from "./popover.js";
import { STATE_CLASSES, STATES } from "./states.js";
import { injectStyles } from "./styles.js";

/** @typedef {import("./states.js").ConnectionState} ConnectionState */
/** @typedef {import("./check.js").CheckOutcome} CheckOutcome */

/**
 * @typedef {object} PollerOptions
 * @property {string} healthUrl fetched with GET for the server check
 * @property {() => unknown} [pingFn] resolves when the backend answers
 * @property {string} [dotId] id of the dot element, "status-dot" by default
 * @property {string} [labelId] id of the label element, "status-label" by default
 * @property {number} [intervalMs] polling period, 5000 by default
 * @property {(state: ConnectionState, detail: string | undefined) => void} [onStateChange]
 *   called after every check with the state and the failure text
 * @property {() => unknown} [extraInfoFn] resolves to extra popover rows ({ label, value })
 */

/**
 * @typedef {object} Timers
 * @property {(fn: () => void, ms: number) => unknown} setTimeout
 * @property {(id: unknown) => void} clearTimeout
 * @property {(fn: () => void, ms: number) => unknown} setInterval
 * @property {(id: unknown) => void} clearInterval
 */

/**
 * @typedef {object} PollerHost
 * @property {any} window gets `_connectionStatusState`; Bootstrap is looked up on it
 * @property {Document} document
 * @property {import("./check.js").CheckDeps["fetch"]} fetch
 * @property {Timers} timers
 * @property {((ms: number) => (AbortSignal | undefined)) | undefined} [timeoutSignal]
 * @property {() => Date} now
 * @property {(message: string) => void} [warn]
 * @property {(state: ConnectionState | undefined) => void} [announce] told each change of the
 *   published state (undefined again when the poller is started anew)
 */

/**
 * @typedef {object} ConnectionStatus
 * @property {(options: PollerOptions) => void} start stops any earlier polling and starts anew
 * @property {() => Promise<void>} pollNow runs one check at once; never rejects
 */

export const DEFAULTS = Object.freeze({ dotId: "status-dot", labelId: "status-label", intervalMs: 5000 });

/**
 * The options with defaults for those left out; null when they cannot work (no health URL).
 * @param {PollerOptions | undefined} given
 */
export function resolveOptions(given) {
  /** @type {Record<string, any>} */
  const options = { ...DEFAULTS };
  for (const [name, value] of Object.entries(given || {})) {
    if (value !== undefined && value !== null) options[name] = value;
  }
  if (typeof options.healthUrl !== "string" || options.healthUrl === "") return null;
  if (!(typeof options.intervalMs === "number" && Number.isFinite(options.intervalMs) && options.intervalMs > 0)) {
    options.intervalMs = DEFAULTS.intervalMs;
  }
  for (const name of ["pingFn", "onStateChange", "extraInfoFn"]) {
    if (typeof options[name] !== "function") delete options[name];
  }
  return /** @type {Required<Pick<PollerOptions, "healthUrl" | "dotId" | "labelId" | "intervalMs">> & PollerOptions} */ (
    options
  );
}

/**
 * @param {PollerHost} host
 * @returns {ConnectionStatus}
 */
export function createConnectionStatus(host) {
  const doc = host.document;
  /** @type {ReturnType<typeof resolveOptions>} */
  let options = null;
  /** Counts starts; a check only counts for the start it was begun under. */
  let generation = 0;
  /** @type {ConnectionState | undefined} */
  let state;
  let record = emptyRecord();
  let intervalId = null;
  /** @type {import("./popover.js").PopoverHandle | null} */
  let popover = null;
  let listening = false;

  /** @type {ConnectionState | undefined} */
  let published;

  /** @param {ConnectionState | undefined} next */
  function publish(next) {
    host.window._connectionStatusState = next;
    if (next === published) return;
    published = next;
    if (host.announce) {
      try {
        host.announce(next);
      } catch {
        // A listener's failure is not the poller's.
      }
    }
  }

  const element = (id) => (typeof doc.getElementById === "function" ? doc.getElementById(id) : null);
  const visible = () => doc.visibilityState !== "hidden";

  function redraw() {
    if (!popover) return;
    try {
      popover.redraw();
    } catch {
      // A popover that cannot be drawn must not end the check.
    }
  }

  /**
   * Shows the state a check ended in.
   * @param {CheckOutcome} outcome
   */
  function endCheck({ state: next, detail }) {
    const previous = state;
    state = next;
    publish(next);
    const look = STATES[next];
    const dot = element(options.dotId);
    if (dot) {
      dot.classList.add("status-dot");
      for (const name of STATE_CLASSES) dot.classList.toggle(name, look.dotClasses.includes(name));
      dot.setAttribute("title", look.tooltip);
    }
    const label = element(options.labelId);
    if (label) label.textContent = look.label;
    if (previous !== next) redraw();
    if (options.onStateChange) {
      try {
        options.onStateChange(next, detail);
      } catch {
        // The page's listener is not ours to fail on.
      }
    }
  }

  function pollNow() {
    if (!options) return Promise.resolve();
    const started = generation;
    const { healthUrl, pingFn, extraInfoFn } = options;
    const current = () => started === generation;
    return runCheck(record, {
      healthUrl,
      fetch: host.fetch,
      ping: pingFn && (() => pingFn()),
      extraInfo: extraInfoFn && (() => extraInfoFn()),
      timeoutSignal: host.timeoutSignal,
      now: host.now,
      redraw: () => {
        if (current()) redraw();
      },
    })
      .then((outcome) => {
        if (current()) endCheck(outcome);
      })
      .catch(() => {
        // runCheck settles every failure into a state; this only guards the page.
      });
  }

  function stopPolling() {
    if (intervalId !== null) host.timers.clearInterval(intervalId);
    intervalId = null;
  }

  function startPolling() {
    stopPolling();
    pollNow();
    intervalId = host.timers.setInterval(pollNow, options.intervalMs);
  }

  function onVisibilityChange() {
    if (!options) return;
    if (visible()) startPolling();
    else stopPolling();
  }

  function stop() {
    stopPolling();
    if (listening) doc.removeEventListener("visibilitychange", onVisibilityChange);
    listening = false;
    if (popover) popover.dispose();
    popover = null;
  }

  /** @param {PollerOptions} given */
  function start(given) {
    stop();
    generation += 1;
    state = undefined;
    record = emptyRecord();
    publish(undefined);
    options = resolveOptions(given);
    if (!options) {
      if (host.warn) host.warn("startConnectionStatusPoller: healthUrl is required");
      return;
    }
    injectStyles(doc);
    const dot = element(options.dotId);
    if (dot) {
      popover = attachPopover(dot, {
        host,
        content: () => buildPopoverContent(record, state, { withBackend: !!(options && options.pingFn) }),
        onRecheck: pollNow,
      });
    }
    doc.addEventListener("visibilitychange", onVisibilityChange);
    listening = true;
    if (visible()) startPolling();
  }

  return { start, pollNow };
}
