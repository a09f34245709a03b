// Pure rules of a group's security rights: the order, which are scoped to workspaces, what the
// boxes show, and what is sent.

/** Every right, in the order the panel shows and sends them. */
export const RIGHTS = Object.freeze(["admin", "workspace_manage", "channel_manage", "workspace_admin", "group_manage"]);

/** Rights that may be limited to some workspaces (an empty list: every workspace). */
export const SCOPED_RIGHTS = Object.freeze(["channel_manage", "workspace_admin"]);

/**
 * How each box and scope block shows for the checked rights: while "admin" is checked every
 * other box is disabled (keeping its check); a scoped right's block is visible exactly while its
 * box is checked.
 * @param {Record<string, boolean>} checked
 * @returns {Record<string, { disabled: boolean, scopeVisible: boolean }>}
 */
export function rightsView(checked) {
  const admin = Boolean(checked.admin);
  return Object.fromEntries(
    RIGHTS.map((right) => [
      right,
      {
        disabled: right !== "admin" && admin,
        scopeVisible: SCOPED_RIGHTS.includes(right) && Boolean(checked[right]),
      },
    ]),
  );
}

/**
 * The `rights` of group.rights.set: the checked rights in the fixed order, scoped ones with the
 * selected workspace ids (as numbers), the others with an empty list. Nothing that is not checked.
 * @param {Record<string, boolean>} checked
 * @param {Record<string, Array<string|number>>} selectedWorkspaces
 * @returns {{ right: string, workspace_ids: number[] }[]}
 */
export function rightsPayload(checked, selectedWorkspaces) {
  return RIGHTS.filter((right) => checked[right] === true).map((right) => ({
    right,
    workspace_ids: SCOPED_RIGHTS.includes(right)
      ? (selectedWorkspaces[right] ?? []).map(Number).filter((id) => Number.isInteger(id) && id >= 0)
      : [],
  }));
}

/**
 * The boxes and selections a group.rights.get answer gives: unknown rights are ignored.
 * @param {unknown} records
 * @returns {{ checked: Record<string, boolean>, selected: Record<string, string[]> }}
 */
export function rightsFromRecords(records) {
  const checked = Object.fromEntries(RIGHTS.map((right) => [right, false]));
  const selected = Object.fromEntries(SCOPED_RIGHTS.map((right) => [right, []]));
  for (const record of Array.isArray(records) ? records : []) {
    if (!record || !RIGHTS.includes(record.right)) continue;
    checked[record.right] = true;
    if (SCOPED_RIGHTS.includes(record.right) && Array.isArray(record.workspace_ids)) {
      selected[record.right] = record.workspace_ids.map(String);
    }
  }
  return { checked, selected };
}
