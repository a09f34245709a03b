// The page's two published values.

function metaContent(name) {
  const element = document.querySelector(`meta[name="${name}"]`);
  return element ? element.getAttribute("content") : null;
}

/** The mount prefix, without trailing slashes ("" at the root). */
export const BASE_PATH = (metaContent("base-path") ?? "").replace(/\/+$/, "");

/** Where JSON-RPC calls go ("/rpc" when the page does not say). */
export const RPC_PATH = metaContent("rpc-path") ?? "/rpc";
