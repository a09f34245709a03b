// The right-click menu of workspace, channel, user, group and message rows: Edit, Archive (a
// channel not archived yet) and Delete, kept inside the window.
import { placeMenu } from "../shared/menu-position.js";
import { runAction } from "./registry.js";
import { $ } from "./ui.js";

/** @type {{ kind: string, id: string } | null} */
let target = null;

function hideMenu() {
  const menu = $("ctx-menu");
  if (menu) menu.style.display = "none";
  target = null;
}

function openMenu(event, row) {
  const menu = $("ctx-menu");
  if (!menu) return;
  event.preventDefault();
  const kind = row.getAttribute("data-ctx-kind");
  target = { kind, id: row.getAttribute("data-id") };
  const archive = $("ctx-archive-btn");
  if (archive) archive.style.display = kind === "channel" && row.getAttribute("data-archived") !== "1" ? "" : "none";
  const edit = $("ctx-edit-btn");
  if (edit) edit.style.display = kind === "message" && row.getAttribute("data-deleted") === "1" ? "none" : "";
  menu.style.left = `${event.clientX}px`;
  menu.style.top = `${event.clientY}px`;
  menu.style.display = "block";
  // After layout the menu knows its size; it turns to the pointer's other side at an edge.
  const { left, top } = placeMenu(
    { x: event.clientX, y: event.clientY },
    { width: menu.offsetWidth, height: menu.offsetHeight },
    { width: window.innerWidth, height: window.innerHeight },
    { overflow: "flip" },
  );
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

function runOnTarget(action) {
  const chosen = target;
  hideMenu();
  if (chosen) runAction(chosen.kind, action, chosen.id);
}

export const ctxEdit = () => runOnTarget("edit");
export const ctxArchive = () => runOnTarget("archive");
export const ctxDelete = () => runOnTarget("delete");

export function wireContextMenu() {
  document.addEventListener("contextmenu", (event) => {
    const row = /** @type {Element} */ (event.target).closest?.("[data-ctx-kind][data-id]");
    if (row) openMenu(event, row);
    else hideMenu();
  });
  document.addEventListener("mousedown", (event) => {
    const menu = $("ctx-menu");
    if (event.button === 0 && menu && !menu.contains(/** @type {Node} */ (event.target))) hideMenu();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") hideMenu();
  });
  window.addEventListener("blur", hideMenu);
}
