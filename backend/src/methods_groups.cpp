// Groups of users (and of groups), and the security rights they grant.

#include <set>

#include "records.hpp"
#include "rights.hpp"

namespace orvo::backend {

namespace {

std::uint64_t existing_group(Database& db, std::uint64_t id) {
    group_record(db, id);  // throws not_found
    return id;
}

void set_workspaces(Database& db, std::uint64_t group_id,
                    const std::vector<std::uint64_t>& workspace_ids) {
    db.run("DELETE FROM group_workspaces WHERE group_id = ?1", group_id);
    for (const std::uint64_t workspace : workspace_ids) {
        require_workspace(db, workspace);
        db.run("INSERT OR IGNORE INTO group_workspaces (group_id, workspace_id) VALUES (?1, ?2)",
               group_id, workspace);
    }
}

std::string unique_group_name(Database& db, const std::string& name, std::uint64_t except) {
    Statement& row = db.query("SELECT 1 FROM groups WHERE name = ?1 AND id != ?2", name, except);
    const bool taken = row.step();
    row.finish();
    if (taken) {
        throw RpcError(rpc_code::conflict, "a group named '" + name + "' already exists");
    }
    return name;
}

// Would adding group `member` to group `group` make a group contain itself?
bool creates_cycle(Database& db, std::uint64_t group, std::uint64_t member) {
    Statement& row = db.query(R"sql(
        WITH RECURSIVE inside(id) AS (
            SELECT ?1
            UNION
            SELECT m.member_id FROM group_members m JOIN inside i ON m.group_id = i.id AND m.member_type = 'group')
        SELECT 1 FROM inside WHERE id = ?2 LIMIT 1)sql",
                              member, group);
    const bool cycle = row.step();
    row.finish();
    return cycle;
}

}  // namespace

void add_group_methods(MethodTable& table) {
    const json group_schema = object_schema("Group");
    table.add({"group.list",
               "Every group, or those that apply to a workspace (its own and the global ones).",
               {{"workspace_id", ParamType::id, false, "only groups that apply here"}},
               "the groups",
               array_of(group_schema),
               [](CallContext& context, const Params& params) {
                   Statement& rows = context.db.query(
                       "SELECT g.id FROM groups g WHERE ?1 IS NULL OR NOT EXISTS (SELECT 1 FROM "
                       "group_workspaces w "
                       "WHERE w.group_id = g.id) OR EXISTS (SELECT 1 FROM group_workspaces w WHERE "
                       "w.group_id = g.id "
                       "AND w.workspace_id = ?1) ORDER BY g.name COLLATE NOCASE",
                       params.optional_id("workspace_id"));
                   return records_of(context.db, rows, group_record);
               }});
    table.add({"group.get",
               "One group.",
               {{"id", ParamType::id, true, "the group"}},
               "the group",
               group_schema,
               [](CallContext& context, const Params& params) {
                   return group_record(context.db, params.id("id"));
               }});
    table.add({"group.create",
               "Adds a group; no workspace_ids (or an empty list) makes it global.",
               {{"name", ParamType::string, true, "unique, at most 80 characters"},
                {"description", ParamType::string, false, "what the group is for"},
                {"workspace_ids", ParamType::id_list, false, "the workspaces it applies to"}},
               "the group",
               group_schema,
               [](CallContext& context, const Params& params) {
                   const std::string name = unique_group_name(
                       context.db, checked_name(params.string("name"), "name"), 0);
                   context.db.run("INSERT INTO groups (name, description) VALUES (?1, ?2)", name,
                                  params.optional_string("description").value_or(""));
                   const std::uint64_t id = context.db.last_insert_id();
                   set_workspaces(context.db, id, params.id_list("workspace_ids"));
                   return group_record(context.db, id);
               }});
    table.add({"group.update",
               "Changes a group's name, description or workspaces.",
               {{"id", ParamType::id, true, "the group"},
                {"name", ParamType::string, false, "new name"},
                {"description", ParamType::string, false, "new description"},
                {"workspace_ids", ParamType::id_list, false,
                 "the workspaces it applies to (empty: global)"}},
               "the group",
               group_schema,
               [](CallContext& context, const Params& params) {
                   const std::uint64_t id = existing_group(context.db, params.id("id"));
                   if (params.has("name")) {
                       context.db.run(
                           "UPDATE groups SET name = ?2 WHERE id = ?1", id,
                           unique_group_name(context.db,
                                             checked_name(params.string("name"), "name"), id));
                   }
                   if (params.has("description")) {
                       context.db.run("UPDATE groups SET description = ?2 WHERE id = ?1", id,
                                      params.string("description"));
                   }
                   if (params.has("workspace_ids")) {
                       set_workspaces(context.db, id, params.id_list("workspace_ids"));
                   }
                   return group_record(context.db, id);
               }});
    table.add({"group.delete",
               "Removes a group, its memberships and its rights.",
               {{"id", ParamType::id, true, "the group"}},
               "nothing",
               nothing_schema(),
               [](CallContext& context, const Params& params) {
                   const std::uint64_t id = existing_group(context.db, params.id("id"));
                   context.db.run(
                       "DELETE FROM group_members WHERE member_type = 'group' AND member_id = ?1",
                       id);
                   context.db.run("DELETE FROM groups WHERE id = ?1", id);
                   return json(nullptr);
               }});
    table.add({"group.member.list",
               "A group's direct members, users and groups.",
               {{"group_id", ParamType::id, true, "the group"}},
               "member_id, member_type, name, added_at for each",
               array_of(object_schema("GroupMember")),
               [](CallContext& context, const Params& params) {
                   const std::uint64_t id = existing_group(context.db, params.id("group_id"));
                   json members = json::array();
                   Statement& rows = context.db.query(
                       "SELECT m.member_id, m.member_type, COALESCE(u.name, g.name), m.added_at "
                       "FROM group_members m "
                       "LEFT JOIN users u ON m.member_type = 'user' AND u.id = m.member_id "
                       "LEFT JOIN groups g ON m.member_type = 'group' AND g.id = m.member_id "
                       "WHERE m.group_id = ?1 ORDER BY m.member_type DESC, 3 COLLATE NOCASE",
                       id);
                   while (rows.step()) {
                       members.push_back(
                           json{{"member_id", rows.id(0)},
                                {"member_type", rows.text(1)},
                                {"name", rows.is_null(2) ? json(nullptr) : json(rows.text(2))},
                                {"added_at", rows.text(3)}});
                   }
                   return members;
               }});
    table.add({"group.member.add",
               "Adds a user or a group to a group (a group may not end up inside itself).",
               {{"group_id", ParamType::id, true, "the group"},
                {"member_id", ParamType::id, true, "the user or group to add"},
                {"member_type", ParamType::string, false, "user (default) or group"}},
               "nothing",
               nothing_schema(),
               [](CallContext& context, const Params& params) {
                   const std::uint64_t group = existing_group(context.db, params.id("group_id"));
                   const std::uint64_t member = params.id("member_id");
                   const std::string type = params.optional_string("member_type").value_or("user");
                   if (type == "user") {
                       user_record(context.db, member);
                   } else if (type == "group") {
                       existing_group(context.db, member);
                       if (creates_cycle(context.db, group, member)) {
                           throw invalid_params("group " + std::to_string(member) +
                                                " already contains group " + std::to_string(group));
                       }
                   } else {
                       throw invalid_params("member_type must be user or group");
                   }
                   context.db.run(
                       "INSERT OR IGNORE INTO group_members (group_id, member_type, member_id) "
                       "VALUES (?1, ?2, ?3)",
                       group, type, member);
                   return json(nullptr);
               }});
    table.add({"group.member.remove",
               "Removes a member from a group.",
               {{"group_id", ParamType::id, true, "the group"},
                {"member_id", ParamType::id, true, "the member"},
                {"member_type", ParamType::string, false, "user or group; both when missing"}},
               "nothing",
               nothing_schema(),
               [](CallContext& context, const Params& params) {
                   const std::uint64_t group = existing_group(context.db, params.id("group_id"));
                   context.db.run(
                       "DELETE FROM group_members WHERE group_id = ?1 AND member_id = ?2 "
                       "AND (?3 IS NULL OR member_type = ?3)",
                       group, params.id("member_id"), params.optional_string("member_type"));
                   return json(nullptr);
               }});
    table.add(
        {"group.members.resolve",
         "Every user in a group, directly or through the groups inside it.",
         {{"group_id", ParamType::id, true, "the group"}},
         "users: id, name, email",
         json{{"type", "object"}, {"properties", {{"users", array_of(object_schema("User"))}}}},
         [](CallContext& context, const Params& params) {
             const std::uint64_t group = existing_group(context.db, params.id("group_id"));
             json users = json::array();
             Statement& rows = context.db.query(R"sql(
                       WITH RECURSIVE inside(id) AS (
                           SELECT ?1
                           UNION
                           SELECT m.member_id FROM group_members m JOIN inside i
                           ON m.group_id = i.id AND m.member_type = 'group')
                       SELECT DISTINCT u.id, u.name, u.email FROM group_members m JOIN inside i ON m.group_id = i.id
                       JOIN users u ON m.member_type = 'user' AND u.id = m.member_id ORDER BY u.name COLLATE NOCASE)sql",
                                                group);
             while (rows.step()) {
                 users.push_back(
                     json{{"id", rows.id(0)},
                          {"name", rows.text(1)},
                          {"email", rows.is_null(2) ? json(nullptr) : json(rows.text(2))}});
             }
             return json{{"users", std::move(users)}};
         }});
    table.add({"group.rights.get",
               "The rights a group grants.",
               {{"group_id", ParamType::id, true, "the group"}},
               "right and workspace_ids (empty: every workspace) for each",
               array_of(object_schema("Right")),
               [](CallContext& context, const Params& params) {
                   const std::uint64_t group = existing_group(context.db, params.id("group_id"));
                   json rights = json::array();
                   Statement& rows = context.db.query(
                       "SELECT right_name, workspace_ids FROM group_rights WHERE group_id = ?1",
                       group);
                   while (rows.step()) {
                       rights.push_back(json{{"right", rows.text(0)},
                                             {"workspace_ids", json::parse(rows.text(1))}});
                   }
                   std::sort(rights.begin(), rights.end(), [](const json& a, const json& b) {
                       const auto rank = [](const json& right) {
                           return std::find(all_rights.begin(), all_rights.end(),
                                            right["right"].get<std::string>()) -
                                  all_rights.begin();
                       };
                       return rank(a) < rank(b);
                   });
                   return rights;
               }});
    table.add(
        {"group.rights.set",
         "Replaces the rights a group grants to its members (and to the members of the groups "
         "inside it): admin, workspace_manage, channel_manage, workspace_admin, group_manage; "
         "workspace_ids limits channel_manage and workspace_admin to some workspaces (empty: "
         "every workspace).",
         {{"group_id", ParamType::id, true, "the group"},
          {"rights", ParamType::object_list, true, "right and workspace_ids for each"}},
         "nothing",
         nothing_schema(),
         [](CallContext& context, const Params& params) {
             const std::uint64_t group = existing_group(context.db, params.id("group_id"));
             context.db.run("DELETE FROM group_rights WHERE group_id = ?1", group);
             std::set<std::string> seen;
             for (const json& right : params.raw("rights")) {
                 const auto name = right.find("right");
                 if (name == right.end() || !name->is_string() ||
                     std::find(all_rights.begin(), all_rights.end(), name->get<std::string>()) ==
                         all_rights.end()) {
                     throw invalid_params(
                         "each right must name one of admin, workspace_manage, channel_manage, "
                         "workspace_admin, group_manage");
                 }
                 if (!seen.insert(name->get<std::string>()).second) {
                     throw invalid_params("right " + name->get<std::string>() + " is given twice");
                 }
                 json workspaces = json::array();
                 if (const auto ids = right.find("workspace_ids");
                     ids != right.end() && !ids->is_null()) {
                     if (!ids->is_array()) {
                         throw invalid_params("workspace_ids must be an array of ids");
                     }
                     if (!ids->empty() && !is_scoped_right(name->get<std::string>())) {
                         throw invalid_params("right " + name->get<std::string>() +
                                              " holds in every workspace: workspace_ids applies "
                                              "only to channel_manage and workspace_admin");
                     }
                     for (const json& id : *ids) {
                         if (!id.is_number_unsigned() &&
                             !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
                             throw invalid_params("workspace_ids must be an array of ids");
                         }
                         require_workspace(context.db, id.get<std::uint64_t>());
                         workspaces.push_back(id.get<std::uint64_t>());
                     }
                 }
                 context.db.run(
                     "INSERT INTO group_rights (group_id, right_name, workspace_ids) VALUES (?1, "
                     "?2, ?3)",
                     group, name->get<std::string>(), workspaces.dump());
             }
             return json(nullptr);
         }});
}

}  // namespace orvo::backend
