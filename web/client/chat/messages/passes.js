// Work that runs after rendered Markdown is in the page: diagrams and canvas cards. Both are
// asynchronous, so the list shows before they finish, and neither ever throws into the page.
import { escapeHtml } from "../../shared/dom.js";
import { timeAgo } from "../../shared/format.js";
import { takeDiagramSource } from "../markdown.js";
import { rpc } from "../rpc.js";

/** canvas id → preview record, for the life of the page */
const canvasPreviews = new Map();

// The diagram renderer keeps global state while it works, so diagrams render one at a time.
let diagramQueue = Promise.resolve();

async function renderDiagram(container, source) {
  const mermaid = window.mermaid;
  const svgId = container.id + "-svg";
  try {
    if (!mermaid || typeof mermaid.render !== "function") throw new Error("diagram renderer not loaded");
    const { svg, bindFunctions } = await mermaid.render(svgId, source);
    container.innerHTML = svg;
    if (typeof bindFunctions === "function") bindFunctions(container);
    container.classList.add("mermaid-rendered");
  } catch {
    // The renderer may leave its scratch element behind after a syntax error.
    document.getElementById(svgId)?.remove();
    document.getElementById("d" + svgId)?.remove();
    container.innerHTML = `<pre><code>${escapeHtml(source)}</code></pre>`;
    container.classList.add("mermaid-failed");
  }
}

/** Renders every diagram placeholder under `root` that has not been rendered yet. */
export function renderDiagrams(root) {
  for (const container of root.querySelectorAll(".mermaid-container")) {
    const attribute = container.getAttribute("data-mermaid-source");
    const kept = takeDiagramSource(container.id);
    if (attribute === null && kept === undefined) continue;
    container.removeAttribute("data-mermaid-source");
    const source = kept ?? attribute;
    diagramQueue = diagramQueue.then(() => renderDiagram(container, source));
  }
  return diagramQueue;
}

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
