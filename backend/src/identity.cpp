/*
 * Matches identities and values against the users who hold them. resolve_caller turns the identity
 * sent with a call into a user through find_user_by_login. The two check functions search for
 * another holder of a value and throw a conflict that names the holder; check_identity_free runs
 * check_not_anothers_login first and then searches the federated directory as well.
 */
#include "identity.hpp"

#include "directory.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

RpcError authentication_required(const std::string& why) {
    return RpcError(rpc_code::unauthorized, "authentication required: " + why);
}

}  // namespace

std::optional<User> resolve_caller(Database& db, std::optional<std::string_view> identity,
                                   bool trust_anonymous) {
    if (!identity) {
        if (trust_anonymous) {
            return std::nullopt;
        }
        throw authentication_required("the call carries no identity");
    }
    const std::string login(*identity);
    // Trimming serves this test alone: the lookup below uses the login as it was sent. An identity
    // that is present but blank is refused even when anonymous callers are trusted.
    if (trimmed(login).empty()) {
        throw authentication_required("the identity is empty");
    }
    if (auto user = find_user_by_login(db, login)) {
        return user;
    }
    throw RpcError(rpc_code::unauthorized, "Unauthorized: no user signs in as '" + login + "'");
}

std::optional<User> find_user_by_login(Database& db, const std::string& login) {
    Statement& row = db.query(R"sql(SELECT id, name FROM users WHERE login = ?1)sql", login);
    if (!row.step()) {
        return std::nullopt;
    }
    User user{row.id(0), row.text(1)};
    // The statement is cached and outlives this call, so it is ended here instead of being left on
    // its row with a read snapshot open.
    row.finish();
    return user;
}

std::string default_login(const std::string& name, const std::optional<std::string>& alias) {
    return alias.value_or(name);
}

void check_not_anothers_login(Database& db, std::optional<std::uint64_t> user_id,
                              const std::string& value, std::string_view what) {
    // 0 is never a user's id: no row is excluded for a user not yet created.
    const std::uint64_t self = user_id.value_or(0);
    Statement& user = db.query(
        R"sql(
            SELECT id, login = ?2 FROM users
            WHERE id != ?1 AND (login = ?2 OR email = ?2)
            ORDER BY id LIMIT 1)sql",
        self, value);
    // Column 1 tells which field matched, and login wins when both did. When user 5 asks for bo,
    // their own row is passed over, but user 8 signing in as bo causes the conflict.
    if (user.step()) {
        const std::string whose = user.int64(1) != 0 ? "login" : "e-mail address";
        const std::uint64_t other = user.id(0);
        user.finish();
        throw RpcError(rpc_code::conflict, "Conflict: the " + std::string(what) + " '" + value +
                                               "' is the " + whose + " of user " +
                                               std::to_string(other));
    }
}

void check_identity_free(Database& db, std::optional<std::uint64_t> user_id,
                         const std::string& value, std::string_view what) {
    check_not_anothers_login(db, user_id, value, what);
    // For a user not yet created, self is 0 and the NOT EXISTS holds for every entry, so a
    // matching alias or e-mail address is enough to refuse. Otherwise user 4 with the login bo may
    // take the e-mail address of the entry whose alias is bo, while user 5 may not.
    const std::uint64_t self = user_id.value_or(0);
    // A directory entry is the user's own when claiming it leads to them: its claim name is
    // their login.
    Statement& entry = db.query(
        R"sql(
            SELECT d.name FROM federated_directory d
            WHERE (d.alias = ?2 OR d.email = ?2)
              AND NOT EXISTS (SELECT 1 FROM users u
                              WHERE u.id = ?1 AND u.login = COALESCE(d.alias, d.email, d.name))
            ORDER BY d.id LIMIT 1)sql",
        self, value);
    if (entry.step()) {
        const std::string name = entry.text(0);
        entry.finish();
        throw RpcError(rpc_code::conflict, "Conflict: the " + std::string(what) + " '" + value +
                                               "' belongs to " + name +
                                               " of the federated directory");
    }
}

}  // namespace orvo::backend
