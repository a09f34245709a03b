// Work that runs after rendered Markdown is in the page: diagrams and canvas cards. Both are
// asynchronous, so the list shows before they finish, and neither ever throws into the page.
import { timeAgo } from "../../shared/format.js";
import { renderDiagrams } from "../../shared/diagrams.js";
import { rpc } from "../core/rpc.js";

/** canvas id → preview record, for the life of the page */
const canvasPreviews = new Map();

async function hydrateCanvasCard(card, canvasId) {
  try {
    let preview = canvasPreviews.get(canvasId);
    if (!preview) {
      preview = await rpc("canvas.get_preview", { id: canvasId });
      canvasPreviews.set(canvasId, preview);
    }
    const title = card.querySelector(".canvas-card-title");
    if (title) title.textContent = preview?.title || "Untitled canvas";
    let sub = card.querySelector(".canvas-card-sub");
    if (!sub) {
      sub = document.createElement("span");
      sub.className = "canvas-card-sub";
      card.appendChild(sub);
    }
    sub.textContent = [preview?.creator_name, preview?.updated_at ? timeAgo(preview.updated_at) : ""]
      .filter(Boolean)
      .join(" · ");
  } catch {
    // The plain card stays.
  }
}

/** Gives every canvas card under `root` its title and author, once per card. */
export function hydrateCanvasCards(root) {
  for (const card of root.querySelectorAll(".canvas-card[data-canvas-id]")) {
    const canvasId = Number(card.getAttribute("data-canvas-id"));
    card.removeAttribute("data-canvas-id");
    hydrateCanvasCard(card, canvasId);
  }
}

/** Later work over drawn messages: image previews of attachments. Installed by the entry. */
export const insertHooks = { afterInsert: (_root) => {} };

/** The passes over freshly inserted content. */
export function afterInsert(root) {
  renderDiagrams(root);
  hydrateCanvasCards(root);
  insertHooks.afterInsert(root);
}
