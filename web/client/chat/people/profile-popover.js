// A person's profile, opened by a click on a message's avatar or author name (in the list or the
// thread panel) just under what was clicked.
import { elementFrom, html } from "../../shared/dom.js";
import { closeDialog, openDialog } from "../core/dialog.js";
import { startDm } from "./direct-messages.js";
import { personAvatar } from "../core/modal.js";
import { findUser } from "../core/people.js";
import { popoverPlacement, presenceOf } from "./people-rules.js";
import { state } from "../core/state.js";

const POPOVER_ID = "user-profile-popover";
const WIDTH = 300;

/** The element the open popover belongs to. @type {Element|null} */
let anchor = null;

function close() {
  anchor = null;
  closeDialog(POPOVER_ID);
}

/**
 * Opens a user's profile under an element.
 * @param {number} userId
 * @param {Element} element what was clicked
 */
export function showUserProfilePopover(userId, element) {
  const user = findUser(Number(userId));
  if (!user || !element) return;
  if (document.getElementById(POPOVER_ID)) close();
  const name = user.name ?? "";
  const status = presenceOf(user, state.presence);
  const self = state.currentUser && state.currentUser.id === user.id;
  const popover =
    elementFrom(html`<div id="${POPOVER_ID}" class="profile-popover" role="dialog" aria-labelledby="profile-name">
    <div class="profile-head">${personAvatar(name, 36)}
      <div class="profile-ident"><div class="profile-name" id="profile-name">${name}</div>
        <div class="profile-status"><span class="profile-dot${status === "online" ? " online" : ""}" aria-hidden="true"></span>${status}</div></div></div>
    ${user.email ? html`<div class="profile-line"><i class="bi bi-envelope" aria-hidden="true"></i><span>${user.email}</span></div>` : html``}
    ${user.alias ? html`<div class="profile-line"><i class="bi bi-at" aria-hidden="true"></i><span>${user.alias}</span></div>` : html``}
    ${user.status_text ? html`<div class="profile-line profile-status-text">"${user.status_text}"</div>` : html``}
    <div class="profile-actions">
      ${self ? html`` : html`<button type="button" class="btn btn-primary" data-profile-dm="${user.id}"><i class="bi bi-chat-dots" aria-hidden="true"></i>Send DM</button>`}
      <button type="button" class="btn" data-profile-close>Close</button>
    </div>
  </div>`);
  const box = element.getBoundingClientRect();
  const place = popoverPlacement(box, WIDTH, window.innerWidth);
  Object.assign(popover.style, { top: `${place.top}px`, left: `${place.left}px`, width: `${WIDTH}px` });
  popover.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    const dm = target.closest("[data-profile-dm]");
    if (dm) {
      const id = Number(dm.getAttribute("data-profile-dm"));
      close();
      startDm(id);
    } else if (target.closest("[data-profile-close]")) {
      close();
    }
  });
  popover.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
    }
  });
  anchor = element;
  openDialog(popover);
  // Below the window's edge it opens above the element instead (offsetHeight: the layout's
  // height, not the opening animation's scaled one).
  const height = popover.offsetHeight;
  if (place.top + height > window.innerHeight - 8 && box.top - height - 6 >= 8)
    popover.style.top = `${box.top - height - 6}px`;
}

function bind() {
  document.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    const trigger = target.closest?.(
      "#messages-container [data-profile-user-id], #thread-panel [data-profile-user-id]",
    );
    if (!trigger) return;
    const id = Number(trigger.getAttribute("data-profile-user-id"));
    if (Number.isInteger(id) && trigger.getAttribute("data-profile-user-id") !== "")
      showUserProfilePopover(id, trigger);
  });
  document.addEventListener("mousedown", (event) => {
    const popover = document.getElementById(POPOVER_ID);
    if (!popover) return;
    const target = /** @type {Node} */ (event.target);
    if (popover.contains(target) || (anchor && anchor.contains(target))) return;
    close();
  });
}

if (typeof document !== "undefined") bind();
