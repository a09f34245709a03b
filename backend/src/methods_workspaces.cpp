// workspace.*: the top of the tree; channels, documents and scoped rights belong to one.

#include "records.hpp"
#include "rights.hpp"

namespace orvo::backend {

namespace {

// The promised order, oldest first, rests on ids growing with each new workspace.
json list_workspaces(CallContext& context, const Params&) {
    Statement& rows = context.db.query(R"sql(SELECT id FROM workspaces ORDER BY id)sql");
    return records_of(context.db, rows, workspace_record);
}

json create_workspace(CallContext& context, const Params& params) {
    // The arguments are worked out before the statement runs, so a blank or overlong name throws
    // with nothing inserted. A missing description is stored as an empty string.
    context.db.run(R"sql(INSERT INTO workspaces (name, description) VALUES (?1, ?2))sql",
                   checked_name(params.string("name"), "name"),
                   params.optional_string("description").value_or(""));
    // Read at once, before add_owner_group gets to use the connection.
    const std::uint64_t id = context.db.last_insert_id();
    // A workspace made by a call without a caller gets no owner group, as there is nobody to own
    // it.
    if (context.caller) {
        add_owner_group(context.db, id, context.caller->id);
    }
    return workspace_record(context.db, id);
}

json update_workspace(CallContext& context, const Params& params) {
    const std::uint64_t id = params.id("id");
    // Refuses an unknown id before any UPDATE, which would otherwise just match no row.
    require_workspace(context.db, id);
    rename_and_describe(context.db, "workspaces", id, params);
    return workspace_record(context.db, id);
}

json delete_workspace(CallContext& context, const Params& params) {
    const std::uint64_t id = params.id("id");
    require_workspace(context.db, id);
    // Everyone who sees one of its channels loses it.
    Statement& rows = context.db.query(
        R"sql(
            SELECT c.id, m.user_id FROM channels c JOIN channel_members m ON m.channel_id = c.id
            WHERE c.workspace_id = ?1)sql",
        id);
    // Read before the DELETE below, which takes the channels along and with them the list of who
    // to tell. Collecting the pairs first also lets the query run to its end before anything else
    // happens.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> memberships;
    while (rows.step()) {
        memberships.emplace_back(rows.id(0), rows.id(1));
    }
    for (const auto& [channel_id, user_id] : memberships) {
        // One event for each membership: a user in three channels of the workspace gets three
        // events, each naming one channel.
        context.emit({user_id}, json{{"type", "channel.removed"}, {"channel_id", channel_id}});
    }
    // Done while the workspace's row still exists; the DELETE comes last.
    forget_workspace_in_rights(context.db, id);
    context.db.run(R"sql(DELETE FROM workspaces WHERE id = ?1)sql", id);
    return json(nullptr);
}

}  // namespace

void add_workspace_methods(MethodTable& table) {
    // Shared by list, create and update, which all answer with workspace_record's fields.
    const json workspace_schema = object_schema("Workspace");
    table.add({"workspace.list",
               "Every workspace, oldest first.",
               {},
               "the workspaces",
               array_of(workspace_schema),
               list_workspaces},
              Access::reads);
    table.add({"workspace.create",
               "Adds a workspace.",
               {{"name", ParamType::string, true, "at most 80 characters"},
                {"description", ParamType::string, false, "what the workspace is for"}},
               "the new workspace",
               workspace_schema,
               create_workspace});
    table.add({"workspace.update",
               "Renames or describes a workspace.",
               {{"id", ParamType::id, true, "the workspace"},
                {"name", ParamType::string, false, "new name"},
                {"description", ParamType::string, false, "new description"}},
               "the workspace",
               workspace_schema,
               update_workspace});
    table.add({"workspace.delete",
               "Removes a workspace with its channels, messages and documents.",
               {{"id", ParamType::id, true, "the workspace"}},
               "nothing",
               nothing_schema(),
               delete_workspace});
}

}  // namespace orvo::backend
