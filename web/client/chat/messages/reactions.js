// Reacting to a message: the chip toggles the current user's reaction with that emoji.
import { updateReactions } from "./list.js";
import { findMessage, updateMessage } from "./store.js";
import { rpc } from "../core/rpc.js";
import { state } from "../core/state.js";

/**
 * Toggles the current user's reaction; the live "message.reacted" later brings the server's list.
 * @param {number} messageId
 * @param {string} emoji
 */
export async function toggleReaction(messageId, emoji) {
  const user = state.currentUser;
  if (!user) return;
  const id = Number(messageId);
  try {
    const result = await rpc("message.toggle_react", { message_id: id, user_id: user.id, emoji });
    const message = findMessage(id);
    if (!message) return;
    const reactions = Array.isArray(message.reactions) ? message.reactions : [];
    const mine = (r) => r.emoji === emoji && r.user_id === user.id;
    // The live list may already be here; adding or removing twice must not count twice.
    if (result && result.action === "removed") updateMessage(id, { reactions: reactions.filter((r) => !mine(r)) });
    else if (!reactions.some(mine)) updateMessage(id, { reactions: [...reactions, { emoji, user_id: user.id }] });
    updateReactions(id);
  } catch (error) {
    console.warn("message.toggle_react failed:", error);
  }
}
