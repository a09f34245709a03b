#pragma once

// Who a call is made by, and the rules that keep one user from answering to another's login.
// A user signs in with one login, unique without regard to case; names, aliases and e-mail
// addresses never identify anyone, so they may not take a login or e-mail address that is
// someone else's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc.hpp"

namespace orvo::backend {

// The caller of a call, from its X-Orvo-User value: the user with that login; nothing when the
// call has no identity and anonymous callers are trusted (the development mode). Throws
// RpcError(unauthorized) for an identity that names nobody, is empty or only white space, and for
// a missing identity when anonymous callers are not trusted.
std::optional<User> resolve_caller(Database& db, std::optional<std::string_view> identity,
                                   bool trust_anonymous);

// The user whose login is `login` (compared without regard to case).
std::optional<User> find_user_by_login(Database& db, const std::string& login);

// The login a new user gets when none is given: the alias, else the name (what signed the user
// in before logins were kept apart from names).
std::string default_login(const std::string& name, const std::optional<std::string>& alias);

// Throws RpcError(conflict) when `value`, given as the `what` ("name", "alias", "login",
// "email") of user `user_id` (nothing for a user not yet created), is another user's login or
// e-mail address.
void check_not_anothers_login(Database& db, std::optional<std::uint64_t> user_id,
                              const std::string& value, std::string_view what);

// check_not_anothers_login, and also refused: the alias or e-mail address of a federated
// directory entry that is not the user's own (claiming that entry would lead to them).
void check_identity_free(Database& db, std::optional<std::uint64_t> user_id,
                         const std::string& value, std::string_view what);

}  // namespace orvo::backend
