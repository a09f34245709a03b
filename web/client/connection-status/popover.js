// The details popover on the status dot, made with the page's Bootstrap popover component
// (`bootstrap.Popover`). The page may load Bootstrap after us, so the set-up looks for it again
// every 250 ms, 20 times, and then gives up: the dot keeps working without a popover.
//
// Bootstrap sanitises the content it shows with its allow-list; ours adds the table and the
// button. Every text from a check is escaped before that (popover-content.js), so the sanitiser
// is a second line, not the first.

import { setHtml } from "../shared/dom.js";
import { POPOVER_TITLE, RECHECK_CLASS } from "./popover-content.js";
import { POPOVER_CLASS } from "./styles.js";

/** @typedef {import("../shared/dom.js").SafeHtml} SafeHtml */

export const SETUP_RETRY_MS = 250;
export const SETUP_RETRIES = 20;

/**
 * @typedef {object} Timers
 * @property {(fn: () => void, ms: number) => unknown} setTimeout
 * @property {(id: unknown) => void} clearTimeout
 */

/**
 * @typedef {object} PopoverHost
 * @property {{bootstrap?: {Popover?: any}}} window where Bootstrap's global lives
 * @property {Document} document
 * @property {Timers} timers
 */

/**
 * @typedef {object} PopoverHandle
 * @property {() => void} redraw replaces the open popover's body with fresh content
 * @property {() => void} dispose removes the popover, its listeners and any pending set-up
 */

/**
 * Bootstrap's allow-list plus the elements of our content.
 * @param {any} Popover
 */
function allowListOf(Popover) {
  const base = (Popover.Default && Popover.Default.allowList) || {};
  return { ...base, table: [], tbody: [], tr: [], td: [], button: ["type"] };
}

/**
 * Sets up the popover on the dot.
 * @param {HTMLElement} dot
 * @param {object} params
 * @param {PopoverHost} params.host
 * @param {() => SafeHtml} params.content builds the body from the last check
 * @param {() => void} params.onRecheck the body's recheck button was clicked
 * @returns {PopoverHandle}
 */
export function attachPopover(dot, { host, content, onRecheck }) {
  const { document: doc, timers } = host;
  let popover = null;
  let retryTimer = null;
  let retries = 0;

  // The popover element while Bootstrap shows it (the dot points to it while it is open).
  function openElement() {
    const id = dot.getAttribute("aria-describedby");
    const element = id ? doc.getElementById(id) : null;
    return element && element.classList.contains(POPOVER_CLASS) ? element : null;
  }

  function setUp() {
    retryTimer = null;
    const Popover = host.window.bootstrap && host.window.bootstrap.Popover;
    if (typeof Popover !== "function") {
      if (retries < SETUP_RETRIES) {
        retries += 1;
        retryTimer = timers.setTimeout(setUp, SETUP_RETRY_MS);
      }
      return;
    }
    try {
      // One popover per dot: an earlier one (from an earlier start) would toggle as well.
      const earlier = typeof Popover.getInstance === "function" ? Popover.getInstance(dot) : null;
      if (earlier) earlier.dispose();
      popover = new Popover(dot, {
        trigger: "click",
        placement: "bottom",
        offset: [0, 7],
        html: true,
        title: POPOVER_TITLE,
        content: () => content().text,
        customClass: POPOVER_CLASS,
        allowList: allowListOf(Popover),
        popperConfig: (config) => ({
          ...config,
          // A little room to the window's edge, little enough that the arrow still reaches the
          // chat page's dot in the corner without running into the popover's rounded corner.
          modifiers: [...(config.modifiers || []), { name: "preventOverflow", options: { padding: 2 } }],
        }),
      });
    } catch {
      popover = null;
    }
  }

  /** @param {Event} event */
  function onDocumentClick(event) {
    const target = /** @type {any} */ (event.target);
    const open = openElement();
    const inPopover = !!(open && target && open.contains(target));
    if (inPopover && typeof target.closest === "function" && target.closest(`.${RECHECK_CLASS}`)) {
      onRecheck();
      return;
    }
    // A click anywhere else than the dot (which toggles) and the open popover hides it.
    if (!popover || inPopover || (target && dot.contains(target))) return;
    try {
      popover.hide();
    } catch {
      // Bootstrap refuses when the dot was taken out of the page; nothing to hide then.
    }
  }

  doc.addEventListener("click", onDocumentClick);
  setUp();

  return {
    redraw() {
      if (!popover) return;
      const open = openElement();
      const body = open && open.querySelector(".popover-body");
      if (!body) return;
      setHtml(body, content());
      if (typeof popover.update === "function") popover.update();
    },
    dispose() {
      if (retryTimer !== null) timers.clearTimeout(retryTimer);
      retryTimer = null;
      doc.removeEventListener("click", onDocumentClick);
      if (popover) {
        try {
          popover.dispose();
        } catch {
          // Already gone with its element.
        }
      }
      popover = null;
    },
  };
}
