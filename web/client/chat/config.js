// Where this page is mounted, read once when the script loads.

function readBasePath() {
  if (typeof document === "undefined") return "";
  const meta = document.querySelector('meta[name="base-path"]');
  const content = meta ? meta.getAttribute("content") : "";
  if (content) return content;
  return typeof window !== "undefined" && window.COLLAB_BASE ? String(window.COLLAB_BASE) : "";
}

export const BASE_PATH = readBasePath();
