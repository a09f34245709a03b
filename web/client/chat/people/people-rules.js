// Rules of the channel and people dialogs that need no page: channel names, display names of
// direct messages, the details dialog's summary line, candidate lists and their filter, the name a
// federated person is claimed by, and where popovers go.
/** @typedef {import("../core/state.js").Channel} Channel */

/**
 * @typedef {{ id?: number, name?: string, email?: string|null, alias?: string|null,
 *             status?: string, status_text?: string, local?: boolean }} Person
 * @typedef {{ user_id: number, role?: string }} Member
 */

/**
 * The name a new channel is created with: trimmed, lower-cased, each run of white space made "-".
 * @param {string} name
 */
export function normaliseChannelName(name) {
  return String(name ?? "")
    .trim()
    .toLowerCase()
    .replace(/\s+/g, "-");
}

/** @param {Channel} channel */
export function isDirectMessageKind(channel) {
  return !!channel && (channel.kind === "dm" || channel.kind === "group_dm");
}

/**
 * The name a direct message is shown under in its details: the peer's name (the recorded peer, else
 * the first member who is not `selfId`), else the stored channel name.
 * @param {Channel} channel
 * @param {{ peerId?: number|null, members?: Member[], users?: Person[], selfId?: number|null }} context
 */
export function detailsDisplayName(channel, { peerId = null, members = [], users = [], selfId = null } = {}) {
  const stored = channel?.name ?? "";
  if (!isDirectMessageKind(channel)) return stored;
  let peer = peerId ?? null;
  if (peer === null || peer === undefined) {
    const other = members.find((member) => member.user_id !== selfId);
    peer = other ? other.user_id : null;
  }
  const user = users.find((u) => u.id === peer);
  return user && user.name ? user.name : stored;
}

/** "1 member", "2 members", "0 members". @param {number} count */
export function memberCountText(count) {
  return `${count} ${count === 1 ? "member" : "members"}`;
}

/**
 * The details dialog's summary line: a bold part and, except for a one-to-one direct message,
 * the member count that follows a middle dot.
 * @param {Channel} channel
 * @param {number} count
 * @returns {{ bold: string, count: string|null }}
 */
export function summaryLine(channel, count) {
  if (channel?.kind === "dm") return { bold: "Direct message", count: null };
  if (channel?.kind === "group_dm") return { bold: "Group DM", count: memberCountText(count) };
  return {
    bold: `${channel?.is_private ? "Private" : "Public"} ${channel?.kind || "channel"}`,
    count: memberCountText(count),
  };
}

/**
 * A member's role as its badge shows it, and whether it is one of the highlighted ones.
 * @param {string|undefined|null} role
 */
export function roleBadge(role) {
  const text = String(role || "member");
  const lower = text.toLowerCase();
  return { text: text.toUpperCase(), elevated: lower === "admin" || lower === "owner" };
}

/**
 * Whether the details dialog offers member removal: private channels that are not direct
 * messages, to their members. (Public channels could be joined again from Browse.)
 * @param {Channel} channel
 * @param {boolean} isMember
 */
export function offersMemberRemoval(channel, isMember) {
  return !!channel && !!channel.is_private && !isDirectMessageKind(channel) && isMember;
}

/**
 * People to start a direct message with: everyone but oneself.
 * @param {Person[]} people
 * @param {number|null|undefined} selfId
 */
export function dmCandidates(people, selfId) {
  return (Array.isArray(people) ? people : []).filter(
    (person) => person && (person.id === undefined || person.id !== selfId),
  );
}

/**
 * People to add to a channel: local people (with an id) who are neither oneself nor members.
 * @param {Person[]} people
 * @param {number|null|undefined} selfId
 * @param {Member[]} members
 */
export function addPeopleCandidates(people, selfId, members) {
  const present = new Set((members || []).map((member) => member.user_id));
  return (Array.isArray(people) ? people : []).filter(
    (person) => person && typeof person.id === "number" && person.id !== selfId && !present.has(person.id),
  );
}

/**
 * Whether a person's lower-cased name contains the lower-cased query (every name does for "").
 * @param {Person} person
 * @param {string} query
 */
export function nameMatches(person, query) {
  return String(person?.name ?? "")
    .toLowerCase()
    .includes(String(query ?? "").toLowerCase());
}

/**
 * The positions (in `people`) of the people whose names match.
 * @param {Person[]} people
 * @param {string} query
 */
export function matchingIndexes(people, query) {
  const out = [];
  people.forEach((person, index) => {
    if (nameMatches(person, query)) out.push(index);
  });
  return out;
}

/**
 * The highlight after a move of `delta` rows, kept inside the list (-1 for an empty list).
 * @param {number} current
 * @param {number} delta
 * @param {number} length
 */
export function moveHighlight(current, delta, length) {
  if (length <= 0) return -1;
  return Math.min(length - 1, Math.max(0, current + delta));
}

/**
 * The directory name a federated person is claimed by: the alias, else the e-mail, else the name.
 * @param {Person} person
 */
export function claimUsername(person) {
  return person?.alias || person?.email || person?.name || "";
}

/**
 * A user's presence: the live presence map's, else the record's status, else "offline".
 * @param {Person|null} user
 * @param {Record<number, {status: string}>} presence
 */
export function presenceOf(user, presence) {
  const live = user && typeof user.id === "number" ? presence?.[user.id] : null;
  return (live && live.status) || user?.status || "offline";
}

/**
 * Where a popover opens under an element: 6 px below it, its left edge at the element's but at
 * least 8 px from either side of the window.
 * @param {{ left: number, bottom: number }} anchor the element's box
 * @param {number} width the popover's width
 * @param {number} viewportWidth
 */
export function popoverPlacement(anchor, width, viewportWidth) {
  const maxLeft = Math.max(8, viewportWidth - width - 8);
  return { top: anchor.bottom + 6, left: Math.min(maxLeft, Math.max(8, anchor.left)) };
}
