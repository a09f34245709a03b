// Every message enters the lists through these two functions, which add it to the records
// (messages/store.js: a record without an id or one already held is refused, so that a message
// delivered both as the answer of `message.send` and as a live event is shown once, whichever
// comes first) and draw it; a deleted one leaves through `dropMessage`.
import { appendMessage, removeMessageElement } from "./list.js";
import { addMessage, addReply, removeMessage } from "./store.js";
import { rpc } from "../core/rpc.js";
import { state } from "../core/state.js";
import { renderThread } from "./thread.js";

/**
 * Adds a top-level message of the viewed channel and draws it.
 * @returns {boolean} whether it was added
 */
export function insertMessage(message) {
  if (!addMessage(message)) return false;
  appendMessage(message);
  return true;
}

/**
 * Adds a reply to the open thread and redraws the panel.
 * @returns {boolean} whether it was added
 */
export function insertReply(message) {
  if (!addReply(message)) return false;
  try {
    renderThread();
  } catch (error) {
    console.error("thread redraw failed:", error);
  }
  return true;
}

/**
 * Takes a deleted message out of the records and off the page (the channel's list and the
 * thread panel).
 * @param {number} messageId
 * @returns {boolean} whether it was a reply of the open thread
 */
export function dropMessage(messageId) {
  const { fromThread } = removeMessage(messageId);
  removeMessageElement(messageId);
  return fromThread;
}

// One read.mark at a time: while one is on its way, only the newest position waits to follow
// it, so a burst of messages costs two calls instead of one each.
let readMarkInFlight = false;
let nextReadMark = null;

async function sendReadMarks() {
  readMarkInFlight = true;
  while (nextReadMark) {
    const params = nextReadMark;
    nextReadMark = null;
    await rpc("read.mark", params).catch(() => {});
  }
  readMarkInFlight = false;
}

/**
 * Moves the read position of the viewed channel to a message that just landed in it; a failure
 * is corrected at the next channel selection.
 */
export function advanceReadCursor(message) {
  if (!state.currentUser || !message || message.id === undefined) return;
  const params = { channel_id: message.channel_id, user_id: state.currentUser.id, last_read_msg: message.id };
  // A later message of the same channel supersedes a waiting one; another channel's goes next.
  if (
    nextReadMark &&
    nextReadMark.channel_id === params.channel_id &&
    nextReadMark.last_read_msg > params.last_read_msg
  )
    return;
  if (nextReadMark && nextReadMark.channel_id !== params.channel_id) {
    const waiting = nextReadMark;
    rpc("read.mark", waiting).catch(() => {});
  }
  nextReadMark = params;
  if (!readMarkInFlight) sendReadMarks();
}
