// The diagram pass over rendered Markdown that is already in the page: every placeholder the
// converter made for a "mermaid" block becomes an SVG, or its source as code when the renderer
// fails. Used by the chat and the dashboard alike; it never throws into the page.
import { escapeHtml } from "./dom.js";
import { takeDiagramSource } from "./markdown.js";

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

/**
 * Renders every diagram placeholder under `root` that has not been rendered yet.
 * @param {ParentNode} root
 * @returns {Promise<void>} settles when the queued diagrams are drawn
 */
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
