// Pure rules of the dashboard's tables, panels and menu.

/**
 * The Bootstrap colour of a user's status badge.
 * @param {string|undefined} status
 */
export function statusBadgeClass(status) {
  return { online: "success", away: "warning", dnd: "danger" }[status] ?? "secondary";
}

export const DOC_PREVIEW_LINES = 8;
export const DOC_PREVIEW_CHARS = 600;

/**
 * How the document panel shows a text: whole, or its first 8 lines behind "Show more" when it has
 * more than 8 lines or more than 600 characters.
 * @param {string} content
 * @returns {{ long: boolean, preview: string }}
 */
export function documentPreview(content) {
  const text = String(content ?? "");
  const lines = text.split("\n");
  const long = lines.length > DOC_PREVIEW_LINES || text.length > DOC_PREVIEW_CHARS;
  return { long, preview: long ? lines.slice(0, DOC_PREVIEW_LINES).join("\n") : text };
}

/**
 * The groups whose lower-cased name or description holds the lower-cased term.
 * @template {{ name?: string, description?: string }} G
 * @param {G[]} groups
 * @param {string} term
 * @returns {G[]}
 */
export function filterGroups(groups, term) {
  const needle = String(term ?? "").toLowerCase();
  if (!needle) return groups;
  return groups.filter(
    (group) =>
      String(group.name ?? "")
        .toLowerCase()
        .includes(needle) ||
      String(group.description ?? "")
        .toLowerCase()
        .includes(needle),
  );
}

/**
 * What a group's workspaces column reads: null for a global group (no workspaces: the "Global"
 * badge), else the names joined by ", ", the id for a workspace that is not known.
 * @param {unknown} workspaceIds
 * @param {{ id: number, name: string }[]} workspaces
 * @returns {string|null}
 */
export function groupWorkspacesText(workspaceIds, workspaces) {
  if (!Array.isArray(workspaceIds) || workspaceIds.length === 0) return null;
  return workspaceIds.map((id) => workspaces.find((w) => String(w.id) === String(id))?.name ?? String(id)).join(", ");
}

/**
 * The member choices of the group panel: users (name, with the alias in parentheses when there
 * is one) for the type "user", every other group for "group".
 * @param {"user"|"group"|string} type
 * @param {{ users: any[], groups: any[], groupId: number|null }} lists
 * @returns {{ value: string, label: string }[]}
 */
export function memberChoices(type, { users, groups, groupId }) {
  if (type === "group") {
    return groups
      .filter((group) => String(group.id) !== String(groupId))
      .map((group) => ({ value: String(group.id), label: String(group.name ?? group.id) }));
  }
  return users.map((user) => ({
    value: String(user.id),
    label: String(user.name ?? user.id) + (user.alias ? ` (${user.alias})` : ""),
  }));
}

/**
 * The list in a result that should be one: the result itself, or an empty list.
 * @param {unknown} result
 * @returns {any[]}
 */
export function asList(result) {
  return Array.isArray(result) ? result : [];
}
