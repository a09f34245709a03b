/*
 * Keeps the federated_directory table and answers lookups on it. A JSON file is first checked in
 * memory as a whole and then replaces the table's rows in one transaction. Rows come back as
 * DirectoryEntry values, either one by alias, e-mail or name, or as the list of those whose claim
 * name is not yet a local login. That claim name is what ties an entry to the users table, through
 * find_user_by_login.
 */
#include "directory.hpp"

#include <fstream>
#include <stdexcept>

#include "identity.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

// Reads the columns by position, so a SELECT whose rows come here must list name, alias, email,
// status_text in that order.
DirectoryEntry entry_from_row(Statement& row) {
    return DirectoryEntry{row.text(0), row.optional_text(1), row.optional_text(2), row.text(3)};
}

// Missing, null and blank members all come back as nothing, so a blank alias is stored as NULL and
// cannot become the claim name. The length is checked after trimming, and errors gain the file and
// entry number from where.
std::optional<std::string> optional_member(const json& object, const char* name,
                                           const std::string& where, std::size_t limit) {
    if (!object.contains(name) || object[name].is_null()) {
        return std::nullopt;
    }
    if (!object[name].is_string()) {
        throw std::runtime_error(where + ": " + name + " must be a string");
    }
    std::string value = trimmed(object[name].get<std::string>());
    if (value.empty()) {
        return std::nullopt;
    }
    try {
        check_length(value, name, limit);
    } catch (const RpcError& error) {
        throw std::runtime_error(where + ": " + error.what());
    }
    return value;
}

}  // namespace

// check_identity_free repeats this order in SQL as COALESCE(d.alias, d.email, d.name), so the two
// must change together.
std::string claim_name(const DirectoryEntry& entry) {
    if (entry.alias) {
        return *entry.alias;
    }
    if (entry.email) {
        return *entry.email;
    }
    return entry.name;
}

std::optional<DirectoryEntry> find_directory_entry(Database& db, const std::string& username) {
    // An alias match beats an e-mail match, which beats a name match; the lowest id settles ties.
    // If entry 1 is named bo and entry 4 has the alias bo, entry 4 is returned.
    Statement& row = db.query(
        "SELECT name, alias, email, status_text FROM federated_directory "
        "WHERE alias = ?1 OR email = ?1 OR name = ?1 "
        "ORDER BY (alias = ?1) DESC, (email = ?1) DESC, id LIMIT 1",
        username);
    if (!row.step()) {
        return std::nullopt;
    }
    DirectoryEntry entry = entry_from_row(row);
    row.finish();
    return entry;
}

json unclaimed_directory_entries(Database& db) {
    // All rows are copied out before the user lookups begin, so the directory query is over by
    // then.
    std::vector<DirectoryEntry> entries;
    Statement& rows = db.query(
        "SELECT name, alias, email, status_text FROM federated_directory "
        "ORDER BY name COLLATE NOCASE, id");
    while (rows.step()) {
        entries.push_back(entry_from_row(rows));
    }
    json list = json::array();
    for (const DirectoryEntry& entry : entries) {
        // A claimed entry (or one whose claim name a local user signs in with) is that local
        // user now.
        if (find_user_by_login(db, claim_name(entry))) {
            continue;
        }
        list.push_back(json{{"name", entry.name},
                            {"alias", entry.alias ? json(*entry.alias) : json(nullptr)},
                            {"email", entry.email ? json(*entry.email) : json(nullptr)},
                            {"status", "offline"},
                            {"status_text", entry.status_text},
                            {"local", false}});
    }
    return list;
}

void add_directory_entry(Database& db, const DirectoryEntry& entry) {
    db.run(
        "INSERT OR IGNORE INTO federated_directory (name, alias, email, status_text) "
        "VALUES (?1, ?2, ?3, ?4)",
        entry.name, entry.alias, entry.email, entry.status_text);
}

void load_directory_file(Database& db, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the federated directory " + path);
    }
    // With exceptions switched off, broken JSON gives a discarded value, which is not an array and
    // so fails the check below.
    const json entries = json::parse(in, nullptr, false);
    if (!entries.is_array()) {
        throw std::runtime_error(path + ": the federated directory must be a JSON array");
    }
    std::vector<DirectoryEntry> parsed;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const json& entry = entries[index];
        const std::string where = path + ": entry " + std::to_string(index + 1);
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
            throw std::runtime_error(where + ": an object with a name is needed");
        }
        std::string name;
        try {
            name = checked_name(entry["name"].get<std::string>(), "name");
        } catch (const RpcError& error) {
            throw std::runtime_error(where + ": " + error.what());
        }
        parsed.push_back(DirectoryEntry{
            name, optional_member(entry, "alias", where, max_alias_characters),
            optional_member(entry, "email", where, max_email_characters),
            optional_member(entry, "status_text", where, max_status_text_characters).value_or("")});
    }
    // The whole file has been checked by now, and an error from here on rolls back the DELETE too.
    // When a name is repeated, the first entry in the file stays.
    Transaction transaction(db);
    db.run("DELETE FROM federated_directory");
    for (const DirectoryEntry& entry : parsed) {
        add_directory_entry(db, entry);
    }
    transaction.commit();
}

}  // namespace orvo::backend
