#pragma once

#include <string>

#include "database.hpp"

namespace orvo::backend {

// Demo data for a first start: four users, the "Acme" workspace with public and private
// channels, a direct message, a thread, a diagram and reactions, a document, a canvas, and an
// "Admins" group holding alice, and two people of the federated directory (Erin Novak, alias
// erin, and Farid Haddad, known by e-mail only). Does nothing (and returns false) when any user
// exists.
bool seed_demo_data(Database& db);

// Writes an htpasswd file for nginx's basic authentication when `path` does not exist yet: a new
// random password for every user (the login is the user's alias, else the name), stored only as a
// SHA-512 crypt hash, each printed once to standard output. Returns whether the file was written.
bool write_htpasswd_if_missing(Database& db, const std::string& path);

}  // namespace orvo::backend
