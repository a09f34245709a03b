/*
 * Fills an empty database with demo data and writes the first password file for the front proxy.
 * seed_demo_data inserts parents before children and keeps the ids that add() returns, since later
 * rows refer to them. write_htpasswd_if_missing takes its logins from the users table and makes up
 * a password for each. It therefore has to run after the seeding: once the file exists it is left
 * alone, and users added later get no line in it.
 */
#include "seed.hpp"

#include "directory.hpp"

#include <crypt.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <vector>

namespace orvo::backend {

namespace {

// Draws each character on its own, with repeats allowed. The alphabet must not be empty, or its
// size minus one would wrap around to a huge upper bound.
std::string random_text(std::size_t length, std::string_view alphabet) {
    std::random_device entropy;  // getrandom(2) on Linux
    // Both ends of the range are included, hence the minus one. The distribution gives each
    // character the same chance, which taking a remainder of the random number would not.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += alphabet[pick(entropy)];
    }
    return text;
}

// Hashes with a new random salt at each call, so two users with the same password still get
// different hashes.
std::string sha512_crypt(const std::string& password) {
    // The prefix selects the SHA-512 method of crypt, and 16 characters is the longest salt it
    // uses. The salt may only contain characters of this alphabet.
    const std::string salt =
        "$6$" + random_text(16, "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // crypt_r keeps its working state here instead of in a static buffer, and wants it zeroed
    // before the first use.
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), salt.c_str(), &data);
    // Depending on the library, a failure shows as a null pointer or as a string that starts with
    // an asterisk. Without the second test that string would end up in the password file as if it
    // were a hash.
    if (!hash || hash[0] == '*') {
        throw std::runtime_error("crypt() refused to hash a password");
    }
    // The result points into data, which ends with this function; the conversion to std::string
    // copies it in time.
    return hash;
}

// Runs one INSERT with the values bound to ?1, ?2 and so on in the order given, and returns the id
// of the new row. Use it for inserts only: after another statement the id would be that of some
// earlier row.
std::uint64_t add(Database& db, std::string_view sql, auto... values) {
    db.run(sql, values...);
    return db.last_insert_id();
}

}  // namespace

bool seed_demo_data(Database& db) {
    Statement& any = db.query("SELECT 1 FROM users LIMIT 1");
    const bool has_users = any.step();
    any.finish();
    if (has_users) {
        return false;
    }
    // All the rows or none: half the data left behind by a failure would include users, and the
    // check above would then keep the rest from ever being added.
    Transaction transaction(db);
    // Each demo user signs in with the alias.
    const char* user_sql =
        "INSERT INTO users (name, alias, email, status_text, login) VALUES (?1, ?2, ?3, ?4, ?2)";
    const auto alice =
        add(db, user_sql, "Alice Martin", "alice", "alice@example.com", "Shipping the release");
    const auto bob = add(db, user_sql, "Bob Chen", "bob", "bob@example.com", "");
    const auto carol =
        add(db, user_sql, "Carol Diaz", "carol", "carol@example.com", "In meetings until 3");
    const auto dave = add(db, user_sql, "Dave Okafor", "dave", "dave@example.com", "");

    const auto acme = add(db, "INSERT INTO workspaces (name, description) VALUES (?1, ?2)", "Acme",
                          "The whole company");
    const char* channel_sql =
        "INSERT INTO channels (workspace_id, name, description, kind, is_private, created_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
    const auto general = add(db, channel_sql, acme, "general",
                             "Company-wide announcements and chatter", "channel", false, alice);
    const auto engineering = add(db, channel_sql, acme, "engineering",
                                 "Builds, reviews and releases", "channel", false, bob);
    const auto random =
        add(db, channel_sql, acme, "random", "Anything goes", "channel", false, carol);
    const auto leadership =
        add(db, channel_sql, acme, "leadership", "Planning (private)", "channel", true, alice);
    // A direct message is a private channel of kind dm; its two members are added below like those
    // of other channels.
    const auto direct = add(db, channel_sql, acme, "Bob Chen", "", "dm", true, alice);
    const char* member_sql =
        "INSERT INTO channel_members (channel_id, user_id, role) VALUES (?1, ?2, ?3)";
    // The public channels get all four users, 3 times 4 rows; the private ones list their members
    // singly below.
    for (const auto channel : {general, engineering, random}) {
        for (const auto user : {alice, bob, carol, dave}) {
            db.run(member_sql, channel, user, "member");
        }
    }
    db.run(member_sql, leadership, alice, "owner");
    db.run(member_sql, leadership, carol, "member");
    db.run(member_sql, direct, alice, "member");
    db.run(member_sql, direct, bob, "member");

    // The fourth value is the message a reply belongs to, or nullptr outside a thread. The fifth
    // is an offset from now, so the demo looks recent whenever it is created. Within a channel the
    // messages are inserted oldest first, which keeps the ids in the order of the times.
    const char* message_sql =
        "INSERT INTO messages (channel_id, user_id, content, thread_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, datetime('now', ?5))";
    add(db, message_sql, general, alice,
        "Welcome to **Orvo Collab**, everyone! 👋\n\nA few things to try:\n- *Markdown*, `code` and "
        "[links](https://example.com)\n- reactions and threads\n- `@mentions` like @bob",
        nullptr, "-3 hours");
    // The id is kept because the reactions, the two thread replies and the mention below refer to
    // this message. The replies, at 110 and 100 minutes ago, come after its 2 hours.
    const auto release =
        add(db, message_sql, general, bob,
            "The 2.4 release is out. Thanks @alice for the release notes!", nullptr, "-2 hours");
    db.run("INSERT INTO reactions (message_id, user_id, emoji) VALUES (?1, ?2, ?3)", release, alice,
           "🎉");
    db.run("INSERT INTO reactions (message_id, user_id, emoji) VALUES (?1, ?2, ?3)", release, carol,
           "🎉");
    db.run("INSERT INTO reactions (message_id, user_id, emoji) VALUES (?1, ?2, ?3)", release, dave,
           "👍");
    add(db, message_sql, general, carol, "Congrats! Any surprises during the rollout?", release,
        "-110 minutes");
    add(db, message_sql, general, bob,
        "None. The canary caught one config typo before it went wide.", release, "-100 minutes");
    // The @alice in the text is plain content; this row is what records the mention. Its read_at
    // stays NULL, so it starts out unread.
    db.run(
        "INSERT INTO mentions (user_id, message_id, channel_id, sender_id) VALUES (?1, ?2, ?3, ?4)",
        alice, release, general, bob);
    add(db, message_sql, engineering, bob,
        "Here is how a request flows through the stack:\n\n```mermaid\nflowchart LR\n  Browser --> "
        "nginx\n"
        "  nginx --> UI[orvo_assistance_ui]\n  UI --> Backend[orvo_assistance_server]\n  Backend "
        "--> DB[(SQLite)]\n```",
        nullptr, "-90 minutes");
    add(db, message_sql, engineering, dave,
        "And the retry helper we talked about:\n\n```python\ndef retry(call, attempts=3):\n"
        "    for attempt in range(attempts):\n        try:\n            return call()\n"
        "        except TimeoutError:\n            if attempt == attempts - 1:\n                "
        "raise\n```",
        nullptr, "-80 minutes");
    add(db, message_sql, random, carol, "Who's up for lunch at the new ramen place? 🍜", nullptr,
        "-40 minutes");
    add(db, message_sql, leadership, alice,
        "Q3 planning doc is in the canvas. Please review by Friday.", nullptr, "-30 minutes");
    add(db, message_sql, direct, bob, "Hey Alice, got a minute to look at the rollout checklist?",
        nullptr, "-10 minutes");

    db.run(
        "INSERT INTO documents (workspace_id, kind, title, content, created_by) VALUES (?1, ?2, "
        "?3, ?4, ?5)",
        acme, "document", "Onboarding",
        "# Onboarding\n\n1. Say hello in #general\n2. Set your status\n3. Read the engineering "
        "handbook\n",
        alice);
    db.run("INSERT INTO documents (workspace_id, kind, title, created_by) VALUES (?1, ?2, ?3, ?4)",
           acme, "canvas", "Q3 roadmap", alice);
    const auto admins = add(db, "INSERT INTO groups (name, description) VALUES (?1, ?2)", "Admins",
                            "May act for any user and change rights");
    db.run("INSERT INTO group_members (group_id, member_type, member_id) VALUES (?1, 'user', ?2)",
           admins, alice);
    // The right names no workspaces and takes the column's default, an empty list, which means
    // every workspace.
    db.run("INSERT INTO group_rights (group_id, right_name) VALUES (?1, 'admin')", admins);
    // Two partners known only to the federated directory: a direct message to one of them
    // creates their local account.
    add_directory_entry(
        db, DirectoryEntry{"Erin Novak", "erin", "erin@partner.example", "Partner design team"});
    add_directory_entry(db,
                        DirectoryEntry{"Farid Haddad", std::nullopt, "farid@partner.example", ""});
    transaction.commit();
    return true;
}

bool write_htpasswd_if_missing(Database& db, const std::string& path) {
    if (std::filesystem::exists(path)) {
        return false;
    }
    std::vector<std::pair<std::string, std::string>> logins;
    // A NULL login means the user cannot sign in, so there is no password to make.
    Statement& rows = db.query("SELECT login FROM users WHERE login IS NOT NULL ORDER BY id");
    while (rows.step()) {
        const std::string login = rows.text(0);
        // In the file a colon ends the login and a newline ends the entry. A login containing
        // either would corrupt the file, so that user is left out.
        if (login.find(':') == std::string::npos && login.find('\n') == std::string::npos) {
            // The alphabet leaves out l, o, I, O, 0 and 1, which are easily confused when a
            // password is copied by hand.
            logins.emplace_back(
                login, random_text(16, "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"));
        }
    }
    const std::filesystem::path file(path);
    // A bare file name has no parent, and create_directories would fail on an empty path.
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    // Written beside the target so that the rename stays within one file system and replaces in a
    // single step: a reader of the target never sees half a file.
    const std::string temporary = path + ".tmp";
    {
        // The inner block closes the stream before the rename. Truncating clears what an
        // interrupted run may have left.
        std::ofstream out(temporary, std::ios::trunc);
        ::chmod(temporary.c_str(), 0640);
        for (const auto& [login, password] : logins) {
            out << login << ':' << sha512_crypt(password) << '\n';
        }
        // Catches a failed write, such as a full disk, while the target does not exist yet, so
        // that the next start tries again.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    std::filesystem::rename(temporary, path);
    // Printed only once the file is in place; passwords shown before a failed write or rename
    // would not work.
    std::cout << "Sign-in passwords (shown once; only their hashes are kept in " << path << "):\n";
    for (const auto& [login, password] : logins) {
        std::cout << "  " << login << "  " << password << "\n";
    }
    std::cout.flush();
    return true;
}

}  // namespace orvo::backend
