// user.* and the directory methods of the chat client.

#include "directory.hpp"
#include "identity.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

const std::vector<std::string> statuses{"online", "away", "dnd", "offline"};

// Fetches just the ids, in order, and leaves each record to user_record, so a listed user has the
// same fields as one fetched alone. NOCASE sorts "bob" between "Anna" and "Carl"; the id settles
// ties.
json users_by_name(Database& db) {
    Statement& rows = db.query(R"sql(SELECT id FROM users ORDER BY name COLLATE NOCASE, id)sql");
    return records_of(db, rows, user_record);
}

// A trimmed optional text param of at most `limit` characters; blank counts as absent.
std::optional<std::string> optional_field(const Params& params, const char* name,
                                          std::size_t limit) {
    auto value = params.optional_string(name);
    if (value) {
        *value = trimmed(*value);
        // Absent and blank look alike from here on. update_user tells them apart by asking
        // params.has() first, which is how a blank value clears a column there.
        if (value->empty()) {
            return std::nullopt;
        }
        // Measured after trimming, so blanks around the value do not count towards the limit.
        check_length(*value, name, limit);
    }
    return value;
}

// A directory entry becomes a user only within the limits a user's own profile has.
void check_entry_lengths(const DirectoryEntry& entry) {
    // The directory's values do not come through checked_name or optional_field, so their limits
    // are checked here.
    check_length(entry.name, "name", 80);
    // An absent alias or e-mail address is measured as an empty string, which has no characters
    // and passes.
    check_length(entry.alias.value_or(""), "alias", max_alias_characters);
    check_length(entry.email.value_or(""), "email", max_email_characters);
    check_length(entry.status_text, "status_text", max_status_text_characters);
}

// Builds the error without throwing it; the callers write the throw. insert_user and rename_user
// share it, so a taken name reads the same from both.
RpcError name_taken(const std::string& name) {
    return RpcError(rpc_code::conflict, "a user named '" + name + "' already exists");
}

// What insert_user writes. It does no checks of its own: names and lengths must have been checked
// before, and an absent email or alias leaves its column without a value.
struct NewUser {
    std::string name;
    std::string login;
    std::optional<std::string> email;
    std::optional<std::string> alias;
};

// The checks of check_identity (or of check_not_anothers_login for a directory entry, whose own
// alias and e-mail address are what it is claimed by) come first, so that the unique indexes
// only ever refuse a taken name or a login or e-mail address another user already has.
std::uint64_t insert_user(Database& db, const NewUser& user) {
    try {
        db.run(R"sql(INSERT INTO users (name, login, email, alias) VALUES (?1, ?2, ?3, ?4))sql",
               user.name, user.login, user.email, user.alias);
    } catch (const DatabaseError& error) {
        // Anything but a refused constraint is a failure of the database itself and goes on to the
        // caller unchanged.
        if (!error.is_constraint()) {
            throw;
        }
        // The exception is asked only whether a constraint failed, not which one. Looking the
        // login up picks the message: if a user is found by it, the login is named as taken, else
        // the name is.
        if (find_user_by_login(db, user.login)) {
            throw RpcError(rpc_code::conflict,
                           "Conflict: a user signs in as '" + user.login + "' already");
        }
        throw name_taken(user.name);
    }
    // Has to be read before another insert on this connection, which would replace it.
    return db.last_insert_id();
}

// Every sign-in key and display name of a new or changed user, checked against the logins and
// e-mail addresses of the others (and the federated directory).
void check_identity(Database& db, std::optional<std::uint64_t> user_id, const NewUser& user) {
    // Without a user_id the user is new and there is no own row to leave out. The last argument
    // names the field under test. update_user does not come through here: it has only the given
    // fields and calls check_identity_free for each of them.
    check_identity_free(db, user_id, user.login, "login");
    check_identity_free(db, user_id, user.name, "name");
    if (user.alias) {
        check_identity_free(db, user_id, *user.alias, "alias");
    }
    if (user.email) {
        check_identity_free(db, user_id, *user.email, "email");
    }
}

// The check_identity_free call before this covers other users' logins and e-mail addresses. A name
// that another user already has as a name is refused by the unique index instead, and the catch
// turns that into a conflict error.
void rename_user(Database& db, std::uint64_t id, const std::string& name) {
    try {
        db.run(R"sql(UPDATE users SET name = ?2 WHERE id = ?1)sql", id, name);
    } catch (const DatabaseError& error) {
        if (!error.is_constraint())
            throw;
        throw name_taken(name);
    }
}

// A call without a caller is not an error here: the client gets authenticated false and a null
// user, and can use that to find out whether it is signed in.
json me(CallContext& context, const Params&) {
    if (!context.caller) {
        return json{{"authenticated", false}, {"user", nullptr}};
    }
    return json{{"authenticated", true}, {"user", user_record(context.db, context.caller->id)}};
}

json list_users(CallContext& context, const Params&) {
    return users_by_name(context.db);
}

// user_record throws not_found for an unknown id, so no check is needed here.
json get_user(CallContext& context, const Params& params) {
    return user_record(context.db, params.id("id"));
}

json create_user(CallContext& context, const Params& params) {
    // The login stays empty at first, because its default depends on the name and alias, which
    // must be trimmed and checked before. Braced initializers run from left to right, so a bad
    // name is reported before a bad email or alias.
    NewUser user{checked_name(params.string("name"), "name"),
                 {},
                 optional_field(params, "email", max_email_characters),
                 optional_field(params, "alias", max_alias_characters)};
    // A login that is given has to pass checked_name, so a blank one is refused rather than
    // replaced by the default.
    user.login = params.has("login") ? checked_name(params.string("login"), "login")
                                     : default_login(user.name, user.alias);
    // Must come before insert_user, whose choice of error message relies on these checks having
    // passed.
    check_identity(context.db, std::nullopt, user);
    return user_record(context.db, insert_user(context.db, user));
}

// Applies the given fields one at a time, in the order name, login, email, alias, status,
// status_text, each with its own check and UPDATE. A field that is not given is not touched. The
// record is read back at the end, so the answer shows all the changes.
json update_user(CallContext& context, const Params& params) {
    const std::uint64_t id = params.id("id");
    user_record(context.db, id);  // must exist
    if (params.has("name")) {
        const std::string name = checked_name(params.string("name"), "name");
        // Passing the id marks whose name this is, so that the user is compared with the others
        // and not with their own row.
        check_identity_free(context.db, id, name, "name");
        rename_user(context.db, id, name);
    }
    if (params.has("login")) {
        const std::string login = checked_name(params.string("login"), "login");
        check_identity_free(context.db, id, login, "login");
        context.db.run(R"sql(UPDATE users SET login = ?2 WHERE id = ?1)sql", id, login);
    }
    // The first of each pair serves as param name, as column name and as the field named in
    // errors, so the three have to stay the same word.
    for (const auto& [field, limit] :
         {std::pair{"email", max_email_characters}, std::pair{"alias", max_alias_characters}}) {
        // Not given means keep the old value. Without this test optional_field would return
        // nothing for a missing field as well, and the UPDATE below would clear the column.
        if (!params.has(field)) {
            continue;
        }
        const auto value = optional_field(params, field, limit);
        // A blank value has nothing to compare. For example an alias of "  " is trimmed to "",
        // becomes an empty optional, skips this check and clears the column.
        if (value) {
            check_identity_free(context.db, id, *value, field);
        }
        // The column's name is one of the two above, never the caller's text.
        context.db.run("UPDATE users SET " + std::string(field) + " = ?2 WHERE id = ?1", id, value);
    }
    if (params.has("status")) {
        const std::string status = params.string("status");
        // The text is compared as it came, without trimming or folding case.
        if (std::find(statuses.begin(), statuses.end(), status) == statuses.end()) {
            throw invalid_params("status must be online, away, dnd or offline");
        }
        context.db.run(R"sql(UPDATE users SET status = ?2 WHERE id = ?1)sql", id, status);
    }
    if (params.has("status_text")) {
        const std::string status_text = params.string("status_text");
        // Unlike email and alias, this text is stored untrimmed, and clearing it stores an empty
        // string: user_record reads the column as plain text, without a test for NULL.
        check_length(status_text, "status_text", max_status_text_characters);
        context.db.run(R"sql(UPDATE users SET status_text = ?2 WHERE id = ?1)sql", id, status_text);
    }
    return user_record(context.db, id);
}

json delete_user(CallContext& context, const Params& params) {
    const std::uint64_t id = params.id("id");
    // run() returns the number of rows changed, so 0 means there was no such user. Deleting the
    // user first also means that an unknown id throws before any group membership is touched.
    if (context.db.run(R"sql(DELETE FROM users WHERE id = ?1)sql", id) == 0) {
        throw not_found("user", id);
    }
    // Group memberships name users by id without a foreign key: a later user given the same id
    // must not inherit them (nor the rights they carry).
    context.db.run(
        R"sql(DELETE FROM group_members WHERE member_type = 'user' AND member_id = ?1)sql", id);
    return json(nullptr);
}

// Local users come first, then the directory entries. The two kinds differ in their local field,
// which user_record sets to true.
json available_users(CallContext& context, const Params&) {
    json users = users_by_name(context.db);
    for (json& entry : unclaimed_directory_entries(context.db)) {
        users.push_back(std::move(entry));
    }
    return json{{"users", users}};
}

// Tries three sources in order and returns at the first that fits: a local user with that login,
// an entry of the federated directory, and last a new user made from the bare name. Just the id is
// returned, whether the user was found or made.
json claim_federated_user(CallContext& context, const Params& params) {
    const std::string name = checked_name(params.string("username"), "username");
    // Makes a repeated claim harmless: once "sam" has become a user who signs in as "sam",
    // claiming "sam" again returns the same id.
    if (const auto existing = find_user_by_login(context.db, name)) {
        return json{{"id", existing->id}};
    }
    if (const auto entry = find_directory_entry(context.db, name)) {
        // Comes before any lookup or insert for the entry, so one with an overlong field is
        // refused as a whole and never cut short.
        check_entry_lengths(*entry);
        // The entry signs in with what it is claimed by (its alias, else its e-mail address):
        // claimed before under another of its keys, it is that user; the new account may take
        // no other user's login or e-mail address.
        const NewUser user{entry->name, claim_name(*entry), entry->email, entry->alias};
        // The first lookup used the name as typed; this one uses the login the entry would get. If
        // an entry was claimed by its alias and is now claimed by its e-mail address, the first
        // may miss, but this one finds the user and no second account is made.
        if (const auto claimed = find_user_by_login(context.db, user.login)) {
            return json{{"id", claimed->id}};
        }
        // check_identity would compare with the federated directory too, where this entry's own
        // alias and e-mail address stand. Here the values are compared with other users' logins
        // and e-mail addresses.
        check_not_anothers_login(context.db, std::nullopt, user.login, "login");
        check_not_anothers_login(context.db, std::nullopt, user.name, "name");
        if (user.alias) {
            check_not_anothers_login(context.db, std::nullopt, *user.alias, "alias");
        }
        if (user.email) {
            check_not_anothers_login(context.db, std::nullopt, *user.email, "email");
        }
        const std::uint64_t id = insert_user(context.db, user);
        // insert_user does not write the status text, so it is added in a second statement, which
        // needs the new id.
        context.db.run(R"sql(UPDATE users SET status_text = ?2 WHERE id = ?1)sql", id,
                       entry->status_text);
        return json{{"id", id}};
    }
    // The name is known neither as a login nor in the directory, so it serves as both display name
    // and login: "sam" becomes a user named "sam" who signs in as "sam", without email or alias.
    // The full check_identity applies, as in create_user.
    const NewUser user{name, name, std::nullopt, std::nullopt};
    check_identity(context.db, std::nullopt, user);
    return json{{"id", insert_user(context.db, user)}};
}

}  // namespace

void add_user_methods(MethodTable& table) {
    // Shared by all the entries below that return users, so they describe the same shape.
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
    // The limits are written as numbers in these texts, while the handlers use constants. Changing
    // a constant means changing the texts here and in user.update too.
    table.add(
        {"user.create",
         "Adds a user. Names, logins and e-mail addresses are unique, compared without regard "
         "to case; no name, alias, login or e-mail address may be another user's login or "
         "e-mail address (-32009).",
         {{"name", ParamType::string, true, "display name, at most 80 characters"},
          {"login", ParamType::string, false,
           "what the user signs in as (the front proxy's X-Orvo-User), at most 80 characters; "
           "the alias, else the name, when not given"},
          {"email", ParamType::string, false, "e-mail address, at most 254 characters"},
          {"alias", ParamType::string, false,
           "another name the user is mentioned with, at most 80 characters"}},
         "the new user",
         user_schema,
         create_user});
    table.add(
        {"user.update",
         "Changes a user's profile; only the given fields change. No name, alias, login or "
         "e-mail address may be another user's login or e-mail address (-32009).",
         {{"id", ParamType::id, true, "the user"},
          {"name", ParamType::string, false, "new name"},
          {"login", ParamType::string, false, "new login (admin only)"},
          {"email", ParamType::string, false,
           "new e-mail address, at most 254 characters (empty clears it)"},
          {"alias", ParamType::string, false, "new alias, at most 80 characters (empty clears it)"},
          {"status", ParamType::string, false, "online, away, dnd or offline"},
          {"status_text", ParamType::string, false,
           "free text shown with the status, at most 200 characters"}},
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
    // The description gives the cases in the order in which claim_federated_user tries them; keep
    // the two in step.
    table.add({"collab.users.claim_federated",
               "The local user for a directory name: the local user with that login; else the "
               "local user made from the federated directory's entry with that alias, e-mail or "
               "name (made now, signing in with the entry's alias, else its e-mail address); "
               "else a new user of that name and login. A new user may take no other user's "
               "login or e-mail address (-32009).",
               {{"username", ParamType::string, true, "the directory name"}},
               "id: the local user's id",
               json{{"type", "object"}, {"properties", {{"id", id_schema()}}}},
               claim_federated_user});
}

}  // namespace orvo::backend
