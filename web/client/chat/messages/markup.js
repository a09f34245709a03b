// The markup of messages, date dividers, huddle cards and the empty state. Record text enters
// only through `html`, which escapes it; the rendered Markdown is set into `.msg-text` later.
// Everything drawn comes in as arguments (the viewer, names, counts, the huddle card's action):
// these functions read no state and no page, so they run under node as they run in the page.
import { html } from "../../shared/dom.js";
/** @typedef {import("../../shared/dom.js").SafeHtml} SafeHtml */
import { avatarStyle, dateStr, initials, timeStr } from "../../shared/format.js";
import { previewableImageType, replyCountText, summarizeReactions } from "./rules.js";
/** @typedef {import("../core/state.js").Message} Message */

/**
 * "0 B", "512 B", "1.5 KB", "1 MB": at most one decimal, a trailing ".0" dropped.
 * @param {number|undefined} bytes
 */
export function formatSize(bytes) {
  const size = Number(bytes) || 0;
  if (size <= 0) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  const index = Math.min(units.length - 1, Math.floor(Math.log(size) / Math.log(1024)));
  const value = (size / 1024 ** index).toFixed(1).replace(/\.0$/, "");
  return `${value} ${units[index]}`;
}

function fullTime(timestamp) {
  return `${dateStr(timestamp)} ${timeStr(timestamp)}`;
}

/**
 * @param {string} name
 * @param {string} [className]
 * @param {string | SafeHtml} [extra] attributes added to the avatar, already safe
 */
export function avatarMarkup(name, className = "msg-avatar", extra = "") {
  return html`<div class="${className}" style="${avatarStyle(name)}" aria-hidden="true"${extra}>${initials(name)}</div>`;
}

/** @param {Message} message */
export function attachmentsMarkup(message) {
  const attachments = Array.isArray(message.attachments) ? message.attachments : [];
  if (attachments.length === 0) return html``;
  const entries = attachments.map((attachment) => {
    const name = attachment.filename || "file";
    const size = formatSize(attachment.size_bytes);
    if (previewableImageType(attachment.mime_type)) {
      return html`<div class="msg-attachment-image" role="button" tabindex="0" data-attachment-id="${attachment.id}" title="Click to download ${name}">
        <img id="att-img-${attachment.id}" alt="${name}" hidden>
        <div class="msg-attachment-caption"><i class="bi bi-image" aria-hidden="true"></i> ${name} <span class="msg-attachment-size">(${size})</span></div></div>`;
    }
    return html`<a class="msg-attachment-link" href="#" role="button" data-attachment-id="${attachment.id}" title="Download ${name}"><i class="bi bi-download" aria-hidden="true"></i> ${name} <span class="msg-attachment-size">(${size})</span></a>`;
  });
  return html`<div class="msg-attachments">${entries}</div>`;
}

/**
 * @param {Message} message
 * @param {number|undefined} viewerId the signed-in user, whose reactions are marked "mine"
 */
export function reactionsMarkup(message, viewerId) {
  const chips = summarizeReactions(message.reactions, viewerId);
  if (chips.length === 0) return html``;
  return html`<div class="msg-reactions">${chips.map(
    (chip) =>
      html`<span class="msg-reaction${chip.mine ? " mine" : ""}" role="button" tabindex="0" data-msg-id="${message.id}" data-emoji="${chip.emoji}" aria-pressed="${String(chip.mine)}" aria-label="${chip.emoji} ${chip.count}"><span class="emoji">${chip.emoji}</span> ${chip.count}</span>`,
  )}</div>`;
}

/** @param {number} messageId @param {number} count */
export function threadPreviewMarkup(messageId, count) {
  return html`<div class="msg-thread-preview" role="button" tabindex="0" data-thread-id="${messageId}"><span class="thread-count"><i class="bi bi-chat-dots" aria-hidden="true"></i> ${replyCountText(count)}</span></div>`;
}

function actionButton(action, icon, label, messageId, extra = "") {
  return html`<button type="button" class="msg-action-btn" data-action="${action}" data-msg-id="${messageId}" title="${label}" aria-label="${label}"${extra}><i class="bi ${icon}" aria-hidden="true"></i></button>`;
}

/**
 * The hover bar of a message; replies in the thread panel have no "Reply in thread", and only
 * the viewer's own messages offer Edit and Delete.
 * @param {Message} message
 * @param {number|undefined} viewerId the signed-in user
 * @param {{inThread?: boolean}} [options]
 */
export function actionBarMarkup(message, viewerId, { inThread = false } = {}) {
  const own = viewerId !== undefined && viewerId !== null && message.user_id === viewerId;
  const pinned = !!message.pinned;
  return html`<div class="msg-actions" role="toolbar" aria-label="Message actions">
    ${actionButton("react", "bi-emoji-smile", "React", message.id)}
    ${inThread ? html`` : actionButton("thread", "bi-chat-text", "Reply in thread", message.id)}
    ${actionButton("pin", pinned ? "bi-pin-angle-fill" : "bi-pin-angle", pinned ? "Unpin" : "Pin", message.id)}
    ${own ? actionButton("edit", "bi-pencil", "Edit", message.id) : html``}
    ${own ? actionButton("delete", "bi-trash", "Delete", message.id) : html``}
  </div>`;
}

/**
 * What a drawn message shows besides its record.
 * @typedef {object} MessageView
 * @property {boolean} continued it continues its author's group (no avatar, no header)
 * @property {boolean} long its text is clipped behind "Show more"
 * @property {string} authorName the name shown for its author
 * @property {number|null} authorId the author's id when the author is a known user
 * @property {number} replies its thread's reply count
 * @property {number|undefined} viewerId the signed-in user
 */

/**
 * One top-level message, its text left empty for the renderer.
 * @param {Message} message
 * @param {MessageView} view
 */
export function messageMarkup(message, { continued, long, authorName: name, authorId, replies, viewerId }) {
  const time = timeStr(message.created_at);
  return html`<div class="message${continued ? " msg-continued" : ""}${message.pinned ? " msg-pinned" : ""}" data-msg-id="${message.id}" data-user-id="${authorId ?? ""}">
    ${
      continued
        ? html`<span class="msg-time-hint" title="${fullTime(message.created_at)}">${time}</span>`
        : avatarMarkup(name, "msg-avatar", html` data-profile-user-id="${message.user_id ?? ""}"`)
    }
    <div class="msg-body">
      ${continued ? html`` : html`<div class="msg-header"><span class="msg-author" data-profile-user-id="${message.user_id ?? ""}">${name}</span><span class="msg-timestamp" title="${fullTime(message.created_at)}">${time}</span>${message.edited ? html`<span class="msg-edited">(edited)</span>` : html``}${message.pinned ? html`<span class="msg-pin-mark" title="Pinned"><i class="bi bi-pin-angle-fill" aria-hidden="true"></i></span>` : html``}</div>`}
      <div class="msg-text${long ? " msg-text-truncated" : ""}"></div>
      ${long ? html`<button type="button" class="msg-show-more">Show more</button>` : html``}
      ${attachmentsMarkup(message)}
      ${reactionsMarkup(message, viewerId)}
      ${replies > 0 ? threadPreviewMarkup(message.id, replies) : html``}
    </div>
    ${actionBarMarkup(message, viewerId)}
  </div>`;
}

/** @param {string} text */
export function dateDividerMarkup(text) {
  return html`<div class="msg-date-divider" role="separator"><span>${text}</span></div>`;
}

/**
 * The centred card of a huddle anchor, with a Join or Leave button as `action` says (none when
 * the huddle manager is missing: the card then only opens the huddle's thread).
 * @param {Message} message
 * @param {{replies: number, action: "join"|"leave"|null|string}} view
 */
export function huddleCardMarkup(message, { replies, action }) {
  const ended = message.kind === "huddle_ended";
  let joinButton = html``;
  if (action === "leave") {
    joinButton = html`<button type="button" class="btn btn-danger in-call" data-huddle-action="toggle"><i class="bi bi-telephone-x" aria-hidden="true"></i> Leave</button>`;
  } else if (action === "join") {
    joinButton = html`<button type="button" class="btn btn-primary" data-huddle-action="toggle"><i class="bi bi-headphones" aria-hidden="true"></i> Join</button>`;
  }
  return html`<div class="message msg-huddle" data-msg-id="${message.id}">
    <div class="msg-huddle-card${ended ? " ended" : ""}">
      <i class="bi bi-headphones" aria-hidden="true"></i>
      <div class="msg-huddle-info"><div class="msg-huddle-title">${message.content || "Huddle"}</div><div class="msg-huddle-time">${timeStr(message.created_at)}</div></div>
      <div class="msg-huddle-actions">${joinButton}<button type="button" class="btn" data-huddle-action="thread" data-thread-id="${message.id}">${replies > 0 ? replyCountText(replies) : "Open thread"}</button></div>
    </div>
  </div>`;
}

/** @param {string} channelName */
export function emptyStateMarkup(channelName) {
  return html`<div class="messages-empty"><i class="bi bi-chat-square-dots" aria-hidden="true"></i><h3>This is the beginning of #${channelName}</h3><p>Send a message to start the conversation.</p></div>`;
}
