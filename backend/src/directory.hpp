#pragma once

// The federated directory: people known to the wider organisation who have no local account yet.
// The chat lists them next to the local users (collab.users.available, with local false), and
// claiming one (collab.users.claim_federated) creates their local account from the entry.

#include <optional>
#include <string>

#include "database.hpp"
#include "rpc.hpp"

namespace orvo::backend {

struct DirectoryEntry {
    std::string name;
    std::optional<std::string> alias;
    std::optional<std::string> email;
    std::string status_text;
};

// The name a claim goes by: the alias, else the e-mail, else the name (the chat sends the same).
std::string claim_name(const DirectoryEntry& entry);

// The entry whose alias, e-mail or name is `username` (without regard to case), if any.
std::optional<DirectoryEntry> find_directory_entry(Database& db, const std::string& username);

// The entries that no local user answers to yet (by their claim name), as user-like records
// with `local` false, by name.
json unclaimed_directory_entries(Database& db);

// Replaces the directory with the entries of a JSON file: an array of objects with `name` and
// optional `alias`, `email` and `status_text`. Throws std::runtime_error naming the file and
// the entry when the file cannot be read or an entry is malformed; the directory then stays as
// it was.
void load_directory_file(Database& db, const std::string& path);

// Adds entries (the demo seed's partners); an entry whose name is taken is skipped.
void add_directory_entry(Database& db, const DirectoryEntry& entry);

}  // namespace orvo::backend
