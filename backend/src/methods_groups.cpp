// group.*: groups of users (and of groups), and who is in them.

#include "records.hpp"

namespace orvo::backend {

namespace {

// Makes the given list the group's whole set of workspaces: the old rows go first, then one row is
// added per id. An empty list therefore leaves no rows, which list_groups treats as a global
// group. require_workspace runs before each insert, so an id it refuses stops the loop there.
void set_workspaces(Database& db, std::uint64_t group_id,
                    const std::vector<std::uint64_t>& workspace_ids) {
    db.run(R"sql(DELETE FROM group_workspaces WHERE group_id = ?1)sql", group_id);
    for (const std::uint64_t workspace : workspace_ids) {
        require_workspace(db, workspace);
        // OR IGNORE lets a repeated id pass: with {3, 3} the second insert does not raise a
        // uniqueness error.
        db.run(
            R"sql(
                INSERT OR IGNORE INTO group_workspaces (group_id, workspace_id)
                VALUES (?1, ?2))sql",
            group_id, workspace);
    }
}

// Hands the name back unchanged when it is free, so callers can use the call directly as a bound
// value; a taken name throws a conflict instead. `except` is the id of the group being renamed,
// and create_group passes 0 because it has no row yet.
std::string unique_group_name(Database& db, const std::string& name, std::uint64_t except) {
    Statement& row =
        db.query(R"sql(SELECT 1 FROM groups WHERE name = ?1 AND id != ?2)sql", name, except);
    const bool taken = row.step();
    // The result is kept in `taken` so the statement can be finished before the throw as well as
    // before the return.
    row.finish();
    if (taken) {
        throw RpcError(rpc_code::conflict, "a group named '" + name + "' already exists");
    }
    return name;
}

// Would adding group `member` to group `group` make a group contain itself?
bool creates_cycle(Database& db, std::uint64_t group, std::uint64_t member) {
    // Walks down from `member` through the groups it holds, then looks for `group` among them. If
    // 2 contains 5 and 5 contains 7, adding 2 to 7 gives inside = {2, 5, 7}; 7 is found, so the
    // add would close a loop. The walk starts with `member` itself, so adding a group to itself is
    // caught too. UNION, unlike UNION ALL, drops ids already visited, which also ends the
    // recursion if the stored rows should hold a loop.
    Statement& row = db.query(
        R"sql(
            WITH RECURSIVE inside(id) AS (
                SELECT ?1
                UNION
                SELECT m.member_id FROM group_members m JOIN inside i
                ON m.group_id = i.id AND m.member_type = 'group')
            SELECT 1 FROM inside WHERE id = ?2 LIMIT 1)sql",
        member, group);
    const bool cycle = row.step();
    row.finish();
    return cycle;
}

json list_groups(CallContext& context, const Params& params) {
    // Without a workspace_id ?1 is NULL and the first test lets all groups through. Otherwise a
    // group passes if it has no workspace rows at all or has one for this workspace. For workspace
    // 3, a group with no rows and one tied to 3 are listed, while one tied only to 4 is not.
    Statement& rows = context.db.query(
        R"sql(
            SELECT g.id FROM groups g
            WHERE ?1 IS NULL
               OR NOT EXISTS (SELECT 1 FROM group_workspaces w WHERE w.group_id = g.id)
               OR EXISTS (SELECT 1 FROM group_workspaces w
                          WHERE w.group_id = g.id AND w.workspace_id = ?1)
            ORDER BY g.name COLLATE NOCASE)sql",
        params.optional_id("workspace_id"));
    return records_of(context.db, rows, group_record);
}

json get_group(CallContext& context, const Params& params) {
    return group_record(context.db, params.id("id"));
}

json create_group(CallContext& context, const Params& params) {
    const std::string name =
        unique_group_name(context.db, checked_name(params.string("name"), "name"), 0);
    context.db.run(R"sql(INSERT INTO groups (name, description) VALUES (?1, ?2))sql", name,
                   params.optional_string("description").value_or(""));
    // Must be read before set_workspaces, whose own inserts could change the last insert id.
    const std::uint64_t id = context.db.last_insert_id();
    // The group row has to exist first, since the workspace rows refer to its id.
    set_workspaces(context.db, id, params.id_list("workspace_ids"));
    return group_record(context.db, id);
}

// A partial update: only parameters that are present change anything, and the record returned is
// read back after the writes. Each field has its own statement, so a call with just an id changes
// nothing and returns the group as it stands.
json update_group(CallContext& context, const Params& params) {
    const std::uint64_t id = existing_group(context.db, params.id("id"));
    if (params.has("name")) {
        // The name is checked for form and then for uniqueness while the arguments are being
        // built, so a refused name throws before this UPDATE runs.
        context.db.run(
            R"sql(UPDATE groups SET name = ?2 WHERE id = ?1)sql", id,
            unique_group_name(context.db, checked_name(params.string("name"), "name"), id));
    }
    if (params.has("description")) {
        context.db.run(R"sql(UPDATE groups SET description = ?2 WHERE id = ?1)sql", id,
                       params.string("description"));
    }
    // A missing list and an empty one differ here: missing keeps the current workspaces, empty
    // clears them and makes the group global.
    if (params.has("workspace_ids")) {
        set_workspaces(context.db, id, params.id_list("workspace_ids"));
    }
    return group_record(context.db, id);
}

json delete_group(CallContext& context, const Params& params) {
    const std::uint64_t id = existing_group(context.db, params.id("id"));
    // Removes this group from the groups that hold it. member_id can point at a user or a group,
    // so the type test matters: when group 5 is deleted, a membership of user 5 must stay.
    context.db.run(
        R"sql(DELETE FROM group_members WHERE member_type = 'group' AND member_id = ?1)sql", id);
    context.db.run(R"sql(DELETE FROM groups WHERE id = ?1)sql", id);
    return json(nullptr);
}

json list_members(CallContext& context, const Params& params) {
    const std::uint64_t id = existing_group(context.db, params.id("group_id"));
    json members = json::array();
    // A member is a user or a group, so each LEFT JOIN carries the member type in its ON clause
    // and at most one of them finds a name; COALESCE takes that one. Without the type test, user 7
    // could be given the name of group 7. Descending type order puts "user" before "group", with
    // names sorted inside each kind.
    Statement& rows = context.db.query(
        R"sql(
            SELECT m.member_id, m.member_type, COALESCE(u.name, g.name), m.added_at
            FROM group_members m
            LEFT JOIN users u ON m.member_type = 'user' AND u.id = m.member_id
            LEFT JOIN groups g ON m.member_type = 'group' AND g.id = m.member_id
            WHERE m.group_id = ?1 ORDER BY m.member_type DESC, 3 COLLATE NOCASE)sql",
        id);
    while (rows.step()) {
        // The name is null when neither join found a row for the member.
        members.push_back(json{{"member_id", rows.id(0)},
                               {"member_type", rows.text(1)},
                               {"name", rows.is_null(2) ? json(nullptr) : json(rows.text(2))},
                               {"added_at", rows.text(3)}});
    }
    return members;
}

// Checks that both sides exist, and for a group also that no loop would arise, before writing the
// row. resolve_members and creates_cycle both follow these rows recursively, so group members have
// to go through the cycle check.
json add_member(CallContext& context, const Params& params) {
    const std::uint64_t group = existing_group(context.db, params.id("group_id"));
    const std::uint64_t member = params.id("member_id");
    const std::string type = params.optional_string("member_type").value_or("user");
    if (type == "user") {
        // Called for its failure on an unknown user; the record itself is not used.
        user_record(context.db, member);
    } else if (type == "group") {
        existing_group(context.db, member);
        if (creates_cycle(context.db, group, member)) {
            throw invalid_params("group " + std::to_string(member) + " already contains group " +
                                 std::to_string(group));
        }
    } else {
        throw invalid_params("member_type must be user or group");
    }
    // Adding a member who is already there is not an error: OR IGNORE passes over the duplicate
    // and the reply is the same null.
    context.db.run(
        R"sql(
            INSERT OR IGNORE INTO group_members (group_id, member_type, member_id)
            VALUES (?1, ?2, ?3))sql",
        group, type, member);
    return json(nullptr);
}

// Removing someone who is not a member succeeds quietly, because the number of deleted rows is not
// looked at.
json remove_member(CallContext& context, const Params& params) {
    const std::uint64_t group = existing_group(context.db, params.id("group_id"));
    // User and group ids can coincide, so member_type narrows the match. If group 5 holds both
    // user 7 and group 7, member_id 7 alone removes both, and with "user" only the first.
    context.db.run(
        R"sql(
            DELETE FROM group_members
            WHERE group_id = ?1 AND member_id = ?2 AND (?3 IS NULL OR member_type = ?3))sql",
        group, params.id("member_id"), params.optional_string("member_type"));
    return json(nullptr);
}

json resolve_members(CallContext& context, const Params& params) {
    const std::uint64_t group = existing_group(context.db, params.id("group_id"));
    json users = json::array();
    // First collects the group and the groups nested in it at any depth, then joins their user
    // members. If group 1 holds user 8 and group 2, and group 2 holds users 8 and 9, inside = {1,
    // 2} and the result is 8 and 9: DISTINCT folds the user reached by two paths into one row.
    // UNION keeps a group reached twice from being walked twice.
    Statement& rows = context.db.query(
        R"sql(
            WITH RECURSIVE inside(id) AS (
                SELECT ?1
                UNION
                SELECT m.member_id FROM group_members m JOIN inside i
                ON m.group_id = i.id AND m.member_type = 'group')
            SELECT DISTINCT u.id, u.name, u.email
            FROM group_members m JOIN inside i ON m.group_id = i.id
            JOIN users u ON m.member_type = 'user' AND u.id = m.member_id
            ORDER BY u.name COLLATE NOCASE)sql",
        group);
    while (rows.step()) {
        users.push_back(json{{"id", rows.id(0)},
                             {"name", rows.text(1)},
                             {"email", rows.is_null(2) ? json(nullptr) : json(rows.text(2))}});
    }
    // The list is wrapped in an object, as the schema registered for this method says; a group
    // without users gives an empty array under "users".
    return json{{"users", std::move(users)}};
}

}  // namespace

// Ties each method name to its parameters, result schema and handler. The flag after a parameter's
// type tells whether it is required, and it has to agree with how the handler reads it. Methods
// that only query pass Access::reads; those that change rows leave that argument out.
void add_group_methods(MethodTable& table) {
    const json group_schema = object_schema("Group");
    table.add({"group.list",
               "Every group, or those that apply to a workspace (its own and the global ones).",
               {{"workspace_id", ParamType::id, false, "only groups that apply here"}},
               "the groups",
               array_of(group_schema),
               list_groups},
              Access::reads);
    table.add({"group.get",
               "One group.",
               {{"id", ParamType::id, true, "the group"}},
               "the group",
               group_schema,
               get_group},
              Access::reads);
    table.add({"group.create",
               "Adds a group; no workspace_ids (or an empty list) makes it global.",
               {{"name", ParamType::string, true, "unique, at most 80 characters"},
                {"description", ParamType::string, false, "what the group is for"},
                {"workspace_ids", ParamType::id_list, false, "the workspaces it applies to"}},
               "the group",
               group_schema,
               create_group});
    table.add({"group.update",
               "Changes a group's name, description or workspaces.",
               {{"id", ParamType::id, true, "the group"},
                {"name", ParamType::string, false, "new name"},
                {"description", ParamType::string, false, "new description"},
                {"workspace_ids", ParamType::id_list, false,
                 "the workspaces it applies to (empty: global)"}},
               "the group",
               group_schema,
               update_group});
    table.add({"group.delete",
               "Removes a group, its memberships and its rights.",
               {{"id", ParamType::id, true, "the group"}},
               "nothing",
               nothing_schema(),
               delete_group});
    table.add({"group.member.list",
               "A group's direct members, users and groups.",
               {{"group_id", ParamType::id, true, "the group"}},
               "member_id, member_type, name, added_at for each",
               array_of(object_schema("GroupMember")),
               list_members},
              Access::reads);
    table.add({"group.member.add",
               "Adds a user or a group to a group (a group may not end up inside itself).",
               {{"group_id", ParamType::id, true, "the group"},
                {"member_id", ParamType::id, true, "the user or group to add"},
                {"member_type", ParamType::string, false, "user (default) or group"}},
               "nothing",
               nothing_schema(),
               add_member});
    table.add({"group.member.remove",
               "Removes a member from a group.",
               {{"group_id", ParamType::id, true, "the group"},
                {"member_id", ParamType::id, true, "the member"},
                {"member_type", ParamType::string, false, "user or group; both when missing"}},
               "nothing",
               nothing_schema(),
               remove_member});
    table.add(
        {"group.members.resolve",
         "Every user in a group, directly or through the groups inside it.",
         {{"group_id", ParamType::id, true, "the group"}},
         "users: id, name, email",
         json{{"type", "object"}, {"properties", {{"users", array_of(object_schema("User"))}}}},
         resolve_members},
        Access::reads);
}

}  // namespace orvo::backend
