// The database schema. Each step runs once, in order, in its own transaction; PRAGMA
// user_version records how many have run, so a database file is brought up to date in place.

#include <array>
#include <string_view>

#include "database.hpp"

namespace orvo::backend {

namespace {

constexpr std::array<std::string_view, 4> steps{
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
)sql",
    R"sql(
-- The owner group of a workspace: its creator holds workspace_admin for it through this group,
-- which goes with the workspace.
ALTER TABLE groups ADD COLUMN owner_of INTEGER REFERENCES workspaces(id) ON DELETE CASCADE;
)sql",
    R"sql(
-- The federated directory: people without a local account yet, claimable from the chat.
CREATE TABLE federated_directory (
    id          INTEGER PRIMARY KEY,
    name        TEXT NOT NULL UNIQUE COLLATE NOCASE,
    alias       TEXT COLLATE NOCASE,
    email       TEXT COLLATE NOCASE,
    status_text TEXT NOT NULL DEFAULT ''
);
)sql",
    R"sql(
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
)sql",
};

}  // namespace

void migrate(Database& db) {
    Statement& version_query = db.query("PRAGMA user_version");
    version_query.step();
    const auto version = static_cast<std::size_t>(version_query.int64(0));
    version_query.finish();
    if (version > steps.size()) {
        throw DatabaseError(
            "the database was written by a newer version (schema " + std::to_string(version) + ")",
            SQLITE_ERROR);
    }
    for (std::size_t step = version; step < steps.size(); ++step) {
        Transaction transaction(db);
        db.exec(steps[step]);
        db.exec("PRAGMA user_version = " + std::to_string(step + 1));
        transaction.commit();
    }
}

}  // namespace orvo::backend
