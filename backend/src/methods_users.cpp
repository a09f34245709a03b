// user.* and the directory methods of the chat client.

#include "directory.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

const std::vector<std::string> statuses{"online", "away", "dnd", "offline"};

json users_by_name(Database& db) {
    Statement& rows = db.query(R"sql(SELECT id FROM users ORDER BY name COLLATE NOCASE, id)sql");
    return records_of(db, rows, user_record);
}

std::optional<std::string> optional_field(const Params& params, const char* name) {
    auto value = params.optional_string(name);
    if (value) {
        *value = trimmed(*value);
        if (value->empty()) {
            return std::nullopt;
        }
    }
    return value;
}

RpcError name_taken(const std::string& name) {
    return RpcError(rpc_code::conflict, "a user named '" + name + "' already exists");
}

std::uint64_t insert_user(Database& db, const std::string& name,
                          const std::optional<std::string>& email,
                          const std::optional<std::string>& alias) {
    try {
        db.run(R"sql(INSERT INTO users (name, email, alias) VALUES (?1, ?2, ?3))sql", name, email,
               alias);
    } catch (const DatabaseError& error) {
        if (error.is_constraint()) {
            throw name_taken(name);
        }
        throw;
    }
    return db.last_insert_id();
}

void rename_user(Database& db, std::uint64_t id, const std::string& name) {
    try {
        db.run(R"sql(UPDATE users SET name = ?2 WHERE id = ?1)sql", id, name);
    } catch (const DatabaseError& error) {
        if (!error.is_constraint())
            throw;
        throw name_taken(name);
    }
}

json me(CallContext& context, const Params&) {
    if (!context.caller) {
        return json{{"authenticated", false}, {"user", nullptr}};
    }
    return json{{"authenticated", true}, {"user", user_record(context.db, context.caller->id)}};
}

json list_users(CallContext& context, const Params&) {
    return users_by_name(context.db);
}

json get_user(CallContext& context, const Params& params) {
    return user_record(context.db, params.id("id"));
}

json create_user(CallContext& context, const Params& params) {
    const std::string name = checked_name(params.string("name"), "name");
    const std::uint64_t id = insert_user(context.db, name, optional_field(params, "email"),
                                         optional_field(params, "alias"));
    return user_record(context.db, id);
}

json update_user(CallContext& context, const Params& params) {
    const std::uint64_t id = params.id("id");
    user_record(context.db, id);  // must exist
    if (params.has("name")) {
        rename_user(context.db, id, checked_name(params.string("name"), "name"));
    }
    if (params.has("email")) {
        context.db.run(R"sql(UPDATE users SET email = ?2 WHERE id = ?1)sql", id,
                       optional_field(params, "email"));
    }
    if (params.has("alias")) {
        context.db.run(R"sql(UPDATE users SET alias = ?2 WHERE id = ?1)sql", id,
                       optional_field(params, "alias"));
    }
    if (params.has("status")) {
        const std::string status = params.string("status");
        if (std::find(statuses.begin(), statuses.end(), status) == statuses.end()) {
            throw invalid_params("status must be online, away, dnd or offline");
        }
        context.db.run(R"sql(UPDATE users SET status = ?2 WHERE id = ?1)sql", id, status);
    }
    if (params.has("status_text")) {
        context.db.run(R"sql(UPDATE users SET status_text = ?2 WHERE id = ?1)sql", id,
                       params.string("status_text"));
    }
    return user_record(context.db, id);
}

json delete_user(CallContext& context, const Params& params) {
    const std::uint64_t id = params.id("id");
    if (context.db.run(R"sql(DELETE FROM users WHERE id = ?1)sql", id) == 0) {
        throw not_found("user", id);
    }
    // Group memberships name users by id without a foreign key: a later user given the same id
    // must not inherit them (nor the rights they carry).
    context.db.run(
        R"sql(DELETE FROM group_members WHERE member_type = 'user' AND member_id = ?1)sql", id);
    return json(nullptr);
}

json available_users(CallContext& context, const Params&) {
    json users = users_by_name(context.db);
    for (json& entry : unclaimed_directory_entries(context.db)) {
        users.push_back(std::move(entry));
    }
    return json{{"users", users}};
}

json claim_federated_user(CallContext& context, const Params& params) {
    const std::string name = checked_name(params.string("username"), "username");
    if (const auto existing = find_user_by_identity(context.db, name)) {
        return json{{"id", existing->id}};
    }
    if (const auto entry = find_directory_entry(context.db, name)) {
        const std::uint64_t id = insert_user(context.db, entry->name, entry->email, entry->alias);
        context.db.run(R"sql(UPDATE users SET status_text = ?2 WHERE id = ?1)sql", id,
                       entry->status_text);
        return json{{"id", id}};
    }
    return json{{"id", insert_user(context.db, name, std::nullopt, std::nullopt)}};
}

}  // namespace

void add_user_methods(MethodTable& table) {
    const json user_schema = object_schema("User");
    table.add(
        {"user.me",
         "The user named by the caller's identity header.",
         {},
         "authenticated, and the user when the identity names one",
         json{{"type", "object"},
              {"properties", {{"authenticated", {{"type", "boolean"}}}, {"user", user_schema}}}},
         me},
        Access::reads);
    table.add(
        {"user.list", "Every user, by name.", {}, "the users", array_of(user_schema), list_users});
    table.add({"user.get",
               "One user.",
               {{"id", ParamType::id, true, "the user"}},
               "the user",
               user_schema,
               get_user},
              Access::reads);
    table.add(
        {"user.create",
         "Adds a user. Names are unique, compared without regard to case.",
         {{"name", ParamType::string, true, "display and sign-in name, at most 80 characters"},
          {"email", ParamType::string, false, "e-mail address"},
          {"alias", ParamType::string, false,
           "another name the user signs in or is mentioned with"}},
         "the new user",
         user_schema,
         create_user});
    table.add({"user.update",
               "Changes a user's profile; only the given fields change.",
               {{"id", ParamType::id, true, "the user"},
                {"name", ParamType::string, false, "new name"},
                {"email", ParamType::string, false, "new e-mail address (empty clears it)"},
                {"alias", ParamType::string, false, "new alias (empty clears it)"},
                {"status", ParamType::string, false, "online, away, dnd or offline"},
                {"status_text", ParamType::string, false, "free text shown with the status"}},
               "the user",
               user_schema,
               update_user});
    table.add({"user.delete",
               "Removes a user; their messages stay without an author.",
               {{"id", ParamType::id, true, "the user"}},
               "nothing",
               nothing_schema(),
               delete_user});
    table.add({"collab.users.available",
               "Users the chat can address: every local user (local true), then the people of the "
               "federated directory who have no local account yet (local false, without an id; "
               "collab.users.claim_federated makes one).",
               {},
               "users: the local users, then the unclaimed directory entries",
               json{{"type", "object"}, {"properties", {{"users", array_of(user_schema)}}}},
               available_users},
              Access::reads);
    table.add({"collab.users.claim_federated",
               "The local user for a directory name: the local user who answers to it (name, "
               "alias or e-mail); else a new local user made from the federated directory's entry "
               "with that alias, e-mail or name; else a new user of that name.",
               {{"username", ParamType::string, true, "the directory name"}},
               "id: the local user's id",
               json{{"type", "object"}, {"properties", {{"id", id_schema()}}}},
               claim_federated_user});
}

}  // namespace orvo::backend
