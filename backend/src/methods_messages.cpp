// message.*: sending, editing, deleting, reacting and pinning, with the events they publish.

#include <set>

#include "attachments.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

// Measured in bytes, so text in two-byte characters reaches it at 20000 characters. The text of
// message.send states the same number.
constexpr std::size_t max_content_bytes = 40000;

// Everyone who sees the channel's messages: its members, and the acting user.
std::vector<std::uint64_t> audience(Database& db, std::uint64_t channel_id,
                                    std::optional<std::uint64_t> also = {}) {
    std::vector<std::uint64_t> ids = channel_member_ids(db, channel_id);
    // The acting user may be outside the member list, for example an admin or a reader of a public
    // channel, and is then added. The search keeps a member from being listed twice: members {1,
    // 2} with `also` 2 stay {1, 2}, with 3 they become {1, 2, 3}.
    if (also && std::find(ids.begin(), ids.end(), *also) == ids.end()) {
        ids.push_back(*also);
    }
    return ids;
}

// A user may change their own messages; admins and unidentified (development) callers any.
void check_can_change(CallContext& context, const MessageInfo& message) {
    // The test for a missing caller must come first, since the last one reads the caller's id.
    if (!context.caller || context.caller_is_admin() || message.user_id == context.caller->id) {
        return;
    }
    throw forbidden("message " + std::to_string(message.id) + " is not yours");
}

// Returns the text as given; trimming is used only to decide whether it is blank, so leading
// spaces that matter in Markdown survive. The size limit holds even when empty text is allowed.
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
    // A set, so naming a user twice, or once by name and once by alias, gives a single mention.
    std::set<std::uint64_t> found;
    // The search resumes one character after the last at sign rather than after the name. In
    // "@@ann" the first sign has no name behind it and is passed over, and the second one finds
    // "ann".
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
        // Dots are allowed inside names, so only those at the end are cut: "@ann.lee." looks up
        // "ann.lee".
        while (end > at + 1 && content[end - 1] == '.') {
            --end;  // a full stop after the name
        }
        // Nothing is left after a lone "@" or "@.", so there is no name to look up.
        if (end == at + 1) {
            continue;
        }
        Statement& row =
            db.query(R"sql(SELECT id FROM users WHERE name = ?1 OR alias = ?1 LIMIT 1)sql",
                     content.substr(at + 1, end - at - 1));
        // An unknown name is simply left as text, and senders naming themselves get no mention.
        if (row.step() && row.id(0) != sender) {
            found.insert(row.id(0));
        }
        // Finished on each pass, because the next at sign runs the same query again.
        row.finish();
    }
    return {found.begin(), found.end()};
}

// Throws a conflict when the channel has an archived_at time. Among the methods here, only
// send_message asks for this check.
void check_not_archived(Database& db, const ChannelInfo& channel) {
    Statement& archived = db.query(
        R"sql(SELECT 1 FROM channels WHERE id = ?1 AND archived_at IS NOT NULL)sql", channel.id);
    const bool is_archived = archived.step();
    archived.finish();
    if (is_archived) {
        throw RpcError(rpc_code::conflict,
                       "channel " + std::to_string(channel.id) + " is archived");
    }
}

// Gives each user named in the message a mention; in a private channel, only its members.
void notify_mentioned(CallContext& context, const ChannelInfo& channel, std::uint64_t message_id,
                      const std::string& content, std::uint64_t author) {
    // The users come back without duplicates, so one message makes at most one mention per user
    // here.
    for (const std::uint64_t user : mentioned_users(context.db, content, author)) {
        if (channel.is_private && !is_channel_member(context.db, channel.id, user)) {
            continue;  // a private conversation stays private
        }
        context.db.run(
            R"sql(
                INSERT INTO mentions (user_id, message_id, channel_id, sender_id)
                VALUES (?1, ?2, ?3, ?4))sql",
            user, message_id, channel.id, author);
        // Goes to the mentioned user alone. last_insert_id still refers to the mention just
        // inserted, so no other insert may come between the two calls.
        context.emit({user},
                     json{{"type", "mention.created"},
                          {"mention", mention_json(context.db, context.db.last_insert_id())}});
    }
}

// Checks the author, channel, text and thread first, then stores the message, links its
// attachments, and only then publishes events. Keep that order: the record and the events are
// built from the stored rows.
json send_message(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    const std::uint64_t author = params.id("user_id");
    context.check_acts_as(author, "user_id");
    user_record(context.db, author);  // must exist
    check_can_read_channel(context, channel);
    check_not_archived(context.db, channel);
    const std::vector<std::uint64_t> attachments = params.id_list("attachment_ids");
    // Blank text is accepted when at least one attachment id is given, which allows a message that
    // is only a file.
    const std::string content = checked_content(params.string("content"), !attachments.empty());
    const auto thread = params.optional_id("thread_id");
    // Threads are one level deep and stay in one channel. If message 12 is a reply to 10, a
    // thread_id of 12 is refused and 10 has to be used. The history queries rely on this when they
    // look up replies by a single thread_id.
    if (thread) {
        const MessageInfo parent = message_info(context.db, *thread);
        if (parent.channel_id != channel.id || parent.thread_id) {
            throw invalid_params("thread_id must be a top-level message of the same channel");
        }
    }
    // An absent thread_id is stored as NULL, which is how message.list recognises a top-level
    // message.
    context.db.run(
        R"sql(
            INSERT INTO messages (channel_id, user_id, content, thread_id, kind)
            VALUES (?1, ?2, ?3, ?4, ?5))sql",
        channel.id, author, content, thread, params.optional_string("kind"));
    // Taken before the attachment inserts, which could change the last insert id.
    const std::uint64_t id = context.db.last_insert_id();
    for (const std::uint64_t attachment : attachments) {
        // The right to attach is checked for each id separately, just before its link is written.
        check_can_attach(context, attachment);
        context.db.run(
            R"sql(
                INSERT OR IGNORE INTO message_attachments (message_id, attachment_id)
                VALUES (?1, ?2))sql",
            id, attachment);
    }
    // Built after the links are in place, so that it is read from the finished message.
    const json message = message_record(context.db, id);
    // The author is passed along so that someone posting without being a member still gets the
    // event. It is emitted before the mention events, which refer to this message.
    context.emit(audience(context.db, channel.id, author),
                 json{{"type", "message.created"}, {"message", message}});
    notify_mentioned(context, channel, id, content, author);
    return message;
}

// Replaces the text and stamps edited_at. Names added in an edit create no mentions, as only
// send_message calls notify_mentioned.
json update_message(CallContext& context, const Params& params) {
    const MessageInfo message = message_info(context.db, params.id("id"));
    // message_info also returns deleted messages, so an edit has to turn them away itself; it
    // answers as if the message did not exist.
    if (message.deleted) {
        throw not_found("message", message.id);
    }
    check_can_change(context, message);
    // The text is checked while the arguments are built, so refused text leaves the row untouched.
    // Passing false means an edit may not leave the text blank, even on a message that has
    // attachments.
    context.db.run(
        R"sql(UPDATE messages SET content = ?2, edited_at = datetime('now') WHERE id = ?1)sql",
        message.id, checked_content(params.string("content"), false));
    const json record = message_record(context.db, message.id);
    context.emit(audience(context.db, message.channel_id),
                 json{{"type", "message.updated"}, {"message", record}});
    return record;
}

// Marks the message as deleted and keeps its row. Deleting it again succeeds but writes nothing
// and sends no event, so the first deletion time stays.
json delete_message(CallContext& context, const Params& params) {
    const MessageInfo message = message_info(context.db, params.id("id"));
    check_can_change(context, message);
    if (!message.deleted) {
        context.db.run(R"sql(UPDATE messages SET deleted_at = datetime('now') WHERE id = ?1)sql",
                       message.id);
        // Mentions are really removed, because mention_json reads the text through the message row
        // and would go on showing it.
        context.db.run(R"sql(DELETE FROM mentions WHERE message_id = ?1)sql", message.id);
        context.emit(audience(context.db, message.channel_id),
                     json{{"type", "message.deleted"},
                          {"message_id", message.id},
                          {"channel_id", message.channel_id}});
    }
    return json(nullptr);
}

json toggle_reaction(CallContext& context, const Params& params) {
    const MessageInfo message = message_info(context.db, params.id("message_id"));
    const std::uint64_t user = params.id("user_id");
    context.check_acts_as(user, "user_id");
    user_record(context.db, user);
    check_can_read_channel(context, channel_info(context.db, message.channel_id));
    const std::string emoji = params.string("emoji");
    // The limit is in bytes because one visible emoji can be several code points of up to four
    // bytes each.
    if (emoji.empty() || emoji.size() > 64) {
        throw invalid_params("emoji must be 1 to 64 bytes");
    }
    // The DELETE doubles as the test: if it removed a row, the reaction was there and the toggle
    // is done; if it removed none, the INSERT adds it. The key is message, user and emoji
    // together, so other emoji from the same user are left alone.
    const bool removed =
        context.db.run(
            R"sql(DELETE FROM reactions WHERE message_id = ?1 AND user_id = ?2 AND emoji = ?3)sql",
            message.id, user, emoji) > 0;
    if (!removed) {
        context.db.run(
            R"sql(INSERT INTO reactions (message_id, user_id, emoji) VALUES (?1, ?2, ?3))sql",
            message.id, user, emoji);
    }
    // Read after the change, so the event and the reply both carry the new state. The event takes
    // a copy, and the reply then moves the value out, so the return has to stay last.
    json reactions = reactions_of(context.db, message.id);
    context.emit(audience(context.db, message.channel_id, user),
                 json{{"type", "message.reacted"},
                      {"message_id", message.id},
                      {"channel_id", message.channel_id},
                      {"reactions", reactions}});
    return json{{"action", removed ? "removed" : "added"}, {"reactions", std::move(reactions)}};
}

// Shared by pinning and unpinning. The right needed is to read the channel, not to own the
// message, so a reader may pin someone else's message.
json set_pinned(CallContext& context, const Params& params, bool pin) {
    const MessageInfo message = message_info(context.db, params.id("id"));
    check_can_read_channel(context, channel_info(context.db, message.channel_id));
    // The `pinned != ?2` test makes the row count tell whether anything changed. Pinning a pinned
    // message updates 0 rows, and the event below is then not sent.
    const int changed = context.db.run(
        R"sql(UPDATE messages SET pinned = ?2 WHERE id = ?1 AND pinned != ?2)sql", message.id, pin);
    if (changed > 0) {
        context.emit(audience(context.db, message.channel_id),
                     json{{"type", "message.pin_updated"},
                          {"message_id", message.id},
                          {"channel_id", message.channel_id},
                          {"pinned", pin}});
    }
    return json(nullptr);
}

json pin_message(CallContext& context, const Params& params) {
    return set_pinned(context, params, true);
}

json unpin_message(CallContext& context, const Params& params) {
    return set_pinned(context, params, false);
}

}  // namespace

// Builds the JSON for one mention from its row, the message and the sender. It stands outside the
// unnamed namespace, so it can be called from other source files as well as by notify_mentioned.
json mention_json(Database& db, std::uint64_t mention_id) {
    // The message is joined strictly, since its text is part of the result: a mention without its
    // message gives no row and ends as not found. The sender is joined loosely, so a mention whose
    // sender has no user row still appears, as "Someone".
    Statement& row = db.query(
        R"sql(
            SELECT n.id, n.user_id, n.message_id, n.channel_id, n.sender_id, s.name, m.content,
                   n.created_at, n.read_at
            FROM mentions n
            JOIN messages m ON m.id = n.message_id
            LEFT JOIN users s ON s.id = n.sender_id
            WHERE n.id = ?1)sql",
        mention_id);
    if (!row.step()) {
        throw not_found("mention", mention_id);
    }
    const json sender_id = row.is_null(4) ? json(nullptr) : json(row.id(4));
    // "read" is derived from read_at: NULL means unread, any time means read. The nested "data"
    // object repeats some of the outer fields and adds sender_id, so a change to one copy has to
    // be made in the other. The values are taken from the current row, so this must come before
    // finish.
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

// Registers the methods that change messages; none of them passes an access argument. Parameters
// marked optional are those send_message can do without, such as thread_id, whose absence makes a
// top-level message.
void add_message_methods(MethodTable& table) {
    const json message_schema = object_schema("Message");
    table.add(
        {"message.send",
         "Posts a message, or a thread reply with thread_id. Users named with an at sign get "
         "a mention.",
         {{"channel_id", ParamType::id, true, "the channel"},
          {"user_id", ParamType::id, true, "the author (the caller when identified)"},
          {"content", ParamType::string, true, "Markdown text, at most 40000 bytes"},
          {"attachment_ids", ParamType::id_list, false, "uploaded attachments to show with it"},
          {"thread_id", ParamType::id, false, "the top-level message this replies to"},
          {"kind", ParamType::string, false, "a marker such as huddle_start"}},
         "the message",
         message_schema,
         send_message});
    table.add({"message.update",
               "Replaces a message's text. Only its author (or an admin) may.",
               {{"id", ParamType::id, true, "the message"},
                {"content", ParamType::string, true, "the new text"}},
               "the message",
               message_schema,
               update_message});
    table.add({"message.delete",
               "Deletes a message. Only its author (or an admin) may.",
               {{"id", ParamType::id, true, "the message"}},
               "nothing",
               nothing_schema(),
               delete_message});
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
         toggle_reaction});
    table.add({"message.pin",
               "Pins a message to its channel.",
               {{"id", ParamType::id, true, "the message"}},
               "nothing",
               nothing_schema(),
               pin_message});
    table.add({"message.unpin",
               "Unpins a message.",
               {{"id", ParamType::id, true, "the message"}},
               "nothing",
               nothing_schema(),
               unpin_message});
}

}  // namespace orvo::backend
