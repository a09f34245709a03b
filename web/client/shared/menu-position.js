// Where a menu opened at the pointer goes so that it stays inside the window.

/**
 * @typedef {object} MenuFit
 * @property {"flip"|"pull-in"} [overflow] what happens on an axis where the menu would cross the
 *   window's right or bottom edge: "flip" moves it left or up by its own size (to the pointer's
 *   other side), "pull-in" moves it back so that it ends `margin` px inside the edge
 * @property {number} [minBox] the menu counts as at least this wide and tall (a menu measured
 *   before its items are drawn still gets room)
 * @property {number} [margin] the room kept between the menu and the edge
 */

/**
 * The menu's top left corner, never above or left of the window.
 * @param {{ x: number, y: number }} pointer
 * @param {{ width: number, height: number }} menu
 * @param {{ width: number, height: number }} view
 * @param {MenuFit} [fit]
 * @returns {{ left: number, top: number }}
 */
export function placeMenu(pointer, menu, view, { overflow = "flip", minBox = 0, margin = 0 } = {}) {
  const along = (at, extent, size) => {
    const box = Math.max(minBox, extent);
    if (at + box + margin <= size) return at;
    return overflow === "flip" ? at - box : size - box - margin;
  };
  return {
    left: Math.max(0, along(pointer.x, menu.width, view.width)),
    top: Math.max(0, along(pointer.y, menu.height, view.height)),
  };
}
