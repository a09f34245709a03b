// What the row buttons and the context menu can do to each kind of record. Each tab registers
// its own actions; the delegated listeners read only the kind, the action and the id from the
// clicked element's data- attributes.

/** @typedef {(id: string) => unknown} RowAction */

/** @type {Record<string, Record<string, RowAction>>} */
const actions = {};

/**
 * @param {string} kind "workspace", "channel", "user", "message", "document" or "group"
 * @param {Record<string, RowAction>} table action name → what it does with a record id
 */
export function registerActions(kind, table) {
  actions[kind] = { ...(actions[kind] ?? {}), ...table };
}

/**
 * Runs an action; false when there is none of that name for the kind.
 * @param {string} kind
 * @param {string} action
 * @param {string} id
 */
export function runAction(kind, action, id) {
  const run = actions[kind]?.[action];
  if (!run) return false;
  run(id);
  return true;
}

/** Delegated clicks on `[data-action]` buttons inside rows (`[data-kind][data-id]`). */
export function wireRowButtons() {
  document.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    const button = target.closest?.("[data-action]");
    if (!button) return;
    const row = button.closest("[data-kind][data-id]");
    if (!row) return;
    event.stopPropagation();
    runAction(row.getAttribute("data-kind"), button.getAttribute("data-action"), row.getAttribute("data-id"));
  });
}
