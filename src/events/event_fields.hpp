/*
 * Describes each event record at compile time as a tuple of name and member-pointer pairs. A
 * caller picks a record's tuple by passing an empty type marker to `fields` and walks it with
 * `std::apply`: the reader looks up each name among the collected members, and the writer prints
 * them one after another. Tags and the variant count are derived from `UserEvent` itself, so an
 * index into the variant, into `tags` and into the reader's operation table means the same event.
 * Reordering a tuple changes both the written order and which problem the reader reports first.
 */
#pragma once

// Private to the events module: the JSON members of every event variant, shared by the reader
// and the writer so that the two cannot disagree about names or order.

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "events/events.hpp"

namespace orvo::events::detail {

// What the writer does with an optional field that is absent.
enum class WhenAbsent { write_null, leave_out };

// Holds a pointer to member rather than a value, so one constant entry serves every instance: the
// reader assigns through `record.*member` and the writer reads through it.
template <class Record, class Value>
struct Field {
    std::string_view name;
    Value Record::*member;
    // Consulted by the writer only when `Value` is a `std::optional`; for other types it has no
    // effect.
    WhenAbsent when_absent;
};

// Both template arguments are deduced from the member pointer, so an entry needs only the name and
// the pointer.
template <class Record, class Value>
constexpr Field<Record, Value> field(std::string_view name, Value Record::*member,
                                     WhenAbsent when_absent = WhenAbsent::write_null) {
    return {name, member, when_absent};
}

// An empty marker that selects a `fields` overload by type, without constructing a record. A
// variant alternative with no overload fails to compile in the reader and writer templates.
template <class Record>
using For = std::type_identity<Record>;

// Tells the reader that a missing member is acceptable, and the writer that `when_absent` applies.
template <class Value>
constexpr bool is_optional = false;
template <class Value>
constexpr bool is_optional<std::optional<Value>> = true;

// Each variant's fields in the order they are written.

constexpr auto fields(For<MessageCreated>) {
    return std::tuple{field("message", &MessageCreated::message)};
}

constexpr auto fields(For<MessageUpdated>) {
    return std::tuple{field("message", &MessageUpdated::message)};
}

constexpr auto fields(For<MessageDeleted>) {
    return std::tuple{field("message_id", &MessageDeleted::message_id),
                      field("channel_id", &MessageDeleted::channel_id)};
}

constexpr auto fields(For<MessageReacted>) {
    return std::tuple{field("message_id", &MessageReacted::message_id),
                      field("channel_id", &MessageReacted::channel_id),
                      field("reactions", &MessageReacted::reactions)};
}

constexpr auto fields(For<MessagePinUpdated>) {
    return std::tuple{field("message_id", &MessagePinUpdated::message_id),
                      field("channel_id", &MessagePinUpdated::channel_id),
                      field("pinned", &MessagePinUpdated::pinned)};
}

constexpr auto fields(For<TypingStart>) {
    return std::tuple{field("channel_id", &TypingStart::channel_id),
                      field("user_id", &TypingStart::user_id),
                      field("user_name", &TypingStart::user_name)};
}

constexpr auto fields(For<TypingStop>) {
    return std::tuple{field("channel_id", &TypingStop::channel_id),
                      field("user_id", &TypingStop::user_id)};
}

constexpr auto fields(For<HuddleStartedOrJoined>) {
    return std::tuple{field("room", &HuddleStartedOrJoined::room)};
}

constexpr auto fields(For<HuddleParticipantLeft>) {
    return std::tuple{field("room_id", &HuddleParticipantLeft::room_id),
                      field("user_id", &HuddleParticipantLeft::user_id)};
}

constexpr auto fields(For<HuddleEnded>) {
    return std::tuple{field("room_id", &HuddleEnded::room_id)};
}

constexpr auto fields(For<PresenceUpdate>) {
    // `status_text` is the one entry in these lists marked `leave_out`: when absent, its name is
    // not written at all, whereas an absent optional elsewhere is written as null.
    return std::tuple{field("user_id", &PresenceUpdate::user_id),
                      field("status", &PresenceUpdate::status),
                      field("last_seen", &PresenceUpdate::last_seen),
                      field("status_text", &PresenceUpdate::status_text, WhenAbsent::leave_out)};
}

constexpr auto fields(For<PresenceViewingChannel>) {
    return std::tuple{field("user_id", &PresenceViewingChannel::user_id),
                      field("channel_id", &PresenceViewingChannel::channel_id)};
}

constexpr auto fields(For<ReadUpdated>) {
    return std::tuple{field("user_id", &ReadUpdated::user_id),
                      field("channel_id", &ReadUpdated::channel_id),
                      field("last_read_msg", &ReadUpdated::last_read_msg)};
}

constexpr auto fields(For<MentionCreated>) {
    return std::tuple{field("mention", &MentionCreated::mention)};
}

constexpr auto fields(For<ChannelAdded>) {
    return std::tuple{field("channel", &ChannelAdded::channel)};
}

constexpr auto fields(For<ChannelUpdated>) {
    return std::tuple{field("channel", &ChannelUpdated::channel)};
}

constexpr auto fields(For<ChannelRemoved>) {
    return std::tuple{field("channel_id", &ChannelRemoved::channel_id)};
}

constexpr auto fields(For<ChannelMemberLeft>) {
    return std::tuple{field("channel_id", &ChannelMemberLeft::channel_id),
                      field("user_id", &ChannelMemberLeft::user_id)};
}

constexpr auto fields(For<ChannelArchived>) {
    return std::tuple{field("channel_id", &ChannelArchived::channel_id),
                      field("archived_at", &ChannelArchived::archived_at)};
}

constexpr std::size_t variant_count = std::variant_size_v<UserEvent>;

template <std::size_t Index>
using Variant = std::variant_alternative_t<Index, UserEvent>;

// Expands to one tag per index, so element 0 is the tag of the first alternative. The reader
// searches this array from the front and uses the position as the variant index, so tags have to
// be distinct for each variant to be reachable.
template <std::size_t... Index>
constexpr std::array<std::string_view, variant_count> tags_in_variant_order(
    std::index_sequence<Index...>) {
    return {Variant<Index>::tag...};
}

// The tags in variant order, so that a variant's index also finds its tag.
inline constexpr auto tags = tags_in_variant_order(std::make_index_sequence<variant_count>{});

}  // namespace orvo::events::detail
