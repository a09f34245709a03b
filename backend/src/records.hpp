#pragma once

// The records the methods answer with, read from the database, and the small checks that
// several method groups share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rpc.hpp"

namespace orvo::backend {

// Trimmed text that is not empty and at most `limit` characters (UTF-8 code points).
std::string checked_name(const std::string& value, const char* what, std::size_t limit = 80);
std::string trimmed(const std::string& value);

// The free text of a user's profile that everyone's user.list carries: bounded like the name.
inline constexpr std::size_t max_alias_characters = 80;
inline constexpr std::size_t max_email_characters = 254;
inline constexpr std::size_t max_status_text_characters = 200;
// Throws invalid_params naming `what` and `limit` when `value` has more code points.
void check_length(const std::string& value, const char* what, std::size_t limit);

json user_record(Database& db, std::uint64_t user_id);       // throws not_found
std::string user_name(Database& db, std::uint64_t user_id);  // "" when unknown

json workspace_record(Database& db, std::uint64_t workspace_id);
json channel_record(Database& db, std::uint64_t channel_id);
json message_record(Database& db, std::uint64_t message_id);
json reactions_of(Database& db, std::uint64_t message_id);
json attachment_record(Database& db, std::uint64_t attachment_id, bool include_data);
json document_record(Database& db, std::uint64_t document_id, bool include_content);
json group_record(Database& db, std::uint64_t group_id);
std::uint64_t existing_group(Database& db, std::uint64_t group_id);  // throws not_found
json mention_json(Database& db, std::uint64_t mention_id);

void require_workspace(Database& db, std::uint64_t workspace_id);

struct ChannelInfo {
    std::uint64_t id;
    std::uint64_t workspace_id;
    std::string kind;
    bool is_private;
};
ChannelInfo channel_info(Database& db, std::uint64_t channel_id);  // throws not_found

struct MessageInfo {
    std::uint64_t id;
    std::uint64_t channel_id;
    std::optional<std::uint64_t> user_id;
    std::optional<std::uint64_t> thread_id;
    bool deleted;
};
MessageInfo message_info(Database& db, std::uint64_t message_id);  // throws not_found

std::vector<std::uint64_t> channel_member_ids(Database& db, std::uint64_t channel_id);
bool is_channel_member(Database& db, std::uint64_t channel_id, std::uint64_t user_id);
// The caller may read a channel: without identity, as an admin, as a member, or when public.
void check_can_read_channel(CallContext& context, const ChannelInfo& channel);

// The optional `name` and `description` params applied to one row of `table` (one of ours,
// never the caller's text): a workspace or a channel.
void rename_and_describe(Database& db, std::string_view table, std::uint64_t id,
                         const Params& params);

// The record of every id a query returns in its first column. The ids are all read first,
// because the record functions run statements of their own.
template <typename RecordOf>
json records_of(Database& db, Statement& query, RecordOf record_of) {
    std::vector<std::uint64_t> ids;
    while (query.step()) {
        ids.push_back(query.id(0));
    }
    json records = json::array();
    for (const std::uint64_t id : ids) {
        records.push_back(record_of(db, id));
    }
    return records;
}

inline json message_records(Database& db, Statement& query) {
    return records_of(db, query, message_record);
}

}  // namespace orvo::backend
