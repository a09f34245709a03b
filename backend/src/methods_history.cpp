// Reading the chat: a channel's messages, one message, the pinned ones, threads and search.

#include "records.hpp"

namespace orvo::backend {

namespace {

constexpr std::int64_t max_list = 500;

json list_messages(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    check_can_read_channel(context, channel);
    const std::int64_t limit = std::clamp<std::int64_t>(params.integer("limit", 50), 1, max_list);
    if (const auto since = params.optional_id("since_id")) {
        Statement& rows = context.db.query(
            R"sql(
                SELECT id FROM messages
                WHERE channel_id = ?1 AND thread_id IS NULL AND deleted_at IS NULL AND id > ?2
                ORDER BY id LIMIT ?3)sql",
            channel.id, *since, limit);
        return message_records(context.db, rows);
    }
    const std::uint64_t before = params.optional_id("before_id").value_or(INT64_MAX);
    Statement& rows = context.db.query(
        R"sql(
            SELECT id FROM (
                SELECT id FROM messages
                WHERE channel_id = ?1 AND thread_id IS NULL AND deleted_at IS NULL AND id < ?2
                ORDER BY id DESC LIMIT ?3)
            ORDER BY id)sql",
        channel.id, before, limit);
    return message_records(context.db, rows);
}

json get_message(CallContext& context, const Params& params) {
    const MessageInfo message = message_info(context.db, params.id("id"));
    check_can_read_channel(context, channel_info(context.db, message.channel_id));
    return message_record(context.db, message.id);
}

json list_pinned_messages(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    check_can_read_channel(context, channel);
    Statement& rows = context.db.query(
        R"sql(
            SELECT id FROM messages
            WHERE channel_id = ?1 AND pinned = 1 AND deleted_at IS NULL
            ORDER BY id)sql",
        channel.id);
    return message_records(context.db, rows);
}

// The query as a LIKE pattern that matches it anywhere, its wildcards taken literally.
std::string contains_pattern(const std::string& query) {
    std::string pattern = "%";
    for (const char c : query) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

json search_messages(CallContext& context, const Params& params) {
    const std::string query = trimmed(params.string("query"));
    if (query.empty()) {
        return json::array();
    }
    const bool everything = !context.caller || context.caller_is_admin();
    const std::uint64_t viewer = context.caller ? context.caller->id : 0;
    Statement& rows = context.db.query(
        R"sql(
            SELECT m.id FROM messages m JOIN channels c ON c.id = m.channel_id
            WHERE m.deleted_at IS NULL AND m.content LIKE ?1 ESCAPE '\'
              AND (?2 IS NULL OR c.workspace_id = ?2)
              AND (?3 OR c.is_private = 0 OR EXISTS (
                  SELECT 1 FROM channel_members x WHERE x.channel_id = c.id AND x.user_id = ?4))
            ORDER BY m.id DESC LIMIT ?5)sql",
        contains_pattern(query), params.optional_id("workspace_id"), everything, viewer,
        std::clamp<std::int64_t>(params.integer("limit", 20), 1, 100));
    return message_records(context.db, rows);
}

json list_threads(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    check_can_read_channel(context, channel);
    json threads = json::array();
    Statement& rows = context.db.query(
        R"sql(
            SELECT thread_id, COUNT(*) FROM messages
            WHERE channel_id = ?1 AND thread_id IS NOT NULL AND deleted_at IS NULL
            GROUP BY thread_id ORDER BY thread_id)sql",
        channel.id);
    while (rows.step()) {
        threads.push_back(json{{"message_id", rows.id(0)}, {"reply_count", rows.int64(1)}});
    }
    return threads;
}

json thread_replies(CallContext& context, const Params& params) {
    const MessageInfo parent = message_info(context.db, params.id("thread_id"));
    check_can_read_channel(context, channel_info(context.db, parent.channel_id));
    Statement& rows = context.db.query(
        R"sql(SELECT id FROM messages WHERE thread_id = ?1 AND deleted_at IS NULL ORDER BY id)sql",
        parent.id);
    return message_records(context.db, rows);
}

}  // namespace

void add_history_methods(MethodTable& table) {
    const json message_schema = object_schema("Message");
    table.add({"message.list",
               "A channel's top-level messages, oldest first: the newest `limit`, or with since_id "
               "those after that message, or with before_id the `limit` before it.",
               {{"channel_id", ParamType::id, true, "the channel"},
                {"limit", ParamType::integer, false, "at most this many (default 50, at most 500)"},
                {"since_id", ParamType::id, false, "only messages after this one"},
                {"before_id", ParamType::id, false, "only messages before this one"}},
               "the messages",
               array_of(message_schema),
               list_messages});
    table.add({"message.get",
               "One message.",
               {{"id", ParamType::id, true, "the message"}},
               "the message",
               message_schema,
               get_message});
    table.add({"message.list_pinned",
               "A channel's pinned messages, oldest first.",
               {{"channel_id", ParamType::id, true, "the channel"}},
               "the messages",
               array_of(message_schema),
               list_pinned_messages});
    table.add({"message.search",
               "Messages whose text contains the query (without regard to case), newest first, in "
               "the channels the caller can read.",
               {{"query", ParamType::string, true, "the text to look for"},
                {"limit", ParamType::integer, false, "at most this many (default 20, at most 100)"},
                {"workspace_id", ParamType::id, false, "only this workspace"}},
               "the messages",
               array_of(message_schema),
               search_messages});
    table.add({"thread.list",
               "The channel's messages that have replies, with their reply counts.",
               {{"channel_id", ParamType::id, true, "the channel"}},
               "message_id and reply_count for each thread",
               array_of(object_schema("ThreadCount")),
               list_threads});
    table.add({"thread.replies",
               "A thread's replies, oldest first.",
               {{"thread_id", ParamType::id, true, "the top-level message"}},
               "the replies",
               array_of(message_schema),
               thread_replies});
}

}  // namespace orvo::backend
