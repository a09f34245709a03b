// Reading the chat: a channel's messages, one message, the pinned ones, threads and search.

#include <algorithm>
#include <cctype>

#include "records.hpp"

namespace orvo::backend {

namespace {

// The upper bound for message.list; its parameter text repeats the number by hand, so change both
// together.
constexpr std::int64_t max_list = 500;

// Returns one page of top-level messages in ascending id order, whichever way the page was chosen.
// Replies are left out by `thread_id IS NULL`, and deleted messages by `deleted_at IS NULL`. When
// both since_id and before_id are given, since_id decides and before_id is not read.
json list_messages(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    check_can_read_channel(context, channel);
    // Out-of-range limits are pulled in rather than refused: 0 becomes 1 and 1000 becomes 500.
    const std::int64_t limit = std::clamp<std::int64_t>(params.integer("limit", 50), 1, max_list);
    if (const auto since = params.optional_id("since_id")) {
        // Going forward, ascending order with a limit gives the messages right after `since`. With
        // ids 1 to 10, since_id 3 and limit 2, the page is 4, 5, so a client can continue from the
        // last id it got.
        Statement& rows = context.db.query(
            R"sql(
                SELECT id FROM messages
                WHERE channel_id = ?1 AND thread_id IS NULL AND deleted_at IS NULL AND id > ?2
                ORDER BY id LIMIT ?3)sql",
            channel.id, *since, limit);
        return message_records(context.db, rows);
    }
    // Without before_id the bound is the largest id SQLite's signed 64-bit integers can hold, so
    // the same query serves as "the newest page".
    const std::uint64_t before = params.optional_id("before_id").value_or(INT64_MAX);
    // The inner query has to sort downward so that LIMIT keeps the newest rows; the outer one
    // turns them round. With ids 1 to 10, before_id 8 and limit 2, the inner query yields 7, 6 and
    // the page is 6, 7. Sorting upward inside would yield 1, 2 instead.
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

// The caller gives only a message id, so the message is looked up first to learn its channel, and
// the right to read is checked on that channel before the record is built.
json get_message(CallContext& context, const Params& params) {
    const MessageInfo message = message_info(context.db, params.id("id"));
    check_can_read_channel(context, channel_info(context.db, message.channel_id));
    return message_record(context.db, message.id);
}

json list_pinned_messages(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    check_can_read_channel(context, channel);
    // There is no thread_id test here, so pinned replies are listed along with pinned top-level
    // messages. No limit applies.
    Statement& rows = context.db.query(
        R"sql(
            SELECT id FROM messages
            WHERE channel_id = ?1 AND pinned = 1 AND deleted_at IS NULL
            ORDER BY id)sql",
        channel.id);
    return message_records(context.db, rows);
}

// Longer queries are refused: the index answers in time for any length, but nobody types more
// than this into a search field, and every word costs a lookup.
constexpr std::size_t max_query_chars = 256;

// Counts characters, not bytes, by skipping UTF-8 continuation bytes, which have the form
// 10xxxxxx. "é" is 0xC3 0xA9: 0xC3 & 0xC0 is 0xC0 and counts, 0xA9 & 0xC0 is 0x80 and does not, so
// the length is 1.
std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// The user's words as an FTS5 query: each whitespace-separated word quoted as a string (its
// quotes doubled) and matched as a prefix, all of them required. Nothing the user types is read
// as FTS5 syntax, so quotes, `*`, `NEAR`, `AND`, `:` or `^` are only text; a word without letters
// or digits ("%") tokenizes to nothing and drops out.
std::string word_query(std::string_view query) {
    // The input `foo ba"r` becomes `"foo"* "ba""r"*`. The space between two quoted terms is FTS5's
    // implicit AND, which is what makes each word required.
    std::string match;
    std::size_t at = 0;
    while (at < query.size()) {
        const std::size_t begin = query.find_first_not_of(" \t\r\n\f\v", at);
        if (begin == std::string_view::npos) {
            break;
        }
        // For the last word find_first_of returns npos, and the min turns that into the end of the
        // text.
        const std::size_t end = std::min(query.find_first_of(" \t\r\n\f\v", begin), query.size());
        if (!match.empty()) {
            match += ' ';
        }
        match += '"';
        for (const char c : query.substr(begin, end - begin)) {
            match += c;
            if (c == '"') {
                match += '"';
            }
        }
        match += "\"*";
        at = end;
    }
    return match;
}

// Tells whether the query has anything to search for. Bytes from 0x80 up belong to non-ASCII
// characters and count as word content, so a query in Cyrillic is not mistaken for punctuation.
// The cast to unsigned char is needed because isalnum is undefined for negative values.
bool has_word(std::string_view query) {
    return std::any_of(query.begin(), query.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
    });
}

json search_messages(CallContext& context, const Params& params) {
    const std::string query = trimmed(params.string("query"));
    if (utf8_length(query) > max_query_chars) {
        throw invalid_params("query must be at most " + std::to_string(max_query_chars) +
                             " characters");
    }
    // A blank query or one such as "%" gives an empty result here, before any MATCH expression is
    // built.
    if (!has_word(query)) {
        return json::array();
    }
    // Search spans channels, so the right to read is tested per row in the SQL instead of through
    // check_can_read_channel. Admins and callers without an identity skip that test.
    const bool everything = !context.caller || context.caller_is_admin();
    // The 0 stands in only when there is no caller, and then `everything` is true, so the
    // membership test does not decide the result.
    const std::uint64_t viewer = context.caller ? context.caller->id : 0;
    // Best match first (bm25), the newest first among equals.
    Statement& rows = context.db.query(
        R"sql(
            SELECT m.id FROM message_words w
            JOIN messages m ON m.id = w.rowid
            JOIN channels c ON c.id = m.channel_id
            WHERE message_words MATCH ?1 AND m.deleted_at IS NULL
              AND (?2 IS NULL OR c.workspace_id = ?2)
              AND (?3 OR c.is_private = 0 OR EXISTS (
                  SELECT 1 FROM channel_members x WHERE x.channel_id = c.id AND x.user_id = ?4))
            ORDER BY w.rank, m.id DESC LIMIT ?5)sql",
        word_query(query), params.optional_id("workspace_id"), everything, viewer,
        std::clamp<std::int64_t>(params.integer("limit", 20), 1, 100));
    return message_records(context.db, rows);
}

json list_threads(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    check_can_read_channel(context, channel);
    json threads = json::array();
    // A reply's thread_id is the id of its top-level message, so grouping by it gives one row per
    // thread. Replies with thread ids 7, 7 and 9 yield message 7 with count 2 and message 9 with
    // count 1. Deleted replies are not counted, and a thread with no others left drops out.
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
    // The thread is named by its parent message, whose channel decides who may read the replies.
    // send_message refuses a reply to a reply, so one level of lookup is enough.
    const MessageInfo parent = message_info(context.db, params.id("thread_id"));
    check_can_read_channel(context, channel_info(context.db, parent.channel_id));
    Statement& rows = context.db.query(
        R"sql(SELECT id FROM messages WHERE thread_id = ?1 AND deleted_at IS NULL ORDER BY id)sql",
        parent.id);
    return message_records(context.db, rows);
}

}  // namespace

// Registers the reading methods, each with Access::reads. The limits and defaults in the
// descriptions are plain text, while the handlers apply their own numbers, so the two must be kept
// in step.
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
               list_messages},
              Access::reads);
    table.add({"message.get",
               "One message.",
               {{"id", ParamType::id, true, "the message"}},
               "the message",
               message_schema,
               get_message},
              Access::reads);
    table.add({"message.list_pinned",
               "A channel's pinned messages, oldest first.",
               {{"channel_id", ParamType::id, true, "the channel"}},
               "the messages",
               array_of(message_schema),
               list_pinned_messages},
              Access::reads);
    table.add({"message.search",
               "Messages holding every word of the query, each as a word or the start of one "
               "(without regard to case or accents), best match first (then newest), in the "
               "channels the caller can read.",
               {{"query", ParamType::string, true, "the words to look for, at most 256 characters"},
                {"limit", ParamType::integer, false, "at most this many (default 20, at most 100)"},
                {"workspace_id", ParamType::id, false, "only this workspace"}},
               "the messages",
               array_of(message_schema),
               search_messages},
              Access::reads);
    table.add({"thread.list",
               "The channel's messages that have replies, with their reply counts.",
               {{"channel_id", ParamType::id, true, "the channel"}},
               "message_id and reply_count for each thread",
               array_of(object_schema("ThreadCount")),
               list_threads},
              Access::reads);
    table.add({"thread.replies",
               "A thread's replies, oldest first.",
               {{"thread_id", ParamType::id, true, "the top-level message"}},
               "the replies",
               array_of(message_schema),
               thread_replies},
              Access::reads);
}

}  // namespace orvo::backend
