// Presence, typing, read positions and mentions: what the live side of the chat runs on.

#include "records.hpp"

namespace orvo::backend {

namespace {

// The users who share at least one channel with `user_id`, and the user.
std::vector<std::uint64_t> contacts_of(Database& db, std::uint64_t user_id) {
    // The list starts with the user, whom the query leaves out, so a user without channels still
    // gets their own events. If user 3 shares two channels with user 5 and one with user 8,
    // DISTINCT makes the result 3, 5, 8.
    std::vector<std::uint64_t> ids{user_id};
    Statement& rows = db.query(
        R"sql(
            SELECT DISTINCT other.user_id FROM channel_members mine
            JOIN channel_members other ON other.channel_id = mine.channel_id
            WHERE mine.user_id = ?1 AND other.user_id != ?1 ORDER BY other.user_id)sql",
        user_id);
    while (rows.step()) {
        ids.push_back(rows.id(0));
    }
    return ids;
}

// Reads a user id from the parameters and passes it to check_acts_as before handing it back.
// Handlers call this first, ahead of reading or changing anything in that user's name.
std::uint64_t asserted_user(CallContext& context, const Params& params, const char* name) {
    const std::uint64_t user = params.id(name);
    context.check_acts_as(user, name);
    return user;
}

// Stores the new status, then builds the event from the stored row, so the notice carries the
// user's current status text. The user is among the receivers, through contacts_of.
json mark_connection(CallContext& context, const Params& params) {
    const std::uint64_t user = asserted_user(context, params, "user_id");
    if (const auto caller = params.optional_id("caller_id")) {
        context.check_acts_as(*caller, "caller_id");
    }
    const std::string status = params.boolean("online", false) ? "online" : "offline";
    // SQLite counts a matched row as changed even when the value stays the same. Marking an online
    // user online again therefore gives 1, and 0 can only mean that no user has this id.
    if (context.db.run(R"sql(UPDATE users SET status = ?2 WHERE id = ?1)sql", user, status) == 0) {
        throw not_found("user", user);
    }
    Statement& row = context.db.query(
        R"sql(SELECT datetime('now'), status_text FROM users WHERE id = ?1)sql", user);
    // The result needs no check: the UPDATE above has just matched this row.
    row.step();
    json event{{"type", "presence.update"},
               {"user_id", user},
               {"status", status},
               {"last_seen", row.text(0)},
               {"status_text", row.text(1)}};
    // The texts were copied into the event, so the row can be let go before contacts_of runs its
    // own query.
    row.finish();
    context.emit(contacts_of(context.db, user), std::move(event));
    return json(nullptr);
}

json relay_typing(CallContext& context, const Params& params) {
    const std::uint64_t user = asserted_user(context, params, "caller_id");
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    const std::string kind = params.string("kind");
    // The kind becomes part of the event type below, so this check limits the types sent to
    // typing.start and typing.stop.
    if (kind != "start" && kind != "stop") {
        throw invalid_params("kind must be start or stop");
    }
    if (!is_channel_member(context.db, channel.id, user)) {
        return json(nullptr);  // only members type in a channel
    }
    std::vector<std::uint64_t> others = channel_member_ids(context.db, channel.id);
    // The typing user is taken out, so they get no notice about themselves. In a channel with
    // members 3, 5 and 8, typing by 5 is told to 3 and 8.
    std::erase(others, user);
    json event{{"type", "typing." + kind}, {"channel_id", channel.id}, {"user_id", user}};
    if (kind == "start") {
        // Always the typing user's own name: a name the caller chose would let anybody type
        // under another's.
        event["user_name"] = user_name(context.db, user);
    }
    context.emit(std::move(others), std::move(event));
    return json(nullptr);
}

// Moves the read position and, when it really moved, marks the mentions it passed as read and
// tells the reader. The first mark in a channel inserts the row; later ones go through the
// conflict branch, whose WHERE compares the new id with the stored one.
json mark_read(CallContext& context, const Params& params) {
    const std::uint64_t user = asserted_user(context, params, "user_id");
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    user_record(context.db, user);
    const std::uint64_t last = params.id("last_read_msg");
    // The position only moves forward: a late mark of an older message changes nothing.
    const int moved = context.db.run(
        R"sql(
            INSERT INTO read_cursors (user_id, channel_id, last_read_msg) VALUES (?1, ?2, ?3)
            ON CONFLICT (user_id, channel_id) DO UPDATE SET
                last_read_msg = excluded.last_read_msg, updated_at = datetime('now')
            WHERE excluded.last_read_msg > read_cursors.last_read_msg)sql",
        user, channel.id, last);
    // With the position at 40, a mark of 35 or of 40 again changes no row, so mentions and clients
    // are left alone. A mark of 50 changes one row, and the channel's unread mentions up to
    // message 50 are marked too.
    if (moved > 0) {
        context.db.run(
            R"sql(
                UPDATE mentions SET read_at = datetime('now')
                WHERE user_id = ?1 AND channel_id = ?2 AND message_id <= ?3
                  AND read_at IS NULL)sql",
            user, channel.id, last);
        // Sent to the reader alone; the other members are not told how far somebody has read.
        context.emit({user}, json{{"type", "read.updated"},
                                  {"user_id", user},
                                  {"channel_id", channel.id},
                                  {"last_read_msg", last}});
    }
    return json(nullptr);
}

// Counts per channel in a single query. Without a read position COALESCE gives 0, so every message
// that qualifies counts. With the position at 10, and message 11 by another user, 12 by the reader
// and 13 a thread reply, the count is 1. Messages without a user count as written by others.
json unread_counts(CallContext& context, const Params& params) {
    const std::uint64_t user = asserted_user(context, params, "user_id");
    // Starts as an object so that a user without channels gets an empty object and not null.
    json counts = json::object();
    Statement& rows = context.db.query(
        R"sql(
            SELECT c.id, (
                SELECT COUNT(*) FROM messages m
                WHERE m.channel_id = c.id AND m.thread_id IS NULL AND m.deleted_at IS NULL
                  AND (m.user_id IS NULL OR m.user_id != ?2)
                  AND m.id > COALESCE((SELECT r.last_read_msg FROM read_cursors r
                                       WHERE r.user_id = ?2 AND r.channel_id = c.id), 0))
            FROM channels c JOIN channel_members x ON x.channel_id = c.id AND x.user_id = ?2
            WHERE c.workspace_id = ?1 ORDER BY c.id)sql",
        params.id("workspace_id"), user);
    while (rows.step()) {
        // JSON object keys are text, hence the conversion. Channels with nothing unread are listed
        // too, with 0.
        counts[std::to_string(rows.id(0))] = rows.int64(1);
    }
    return counts;
}

json list_mentions(CallContext& context, const Params& params) {
    const std::uint64_t user = asserted_user(context, params, "user_id");
    // The flag is bound as 0 or 1, and 0 switches the read_at condition off. The limit is clamped
    // to 1 to 200, so 0 becomes 1 and 500 becomes 200; the lower bound matters because SQLite
    // takes a negative LIMIT as no limit at all.
    Statement& rows = context.db.query(
        R"sql(
            SELECT id FROM mentions WHERE user_id = ?1 AND (?2 = 0 OR read_at IS NULL)
            ORDER BY id DESC LIMIT ?3)sql",
        user, params.boolean("unread_only", false),
        std::clamp<std::int64_t>(params.integer("limit", 50), 1, 200));
    return records_of(context.db, rows, mention_json);
}

// When both ids are given, mention_id decides and user_id is not looked at. Mentions already read
// keep their first read_at, and marking them again is not an error.
json mark_mentions_read(CallContext& context, const Params& params) {
    if (const auto mention = params.optional_id("mention_id")) {
        const json record = mention_json(context.db, *mention);
        // The owner comes from the stored mention, not from the parameters, so the check is made
        // against the user it really belongs to.
        context.check_acts_as(record["user_id"].get<std::uint64_t>(), "mention_id's user");
        context.db.run(
            R"sql(
                UPDATE mentions SET read_at = datetime('now')
                WHERE id = ?1 AND read_at IS NULL)sql",
            *mention);
    } else if (params.has("user_id")) {
        const std::uint64_t user = asserted_user(context, params, "user_id");
        context.db.run(
            R"sql(
                UPDATE mentions SET read_at = datetime('now')
                WHERE user_id = ?1 AND read_at IS NULL)sql",
            user);
    } else {
        throw invalid_params("give mention_id or user_id");
    }
    return json(nullptr);
}

}  // namespace

// Ties each method name to its handler above. The entries are filled by position: name,
// description, parameters, then the result's description and schema, and last the handler. In a
// parameter, the boolean says whether it is required.
void add_activity_methods(MethodTable& table) {
    table.add({"presence.mark_connection",
               "Marks a user online (their first live connection opened) or offline (their last "
               "closed) and tells everyone who shares a channel with them.",
               {{"caller_id", ParamType::id, false, "who reports it"},
                {"user_id", ParamType::id, true, "the user"},
                {"online", ParamType::boolean, true, "true when connected"}},
               "nothing",
               nothing_schema(),
               mark_connection});
    table.add({"typing.relay",
               "Tells a channel's other members that a user started or stopped typing.",
               {{"caller_id", ParamType::id, true, "the typing user"},
                {"channel_id", ParamType::id, true, "the channel"},
                {"kind", ParamType::string, true, "start or stop"},
                {"user_name", ParamType::string, false,
                 "ignored (kept for older callers): the notice carries the typing user's stored "
                 "name"}},
               "nothing",
               nothing_schema(),
               relay_typing});
    table.add({"read.mark",
               "Moves a user's read position in a channel forward.",
               {{"channel_id", ParamType::id, true, "the channel"},
                {"user_id", ParamType::id, true, "the reader (the caller when identified)"},
                {"last_read_msg", ParamType::id, true, "the newest message read"}},
               "nothing",
               nothing_schema(),
               mark_read});
    // Access::reads declares a method that only selects. Its connection refuses writes, so a
    // handler that gains an UPDATE must lose this flag; mark_read, for one, is registered without
    // it.
    table.add({"read.unread_counts",
               "For each of the user's channels in a workspace, how many top-level messages by "
               "others came after the user's read position.",
               {{"workspace_id", ParamType::id, true, "the workspace"},
                {"user_id", ParamType::id, true, "the reader (the caller when identified)"}},
               "an object from channel id (as text) to count",
               json{{"type", "object"}},
               unread_counts},
              Access::reads);
    table.add(
        {"mention.list",
         "The mentions of a user, newest first.",
         {{"user_id", ParamType::id, true, "the mentioned user (the caller when identified)"},
          {"unread_only", ParamType::boolean, false, "only those not read yet"},
          {"limit", ParamType::integer, false, "at most this many (default 50, at most 200)"}},
         "the mentions",
         array_of(object_schema("Mention")),
         list_mentions},
        Access::reads);
    // Both ids are declared optional because either is enough; the handler itself refuses a call
    // that gives neither.
    table.add({"mention.mark_read",
               "Marks one mention (mention_id) or all of a user's (user_id) as read.",
               {{"mention_id", ParamType::id, false, "one mention"},
                {"user_id", ParamType::id, false, "every mention of this user"}},
               "nothing",
               nothing_schema(),
               mark_mentions_read});
}

}  // namespace orvo::backend
