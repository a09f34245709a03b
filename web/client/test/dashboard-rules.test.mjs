// The dashboard's pure rules: uptimes and times, the tables' rules, the group rights and the API
// docs grouping.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { docHeader, groupMethods, openrpcFallbackUrl, paramTypeText } from "../dashboard/api-docs-rules.js";
import { formatTime, formatUptime } from "../dashboard/format.js";
import { RIGHTS, rightsFromRecords, rightsPayload, rightsView } from "../dashboard/rights-rules.js";
import {
  asList,
  documentPreview,
  filterGroups,
  groupWorkspacesText,
  memberChoices,
  statusBadgeClass,
} from "../dashboard/rules.js";

describe("formatUptime", () => {
  const cases = [
    [0, "0s"],
    [59, "59s"],
    [59.9, "59s"],
    [60, "1m"],
    [3599, "59m"],
    [3600, "1h 0m"],
    [3725, "1h 2m"],
    [90061, "25h 1m"],
    [-5, "0s"],
    ["42", "42s"],
    [undefined, "0s"],
  ];
  for (const [seconds, expected] of cases) {
    test(`${String(seconds)} s reads ${expected}`, () => assert.equal(formatUptime(seconds), expected));
  }
});

describe("formatTime", () => {
  const iso = (date) => date.toISOString();
  test("the backend's zone-less time is read as UTC", () =>
    assert.equal(formatTime("2026-12-15 09:30:00", iso), "2026-12-15T09:30:00.000Z"));
  test("a time with a zone keeps it", () =>
    assert.equal(formatTime("2026-12-15T09:30:00+02:00", iso), "2026-12-15T07:30:00.000Z"));
  for (const missing of [null, undefined, ""]) {
    test(`${JSON.stringify(missing)} reads "-"`, () => assert.equal(formatTime(missing, iso), "-"));
  }
  test("a value that is not a date is shown as it is", () => {
    assert.equal(formatTime("yesterday-ish", iso), "yesterday-ish");
    assert.equal(formatTime({ odd: true }, iso), "[object Object]");
  });
});

describe("table rules", () => {
  test("status badge colours", () => {
    assert.deepEqual(["online", "away", "dnd", "offline", undefined, "busy"].map(statusBadgeClass), [
      "success",
      "warning",
      "danger",
      "secondary",
      "secondary",
      "secondary",
    ]);
  });

  test("the document panel shows 8 lines of a long text", () => {
    const lines = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join("\n");
    assert.deepEqual(documentPreview(lines(8)), { long: false, preview: lines(8) });
    assert.deepEqual(documentPreview(lines(9)), { long: true, preview: lines(8) });
    assert.deepEqual(documentPreview("x".repeat(600)), { long: false, preview: "x".repeat(600) });
    assert.deepEqual(
      documentPreview("x".repeat(601)),
      { long: true, preview: "x".repeat(601) },
      "one long line stays one line",
    );
    assert.deepEqual(documentPreview(undefined), { long: false, preview: "" });
  });

  test("the group search matches name or description, ignoring case", () => {
    const groups = [
      { name: "Admins", description: "Rights" },
      { name: "Ops", description: "On-call ADMIN rota" },
      { name: "Design" },
    ];
    assert.deepEqual(
      filterGroups(groups, "admin").map((g) => g.name),
      ["Admins", "Ops"],
    );
    assert.deepEqual(filterGroups(groups, "").length, 3);
    assert.deepEqual(filterGroups(groups, "zzz"), []);
  });

  test("a group's workspaces: Global when none, names, ids of unknown ones", () => {
    const workspaces = [
      { id: 1, name: "Acme" },
      { id: 2, name: 'A "q" \\ b' },
    ];
    assert.equal(groupWorkspacesText([], workspaces), null);
    assert.equal(groupWorkspacesText(undefined, workspaces), null);
    assert.equal(groupWorkspacesText([1, 2, 9], workspaces), 'Acme, A "q" \\ b, 9');
  });

  test("member choices: users with aliases, other groups only", () => {
    const users = [
      { id: 1, name: "Alice", alias: "alice" },
      { id: 2, name: "Bob" },
    ];
    const groups = [
      { id: 1, name: "Admins" },
      { id: 2, name: "Ops" },
    ];
    assert.deepEqual(memberChoices("user", { users, groups, groupId: 1 }), [
      { value: "1", label: "Alice (alice)" },
      { value: "2", label: "Bob" },
    ]);
    assert.deepEqual(memberChoices("group", { users, groups, groupId: 1 }), [{ value: "2", label: "Ops" }]);
  });

  test("list results", () => {
    assert.deepEqual(asList([1]), [1]);
    for (const other of [null, undefined, { pong: true }, "x"]) assert.deepEqual(asList(other), []);
  });
});

describe("rights", () => {
  const none = Object.fromEntries(RIGHTS.map((r) => [r, false]));

  test("admin disables the four others and keeps their checks", () => {
    const view = rightsView({ ...none, admin: true, channel_manage: true });
    assert.deepEqual(Object.fromEntries(RIGHTS.map((r) => [r, view[r].disabled])), {
      admin: false,
      workspace_manage: true,
      channel_manage: true,
      workspace_admin: true,
      group_manage: true,
    });
    assert.equal(view.channel_manage.scopeVisible, true, "a checked scoped right still shows its scope");
    assert.equal(view.workspace_admin.scopeVisible, false);
  });

  test("without admin nothing is disabled; scopes follow their boxes", () => {
    const view = rightsView({ ...none, workspace_admin: true });
    assert.ok(RIGHTS.every((r) => !view[r].disabled));
    assert.deepEqual(
      [view.channel_manage.scopeVisible, view.workspace_admin.scopeVisible, view.admin.scopeVisible],
      [false, true, false],
    );
  });

  test("the payload holds every checked right in order, scoped ones with their workspaces as numbers", () => {
    const checked = { group_manage: true, admin: true, channel_manage: true, workspace_manage: false };
    const selected = { channel_manage: ["3", "1"], workspace_admin: ["2"] };
    assert.deepEqual(rightsPayload(checked, selected), [
      { right: "admin", workspace_ids: [] },
      { right: "channel_manage", workspace_ids: [3, 1] },
      { right: "group_manage", workspace_ids: [] },
    ]);
  });

  test("nothing unchecked is ever sent, and truthy non-booleans do not count", () => {
    assert.deepEqual(rightsPayload(none, { channel_manage: ["1"] }), []);
    assert.deepEqual(rightsPayload({ admin: "yes", group_manage: 1 }, {}), []);
    assert.deepEqual(
      rightsPayload({ channel_manage: true }, {}),
      [{ right: "channel_manage", workspace_ids: [] }],
      "no selection: every workspace",
    );
  });

  test("a loaded answer checks its rights and selects its workspaces; unknown rights are ignored", () => {
    const { checked, selected } = rightsFromRecords([
      { right: "workspace_admin", workspace_ids: [2, 5] },
      { right: "superuser" },
      null,
      { right: "admin" },
    ]);
    assert.deepEqual(checked, { ...none, admin: true, workspace_admin: true });
    assert.deepEqual(selected, { channel_manage: [], workspace_admin: ["2", "5"] });
    assert.deepEqual(rightsFromRecords({ error: 1 }).checked, none);
  });
});

describe("API docs", () => {
  test("the fallback document sits next to the RPC path", () => {
    assert.equal(openrpcFallbackUrl("/apps/collab/rpc/rpc"), "/apps/collab/rpc/openrpc.json");
    assert.equal(openrpcFallbackUrl("/rpc"), "/openrpc.json");
    assert.equal(openrpcFallbackUrl("/x/rpcs"), "/x/rpcs/openrpc.json");
  });

  test("methods are grouped by their first part, groups sorted, order kept within a group", () => {
    const groups = groupMethods([
      { name: "user.list" },
      { name: "health" },
      { name: "channel.b" },
      { name: "user.create" },
      { name: "channel.a.b" },
      { name: ".odd" },
    ]);
    assert.deepEqual(
      groups.map((g) => [g.name, g.methods.map((m) => m.name)]),
      [
        ["channel", ["channel.b", "channel.a.b"]],
        ["other", ["health", ".odd"]],
        ["user", ["user.list", "user.create"]],
      ],
    );
    assert.deepEqual(groupMethods(undefined), []);
  });

  test("parameter types", () => {
    const cases = [
      [undefined, "?"],
      [null, "?"],
      [{}, "object"],
      [{ type: "integer" }, "integer"],
      [{ type: "string", enum: ["user", "group"] }, "string (user, group)"],
      [{ type: ["string", "null"] }, "string | null"],
    ];
    for (const [schema, expected] of cases) assert.equal(paramTypeText(schema), expected, JSON.stringify(schema));
  });

  test("the header", () => {
    assert.deepEqual(docHeader({ info: { title: "T", description: "D", version: "1.2" }, methods: [{}, {}] }), {
      title: "T",
      description: "D",
      meta: "Version: 1.2 | 2 methods",
    });
    assert.deepEqual(docHeader({ methods: [] }), {
      title: "Orvo Collab API",
      description: "",
      meta: "Version: ? | 0 methods",
    });
  });
});
