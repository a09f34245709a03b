#pragma once

// Live events: what the backend writes to the event socket (`Envelope`), the event itself
// (`UserEvent`) and what a browser receives (`SeqEvent`), with the JSON reader and writer.
//
// The server only understands an event as far as it must to re-write it: ids are typed, the
// bulky domain objects (a message, a channel, a mention, a huddle room, a reaction list) stay
// opaque JSON values that are carried through without being inspected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::events {

// Users, channels, messages and huddle rooms are all named by unsigned 64-bit ids.
using Id = std::uint64_t;

// Each event record carries its tag, the `type` member of its JSON form. Fields are declared
// in the order they are written.

struct MessageCreated {
    static constexpr std::string_view tag = "message.created";
    nlohmann::json message;
    bool operator==(const MessageCreated&) const = default;
};

struct MessageUpdated {
    static constexpr std::string_view tag = "message.updated";
    nlohmann::json message;
    bool operator==(const MessageUpdated&) const = default;
};

struct MessageDeleted {
    static constexpr std::string_view tag = "message.deleted";
    Id message_id = 0;
    Id channel_id = 0;
    bool operator==(const MessageDeleted&) const = default;
};

struct MessageReacted {
    static constexpr std::string_view tag = "message.reacted";
    Id message_id = 0;
    Id channel_id = 0;
    nlohmann::json reactions;
    bool operator==(const MessageReacted&) const = default;
};

struct MessagePinUpdated {
    static constexpr std::string_view tag = "message.pin_updated";
    Id message_id = 0;
    Id channel_id = 0;
    bool pinned = false;
    bool operator==(const MessagePinUpdated&) const = default;
};

struct TypingStart {
    static constexpr std::string_view tag = "typing.start";
    Id channel_id = 0;
    Id user_id = 0;
    std::string user_name;
    bool operator==(const TypingStart&) const = default;
};

struct TypingStop {
    static constexpr std::string_view tag = "typing.stop";
    Id channel_id = 0;
    Id user_id = 0;
    bool operator==(const TypingStop&) const = default;
};

struct HuddleStartedOrJoined {
    static constexpr std::string_view tag = "huddle.started_or_joined";
    nlohmann::json room;
    bool operator==(const HuddleStartedOrJoined&) const = default;
};

struct HuddleParticipantLeft {
    static constexpr std::string_view tag = "huddle.participant_left";
    Id room_id = 0;
    Id user_id = 0;
    bool operator==(const HuddleParticipantLeft&) const = default;
};

struct HuddleEnded {
    static constexpr std::string_view tag = "huddle.ended";
    Id room_id = 0;
    bool operator==(const HuddleEnded&) const = default;
};

struct PresenceUpdate {
    static constexpr std::string_view tag = "presence.update";
    Id user_id = 0;
    std::string status;
    std::optional<std::string> last_seen;    // written as null when absent
    std::optional<std::string> status_text;  // left out of the JSON when absent
    bool operator==(const PresenceUpdate&) const = default;
};

struct PresenceViewingChannel {
    static constexpr std::string_view tag = "presence.viewing_channel";
    Id user_id = 0;
    std::optional<Id> channel_id;  // absent when the user views no channel; written as null
    bool operator==(const PresenceViewingChannel&) const = default;
};

struct ReadUpdated {
    static constexpr std::string_view tag = "read.updated";
    Id user_id = 0;
    Id channel_id = 0;
    std::optional<Id> last_read_msg;  // written as null when absent
    bool operator==(const ReadUpdated&) const = default;
};

struct MentionCreated {
    static constexpr std::string_view tag = "mention.created";
    nlohmann::json mention;
    bool operator==(const MentionCreated&) const = default;
};

struct ChannelAdded {
    static constexpr std::string_view tag = "channel.added";
    nlohmann::json channel;
    bool operator==(const ChannelAdded&) const = default;
};

struct ChannelUpdated {
    static constexpr std::string_view tag = "channel.updated";
    nlohmann::json channel;
    bool operator==(const ChannelUpdated&) const = default;
};

struct ChannelRemoved {
    static constexpr std::string_view tag = "channel.removed";
    Id channel_id = 0;
    bool operator==(const ChannelRemoved&) const = default;
};

struct ChannelMemberLeft {
    static constexpr std::string_view tag = "channel.member_left";
    Id channel_id = 0;
    Id user_id = 0;
    bool operator==(const ChannelMemberLeft&) const = default;
};

struct ChannelArchived {
    static constexpr std::string_view tag = "channel.archived";
    Id channel_id = 0;
    std::string archived_at;
    bool operator==(const ChannelArchived&) const = default;
};

// One piece of chat activity as a user sees it. Copies are deep, opaque values included.
using UserEvent =
    std::variant<MessageCreated, MessageUpdated, MessageDeleted, MessageReacted, MessagePinUpdated,
                 TypingStart, TypingStop, HuddleStartedOrJoined, HuddleParticipantLeft, HuddleEnded,
                 PresenceUpdate, PresenceViewingChannel, ReadUpdated, MentionCreated, ChannelAdded,
                 ChannelUpdated, ChannelRemoved, ChannelMemberLeft, ChannelArchived>;

// The tag of the event's variant, such as "message.created".
std::string_view event_tag(const UserEvent& event);

// One frame from the backend: an event and the users who must see it, in delivery order.
// A repeated recipient receives the event again.
struct Envelope {
    std::vector<Id> recipients;
    UserEvent event;
    bool operator==(const Envelope&) const = default;
};

// An event as one user's browser receives it, numbered within that user's session.
struct SeqEvent {
    Id seq = 0;
    UserEvent event;
    bool operator==(const SeqEvent&) const = default;
};

// Why a frame could not be read: the first problem found, in words meant for the log.
struct ParseError {
    std::string message;
};

// Either the envelope that a frame holds or the reason it holds none.
using EnvelopeResult = std::variant<Envelope, ParseError>;

// Reads the envelope that one frame from the event socket holds. The frame must be exactly
// one JSON object of UTF-8 text, optionally surrounded by JSON white space; members that the
// envelope or the event's variant do not know are dropped. Never throws on malformed input.
EnvelopeResult read_envelope(std::string_view frame);

// Appends the event as one compact JSON object: `seq`, `type`, then the variant's fields.
// Opaque values have their object members in ascending byte order of their names. Text goes
// out as it is held, so it must be UTF-8, as everything read_envelope produces is.
void append_seq_event(std::string& out, const SeqEvent& event);

// The event's members after `seq`: `,"type":…` and the variant's fields, as append_seq_event
// writes them. An event sent to many users is written once this way and numbered per user.
void append_event_members(std::string& out, const UserEvent& event);

// Appends {"seq":…} around members written by append_event_members.
void append_seq_event(std::string& out, Id seq, std::string_view event_members);

// The browser's JSON text of one event; see append_seq_event.
std::string write_seq_event(const SeqEvent& event);

// --- The texts of the browser's frames ---
//
// An event shared by many recipients is sent as each recipient's own opening followed by the
// rest every recipient shares; the two written one after the other are append_seq_event's text.

// Appends `{"seq":N`, one recipient's opening of an event.
void append_seq_opening(std::string& out, Id seq);

// Appends the event's text after its opening: append_event_members and the closing brace.
void append_event_rest(std::string& out, const UserEvent& event);

// {"reason":…,"type":"resume.failed"}: the browser is to catch up by itself.
std::string resume_failed_text(std::string_view reason);

// The reason of a gap marker, which stands where events may have been lost.
inline constexpr std::string_view events_gap_reason = "events_gap";

// {"ts":…,"type":"ping"}, with the wall-clock time in milliseconds since the Unix epoch.
std::string ping_text(std::int64_t unix_millis);

}  // namespace orvo::events
