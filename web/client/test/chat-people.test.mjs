// The rules of the channel and people dialogs: channel names, display names of direct messages,
// the details summary, badges, who may remove members, candidate lists and their filter, the
// highlight, the federated claim's name, presence and popover placement.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  addPeopleCandidates,
  claimUsername,
  detailsDisplayName,
  dmCandidates,
  matchingIndexes,
  memberCountText,
  moveHighlight,
  nameMatches,
  normaliseChannelName,
  offersMemberRemoval,
  popoverPlacement,
  presenceOf,
  roleBadge,
  summaryLine,
} from "../chat/people/people-rules.js";

test("a new channel's name is trimmed, lower-cased, and each run of white space is one dash", () => {
  for (const [typed, sent] of [
    ["Project Updates", "project-updates"],
    ["  Project   Updates  ", "project-updates"],
    ["Q3\tPlanning\n2026", "q3-planning-2026"],
    ["already-fine", "already-fine"],
    ["ÉQUIPE Zürich", "équipe-zürich"],
    ["a - b", "a---b"],
    ["", ""],
    ['<b>X</b> "y" \\z', '<b>x</b>-"y"-\\z'],
  ]) {
    assert.equal(normaliseChannelName(typed), sent, JSON.stringify(typed));
  }
});

const users = [
  { id: 1, name: "Alice Martin" },
  { id: 2, name: "Bob Chen" },
  { id: 3, name: "Carol Diaz" },
  { id: 9, name: "" },
];

test("a direct message is shown under the other person's name, not the name its creator stored", () => {
  const dm = { id: 5, kind: "dm", name: "Alice Martin" }; // created by Bob, named after Alice
  const members = [{ user_id: 2 }, { user_id: 1 }];
  const cases = [
    // [what the client knows, the name shown to Alice (user 1)]
    [{ peerId: 2, members, users, selfId: 1 }, "Bob Chen"],
    [{ peerId: null, members, users, selfId: 1 }, "Bob Chen"], // from the members
    [{ peerId: undefined, members: [{ user_id: 1 }, { user_id: 3 }], users, selfId: 1 }, "Carol Diaz"],
    [{ peerId: 7, members, users, selfId: 1 }, "Alice Martin"], // unknown peer: stored name
    [{ peerId: 9, members, users, selfId: 1 }, "Alice Martin"], // nameless peer
    [{ peerId: null, members: [{ user_id: 1 }], users, selfId: 1 }, "Alice Martin"], // alone in it
    [{}, "Alice Martin"],
  ];
  for (const [context, shown] of cases) assert.equal(detailsDisplayName(dm, context), shown, JSON.stringify(context));
  // Group direct messages follow the same rule; channels keep their own names.
  assert.equal(detailsDisplayName({ kind: "group_dm", name: "g" }, { peerId: 3, users, selfId: 1 }), "Carol Diaz");
  assert.equal(detailsDisplayName({ kind: "channel", name: "general" }, { peerId: 2, users, selfId: 1 }), "general");
  assert.equal(detailsDisplayName({ kind: "dm" }, {}), "");
});

test("the summary line names the kind and counts members, singular for one", () => {
  assert.deepEqual(summaryLine({ kind: "dm" }, 2), { bold: "Direct message", count: null });
  assert.deepEqual(summaryLine({ kind: "group_dm", is_private: true }, 3), { bold: "Group DM", count: "3 members" });
  assert.deepEqual(summaryLine({ kind: "channel", is_private: false }, 1), {
    bold: "Public channel",
    count: "1 member",
  });
  assert.deepEqual(summaryLine({ kind: "channel", is_private: true }, 0), {
    bold: "Private channel",
    count: "0 members",
  });
  assert.deepEqual(summaryLine({ is_private: true }, 12), { bold: "Private channel", count: "12 members" });
  assert.deepEqual(summaryLine({ kind: "group" }, 2), { bold: "Public group", count: "2 members" });
  assert.equal(memberCountText(1), "1 member");
  assert.equal(memberCountText(2), "2 members");
});

test("role badges are upper-case, default to member, and admins and owners stand out", () => {
  assert.deepEqual(roleBadge("owner"), { text: "OWNER", elevated: true });
  assert.deepEqual(roleBadge("Admin"), { text: "ADMIN", elevated: true });
  assert.deepEqual(roleBadge("member"), { text: "MEMBER", elevated: false });
  assert.deepEqual(roleBadge(undefined), { text: "MEMBER", elevated: false });
  assert.deepEqual(roleBadge(""), { text: "MEMBER", elevated: false });
  assert.deepEqual(roleBadge("<i>guest</i>"), { text: "<I>GUEST</I>", elevated: false });
});

test("only members of a private channel that is no direct message may remove people", () => {
  const cases = [
    [{ kind: "channel", is_private: true }, true, true],
    [{ kind: "channel", is_private: true }, false, false],
    [{ kind: "channel", is_private: false }, true, false], // public: they could join again
    [{ kind: "dm", is_private: true }, true, false],
    [{ kind: "group_dm", is_private: true }, true, false],
    [null, true, false],
  ];
  for (const [channel, member, offered] of cases) {
    assert.equal(offersMemberRemoval(channel, member), offered, JSON.stringify([channel, member]));
  }
});

test("candidates leave out oneself; adding people also leaves out members and people without an account", () => {
  const people = [...users, { name: "Erin Novak", alias: "erin", local: false }];
  assert.deepEqual(
    dmCandidates(people, 1).map((p) => p.name),
    ["Bob Chen", "Carol Diaz", "", "Erin Novak"],
  );
  assert.deepEqual(dmCandidates(null, 1), []);
  const members = [{ user_id: 1 }, { user_id: 3 }];
  assert.deepEqual(
    addPeopleCandidates(people, 1, members).map((p) => p.id),
    [2, 9],
  );
  assert.deepEqual(
    addPeopleCandidates(people, 1, []).map((p) => p.id),
    [2, 3, 9],
  );
  assert.deepEqual(addPeopleCandidates(undefined, 1, members), []);
});

test("the filter matches lower-cased names anywhere, literally", () => {
  const people = [{ name: "Bob Chen" }, { name: "Carol Diaz" }, { name: "a.*b" }, {}, { name: "ÄSA" }];
  for (const [query, found] of [
    ["", [0, 1, 2, 3, 4]],
    ["o", [0, 1]],
    ["CHEN", [0]],
    [" d", [1]],
    [".*", [2]],
    ["äsa", [4]],
    ["zz", []],
  ]) {
    assert.deepEqual(matchingIndexes(people, query), found, query);
  }
  assert.equal(nameMatches({ name: "Bob" }, null), true);
});

test("the highlight moves one row at a time and stays inside the list", () => {
  for (const [current, delta, length, next] of [
    [0, 1, 3, 1],
    [2, 1, 3, 2],
    [0, -1, 3, 0],
    [1, -1, 3, 0],
    [-1, 1, 3, 0],
    [0, 1, 0, -1],
    [5, -1, 3, 2],
  ]) {
    assert.equal(moveHighlight(current, delta, length), next, JSON.stringify([current, delta, length]));
  }
});

test("a federated person is claimed by alias, else e-mail, else name", () => {
  assert.equal(claimUsername({ name: "Erin Novak", alias: "erin", email: "erin@partner.example" }), "erin");
  assert.equal(
    claimUsername({ name: "Farid Haddad", alias: null, email: "farid@partner.example" }),
    "farid@partner.example",
  );
  assert.equal(claimUsername({ name: "Gus", alias: "", email: "" }), "Gus");
  assert.equal(claimUsername({}), "");
});

test("presence comes from the live map, then the record, then offline", () => {
  const presence = { 2: { status: "online", last_seen: null } };
  assert.equal(presenceOf({ id: 2, status: "offline" }, presence), "online");
  assert.equal(presenceOf({ id: 3, status: "away" }, presence), "away");
  assert.equal(presenceOf({ id: 4 }, presence), "offline");
  assert.equal(presenceOf(null, presence), "offline");
  assert.equal(presenceOf({ id: 5, status: "dnd" }, undefined), "dnd");
});

test("a popover opens 6 px under its element and at least 8 px inside the window", () => {
  assert.deepEqual(popoverPlacement({ left: 300, bottom: 100 }, 300, 1280), { top: 106, left: 300 });
  assert.deepEqual(popoverPlacement({ left: 2, bottom: 40 }, 300, 1280), { top: 46, left: 8 });
  assert.deepEqual(popoverPlacement({ left: 1200, bottom: 40 }, 300, 1280), { top: 46, left: 972 });
  // A window narrower than the popover keeps its left edge 8 px in.
  assert.deepEqual(popoverPlacement({ left: 100, bottom: 0 }, 300, 200), { top: 6, left: 8 });
});
