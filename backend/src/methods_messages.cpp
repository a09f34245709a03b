// message.* and thread.*: sending, editing, reacting, pinning, searching.

#include <set>

#include "records.hpp"

namespace orvo::backend {

namespace {

constexpr std::size_t max_content_bytes = 40000;
constexpr std::int64_t max_list = 500;

struct MessageInfo {
    std::uint64_t id;
    std::uint64_t channel_id;
    std::optional<std::uint64_t> user_id;
    std::optional<std::uint64_t> thread_id;
    bool deleted;
};

MessageInfo message_info(Database& db, std::uint64_t message_id) {
    Statement& row = db.query(
        "SELECT id, channel_id, user_id, thread_id, deleted_at IS NOT NULL FROM messages WHERE id "
        "= ?1",
        message_id);
    if (!row.step()) {
        throw not_found("message", message_id);
    }
    MessageInfo info{row.id(0), row.id(1), row.optional_id(2), row.optional_id(3),
                     row.int64(4) != 0};
    row.finish();
    return info;
}

// Everyone who sees the channel's messages: its members, and the acting user.
std::vector<std::uint64_t> audience(Database& db, std::uint64_t channel_id,
                                    std::optional<std::uint64_t> also = {}) {
    std::vector<std::uint64_t> ids = channel_member_ids(db, channel_id);
    if (also && std::find(ids.begin(), ids.end(), *also) == ids.end()) {
        ids.push_back(*also);
    }
    return ids;
}

// A user may change their own messages; admins and unidentified (development) callers any.
void check_can_change(CallContext& context, const MessageInfo& message) {
    if (!context.caller || context.caller_is_admin() || message.user_id == context.caller->id) {
        return;
    }
    throw forbidden("message " + std::to_string(message.id) + " is not yours");
}

std::string checked_content(const std::string& content, bool may_be_empty) {
    if (content.size() > max_content_bytes) {
        throw invalid_params("content is longer than " + std::to_string(max_content_bytes) +
                             " bytes");
    }
    if (!may_be_empty && trimmed(content).empty()) {
        throw invalid_params("content must not be empty");
    }
    return content;
}

// The users named with an at sign (by name or alias), once each, never the sender.
std::vector<std::uint64_t> mentioned_users(Database& db, const std::string& content,
                                           std::uint64_t sender) {
    std::set<std::uint64_t> found;
    for (std::size_t at = content.find('@'); at != std::string::npos;
         at = content.find('@', at + 1)) {
        if (at > 0 &&
            (std::isalnum(static_cast<unsigned char>(content[at - 1])) || content[at - 1] == '`')) {
            continue;  // an e-mail address or code
        }
        std::size_t end = at + 1;
        while (end < content.size() &&
               (std::isalnum(static_cast<unsigned char>(content[end])) || content[end] == '_' ||
                content[end] == '-' || content[end] == '.')) {
            ++end;
        }
        while (end > at + 1 && content[end - 1] == '.') {
            --end;  // a full stop after the name
        }
        if (end == at + 1) {
            continue;
        }
        Statement& row = db.query("SELECT id FROM users WHERE name = ?1 OR alias = ?1 LIMIT 1",
                                  content.substr(at + 1, end - at - 1));
        if (row.step() && row.id(0) != sender) {
            found.insert(row.id(0));
        }
        row.finish();
    }
    return {found.begin(), found.end()};
}

json mention_record(Database& db, std::uint64_t mention_id) {
    Statement& row = db.query(
        "SELECT n.id, n.user_id, n.message_id, n.channel_id, n.sender_id, s.name, m.content, "
        "n.created_at, "
        "n.read_at FROM mentions n JOIN messages m ON m.id = n.message_id LEFT JOIN users s ON "
        "s.id = n.sender_id "
        "WHERE n.id = ?1",
        mention_id);
    if (!row.step()) {
        throw not_found("mention", mention_id);
    }
    const json sender_id = row.is_null(4) ? json(nullptr) : json(row.id(4));
    json mention{{"id", row.id(0)},
                 {"user_id", row.id(1)},
                 {"message_id", row.id(2)},
                 {"channel_id", row.id(3)},
                 {"sender_name", row.is_null(5) ? json("Someone") : json(row.text(5))},
                 {"content", row.text(6)},
                 {"created_at", row.text(7)},
                 {"read", !row.is_null(8)},
                 {"data", json{{"sender_id", sender_id},
                               {"channel_id", row.id(3)},
                               {"content", row.text(6)},
                               {"message_id", row.id(2)}}}};
    row.finish();
    return mention;
}

}  // namespace

json mention_json(Database& db, std::uint64_t mention_id) {
    return mention_record(db, mention_id);
}

void add_message_methods(MethodTable& table) {
    const json message_schema = object_schema("Message");
    table.add({"message.list",
               "A channel's top-level messages, oldest first: the newest `limit`, or with since_id "
               "those after "
               "that message, or with before_id the `limit` before it.",
               {{"channel_id", ParamType::id, true, "the channel"},
                {"limit", ParamType::integer, false, "at most this many (default 50, at most 500)"},
                {"since_id", ParamType::id, false, "only messages after this one"},
                {"before_id", ParamType::id, false, "only messages before this one"}},
               "the messages",
               array_of(message_schema),
               [](CallContext& context, const Params& params) {
                   const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
                   check_can_read_channel(context, channel);
                   const std::int64_t limit =
                       std::clamp<std::int64_t>(params.integer("limit", 50), 1, max_list);
                   if (const auto since = params.optional_id("since_id")) {
                       Statement& rows = context.db.query(
                           "SELECT id FROM messages WHERE channel_id = ?1 AND thread_id IS NULL "
                           "AND deleted_at IS NULL "
                           "AND id > ?2 ORDER BY id LIMIT ?3",
                           channel.id, *since, limit);
                       return message_records(context.db, rows);
                   }
                   const std::uint64_t before = params.optional_id("before_id").value_or(INT64_MAX);
                   Statement& rows = context.db.query(
                       "SELECT id FROM (SELECT id FROM messages WHERE channel_id = ?1 AND "
                       "thread_id IS NULL "
                       "AND deleted_at IS NULL AND id < ?2 ORDER BY id DESC LIMIT ?3) ORDER BY id",
                       channel.id, before, limit);
                   return message_records(context.db, rows);
               }});
    table.add({"message.get",
               "One message.",
               {{"id", ParamType::id, true, "the message"}},
               "the message",
               message_schema,
               [](CallContext& context, const Params& params) {
                   const MessageInfo message = message_info(context.db, params.id("id"));
                   check_can_read_channel(context, channel_info(context.db, message.channel_id));
                   return message_record(context.db, message.id);
               }});
    table.add(
        {"message.send",
         "Posts a message, or a thread reply with thread_id. Users named with an at sign get a "
         "mention.",
         {{"channel_id", ParamType::id, true, "the channel"},
          {"user_id", ParamType::id, true, "the author (the caller when identified)"},
          {"content", ParamType::string, true, "Markdown text, at most 40000 bytes"},
          {"attachment_ids", ParamType::id_list, false, "uploaded attachments to show with it"},
          {"thread_id", ParamType::id, false, "the top-level message this replies to"},
          {"kind", ParamType::string, false, "a marker such as huddle_start"}},
         "the message",
         message_schema,
         [](CallContext& context, const Params& params) {
             const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
             const std::uint64_t author = params.id("user_id");
             context.check_acts_as(author, "user_id");
             user_record(context.db, author);  // must exist
             check_can_read_channel(context, channel);
             {
                 Statement& archived = context.db.query(
                     "SELECT 1 FROM channels WHERE id = ?1 AND archived_at IS NOT NULL",
                     channel.id);
                 const bool is_archived = archived.step();
                 archived.finish();
                 if (is_archived) {
                     throw RpcError(rpc_code::conflict,
                                    "channel " + std::to_string(channel.id) + " is archived");
                 }
             }
             const std::vector<std::uint64_t> attachments = params.id_list("attachment_ids");
             const std::string content =
                 checked_content(params.string("content"), !attachments.empty());
             const auto thread = params.optional_id("thread_id");
             if (thread) {
                 const MessageInfo parent = message_info(context.db, *thread);
                 if (parent.channel_id != channel.id || parent.thread_id) {
                     throw invalid_params(
                         "thread_id must be a top-level message of the same channel");
                 }
             }
             context.db.run(
                 "INSERT INTO messages (channel_id, user_id, content, thread_id, kind) VALUES (?1, "
                 "?2, ?3, ?4, ?5)",
                 channel.id, author, content, thread, params.optional_string("kind"));
             const std::uint64_t id = context.db.last_insert_id();
             for (const std::uint64_t attachment : attachments) {
                 attachment_record(context.db, attachment, false);  // must exist
                 context.db.run(
                     "INSERT OR IGNORE INTO message_attachments (message_id, attachment_id) "
                     "VALUES (?1, ?2)",
                     id, attachment);
             }
             const json message = message_record(context.db, id);
             context.emit(audience(context.db, channel.id, author),
                          json{{"type", "message.created"}, {"message", message}});
             for (const std::uint64_t user : mentioned_users(context.db, content, author)) {
                 if (channel.is_private && !is_channel_member(context.db, channel.id, user)) {
                     continue;  // a private conversation stays private
                 }
                 context.db.run(
                     "INSERT INTO mentions (user_id, message_id, channel_id, sender_id) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     user, id, channel.id, author);
                 context.emit(
                     {user},
                     json{{"type", "mention.created"},
                          {"mention", mention_record(context.db, context.db.last_insert_id())}});
             }
             return message;
         }});
    table.add(
        {"message.update",
         "Replaces a message's text. Only its author (or an admin) may.",
         {{"id", ParamType::id, true, "the message"},
          {"content", ParamType::string, true, "the new text"}},
         "the message",
         message_schema,
         [](CallContext& context, const Params& params) {
             const MessageInfo message = message_info(context.db, params.id("id"));
             if (message.deleted) {
                 throw not_found("message", message.id);
             }
             check_can_change(context, message);
             context.db.run(
                 "UPDATE messages SET content = ?2, edited_at = datetime('now') WHERE id = ?1",
                 message.id, checked_content(params.string("content"), false));
             const json record = message_record(context.db, message.id);
             context.emit(audience(context.db, message.channel_id),
                          json{{"type", "message.updated"}, {"message", record}});
             return record;
         }});
    table.add({"message.delete",
               "Deletes a message. Only its author (or an admin) may.",
               {{"id", ParamType::id, true, "the message"}},
               "nothing",
               nothing_schema(),
               [](CallContext& context, const Params& params) {
                   const MessageInfo message = message_info(context.db, params.id("id"));
                   check_can_change(context, message);
                   if (!message.deleted) {
                       context.db.run(
                           "UPDATE messages SET deleted_at = datetime('now') WHERE id = ?1",
                           message.id);
                       context.db.run("DELETE FROM mentions WHERE message_id = ?1", message.id);
                       context.emit(audience(context.db, message.channel_id),
                                    json{{"type", "message.deleted"},
                                         {"message_id", message.id},
                                         {"channel_id", message.channel_id}});
                   }
                   return json(nullptr);
               }});
    table.add(
        {"message.toggle_react",
         "Adds the user's reaction, or takes it away when it is there.",
         {{"message_id", ParamType::id, true, "the message"},
          {"user_id", ParamType::id, true, "the reacting user (the caller when identified)"},
          {"emoji", ParamType::string, true, "the emoji"}},
         "action (added or removed) and the message's reactions",
         json{{"type", "object"},
              {"properties",
               {{"action", string_schema()}, {"reactions", array_of(object_schema("Reaction"))}}}},
         [](CallContext& context, const Params& params) {
             const MessageInfo message = message_info(context.db, params.id("message_id"));
             const std::uint64_t user = params.id("user_id");
             context.check_acts_as(user, "user_id");
             user_record(context.db, user);
             check_can_read_channel(context, channel_info(context.db, message.channel_id));
             const std::string emoji = params.string("emoji");
             if (emoji.empty() || emoji.size() > 64) {
                 throw invalid_params("emoji must be 1 to 64 bytes");
             }
             const bool removed =
                 context.db.run(
                     "DELETE FROM reactions WHERE message_id = ?1 AND user_id = ?2 AND emoji = ?3",
                     message.id, user, emoji) > 0;
             if (!removed) {
                 context.db.run(
                     "INSERT INTO reactions (message_id, user_id, emoji) VALUES (?1, ?2, ?3)",
                     message.id, user, emoji);
             }
             json reactions = reactions_of(context.db, message.id);
             context.emit(audience(context.db, message.channel_id, user),
                          json{{"type", "message.reacted"},
                               {"message_id", message.id},
                               {"channel_id", message.channel_id},
                               {"reactions", reactions}});
             return json{{"action", removed ? "removed" : "added"},
                         {"reactions", std::move(reactions)}};
         }});
    for (const bool pin : {true, false}) {
        table.add({pin ? "message.pin" : "message.unpin",
                   pin ? "Pins a message to its channel." : "Unpins a message.",
                   {{"id", ParamType::id, true, "the message"}},
                   "nothing",
                   nothing_schema(),
                   [pin](CallContext& context, const Params& params) {
                       const MessageInfo message = message_info(context.db, params.id("id"));
                       check_can_read_channel(context,
                                              channel_info(context.db, message.channel_id));
                       if (context.db.run(
                               "UPDATE messages SET pinned = ?2 WHERE id = ?1 AND pinned != ?2",
                               message.id, pin) > 0) {
                           context.emit(audience(context.db, message.channel_id),
                                        json{{"type", "message.pin_updated"},
                                             {"message_id", message.id},
                                             {"channel_id", message.channel_id},
                                             {"pinned", pin}});
                       }
                       return json(nullptr);
                   }});
    }
    table.add({"message.list_pinned",
               "A channel's pinned messages, oldest first.",
               {{"channel_id", ParamType::id, true, "the channel"}},
               "the messages",
               array_of(message_schema),
               [](CallContext& context, const Params& params) {
                   const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
                   check_can_read_channel(context, channel);
                   Statement& rows = context.db.query(
                       "SELECT id FROM messages WHERE channel_id = ?1 AND pinned = 1 AND "
                       "deleted_at IS NULL ORDER BY id",
                       channel.id);
                   return message_records(context.db, rows);
               }});
    table.add(
        {"message.search",
         "Messages whose text contains the query (without regard to case), newest first, in the "
         "channels "
         "the caller can read.",
         {{"query", ParamType::string, true, "the text to look for"},
          {"limit", ParamType::integer, false, "at most this many (default 20, at most 100)"},
          {"workspace_id", ParamType::id, false, "only this workspace"}},
         "the messages",
         array_of(message_schema),
         [](CallContext& context, const Params& params) {
             const std::string query = trimmed(params.string("query"));
             if (query.empty()) {
                 return json::array();
             }
             std::string pattern = "%";
             for (const char c : query) {
                 if (c == '%' || c == '_' || c == '\\')
                     pattern += '\\';
                 pattern += c;
             }
             pattern += '%';
             const bool everything = !context.caller || context.caller_is_admin();
             const std::uint64_t viewer = context.caller ? context.caller->id : 0;
             Statement& rows = context.db.query(
                 "SELECT m.id FROM messages m JOIN channels c ON c.id = m.channel_id "
                 "WHERE m.deleted_at IS NULL AND m.content LIKE ?1 ESCAPE '\\' "
                 "AND (?2 IS NULL OR c.workspace_id = ?2) AND (?3 OR c.is_private = 0 OR EXISTS "
                 "(SELECT 1 FROM channel_members x WHERE x.channel_id = c.id AND x.user_id = ?4)) "
                 "ORDER BY m.id DESC LIMIT ?5",
                 pattern, params.optional_id("workspace_id"), everything, viewer,
                 std::clamp<std::int64_t>(params.integer("limit", 20), 1, 100));
             return message_records(context.db, rows);
         }});
    table.add({"thread.list",
               "The channel's messages that have replies, with their reply counts.",
               {{"channel_id", ParamType::id, true, "the channel"}},
               "message_id and reply_count for each thread",
               array_of(object_schema("ThreadCount")),
               [](CallContext& context, const Params& params) {
                   const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
                   check_can_read_channel(context, channel);
                   json threads = json::array();
                   Statement& rows = context.db.query(
                       "SELECT thread_id, COUNT(*) FROM messages WHERE channel_id = ?1 AND "
                       "thread_id IS NOT NULL "
                       "AND deleted_at IS NULL GROUP BY thread_id ORDER BY thread_id",
                       channel.id);
                   while (rows.step()) {
                       threads.push_back(
                           json{{"message_id", rows.id(0)}, {"reply_count", rows.int64(1)}});
                   }
                   return threads;
               }});
    table.add(
        {"thread.replies",
         "A thread's replies, oldest first.",
         {{"thread_id", ParamType::id, true, "the top-level message"}},
         "the replies",
         array_of(message_schema),
         [](CallContext& context, const Params& params) {
             const MessageInfo parent = message_info(context.db, params.id("thread_id"));
             check_can_read_channel(context, channel_info(context.db, parent.channel_id));
             Statement& rows = context.db.query(
                 "SELECT id FROM messages WHERE thread_id = ?1 AND deleted_at IS NULL ORDER BY id",
                 parent.id);
             return message_records(context.db, rows);
         }});
}

}  // namespace orvo::backend
