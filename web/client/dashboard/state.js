// The dashboard's caches of the last loaded lists and what its panels and tabs show.

export const state = {
  /** @type {any[]} */ workspaces: [],
  /** @type {any[]} */ channels: [],
  /** @type {any[]} */ users: [],
  /** @type {any[]} */ messages: [],
  /** @type {any[]} */ documents: [],
  /** @type {any[]} */ groups: [],
  /** the group shown in the detail panel @type {number|null} */ currentGroupId: null,
  /** the document shown in its panel @type {number|null} */ currentDocId: null,
  /** @type {any|null} */ currentDoc: null,
  currentTab: "overview",
  /** @type {ReturnType<typeof setInterval>|null} */ refreshTimer: null,
  apiDocsLoaded: false,
};

/** Finds a cached record by kind ("workspace", "channel", ...) and id. */
export function cached(kind, id) {
  const list =
    {
      workspace: state.workspaces,
      channel: state.channels,
      user: state.users,
      message: state.messages,
      document: state.documents,
      group: state.groups,
    }[kind] ?? [];
  return list.find((record) => String(record.id) === String(id)) ?? null;
}
