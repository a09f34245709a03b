// The API docs tab: the backend's OpenRPC description from `rpc.discover`, or from the
// openrpc.json next to the RPC path when that fails, grouped by the name's first part.
import { html, setHtml } from "../shared/dom.js";
import { docHeader, groupMethods, openrpcFallbackUrl, paramTypeText } from "./api-docs-rules.js";
import { RPC_PATH } from "./config.js";
import { rpcCall } from "./rpc.js";
import { $ } from "./ui.js";

async function fetchDescription() {
  try {
    const doc = await rpcCall("rpc.discover");
    if (doc && Array.isArray(doc.methods)) return doc;
  } catch {
    // The document next to the RPC path is the fallback.
  }
  const response = await fetch(openrpcFallbackUrl(RPC_PATH));
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return response.json();
}

function paramsTable(params) {
  if (!Array.isArray(params) || params.length === 0) return html`<div class="small text-body-secondary">None</div>`;
  return html`<table class="table table-sm api-params mb-3"><thead><tr><th>Name</th><th>Type</th><th></th><th>Description</th></tr></thead><tbody>
    ${params.map(
      (param) => html`<tr><td><code>${param?.name ?? ""}</code></td>
      <td class="small">${paramTypeText(param?.schema)}</td>
      <td>${param?.required ? html`<span class="badge text-bg-warning">required</span>` : html`<span class="badge badge-soft">optional</span>`}</td>
      <td class="small">${param?.description ?? ""}</td></tr>`,
    )}</tbody></table>`;
}

function methodItem(method, id) {
  const result = method?.result && typeof method.result === "object" ? method.result : null;
  return html`<div class="accordion-item">
    <h3 class="accordion-header"><button class="accordion-button collapsed" type="button" data-bs-toggle="collapse"
        data-bs-target="#${id}" aria-expanded="false" aria-controls="${id}">
      <code class="me-3">${method?.name ?? ""}</code><span class="small text-body-secondary text-truncate">${method?.description ?? ""}</span></button></h3>
    <div id="${id}" class="accordion-collapse collapse"><div class="accordion-body">
      <h4 class="api-subhead">Parameters</h4>${paramsTable(method?.params)}
      <h4 class="api-subhead">Result</h4>
      <div class="small mb-2">${result?.description ?? ""}</div>
      ${result && result.schema !== undefined ? html`<pre class="api-schema">${JSON.stringify(result.schema, null, 2)}</pre>` : ""}
    </div></div></div>`;
}

function draw(doc) {
  const header = docHeader(doc);
  const groups = groupMethods(doc.methods);
  const content = $("api-docs-content");
  if (content) {
    content.className = "";
    let counter = 0;
    setHtml(
      content,
      html`<div class="api-header mb-3">
        <h2 class="h4 mb-1">${header.title}</h2>
        ${header.description ? html`<p class="text-body-secondary mb-1">${header.description}</p>` : ""}
        <div class="small text-body-secondary">${header.meta}</div></div>
      ${groups.map(
        (group, index) => html`<section class="card mb-3 api-group" id="api-group-${index}" data-group="${group.name}">
        <div class="card-header d-flex align-items-center"><span class="fw-semibold">${group.name}</span>
          <span class="badge badge-soft ms-2">${group.methods.length}</span></div>
        <div class="accordion accordion-flush">${group.methods.map((method) => methodItem(method, `api-method-${++counter}`))}</div></section>`,
      )}`,
    );
  }
  const nav = $("docs-nav");
  if (nav) {
    setHtml(
      nav,
      html`${groups.map(
        (group, index) => html`<button type="button" class="nav-link text-start" data-group-index="${index}">
      ${group.name} <span class="text-body-secondary">${group.methods.length}</span></button>`,
      )}`,
    );
  }
}

/** Loads and draws the description (once, on the tab's first visit). */
export async function loadApiDocs() {
  const content = $("api-docs-content");
  if (content) {
    content.className = "text-body-secondary";
    content.textContent = "Loading API documentation...";
  }
  try {
    draw(await fetchDescription());
  } catch (error) {
    if (content) {
      content.className = "text-danger";
      content.textContent = `Failed to load API documentation: ${error.message}`;
    }
  }
}

/** The side navigation scrolls to a group. */
export function wireApiDocs() {
  $("docs-nav")?.addEventListener("click", (event) => {
    const index = /** @type {Element} */ (event.target).closest("[data-group-index]")?.getAttribute("data-group-index");
    if (index !== null && index !== undefined)
      $(`api-group-${index}`)?.scrollIntoView({ behavior: "smooth", block: "start" });
  });
}
