// The database schema. Each step runs once, in order, in its own transaction; PRAGMA
// user_version records how many have run, so a database file is brought up to date in place.

#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "database.hpp"

namespace orvo::backend {

namespace {

// SQLite's NOCASE folds ASCII letters only; the unique indexes compare the same way.
std::string nocase_key(std::string text) {
    // Changes the by-value copy in place, so the caller's text keeps its case: the key serves for
    // comparing only, and what is stored and logged is the original spelling.
    for (char& c : text) {
        // The cast to unsigned char comes first because tolower is undefined for a negative value,
        // which a byte of a non-ASCII letter has wherever char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// One row of users as assign_logins needs it. A NULL alias or e-mail address becomes an empty
// optional, which is not the same as an empty string: an empty string would take part in the clash
// checks, an empty optional does not.
struct StoredUser {
    std::uint64_t id;
    std::string name;
    std::optional<std::string> alias;
    std::optional<std::string> email;
};

// Copies the rows out before anything is changed, because assign_logins updates the same table
// while it walks the result. The order by id carries the rule that the lowest id wins: both passes
// give a key to whoever comes first. The column numbers follow the order of the SELECT list.
std::vector<StoredUser> stored_users(Database& db) {
    std::vector<StoredUser> users;
    Statement& rows = db.query(R"sql(SELECT id, name, alias, email FROM users ORDER BY id)sql");
    while (rows.step()) {
        users.push_back(
            StoredUser{rows.id(0), rows.text(1), rows.optional_text(2), rows.optional_text(3)});
    }
    return users;
}

// Before logins, a caller's identity matched a name, an alias or an e-mail address, and the
// password file written by --htpasswd held the alias, else the name. Each user's login is now
// that, or when a user of a lower id has it already, the user's name, else the e-mail address;
// e-mail addresses become unique, the lowest id keeping a repeated one. Every such clash is
// logged: the user who lost the key signs in with the login given here, or with none until an
// admin sets one (user.update).
void assign_logins(Database& db) {
    const std::vector<StoredUser> users = stored_users(db);
    // The first pass makes the e-mail addresses unique, which the unique index users_email of the
    // following step depends on: one repeated address left in the table would make that step fail.
    std::set<std::string> emails;
    for (const StoredUser& user : users) {
        // insert() both tests and claims the key; its second is false when an earlier user has the
        // address already, in whatever case. Users without an address are passed over, and any
        // number of them may remain, since a unique index in SQLite accepts repeated NULLs.
        if (user.email && !emails.insert(nocase_key(*user.email)).second) {
            spdlog::warn(
                "user {} ({}) shares the e-mail address {} with a user of a lower id; "
                "it is removed from user {}",
                user.id, user.name, *user.email, user.id);
            db.run(R"sql(UPDATE users SET email = NULL WHERE id = ?1)sql", user.id);
        }
    }
    // The second pass hands out the logins. The set holds the case-folded keys given so far, so a
    // login that passes here also passes the unique index users_login created in the next step.
    std::set<std::string> logins;
    for (const StoredUser& user : users) {
        // What the user signed in with until now, as the password file had it: the alias, else the
        // name.
        const std::string wanted = user.alias.value_or(user.name);
        std::optional<std::string> login;
        // Tries the candidates in order of preference. Say user 1 has the alias "sam" and user 2
        // is named "Sam" without an alias: user 1 takes the key "sam", so for user 2 the wanted
        // login fails, the name is the same text and fails again, and the e-mail address is tried
        // last.
        for (const std::optional<std::string>& candidate :
             {std::optional<std::string>(wanted), std::optional<std::string>(user.name),
              user.email}) {
            // The insert claims the key at once, and the break after it keeps a user from claiming
            // more than one; a key claimed but not used would shut out a later user for no reason.
            if (candidate && logins.insert(nocase_key(*candidate)).second) {
                login = candidate;
                break;
            }
        }
        // Compares the exact text, not the folded key. A login equal to the wanted one changes
        // nothing for the user, so it is stored without a warning.
        if (login && *login == wanted) {
            db.run(R"sql(UPDATE users SET login = ?2 WHERE id = ?1)sql", user.id, *login);
        } else if (login) {
            // The wanted login was taken and the name or the e-mail address stands in for it. The
            // user has to learn of the new login, and this log entry is where it is announced.
            spdlog::warn(
                "user {} ({}) answered to '{}' like a user of a lower id, who keeps it; "
                "user {} signs in as '{}' from now on",
                user.id, user.name, wanted, user.id, *login);
            db.run(R"sql(UPDATE users SET login = ?2 WHERE id = ?1)sql", user.id, *login);
        } else {
            // No candidate was free. The column keeps the NULL it got when it was added, which the
            // unique index allows for several users at once.
            spdlog::warn(
                "user {} ({}) answered to '{}' like a user of a lower id, who keeps it; "
                "user {} has no login until an admin sets one (user.update)",
                user.id, user.name, wanted, user.id);
        }
    }
}

// One move from a schema version to the next: the SQL runs first, then the function if there is
// one, so the function can use columns the SQL has just added.
struct Step {
    // May hold several statements. The text goes to db.exec whole and must not be split at
    // semicolons, since the trigger bodies contain some of their own.
    std::string_view sql;
    void (*then)(Database&) = nullptr;  // the part SQL cannot say, in the same transaction
};

// The position is the version: the step at index 3 takes a database from version 3 to 4. New steps
// therefore go at the end, with the array size raised; editing or moving an old one does not reach
// databases that have run it. Order matters between steps too: assign_logins must have removed the
// clashes before the next step builds the unique indexes. In the word index, the delete commands
// pass the old text along, because FTS5 needs it to find the entries to remove and messages no
// longer holds it.
const std::array<Step, 6> steps{
    Step{
        R"sql(
CREATE TABLE users (
    id          INTEGER PRIMARY KEY,
    name        TEXT NOT NULL UNIQUE COLLATE NOCASE,
    email       TEXT COLLATE NOCASE,
    alias       TEXT COLLATE NOCASE,
    status      TEXT NOT NULL DEFAULT 'offline',
    status_text TEXT NOT NULL DEFAULT '',
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX users_email ON users(email);
CREATE INDEX users_alias ON users(alias);

CREATE TABLE workspaces (
    id          INTEGER PRIMARY KEY,
    name        TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE channels (
    id           INTEGER PRIMARY KEY,
    workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name         TEXT NOT NULL,
    description  TEXT NOT NULL DEFAULT '',
    kind         TEXT NOT NULL DEFAULT 'channel',
    is_private   INTEGER NOT NULL DEFAULT 0,
    created_by   INTEGER REFERENCES users(id) ON DELETE SET NULL,
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    archived_at  TEXT
);
CREATE INDEX channels_workspace ON channels(workspace_id);

CREATE TABLE channel_members (
    channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role       TEXT NOT NULL DEFAULT 'member',
    joined_at  TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX channel_members_user ON channel_members(user_id);

CREATE TABLE messages (
    id         INTEGER PRIMARY KEY,
    channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id    INTEGER REFERENCES users(id) ON DELETE SET NULL,
    content    TEXT NOT NULL,
    kind       TEXT,
    thread_id  INTEGER REFERENCES messages(id) ON DELETE CASCADE,
    pinned     INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    edited_at  TEXT,
    deleted_at TEXT
);
CREATE INDEX messages_channel ON messages(channel_id, thread_id, id);
CREATE INDEX messages_thread ON messages(thread_id, id);

CREATE TABLE reactions (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    emoji      TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (message_id, user_id, emoji)
);

CREATE TABLE attachments (
    id           INTEGER PRIMARY KEY,
    filename     TEXT NOT NULL,
    mime_type    TEXT NOT NULL,
    size_bytes   INTEGER NOT NULL,
    data         BLOB NOT NULL,
    etag         TEXT NOT NULL,
    workspace_id INTEGER REFERENCES workspaces(id) ON DELETE SET NULL,
    uploaded_by  INTEGER REFERENCES users(id) ON DELETE SET NULL,
    created_at   TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE message_attachments (
    message_id    INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    attachment_id INTEGER NOT NULL REFERENCES attachments(id) ON DELETE CASCADE,
    PRIMARY KEY (message_id, attachment_id)
);

CREATE TABLE read_cursors (
    user_id       INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    channel_id    INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    last_read_msg INTEGER NOT NULL,
    updated_at    TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (user_id, channel_id)
);

CREATE TABLE mentions (
    id         INTEGER PRIMARY KEY,
    user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    sender_id  INTEGER REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    read_at    TEXT
);
CREATE INDEX mentions_user ON mentions(user_id, read_at);

-- Documents of the dashboard and the canvases of the chat: kind 'document' or 'canvas'.
CREATE TABLE documents (
    id           INTEGER PRIMARY KEY,
    workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    kind         TEXT NOT NULL,
    title        TEXT NOT NULL,
    content      TEXT NOT NULL DEFAULT '',
    created_by   INTEGER REFERENCES users(id) ON DELETE SET NULL,
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at   TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX documents_workspace ON documents(workspace_id, kind);

CREATE TABLE groups (
    id          INTEGER PRIMARY KEY,
    name        TEXT NOT NULL UNIQUE COLLATE NOCASE,
    description TEXT NOT NULL DEFAULT '',
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

-- No rows: the group is global.
CREATE TABLE group_workspaces (
    group_id     INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    PRIMARY KEY (group_id, workspace_id)
);

CREATE TABLE group_members (
    group_id    INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    member_type TEXT NOT NULL CHECK (member_type IN ('user', 'group')),
    member_id   INTEGER NOT NULL,
    added_at    TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (group_id, member_type, member_id)
);

-- workspace_ids: a JSON array; empty means every workspace.
CREATE TABLE group_rights (
    group_id      INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    right_name    TEXT NOT NULL,
    workspace_ids TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (group_id, right_name)
);
)sql"},
    Step{R"sql(
-- The owner group of a workspace: its creator holds workspace_admin for it through this group,
-- which goes with the workspace.
ALTER TABLE groups ADD COLUMN owner_of INTEGER REFERENCES workspaces(id) ON DELETE CASCADE;
)sql"},
    Step{R"sql(
-- The federated directory: people without a local account yet, claimable from the chat.
CREATE TABLE federated_directory (
    id          INTEGER PRIMARY KEY,
    name        TEXT NOT NULL UNIQUE COLLATE NOCASE,
    alias       TEXT COLLATE NOCASE,
    email       TEXT COLLATE NOCASE,
    status_text TEXT NOT NULL DEFAULT ''
);
)sql"},
    Step{R"sql(
-- Each user signs in with one login, unique without regard to case (the front proxy's
-- X-Orvo-User); names, aliases and e-mail addresses no longer identify anyone. NULL: the user
-- cannot sign in. assign_logins fills the column in.
ALTER TABLE users ADD COLUMN login TEXT COLLATE NOCASE;
)sql",
         assign_logins},
    Step{R"sql(
CREATE UNIQUE INDEX users_login ON users(login);
DROP INDEX users_email;
CREATE UNIQUE INDEX users_email ON users(email);
)sql"},
    Step{R"sql(
-- The word index of message text for message.search: an external-content FTS5 table (the text
-- stays in messages only), kept in step by the triggers below and filled from the messages a
-- database already holds. Diacritics are folded, so "cafe" finds "café".
CREATE VIRTUAL TABLE message_words USING fts5(
    content,
    content = 'messages',
    content_rowid = 'id',
    tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER message_words_insert AFTER INSERT ON messages BEGIN
    INSERT INTO message_words(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER message_words_delete AFTER DELETE ON messages BEGIN
    INSERT INTO message_words(message_words, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER message_words_update AFTER UPDATE OF content ON messages BEGIN
    INSERT INTO message_words(message_words, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO message_words(rowid, content) VALUES (new.id, new.content);
END;
INSERT INTO message_words(message_words) VALUES ('rebuild');
)sql"},
};

}  // namespace

// Brings the database up to the last step. A new SQLite file reports version 0 and runs all the
// steps; one at version 4 runs only those at index 4 and 5; one that is up to date skips the loop.
void migrate(Database& db) {
    Statement& version_query = db.query("PRAGMA user_version");
    version_query.step();
    // A negative number would turn into a huge one here and be refused by the check below, instead
    // of being used as an index.
    const auto version = static_cast<std::size_t>(version_query.int64(0));
    // Ends the query before the steps begin, so that no read is left pending while they alter
    // tables and drop an index.
    version_query.finish();
    // Equal is fine and means there is nothing to do. A higher number means steps this program
    // does not know, so it stops before touching the data.
    if (version > steps.size()) {
        throw DatabaseError(
            "the database was written by a newer version (schema " + std::to_string(version) + ")",
            SQLITE_ERROR);
    }
    for (std::size_t step = version; step < steps.size(); ++step) {
        // One transaction for each step: if a step throws, commit() is not reached, the steps
        // before it stay in place and the next start resumes with the one that failed.
        Transaction transaction(db);
        db.exec(steps[step].sql);
        if (steps[step].then) {
            steps[step].then(db);
        }
        db.exec("PRAGMA user_version = " + std::to_string(step + 1));
        transaction.commit();
    }
}

}  // namespace orvo::backend
