// The life of a short notice (a toast): added to the page, left for a while, faded out and
// removed. The pages draw their notices differently; this is the part they share.

/**
 * @typedef {object} NoticeTiming
 * @property {number} visibleMs how long the notice stays before it starts to fade
 * @property {number} fadeMs how long the fade lasts before the element is removed
 * @property {(element: HTMLElement) => void} [enter] run on the next animation frame after the
 *   element joined the page (to start a slide-in transition); left out, the element comes as it is
 * @property {(element: HTMLElement) => void} fade starts the fade-out
 */

/**
 * The role that makes a screen reader read the notice: "alert" (at once) for failures and
 * warnings, "status" (politely) otherwise.
 * @param {boolean} urgent
 */
export function noticeRole(urgent) {
  return urgent ? "alert" : "status";
}

/**
 * Adds the notice to its parent and removes it after its time.
 * @param {HTMLElement} parent
 * @param {HTMLElement} element
 * @param {NoticeTiming} timing
 */
export function showNotice(parent, element, { visibleMs, fadeMs, enter, fade }) {
  parent.appendChild(element);
  if (enter) requestAnimationFrame(() => enter(element));
  setTimeout(() => {
    fade(element);
    setTimeout(() => element.remove(), fadeMs);
  }, visibleMs);
}
