/*
 * Turns database rows into the JSON records and small structs that method handlers work with, and
 * holds the text and access checks they share. A lookup of one row steps its statement once,
 * copies the values out and calls finish() before the next query or the return; a list is stepped
 * until no row is left. Records made of several queries, such as a message with its reactions and
 * attachments, finish the main row first and then add the rest. Column numbers follow the order of
 * the SELECT list, so the two must be changed together.
 */
#include "records.hpp"

#include "base64.hpp"

namespace orvo::backend {

namespace {

// Counts characters of UTF-8 text rather than bytes, by skipping continuation bytes, whose top two
// bits are 10. For example "é" is the bytes C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and
// does not, which gives 1. An accent stored as a separate combining mark counts as a character of
// its own.
std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// Keeps a missing value apart from an empty one: NULL becomes JSON null, while an empty text stays
// "".
json optional_text(const Statement& row, int column) {
    return row.is_null(column) ? json(nullptr) : json(row.text(column));
}

json optional_id(const Statement& row, int column) {
    return row.is_null(column) ? json(nullptr) : json(row.id(column));
}

}  // namespace

// Removes spaces, tabs and line ends at both ends and leaves those inside. For "  ab " first is 2
// and last is 3, so substr(2, 2) gives "ab". Other kinds of blank, such as a no-break space, stay.
std::string trimmed(const std::string& value) {
    const auto first = value.find_first_not_of(" \t\r\n");
    // Covers empty and all-blank text. Without it substr would be given npos as its start and
    // throw std::out_of_range.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = value.find_last_not_of(" \t\r\n");
    return value.substr(first, last - first + 1);
}

void check_length(const std::string& value, const char* what, std::size_t limit) {
    // The limit itself is allowed: with a limit of 80, 80 characters pass and 81 throw.
    if (code_points(value) > limit) {
        throw invalid_params(std::string(what) + " is longer than " + std::to_string(limit) +
                             " characters");
    }
}

// Returns the trimmed name, and that is what was checked, so callers have to store the result and
// not their own input. Trimming comes first, so a name of blanks counts as empty and outer blanks
// do not use up the limit.
std::string checked_name(const std::string& value, const char* what, std::size_t limit) {
    std::string name = trimmed(value);
    if (name.empty()) {
        throw invalid_params(std::string(what) + " must not be empty");
    }
    check_length(name, what, limit);
    return name;
}

json user_record(Database& db, std::uint64_t user_id) {
    Statement& row = db.query(
        "SELECT id, name, email, alias, status, status_text, created_at, login FROM users "
        "WHERE id = ?1",
        user_id);
    if (!row.step()) {
        throw not_found("user", user_id);
    }
    // The login was added at the end of the SELECT list, hence column 7. The local field comes
    // from no column: it marks the record as a user of this database, as opposed to a directory
    // entry.
    json user{{"id", row.id(0)},
              {"name", row.text(1)},
              {"email", optional_text(row, 2)},
              {"alias", optional_text(row, 3)},
              {"status", row.text(4)},
              {"status_text", row.text(5)},
              {"created_at", row.text(6)},
              {"login", optional_text(row, 7)},
              {"local", true}};
    // The json holds its own copies by now, so the statement can be ended.
    row.finish();
    return user;
}

// Does not throw for an unknown id but returns an empty string, unlike user_record. A caller that
// needs to know whether the user exists has to use the other.
std::string user_name(Database& db, std::uint64_t user_id) {
    Statement& row = db.query("SELECT name FROM users WHERE id = ?1", user_id);
    std::string name = row.step() ? row.text(0) : std::string();
    row.finish();
    return name;
}

json workspace_record(Database& db, std::uint64_t workspace_id) {
    Statement& row = db.query(
        "SELECT id, name, description, created_at FROM workspaces WHERE id = ?1", workspace_id);
    if (!row.step()) {
        throw not_found("workspace", workspace_id);
    }
    json workspace{{"id", row.id(0)},
                   {"name", row.text(1)},
                   {"description", row.text(2)},
                   {"created_at", row.text(3)}};
    row.finish();
    return workspace;
}

// A check without a result, for handlers that need the workspace to exist but not its fields.
void require_workspace(Database& db, std::uint64_t workspace_id) {
    Statement& row = db.query("SELECT 1 FROM workspaces WHERE id = ?1", workspace_id);
    const bool found = row.step();
    // The answer is kept in a variable so that the statement is finished on both paths, before the
    // throw as well.
    row.finish();
    if (!found) {
        throw not_found("workspace", workspace_id);
    }
}

ChannelInfo channel_info(Database& db, std::uint64_t channel_id) {
    Statement& row = db.query(
        "SELECT id, workspace_id, kind, is_private FROM channels WHERE id = ?1", channel_id);
    if (!row.step()) {
        throw not_found("channel", channel_id);
    }
    // The flag is stored as an integer; any value but 0 means private.
    ChannelInfo info{row.id(0), row.id(1), row.text(2), row.int64(3) != 0};
    row.finish();
    return info;
}

// Finds deleted messages too, since they keep their row. The last field says whether the message
// is deleted, and callers have to look at it themselves. The user and the thread are optional, as
// either column may be NULL.
MessageInfo message_info(Database& db, std::uint64_t message_id) {
    Statement& row = db.query(
        R"sql(
            SELECT id, channel_id, user_id, thread_id, deleted_at IS NOT NULL
            FROM messages WHERE id = ?1)sql",
        message_id);
    if (!row.step()) {
        throw not_found("message", message_id);
    }
    MessageInfo info{row.id(0), row.id(1), row.optional_id(2), row.optional_id(3),
                     row.int64(4) != 0};
    row.finish();
    return info;
}

json channel_record(Database& db, std::uint64_t channel_id) {
    Statement& row = db.query(
        "SELECT id, workspace_id, name, description, kind, is_private, created_by, created_at, "
        "archived_at "
        "FROM channels WHERE id = ?1",
        channel_id);
    if (!row.step()) {
        throw not_found("channel", channel_id);
    }
    json channel{{"id", row.id(0)},
                 {"workspace_id", row.id(1)},
                 {"name", row.text(2)},
                 {"description", row.text(3)},
                 {"kind", row.text(4)},
                 {"is_private", row.int64(5) != 0},
                 {"created_by", optional_id(row, 6)},
                 {"created_at", row.text(7)},
                 {"archived_at", optional_text(row, 8)}};
    row.finish();
    // Taken from the finished json, as the statement has already been ended.
    const std::string kind = channel["kind"];
    // Only these kinds list their members in the record. For other kinds the field is missing
    // altogether rather than empty, so readers must not count on it.
    if (kind == "dm" || kind == "group_dm" || kind == "group") {
        channel["members"] = channel_member_ids(db, channel_id);
    }
    return channel;
}

// Earliest member first; the user id gives members who joined at the same time a fixed order. A
// channel without members and an unknown channel both give an empty list.
std::vector<std::uint64_t> channel_member_ids(Database& db, std::uint64_t channel_id) {
    std::vector<std::uint64_t> ids;
    Statement& rows = db.query(
        "SELECT user_id FROM channel_members WHERE channel_id = ?1 ORDER BY joined_at, user_id",
        channel_id);
    while (rows.step()) {
        ids.push_back(rows.id(0));
    }
    return ids;
}

bool is_channel_member(Database& db, std::uint64_t channel_id, std::uint64_t user_id) {
    Statement& row =
        db.query("SELECT 1 FROM channel_members WHERE channel_id = ?1 AND user_id = ?2", channel_id,
                 user_id);
    const bool member = row.step();
    row.finish();
    return member;
}

// Lets the call pass or throws forbidden. The tests run from left to right and stop at the first
// that holds: no caller, a public channel, a member, an admin. The membership query therefore runs
// only for a private channel with a caller, and the caller is not dereferenced when there is none.
void check_can_read_channel(CallContext& context, const ChannelInfo& channel) {
    if (!context.caller || !channel.is_private ||
        is_channel_member(context.db, channel.id, context.caller->id) ||
        context.caller_is_admin()) {
        return;
    }
    throw forbidden("you are not a member of channel " + std::to_string(channel.id));
}

// One entry for each stored reaction, not grouped: three users with the same emoji give three
// entries. Reactions with the same created_at are ordered by rowid, so the order does not change
// between calls.
json reactions_of(Database& db, std::uint64_t message_id) {
    json reactions = json::array();
    Statement& rows = db.query(
        "SELECT emoji, user_id FROM reactions WHERE message_id = ?1 ORDER BY created_at, rowid",
        message_id);
    while (rows.step()) {
        reactions.push_back(json{{"emoji", rows.text(0)}, {"user_id", rows.id(1)}});
    }
    return reactions;
}

// The LEFT JOIN keeps messages that have no author any more; an inner join would drop the row and
// report the message as not found. Such a message has a null user_name. A deleted message is
// returned as well, with deleted_at set.
json message_record(Database& db, std::uint64_t message_id) {
    Statement& row = db.query(
        "SELECT m.id, m.channel_id, m.user_id, u.name, m.content, m.kind, m.thread_id, m.pinned, "
        "m.created_at, m.edited_at, m.deleted_at FROM messages m LEFT JOIN users u ON u.id = "
        "m.user_id "
        "WHERE m.id = ?1",
        message_id);
    if (!row.step()) {
        throw not_found("message", message_id);
    }
    json message{{"id", row.id(0)},
                 {"channel_id", row.id(1)},
                 {"user_id", optional_id(row, 2)},
                 {"user_name", optional_text(row, 3)},
                 {"content", row.text(4)},
                 {"kind", optional_text(row, 5)},
                 {"thread_id", optional_id(row, 6)},
                 {"pinned", row.int64(7) != 0},
                 {"created_at", row.text(8)},
                 {"edited_at", optional_text(row, 9)},
                 {"deleted_at", optional_text(row, 10)}};
    row.finish();
    message["reactions"] = reactions_of(db, message_id);
    // Starts as an array, so a message without files gets [] and not null.
    json attachments = json::array();
    Statement& files = db.query(
        "SELECT a.id, a.filename, a.size_bytes, a.mime_type FROM message_attachments ma "
        "JOIN attachments a ON a.id = ma.attachment_id WHERE ma.message_id = ?1 ORDER BY a.id",
        message_id);
    while (files.step()) {
        attachments.push_back(json{{"id", files.id(0)},
                                   {"filename", files.text(1)},
                                   {"size_bytes", files.int64(2)},
                                   {"mime_type", files.text(3)}});
    }
    message["attachments"] = std::move(attachments);
    return message;
}

// The file's bytes are read by a second query, and only on request, so asking for the name and
// size alone does not load the whole file.
json attachment_record(Database& db, std::uint64_t attachment_id, bool include_data) {
    Statement& row = db.query(
        "SELECT id, filename, size_bytes, mime_type, workspace_id, uploaded_by, created_at FROM "
        "attachments "
        "WHERE id = ?1",
        attachment_id);
    if (!row.step()) {
        throw not_found("attachment", attachment_id);
    }
    json attachment{{"id", row.id(0)},
                    {"filename", row.text(1)},
                    {"size_bytes", row.int64(2)},
                    {"mime_type", row.text(3)},
                    {"workspace_id", optional_id(row, 4)},
                    {"uploaded_by", optional_id(row, 5)},
                    {"created_at", row.text(6)}};
    row.finish();
    if (include_data) {
        Statement& data = db.query("SELECT data FROM attachments WHERE id = ?1", attachment_id);
        // Not tested, because the query above has just found the same row.
        data.step();
        // JSON text cannot hold raw bytes, so they are sent as base64, which makes four characters
        // out of every three bytes.
        attachment["data"] = encode_base64(data.blob(0));
        data.finish();
    }
    return attachment;
}

// As with messages, the LEFT JOIN keeps a document whose creator is gone; its creator_name is then
// null. Leaving out the content gives a short record of the same document.
json document_record(Database& db, std::uint64_t document_id, bool include_content) {
    Statement& row = db.query(
        "SELECT d.id, d.workspace_id, d.kind, d.title, d.created_by, u.name, d.created_at, "
        "d.updated_at, d.content "
        "FROM documents d LEFT JOIN users u ON u.id = d.created_by WHERE d.id = ?1",
        document_id);
    if (!row.step()) {
        throw not_found("document", document_id);
    }
    json document{{"id", row.id(0)},
                  {"workspace_id", row.id(1)},
                  {"kind", row.text(2)},
                  {"title", row.text(3)},
                  {"created_by", optional_id(row, 4)},
                  {"creator_name", optional_text(row, 5)},
                  {"created_at", row.text(6)},
                  {"updated_at", row.text(7)}};
    // Has to stay before finish(): the content is a column of the row that is still open, not the
    // result of a second query as in attachment_record.
    if (include_content) {
        document["content"] = row.text(8);
    }
    row.finish();
    return document;
}

// The member count is worked out in the same query and counts rows of group_members whatever their
// member_type, so it is not a number of users. A group tied to no workspace gets an empty
// workspace_ids array.
json group_record(Database& db, std::uint64_t group_id) {
    Statement& row = db.query(
        "SELECT id, name, description, created_at, "
        "(SELECT COUNT(*) FROM group_members m WHERE m.group_id = g.id), owner_of FROM groups g "
        "WHERE id = ?1",
        group_id);
    if (!row.step()) {
        throw not_found("group", group_id);
    }
    json group{{"id", row.id(0)},
               {"name", row.text(1)},
               {"description", row.text(2)},
               {"created_at", row.text(3)},
               {"member_count", row.int64(4)},
               {"owner_of", optional_id(row, 5)}};
    row.finish();
    json workspace_ids = json::array();
    Statement& workspaces = db.query(
        "SELECT workspace_id FROM group_workspaces WHERE group_id = ?1 ORDER BY workspace_id",
        group_id);
    while (workspaces.step()) {
        workspace_ids.push_back(workspaces.id(0));
    }
    group["workspace_ids"] = std::move(workspace_ids);
    return group;
}

// Hands the id back so that the check can be used inside an expression. It builds the whole record
// just to find out whether the group exists.
std::uint64_t existing_group(Database& db, std::uint64_t group_id) {
    group_record(db, group_id);  // throws not_found
    return group_id;
}

// SQL cannot bind a table name as a parameter, so it is joined into the text. It must be a fixed
// name from the code, as in update_workspace, and never text from a request. The id is not checked
// here: an unknown one changes nothing, so callers check it first.
void rename_and_describe(Database& db, std::string_view table, std::uint64_t id,
                         const Params& params) {
    const std::string update = "UPDATE " + std::string(table);
    // A field that is not given keeps its value. A name that is given must not be blank.
    if (params.has("name")) {
        db.run(update + " SET name = ?2 WHERE id = ?1", id,
               checked_name(params.string("name"), "name"));
    }
    if (params.has("description")) {
        // Stored as given, without trimming or a length check, so an empty string clears the
        // description.
        db.run(update + " SET description = ?2 WHERE id = ?1", id, params.string("description"));
    }
}

}  // namespace orvo::backend
