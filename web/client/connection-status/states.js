// The three connection states and how each one shows: the dot's classes and tooltip, the label
// next to it, and the heading of the details popover.

/** @typedef {"connected" | "backend-down" | "disconnected"} ConnectionState */

/**
 * @typedef {object} StatePresentation
 * @property {string[]} dotClasses classes the dot carries in this state, besides `status-dot`
 * @property {string} tooltip the dot's title
 * @property {string} label text of the label element (empty hides it on the pages)
 * @property {string} heading first line of the popover
 * @property {string} color colour of that heading
 */

/** Every class the poller may put on the dot besides `status-dot`. */
export const STATE_CLASSES = ["backend-down", "disconnected"];

/** @type {Readonly<Record<ConnectionState, StatePresentation>>} */
export const STATES = Object.freeze({
  connected: {
    dotClasses: [],
    tooltip: "Connected — click for details",
    label: "",
    heading: "Connected",
    color: "#3fb950",
  },
  "backend-down": {
    dotClasses: ["backend-down"],
    tooltip: "Backend unreachable — click for details",
    label: "backend down",
    heading: "Backend Down",
    color: "#f0a500",
  },
  disconnected: {
    dotClasses: ["disconnected"],
    tooltip: "Disconnected — click for details",
    label: "disconnected",
    heading: "Disconnected",
    color: "#f85149",
  },
});

/**
 * The state whose heading the popover shows: before the first check (no state yet) it is
 * "disconnected".
 * @param {ConnectionState | undefined} state
 * @returns {ConnectionState}
 */
export function shownState(state) {
  return state !== undefined && Object.prototype.hasOwnProperty.call(STATES, state) ? state : "disconnected";
}
