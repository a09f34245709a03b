// The statistics sidebar and the overview tab.
import { html, setHtml } from "../shared/dom.js";
import { formatTime, formatUptime } from "./format.js";
import { asList } from "./rules.js";
import { rpcCall } from "./rpc.js";
import { $ } from "./ui.js";

const COUNTS = ["workspaces", "channels", "users", "messages", "documents", "groups"];

/** Writes the current local time into `last-updated`. */
export function stampUpdated() {
  const element = $("last-updated");
  if (element) element.textContent = new Date().toLocaleTimeString();
}

/** `system.metrics` into the sidebar and the tab badges, and the sidebar's uptime from
 * `rpc.health` (so it shows on every tab, not only after the overview); failures stay silent. */
export async function loadStats() {
  await Promise.all([loadCounts(), loadUptime()]);
}

async function loadUptime() {
  try {
    const result = (await rpcCall("rpc.health")) ?? {};
    if (result.uptime_secs !== undefined && result.uptime_secs !== null) showUptime(formatUptime(result.uptime_secs));
  } catch {
    // The next refresh tries again.
  }
}

async function loadCounts() {
  const spinner = $("sidebar-refresh-spinner");
  spinner?.classList.remove("d-none");
  try {
    const metrics = (await rpcCall("system.metrics")) ?? {};
    for (const name of COUNTS) {
      const count = metrics[name];
      const stat = $(`stat-${name}`);
      if (stat) stat.textContent = count === undefined || count === null ? "--" : String(count);
      const badge = $(`badge-${name}`);
      if (badge) badge.textContent = String(count ?? 0);
    }
    stampUpdated();
  } catch {
    // The next refresh tries again.
  } finally {
    spinner?.classList.add("d-none");
  }
}

/** Both `stat-uptime` elements (the sidebar's and the overview card's) show the same form. */
function showUptime(text) {
  for (const element of document.querySelectorAll('[id="stat-uptime"]')) element.textContent = text;
}

async function loadHealth() {
  const health = $("stat-health");
  try {
    const result = (await rpcCall("rpc.health")) ?? {};
    if (health) {
      health.textContent = String(result.status ?? "ok");
      health.classList.remove("text-danger");
    }
    if (result.uptime_secs !== undefined && result.uptime_secs !== null) showUptime(formatUptime(result.uptime_secs));
  } catch {
    if (health) {
      health.textContent = "error";
      health.classList.add("text-danger");
    }
  }
}

async function loadRecent(method, tbodyId, emptyText, row) {
  const body = $(tbodyId);
  try {
    const records = asList(await rpcCall(method)).slice(0, 5);
    if (body)
      setHtml(
        body,
        records.length ? html`${records.map(row)}` : html`<tr><td class="text-body-secondary">${emptyText}</td></tr>`,
      );
  } catch (error) {
    if (body) setHtml(body, html`<tr><td class="text-danger">Failed to load: ${error.message}</td></tr>`);
  }
}

/** The overview tab: health and uptime, the first five workspaces and users. */
export async function loadOverview() {
  await Promise.all([
    loadHealth(),
    loadRecent(
      "workspace.list",
      "recent-workspaces",
      "No workspaces",
      (ws) => html`<tr>
      <td class="fw-semibold">${ws.name}</td><td class="text-end text-body-secondary small">${formatTime(ws.created_at)}</td></tr>`,
    ),
    loadRecent(
      "user.list",
      "recent-users",
      "No users",
      (user) => html`<tr>
      <td class="fw-semibold">${user.name}</td><td class="text-end text-body-secondary small">${user.email ?? ""}</td></tr>`,
    ),
  ]);
}
