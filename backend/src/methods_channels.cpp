// channel.*: the places conversations happen, and who is in them.

#include "records.hpp"

namespace orvo::backend {

namespace {

// Serves the channel.* calls: handlers take ids and options from Params, read or change the
// channels and channel_members tables through context.db, and answer with JSON built from stored
// rows or with null. Handlers that change something can also announce it through context.emit to a
// list of user ids, so the order of writing rows and reading the member list decides who hears of
// a change. asserted_actor settles which user a call acts for when a parameter may name one.
// add_channel_methods ties the handlers to their method names, parameters and schemas.
const std::vector<std::string> channel_kinds{"channel", "dm", "group_dm", "group"};

// Checks the user named by an optional parameter against the caller before handing the id to
// context.actor. Without the parameter the check is skipped and actor receives an empty optional.
// The result may itself be empty, so create_channel tests it before using it.
std::optional<std::uint64_t> asserted_actor(CallContext& context, const Params& params,
                                            const char* name) {
    const auto asserted = params.optional_id(name);
    if (asserted) {
        context.check_acts_as(*asserted, name);
    }
    return context.actor(asserted);
}

json list_channels(CallContext& context, const Params& params) {
    const std::uint64_t workspace_id = params.id("workspace_id");
    require_workspace(context.db, workspace_id);
    // This branch returns early, so the public-or-member rule of the second query does not apply:
    // membership is the filter, and the user's private channels are included.
    if (const auto member = params.optional_id("member_of")) {
        context.check_acts_as(*member, "member_of");
        // The comparison c.kind = 'channel' yields 1 or 0, and DESC puts the ones first: a channel
        // named zoo comes before a dm named amy. Within each half names sort without regard to
        // ASCII case, and the id settles equal names so that the order stays the same between
        // calls.
        Statement& rows = context.db.query(
            R"sql(
                SELECT c.id FROM channels c JOIN channel_members m ON m.channel_id = c.id
                WHERE c.workspace_id = ?1 AND m.user_id = ?2 AND c.archived_at IS NULL
                ORDER BY c.kind = 'channel' DESC, c.name COLLATE NOCASE, c.id)sql",
            workspace_id, *member);
        return records_of(context.db, rows, channel_record);
    }
    // A call without an identified caller, or from an admin, lists the whole workspace. Other
    // callers get the public channels plus the private ones they belong to.
    const bool everything = !context.caller || context.caller_is_admin();
    // The 0 merely fills ?3 when there is no caller; everything is true in that case, so the
    // membership test cannot change the outcome.
    const std::uint64_t viewer = context.caller ? context.caller->id : 0;
    // Archived channels are kept in this list, unlike in the member_of list above.
    Statement& rows = context.db.query(
        R"sql(
            SELECT c.id FROM channels c
            WHERE c.workspace_id = ?1 AND (?2 OR c.is_private = 0 OR EXISTS (
                SELECT 1 FROM channel_members m WHERE m.channel_id = c.id AND m.user_id = ?3))
            ORDER BY c.name COLLATE NOCASE, c.id)sql",
        workspace_id, everything, viewer);
    return records_of(context.db, rows, channel_record);
}

// The channel is looked up first because the read check needs its data, and the record is built
// after the check has passed.
json get_channel(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("id"));
    check_can_read_channel(context, channel);
    return channel_record(context.db, channel.id);
}

// Inserts the channel, makes a known creator its owner, and then builds the record. Without a
// creator the channel starts with no members and no event is sent.
json create_channel(CallContext& context, const Params& params) {
    const std::uint64_t workspace_id = params.id("workspace_id");
    require_workspace(context.db, workspace_id);
    const std::string kind = params.optional_string("kind").value_or("channel");
    // The match is exact, so "DM" or an empty string is refused; a missing kind has already become
    // "channel".
    if (std::find(channel_kinds.begin(), channel_kinds.end(), kind) == channel_kinds.end()) {
        throw invalid_params("kind must be channel, dm, group_dm or group");
    }
    const auto creator = asserted_actor(context, params, "created_by");
    // An omitted is_private follows the kind: "channel" gives false, while dm, group_dm and group
    // give true; a given value wins over this. The name is checked while the arguments are
    // evaluated, so a bad name throws before a row is written.
    context.db.run(
        R"sql(
            INSERT INTO channels (workspace_id, name, description, kind, is_private, created_by)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql",
        workspace_id, checked_name(params.string("name"), "name"),
        params.optional_string("description").value_or(""), kind,
        params.boolean("is_private", kind != "channel"), creator);
    // Taken straight after the insert, because a later insert on the same connection, such as the
    // membership row below, can change the value.
    const std::uint64_t id = context.db.last_insert_id();
    if (creator) {
        user_record(context.db, *creator);  // must exist
        context.db.run(
            R"sql(
                INSERT INTO channel_members (channel_id, user_id, role)
                VALUES (?1, ?2, 'owner'))sql",
            id, *creator);
    }
    // Built after the membership row is written, so that the answer and the event describe the
    // channel with its owner in place.
    json channel = channel_record(context.db, id);
    if (creator) {
        context.emit({*creator}, json{{"type", "channel.added"}, {"channel", channel}});
    }
    return channel;
}

// The record is read after rename_and_describe has written, so the answer and the event both carry
// the stored values. The event goes to the channel's whole member list, which includes the user
// making the change if that user is a member.
json update_channel(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("id"));
    rename_and_describe(context.db, "channels", channel.id, params);
    json record = channel_record(context.db, channel.id);
    context.emit(channel_member_ids(context.db, channel.id),
                 json{{"type", "channel.updated"}, {"channel", record}});
    return record;
}

json archive_channel(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("id"));
    // The archived_at IS NULL condition keeps the first archiving time: a second call changes no
    // row, yet still sends the event, with the original time.
    context.db.run(
        R"sql(
            UPDATE channels SET archived_at = datetime('now')
            WHERE id = ?1 AND archived_at IS NULL)sql",
        channel.id);
    // The time is set by the database, in UTC, so the row is read back to put exactly that value
    // in the event.
    const json record = channel_record(context.db, channel.id);
    context.emit(channel_member_ids(context.db, channel.id),
                 json{{"type", "channel.archived"},
                      {"channel_id", channel.id},
                      {"archived_at", record["archived_at"]}});
    return json(nullptr);
}

json delete_channel(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("id"));
    // The recipients are gathered before the channel row is deleted, so the list does not depend
    // on what the deletion leaves in channel_members.
    context.emit(channel_member_ids(context.db, channel.id),
                 json{{"type", "channel.removed"}, {"channel_id", channel.id}});
    context.db.run(R"sql(DELETE FROM channels WHERE id = ?1)sql", channel.id);
    return json(nullptr);
}

// Finds the dm channel whose members are exactly the given users, or answers null; it never
// creates one. The two EXISTS tests show that both users belong, and the count rules out anyone
// else. For users 4 and 9 the count must be 2; for 4 and 4 both tests hit the same row and the
// count must be 1. If several channels match, the lowest id wins.
json find_direct_message(CallContext& context, const Params& params) {
    const std::uint64_t a = params.id("user_a");
    const std::uint64_t b = params.id("user_b");
    context.check_acts_as(a, "user_a");
    // A direct message with oneself has one member, any other two.
    Statement& row = context.db.query(
        R"sql(
            SELECT c.id FROM channels c WHERE c.kind = 'dm'
              AND EXISTS (SELECT 1 FROM channel_members m
                          WHERE m.channel_id = c.id AND m.user_id = ?1)
              AND EXISTS (SELECT 1 FROM channel_members m
                          WHERE m.channel_id = c.id AND m.user_id = ?2)
              AND (SELECT COUNT(*) FROM channel_members m WHERE m.channel_id = c.id) =
                  CASE WHEN ?1 = ?2 THEN 1 ELSE 2 END
            ORDER BY c.id LIMIT 1)sql",
        a, b);
    if (!row.step()) {
        return json(nullptr);
    }
    // The id is copied out before finish() ends the statement, since the columns can be read only
    // while it stands on the row.
    const std::uint64_t id = row.id(0);
    row.finish();
    return channel_record(context.db, id);
}

json list_members(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    check_can_read_channel(context, channel);
    // Starting from an array rather than a null value makes a channel without members answer []
    // instead of null.
    json members = json::array();
    // The join supplies the user's current name, which is also the sort key, so a renamed user
    // moves in the list without any change to channel_members.
    Statement& rows = context.db.query(
        R"sql(
            SELECT m.user_id, m.role, u.name, m.joined_at
            FROM channel_members m JOIN users u ON u.id = m.user_id
            WHERE m.channel_id = ?1 ORDER BY u.name COLLATE NOCASE)sql",
        channel.id);
    while (rows.step()) {
        members.push_back(json{{"user_id", rows.id(0)},
                               {"role", rows.text(1)},
                               {"name", rows.text(2)},
                               {"joined_at", rows.text(3)}});
    }
    return members;
}

json add_member(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    const std::uint64_t user_id = params.id("user_id");
    user_record(context.db, user_id);  // must exist
    // The returned actor is not used here; the call is made for its check of a given caller_id.
    asserted_actor(context, params, "caller_id");
    const std::string role = params.optional_string("role").value_or("member");
    if (role != "member" && role != "owner") {
        throw invalid_params("role must be member or owner");
    }
    // A row that collides with a uniqueness constraint is skipped instead of raising an error, and
    // the count is then 0. An existing member therefore keeps the present role, even when the call
    // names another, and no event goes out.
    const int added = context.db.run(
        R"sql(
            INSERT OR IGNORE INTO channel_members (channel_id, user_id, role)
            VALUES (?1, ?2, ?3))sql",
        channel.id, user_id, role);
    if (added > 0) {
        // Read once after the insert and used for both events, so the new member and the others
        // receive the same state.
        const json record = channel_record(context.db, channel.id);
        context.emit({user_id}, json{{"type", "channel.added"}, {"channel", record}});
        std::vector<std::uint64_t> others = channel_member_ids(context.db, channel.id);
        // The list was read after the insert and so contains the new member, who has already been
        // sent channel.added and needs no channel.updated.
        std::erase(others, user_id);
        context.emit(std::move(others), json{{"type", "channel.updated"}, {"channel", record}});
    }
    return json(nullptr);
}

json remove_member(CallContext& context, const Params& params) {
    const ChannelInfo channel = channel_info(context.db, params.id("channel_id"));
    const std::uint64_t user_id = params.id("user_id");
    asserted_actor(context, params, "caller_id");
    // The count tells a real removal from a call for someone who was not a member; the latter
    // sends no events and still answers null.
    const int removed = context.db.run(
        R"sql(DELETE FROM channel_members WHERE channel_id = ?1 AND user_id = ?2)sql", channel.id,
        user_id);
    if (removed > 0) {
        // The removed user must be addressed by id, because the member list read after the
        // deletion no longer contains them. With members 3, 5 and 8, removing 5 sends
        // channel.removed to 5 and channel.member_left, with user_id 5, to 3 and 8.
        context.emit({user_id}, json{{"type", "channel.removed"}, {"channel_id", channel.id}});
        context.emit(
            channel_member_ids(context.db, channel.id),
            json{
                {"type", "channel.member_left"}, {"channel_id", channel.id}, {"user_id", user_id}});
    }
    return json(nullptr);
}

}  // namespace

// Each entry gives the method name, a summary, the parameters with type and whether they are
// required, the result's description and schema, and the handler. Calls that only query pass
// Access::reads as a second argument; the others leave it to the default, so a new handler that
// writes must not copy that argument from a neighbour.
void add_channel_methods(MethodTable& table) {
    const json channel_schema = object_schema("Channel");
    table.add({"channel.list",
               "A workspace's channels: with member_of, those the user belongs to (not archived); "
               "otherwise every public channel and the private ones the caller belongs to.",
               {{"workspace_id", ParamType::id, true, "the workspace"},
                {"member_of", ParamType::id, false, "only this user's channels"}},
               "the channels",
               array_of(channel_schema),
               list_channels},
              Access::reads);
    table.add({"channel.get",
               "One channel.",
               {{"id", ParamType::id, true, "the channel"}},
               "the channel",
               channel_schema,
               get_channel},
              Access::reads);
    table.add(
        {"channel.create",
         "Adds a channel; its creator becomes its first member.",
         {{"workspace_id", ParamType::id, true, "the workspace"},
          {"name", ParamType::string, true, "at most 80 characters"},
          {"description", ParamType::string, false, "the channel's topic"},
          {"kind", ParamType::string, false, "channel (default), dm, group_dm or group"},
          {"is_private", ParamType::boolean, false, "only members see it (default false)"},
          {"created_by", ParamType::id, false, "the creating user (the caller when identified)"}},
         "the new channel",
         channel_schema,
         create_channel});
    table.add({"channel.update",
               "Renames or describes a channel.",
               {{"id", ParamType::id, true, "the channel"},
                {"name", ParamType::string, false, "new name"},
                {"description", ParamType::string, false, "new topic"}},
               "the channel",
               channel_schema,
               update_channel});
    table.add({"channel.archive",
               "Archives a channel: it stays readable and leaves the members' sidebars.",
               {{"id", ParamType::id, true, "the channel"}},
               "nothing",
               nothing_schema(),
               archive_channel});
    table.add({"channel.delete",
               "Removes a channel with its messages.",
               {{"id", ParamType::id, true, "the channel"}},
               "nothing",
               nothing_schema(),
               delete_channel});
    table.add({"channel.find_dm",
               "The direct-message channel between two users, or null.",
               {{"user_a", ParamType::id, true, "one participant (the caller when identified)"},
                {"user_b", ParamType::id, true, "the other participant"}},
               "the channel, or null",
               channel_schema,
               find_direct_message},
              Access::reads);
    table.add({"channel.member.list",
               "A channel's members.",
               {{"channel_id", ParamType::id, true, "the channel"}},
               "members: user_id, role, name, joined_at",
               array_of(object_schema("Member")),
               list_members},
              Access::reads);
    table.add({"channel.member.add",
               "Adds a user to a channel. Private channels take new members only from their "
               "members.",
               {{"channel_id", ParamType::id, true, "the channel"},
                {"user_id", ParamType::id, true, "the user to add"},
                {"role", ParamType::string, false, "member (default) or owner"},
                {"caller_id", ParamType::id, false, "who adds (the caller when identified)"}},
               "nothing",
               nothing_schema(),
               add_member});
    table.add({"channel.member.remove",
               "Removes a user from a channel (leaving, when it is the caller).",
               {{"channel_id", ParamType::id, true, "the channel"},
                {"user_id", ParamType::id, true, "the user to remove"},
                {"caller_id", ParamType::id, false, "who removes (the caller when identified)"}},
               "nothing",
               nothing_schema(),
               remove_member});
}

}  // namespace orvo::backend
