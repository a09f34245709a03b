/*
 * Tests the two halves of an event's way to the browser: reading a frame into recipients and an
 * event, and writing that event with its sequence number. read_envelope gives either an Envelope
 * or a ParseError, and tables of frames fix which one and, for an error, part of its message. The
 * writer is compared byte for byte over one table of events, which the tests of the split text and
 * of reading back use again. The last tests join both halves, so that a frame goes in and the text
 * for the browser comes out. Small helpers build frames and nested arrays, so that a row shows
 * just what is special about it.
 */
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/events.hpp"

namespace orvo::events {

// Failure messages show envelopes as the browser would see their event.
void PrintTo(const Envelope& envelope, std::ostream* os) {
    *os << "recipients [";
    // GoogleTest finds this function by argument-dependent lookup, so it has to stay in the
    // namespace of Envelope; inside the unnamed namespace below it would not be found. The event
    // is written with sequence number 0, since an envelope has none of its own.
    for (const Id recipient : envelope.recipients) {
        *os << ' ' << recipient;
    }
    *os << " ] event " << write_seq_event({0, envelope.event});
}

namespace {

using nlohmann::json;
using namespace std::string_literals;

// 2^64 - 1, spelled out as 18446744073709551615 in the texts below. A double cannot hold it
// exactly, so the rows that use it would fail if ids ever passed through floating point.
constexpr Id max_id = std::numeric_limits<Id>::max();

// A frame for user 9 carrying the given event object.
std::string frame_with_event(std::string_view event) {
    // The event text goes in unchecked. The refusal tests depend on that, since they pass in
    // invalid bytes, repeated members and arrays that are never closed.
    return R"({"recipients":[9],"event":)" + std::string(event) + "}";
}

// Text of depth arrays inside one another: 2 gives [[]]. These levels add to those around them: as
// a field of the event the value starts at level 3, as a member of the envelope at level 2. Depth
// 0 gives empty text, which is no JSON value.
std::string nested_arrays(std::size_t depth) {
    // The parentheses matter: in braces the two arguments would be taken as a list of characters,
    // not as a count and a character.
    return std::string(depth, '[') + std::string(depth, ']');
}

// The parsed counterpart of nested_arrays, built by wrapping and without a parser. The first array
// is already level one, so depth 3 wraps twice: [], [[]], [[[]]]. Depth must be at least 1 for the
// two helpers to agree, as 0 also gives [] here.
json nested_json_arrays(std::size_t depth) {
    json value = json::array();
    for (std::size_t level = 1; level < depth; ++level) {
        // json::array makes it certain that a level is added. Plain braces around a single json
        // value may be taken as a copy of that value, depending on the compiler.
        value = json::array({std::move(value)});
    }
    return value;
}

// Just the event object; frame_with_event puts the envelope for user 9 around it. It reads as
// MessageDeleted{42, 3}, with the message id first and the channel id second.
const std::string deleted_42_in_3 = R"({"type":"message.deleted","message_id":42,"channel_id":3})";

// ---- Reading: frames that hold an envelope ------------------------------------------------

struct GoodFrame {
    std::string name;
    std::string frame;
    // Compared as a whole, so the order and the repeats of recipients count too: [5,7,5] must not
    // come back sorted or without its second 5.
    Envelope expected;
};

// The type may come after the fields, so a field cannot be judged before the type is known. The
// row with "user_id":"not an id" ahead of message.deleted shows why: that event has no user_id, so
// the bad value must be dropped, not refused. Null has two meanings: for an optional field it
// reads as absent, for a field that holds any JSON value it is the value itself. Channel id 0 is a
// real id and differs from no channel.
TEST(ReadEnvelope, AcceptsWellFormedFrames) {
    // The user name with \0 in it needs the s suffix on its expected text, as a plain literal
    // would end at the NUL and lose the rest. The last two rows sit exactly on the nesting limit:
    // 1 for the envelope, 1 for the event and 125 for the value make 127, and so do the envelope
    // and 126 in a skipped member. The refusal table holds the same frames one level deeper.
    const std::vector<GoodFrame> cases = {
        {"members in declared order",
         frame_with_event(deleted_42_in_3),
         {{9}, MessageDeleted{42, 3}}},
        {"event before recipients",
         R"({"event":{"type":"message.deleted","message_id":42,"channel_id":3},"recipients":[9]})",
         {{9}, MessageDeleted{42, 3}}},
        {"type last among the event members",
         frame_with_event(R"({"message_id":42,"channel_id":3,"type":"message.deleted"})"),
         {{9}, MessageDeleted{42, 3}}},
        {"type between fields",
         frame_with_event(R"({"message_id":42,"type":"message.deleted","channel_id":3})"),
         {{9}, MessageDeleted{42, 3}}},
        {"empty recipients reach nobody",
         R"({"recipients":[],"event":{"type":"huddle.ended","room_id":1}})",
         {{}, HuddleEnded{1}}},
        {"a repeated recipient is kept in order",
         R"({"recipients":[5,7,5],"event":{"type":"huddle.ended","room_id":1}})",
         {{5, 7, 5}, HuddleEnded{1}}},
        {"smallest and largest ids",
         R"({"recipients":[0,18446744073709551615],"event":)"
         R"({"type":"message.deleted","message_id":18446744073709551615,"channel_id":0}})",
         {{0, max_id}, MessageDeleted{max_id, 0}}},
        {"JSON white space around and between tokens",
         " \t\r\n{ \"recipients\" :\n[ 1 ,\t2 ] , \"event\" : { \"type\" : \"huddle.ended\" ,"
         " \"room_id\" : 4 } }\r\n\t ",
         {{1, 2}, HuddleEnded{4}}},
        {"unknown envelope members are skipped whatever they hold",
         R"({"trace":{"a":[1,{"b":null}],"c":"d"},"recipients":[9],"n":-1.5e3,)"
         R"("event":{"type":"huddle.ended","room_id":1},"s":"x","t":true,"z":null})",
         {{9}, HuddleEnded{1}}},
        {"a repeated unknown envelope member is still just skipped",
         R"({"x":1,"recipients":[9],"x":[2],"event":{"type":"huddle.ended","room_id":1}})",
         {{9}, HuddleEnded{1}}},
        {"unknown event members are dropped, after the type and before it",
         frame_with_event(R"({"user_id":"not an id","type":"message.deleted","message_id":42,)"
                          R"("extra":{"deep":[[{}]]},"channel_id":3,"pinned":"x","user_id":1})"),
         {{9}, MessageDeleted{42, 3}}},
        {"absent optional fields",
         frame_with_event(R"({"type":"presence.update","user_id":2,"status":"away"})"),
         {{9}, PresenceUpdate{2, "away", std::nullopt, std::nullopt}}},
        {"null optional fields read as absent",
         frame_with_event(R"({"type":"presence.update","user_id":2,"status":"away",)"
                          R"("last_seen":null,"status_text":null})"),
         {{9}, PresenceUpdate{2, "away", std::nullopt, std::nullopt}}},
        {"present optional fields",
         frame_with_event(R"({"type":"presence.update","user_id":2,"status":"away",)"
                          R"("last_seen":"2024-05-01T10:00:00Z","status_text":"lunch"})"),
         {{9}, PresenceUpdate{2, "away", "2024-05-01T10:00:00Z", "lunch"}}},
        {"viewing no channel",
         frame_with_event(R"({"type":"presence.viewing_channel","user_id":2})"),
         {{9}, PresenceViewingChannel{2, std::nullopt}}},
        {"viewing a channel",
         frame_with_event(R"({"type":"presence.viewing_channel","user_id":2,"channel_id":0})"),
         {{9}, PresenceViewingChannel{2, 0}}},
        {"optional id given",
         frame_with_event(R"({"type":"read.updated","user_id":2,"channel_id":3,)"
                          R"("last_read_msg":18446744073709551615})"),
         {{9}, ReadUpdated{2, 3, max_id}}},
        {"optional id null",
         frame_with_event(
             R"({"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":null})"),
         {{9}, ReadUpdated{2, 3, std::nullopt}}},
        {"a null JSON value is kept",
         frame_with_event(R"({"type":"message.created","message":null})"),
         {{9}, MessageCreated{nullptr}}},
        {"JSON values of every kind",
         frame_with_event(R"({"type":"message.reacted","message_id":1,"channel_id":2,)"
                          R"("reactions":[{"emoji":"+1","users":[1,-2,3.5]},"s",true,null]})"),
         {{9},
          MessageReacted{1, 2,
                         json::parse(R"([{"emoji":"+1","users":[1,-2,3.5]},"s",true,null])")}}},
        {"a scalar JSON value",
         frame_with_event(R"({"type":"channel.added","channel":false})"),
         {{9}, ChannelAdded{false}}},
        {"a name repeated inside a JSON value keeps its last value",
         frame_with_event(R"({"type":"channel.updated","channel":{"a":1,"b":2,"a":{"x":3}}})"),
         {{9}, ChannelUpdated{json::parse(R"({"a":{"x":3},"b":2})")}}},
        {"flags",
         frame_with_event(
             R"({"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":false})"),
         {{9}, MessagePinUpdated{1, 2, false}}},
        {"text with escapes and UTF-8",
         frame_with_event(R"({"type":"typing.start","channel_id":1,"user_id":2,)"
                          R"("user_name":"Zo\u00eb \"Z\" \ud83d\ude00 \u0000 \/ 🎉"})"),
         {{9}, TypingStart{1, 2, "Zo\xC3\xAB \"Z\" \xF0\x9F\x98\x80 \0 / 🎉"s}}},
        {"every level up to 127: the envelope, the event, 125 in the value",
         frame_with_event(R"({"type":"mention.created","mention":)" + nested_arrays(125) + "}"),
         {{9}, MentionCreated{nested_json_arrays(125)}}},
        {"127 levels inside a skipped member",
         R"({"x":)" + nested_arrays(126) +
             R"(,"recipients":[9],"event":{"type":"huddle.ended","room_id":1}})",
         {{9}, HuddleEnded{1}}},
    };
    for (const GoodFrame& test : cases) {
        SCOPED_TRACE(test.name);
        const EnvelopeResult result = read_envelope(test.frame);
        // The result holds one of two types, and get_if gives null when it holds the other. A
        // refusal is reported with its reason, and continue goes on to the next row, since
        // std::get below would throw.
        if (const auto* problem = std::get_if<ParseError>(&result)) {
            ADD_FAILURE() << "refused: " << problem->message;
            continue;
        }
        // On a mismatch GoogleTest shows both sides through PrintTo above, as recipients and event
        // text.
        EXPECT_EQ(std::get<Envelope>(result), test.expected);
    }
}

// ---- Reading: frames that do not ----------------------------------------------------------

struct BadFrame {
    std::string name;
    std::string frame;
    // A view, so it must be given a string literal, which outlives the table. The text of a
    // temporary string would be gone before the test reads it. It is only a part of the message,
    // so the reader may say more around it.
    std::string_view problem;  // part of the reported text
};

// Puts each bad form of an id in two places, among the recipients and in a required field, so 11
// forms give 22 frames. For "negative" these are "recipients":[1,-1] and "message_id":-1. The two
// places have different messages, and the one for a field names both the field and the event type.
std::vector<BadFrame> bad_id_frames() {
    // What counts is how the number is written and not just its value: -0, 1.0 and 1e2 are whole
    // numbers, yet they are refused. 2^64 is one above max_id and must neither wrap to 0 nor be
    // rounded. Null is wrong here because both places require an id; optional ids accept it.
    const std::vector<std::pair<std::string, std::string>> bad_ids = {
        {"a string of digits", R"("5")"},
        {"negative", "-1"},
        {"minus zero", "-0"},
        {"a fraction", "1.5"},
        {"a zero fraction", "1.0"},
        {"an exponent", "1e2"},
        {"2^64", "18446744073709551616"},
        {"null", "null"},
        {"a flag", "true"},
        {"an array", "[5]"},
        {"an object", R"({"id":5})"},
    };
    std::vector<BadFrame> frames;
    for (const auto& [form, text] : bad_ids) {
        // The bad value follows a good recipient, so a reader that checked just the first element
        // would let the frame through.
        frames.push_back(
            {"recipient as " + form,
             R"({"recipients":[1,)" + text + R"(],"event":{"type":"huddle.ended","room_id":1}})",
             "`recipients` must hold only ids"});
        // The bad value comes after the type and before channel_id. All else in the event is
        // valid, which leaves the id as the one reason to refuse it.
        frames.push_back({"field id as " + form,
                          frame_with_event(R"({"type":"message.deleted","message_id":)" + text +
                                           R"(,"channel_id":3})"),
                          "`message_id` in message.deleted must be an id"});
    }
    return frames;
}

// Each row also names part of the message, so a frame refused for the wrong reason fails as well.
// Repeated members are judged by whether the reader knows them: a second recipients, type or
// last_seen is an error even when one of the two is null, while the test above skips a repeated
// unknown member. Arrays are not accepted in place of objects, even with their elements in the
// declared order.
TEST(ReadEnvelope, RefusesMalformedFrames) {
    // This frame is accepted in the test above, so whatever a row adds to it or cuts from it is
    // what causes the refusal.
    const std::string good = frame_with_event(deleted_42_in_3);
    // The s suffix on "\0" keeps the NUL; without it nothing would be added and the frame would be
    // a good one. Raw strings do not process escapes, so the invalid bytes stand in ordinary
    // literals between them. On nesting, 126 arrays below envelope and event make 128 levels, as
    // do 127 in a member of the envelope. The million open brackets are never closed, yet the
    // expected message is about depth: the limit has to be met before the missing end is noticed.
    std::vector<BadFrame> cases = {
        // The frame as a whole.
        {"zero bytes", "", "empty frame"},
        {"only white space", " \r\n\t", "malformed JSON"},
        {"a byte after the document", good + " x", "malformed JSON"},
        {"a second document", good + good, "malformed JSON"},
        {"a NUL byte after the document", good + "\0"s, "malformed JSON"},
        {"a NUL byte, then more, after the document", good + "\0}"s, "malformed JSON"},
        {"a NUL byte before the document", "\0"s + good, "malformed JSON"},
        {"a NUL byte between members",
         R"({"recipients":[9],)" + "\0"s + R"("event":{"type":"huddle.ended","room_id":1}})",
         "malformed JSON"},
        {"form feed is not JSON white space", "\f" + good, "malformed JSON"},
        {"a byte order mark", "\xEF\xBB\xBF" + good, "byte order mark"},
        {"a comment", "/**/" + good, "malformed JSON"},
        {"truncated", good.substr(0, good.size() - 1), "malformed JSON"},
        {"the envelope as a two-element array", R"([[9],{"type":"huddle.ended","room_id":1}])",
         "envelope must be a JSON object"},
        {"the envelope as a string", R"("x")", "envelope must be a JSON object"},

        // Envelope members.
        {"recipients twice",
         R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":1},"recipients":[1]})",
         "duplicate field `recipients`"},
        {"event twice",
         R"({"event":{"type":"huddle.ended","room_id":1},"recipients":[1],)"
         R"("event":{"type":"huddle.ended","room_id":1}})",
         "duplicate field `event`"},
        {"no recipients", R"({"event":{"type":"huddle.ended","room_id":1}})",
         "missing field `recipients`"},
        {"no event", R"({"recipients":[1]})", "missing field `event`"},
        {"recipients null", R"({"recipients":null,"event":{"type":"huddle.ended","room_id":1}})",
         "`recipients` must be an array"},
        {"recipients an object",
         R"({"recipients":{"0":1},"event":{"type":"huddle.ended","room_id":1}})",
         "`recipients` must be an array"},
        {"event null", R"({"recipients":[1],"event":null})", "`event` must be a JSON object"},
        {"event an array, tag first", R"({"recipients":[1],"event":["huddle.ended",1]})",
         "`event` must be a JSON object"},

        // The tag.
        {"no type", frame_with_event(R"({"message_id":42,"channel_id":3})"),
         "missing field `type`"},
        {"type twice",
         frame_with_event(
             R"({"type":"message.deleted","message_id":42,"channel_id":3,"type":"message.deleted"})"),
         "duplicate field `type`"},
        {"type as the variant's position", frame_with_event(R"({"type":2,"message_id":42})"),
         "`type` must be a string"},
        {"type null", frame_with_event(R"({"type":null})"), "`type` must be a string"},
        {"unknown type", frame_with_event(R"({"type":"message.exploded"})"), "unknown event type"},
        {"type in another case", frame_with_event(R"({"type":"Message.Deleted"})"),
         "unknown event type"},

        // Fields.
        {"a field twice",
         frame_with_event(
             R"({"type":"message.deleted","message_id":42,"channel_id":3,"message_id":43})"),
         "duplicate field `message_id`"},
        {"a field twice before the type",
         frame_with_event(R"({"room_id":1,"room_id":1,"type":"huddle.ended"})"),
         "duplicate field `room_id`"},
        {"an optional field twice, once null",
         frame_with_event(R"({"type":"presence.update","user_id":2,"status":"away",)"
                          R"("last_seen":null,"last_seen":"today"})"),
         "duplicate field `last_seen`"},
        {"a JSON value field twice",
         frame_with_event(R"({"type":"message.created","message":null,"message":{}})"),
         "duplicate field `message`"},
        {"archived_at missing", frame_with_event(R"({"type":"channel.archived","channel_id":1})"),
         "missing field `archived_at`"},
        {"user_name missing",
         frame_with_event(R"({"type":"typing.start","channel_id":1,"user_id":2})"),
         "missing field `user_name`"},
        {"pinned missing",
         frame_with_event(R"({"type":"message.pin_updated","message_id":1,"channel_id":2})"),
         "missing field `pinned`"},
        {"message missing", frame_with_event(R"({"type":"message.created"})"),
         "missing field `message`"},
        {"required id missing", frame_with_event(R"({"type":"message.deleted","message_id":42})"),
         "missing field `channel_id`"},
        {"optional id as a string",
         frame_with_event(
             R"({"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":"7"})"),
         "`last_read_msg` in read.updated must be an id"},
        {"optional id negative",
         frame_with_event(R"({"type":"presence.viewing_channel","user_id":2,"channel_id":-4})"),
         "`channel_id` in presence.viewing_channel must be an id"},
        {"text as a number",
         frame_with_event(R"({"type":"typing.start","channel_id":1,"user_id":2,"user_name":5})"),
         "`user_name` in typing.start must be a string"},
        {"required text null",
         frame_with_event(R"({"type":"channel.archived","channel_id":1,"archived_at":null})"),
         "`archived_at` in channel.archived must be a string"},
        {"optional text as a flag",
         frame_with_event(
             R"({"type":"presence.update","user_id":2,"status":"away","status_text":false})"),
         "`status_text` in presence.update must be a string"},
        {"flag as a string",
         frame_with_event(
             R"({"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":"true"})"),
         "`pinned` in message.pin_updated must be true or false"},
        {"flag as a number",
         frame_with_event(
             R"({"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":1})"),
         "`pinned` in message.pin_updated must be true or false"},
        {"flag null",
         frame_with_event(
             R"({"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":null})"),
         "`pinned` in message.pin_updated must be true or false"},

        // Bytes that are not UTF-8, wherever they stand.
        {"an invalid byte in a text field",
         frame_with_event(R"({"type":"typing.start","channel_id":1,"user_id":2,"user_name":"a)"
                          "\xFF"
                          R"("})"),
         "malformed JSON"},
        {"an invalid byte in a member name",
         frame_with_event(R"({"type":"huddle.ended","room_id":1,")"
                          "\xFE"
                          R"(":0})"),
         "malformed JSON"},
        {"an invalid byte inside a JSON value",
         frame_with_event(R"({"type":"channel.added","channel":{"name":")"
                          "\x80"
                          R"("}})"),
         "malformed JSON"},
        {"an invalid byte in a skipped member",
         R"({"x":")"
         "\xC3"
         R"(","recipients":[],"event":{"type":"huddle.ended","room_id":1}})",
         "malformed JSON"},
        {"an invalid byte outside any string", good + "\xFF", "malformed JSON"},
        {"an overlong encoding",
         frame_with_event(R"({"type":"channel.added","channel":")"
                          "\xC0\xAF"
                          R"("})"),
         "malformed JSON"},
        {"an encoded surrogate",
         frame_with_event(R"({"type":"channel.added","channel":")"
                          "\xED\xA0\x80"
                          R"("})"),
         "malformed JSON"},
        {"a code point past U+10FFFF",
         frame_with_event(R"({"type":"channel.added","channel":")"
                          "\xF4\x90\x80\x80"
                          R"("})"),
         "malformed JSON"},
        {"a truncated sequence",
         frame_with_event(R"({"type":"channel.added","channel":")"
                          "\xE2\x82"
                          R"("})"),
         "malformed JSON"},
        {"an escaped lone surrogate",
         frame_with_event(R"({"type":"channel.added","channel":"\ud800"})"), "malformed JSON"},
        {"a raw control character in a string",
         frame_with_event("{\"type\":\"channel.added\",\"channel\":\"a\nb\"}"), "malformed JSON"},
        {"a number no double can hold",
         frame_with_event(R"({"type":"channel.added","channel":1e400})"), "malformed JSON"},

        // Nesting.
        {"128 levels in a JSON value",
         frame_with_event(R"({"type":"mention.created","mention":)" + nested_arrays(126) + "}"),
         "nested deeper than 127 levels"},
        {"128 levels in a skipped member",
         R"({"x":)" + nested_arrays(127) +
             R"(,"recipients":[9],"event":{"type":"huddle.ended","room_id":1}})",
         "nested deeper than 127 levels"},
        {"128 levels in an unknown event member",
         frame_with_event(R"({"type":"huddle.ended","room_id":1,"x":)" + nested_arrays(126) + "}"),
         "nested deeper than 127 levels"},
        {"nesting deep enough to exhaust a recursive reader's stack",
         frame_with_event(R"({"type":"mention.created","mention":)" + std::string(1'000'000, '[')),
         "nested deeper than 127 levels"},
    };
    // The loop keeps the returned vector alive until it ends, and the reference is not const so
    // that the rows can be moved out.
    for (BadFrame& bad_id : bad_id_frames()) {
        // Moving takes over the name and the frame. The problem is just a copied view, which still
        // points at its literal.
        cases.push_back(std::move(bad_id));
    }
    for (const BadFrame& test : cases) {
        SCOPED_TRACE(test.name);
        const EnvelopeResult result = read_envelope(test.frame);
        const auto* problem = std::get_if<ParseError>(&result);
        // Here the roles are reversed and an accepted frame is the failure. It is printed as it
        // was read, which shows what the reader made of the bad input.
        if (problem == nullptr) {
            ADD_FAILURE() << "accepted: " << testing::PrintToString(std::get<Envelope>(result));
            continue;
        }
        // find gives npos when the expected part is missing from the message. The whole message is
        // printed then, so the real reason can be seen.
        EXPECT_NE(problem->message.find(test.problem), std::string::npos) << problem->message;
    }
}

// ---- Writing ------------------------------------------------------------------------------

struct WriteCase {
    // Sequence number first, then the event, as in {7, MessageDeleted{42, 3}}.
    SeqEvent event;
    // The complete text, compared byte for byte, so the order of members and the lack of white
    // space are part of what is tested.
    std::string expected;
};

// Three tests run over this table: exact writing, the text in two parts, and reading back. A new
// kind of event needs a row here to be covered by them, and one more row for each form its
// optional fields can take.
std::vector<WriteCase> every_variant() {
    // Absent optional fields are not all written alike: last_seen and the optional ids become
    // null, while status_text is left out, though an empty status_text is written as "". Members
    // of free JSON values come out sorted by name, so text, id, author becomes author, id, text,
    // while the event's own fields keep their declared order. In strings, control characters below
    // 0x20 are escaped, with the short forms where JSON has them and lower-case hex otherwise;
    // 0x7F, the slash and UTF-8 text stay as they are.
    return {
        {{1, MessageCreated{json::parse(R"({"text":"hi","id":5,"author":{"name":"b","id":2}})")}},
         R"({"seq":1,"type":"message.created","message":)"
         R"({"author":{"id":2,"name":"b"},"id":5,"text":"hi"}})"},
        {{2, MessageUpdated{nullptr}}, R"({"seq":2,"type":"message.updated","message":null})"},
        {{7, MessageDeleted{42, 3}},
         R"({"seq":7,"type":"message.deleted","message_id":42,"channel_id":3})"},
        {{4, MessageReacted{1, 2, json::parse(R"([{"emoji":"👍","user_ids":[3,4]}])")}},
         R"({"seq":4,"type":"message.reacted","message_id":1,"channel_id":2,)"
         R"("reactions":[{"emoji":"👍","user_ids":[3,4]}]})"},
        {{5, MessagePinUpdated{1, 2, true}},
         R"({"seq":5,"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":true})"},
        {{6, MessagePinUpdated{1, 2, false}},
         R"({"seq":6,"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":false})"},
        {{7, TypingStart{1, 2, "Zoë \"Z\" \\ / \b\f\n\r\t \x01\x1F\x7F \0 😀"s}},
         R"({"seq":7,"type":"typing.start","channel_id":1,"user_id":2,)"
         R"("user_name":"Zoë \"Z\" \\ / \b\f\n\r\t \u0001\u001f)"
         "\x7F"
         R"( \u0000 😀"})"},
        {{8, TypingStop{1, 2}}, R"({"seq":8,"type":"typing.stop","channel_id":1,"user_id":2})"},
        {{9, HuddleStartedOrJoined{json::parse(R"({"room_id":5,"participants":[1,2]})")}},
         R"({"seq":9,"type":"huddle.started_or_joined","room":{"participants":[1,2],"room_id":5}})"},
        {{10, HuddleParticipantLeft{5, 2}},
         R"({"seq":10,"type":"huddle.participant_left","room_id":5,"user_id":2})"},
        {{11, HuddleEnded{5}}, R"({"seq":11,"type":"huddle.ended","room_id":5})"},
        {{12, PresenceUpdate{2, "online", "yesterday", "in a meeting"}},
         R"({"seq":12,"type":"presence.update","user_id":2,"status":"online",)"
         R"("last_seen":"yesterday","status_text":"in a meeting"})"},
        {{13, PresenceUpdate{2, "away", std::nullopt, std::nullopt}},
         R"({"seq":13,"type":"presence.update","user_id":2,"status":"away","last_seen":null})"},
        {{14, PresenceUpdate{2, "away", std::nullopt, ""}},
         R"({"seq":14,"type":"presence.update","user_id":2,"status":"away","last_seen":null,)"
         R"("status_text":""})"},
        {{15, PresenceViewingChannel{2, 3}},
         R"({"seq":15,"type":"presence.viewing_channel","user_id":2,"channel_id":3})"},
        {{16, PresenceViewingChannel{2, std::nullopt}},
         R"({"seq":16,"type":"presence.viewing_channel","user_id":2,"channel_id":null})"},
        {{17, ReadUpdated{2, 3, 99}},
         R"({"seq":17,"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":99})"},
        {{18, ReadUpdated{2, 3, std::nullopt}},
         R"({"seq":18,"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":null})"},
        {{19, MentionCreated{json::parse(R"({"message_id":1,"b":[],"a":{}})")}},
         R"({"seq":19,"type":"mention.created","mention":{"a":{},"b":[],"message_id":1}})"},
        {{20, ChannelAdded{json::parse(R"({"name":"general","id":1})")}},
         R"({"seq":20,"type":"channel.added","channel":{"id":1,"name":"general"}})"},
        {{21, ChannelUpdated{"renamed"}},
         R"({"seq":21,"type":"channel.updated","channel":"renamed"})"},
        {{22, ChannelRemoved{1}}, R"({"seq":22,"type":"channel.removed","channel_id":1})"},
        {{23, ChannelMemberLeft{1, 2}},
         R"({"seq":23,"type":"channel.member_left","channel_id":1,"user_id":2})"},
        {{max_id, ChannelArchived{max_id, "2024-05-01T10:00:00Z"}},
         R"({"seq":18446744073709551615,"type":"channel.archived",)"
         R"("channel_id":18446744073709551615,"archived_at":"2024-05-01T10:00:00Z"})"},
    };
}

TEST(WriteSeqEvent, WritesEveryVariantExactly) {
    for (const WriteCase& test : every_variant()) {
        SCOPED_TRACE(test.expected);
        EXPECT_EQ(write_seq_event(test.event), test.expected);
        // Ties event_tag to the writer: the name it gives for the event must be the one that
        // stands in the text. For MessageDeleted the search is for "type":"message.deleted.
        const std::string tag_member = R"("type":")" + std::string(event_tag(test.event.event));
        EXPECT_NE(test.expected.find(tag_member), std::string::npos);
    }
}

// The user sessions write an event for many recipients as each one's opening and one shared
// rest: together they must be the very text written for one recipient, for every variant.
TEST(FrameTexts, OpeningAndSharedRestMakeTheSingleText) {
    for (const WriteCase& test : every_variant()) {
        SCOPED_TRACE(test.expected);
        // The rest is made from the event alone and knows no sequence number, which is what allows
        // one copy to serve many recipients.
        std::string rest;
        append_event_rest(rest, test.event.event);
        std::string text;
        append_seq_opening(text, test.event.seq);
        // The opening stops right after the number, with no comma, so the rest has to bring the
        // comma and the closing brace. For number 11 and HuddleEnded{5} the parts are {"seq":11
        // and ,"type":"huddle.ended","room_id":5}.
        EXPECT_EQ(text, R"({"seq":)" + std::to_string(test.event.seq));
        // The opening has to come first in the buffer. Neither part is valid JSON by itself.
        text += rest;
        EXPECT_EQ(text, test.expected);
    }
}

// These two messages carry no sequence number, and their members are in alphabetical order, so
// type comes last here and not near the front as in events.
TEST(FrameTexts, ResumeFailedAndPingReadAsTheBrowserExpects) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The first row fixes the value of events_gap_reason as well, since the expected text spells
    // it out. The larger ts does not fit in 32 bits and must still come out whole, as a number
    // without quotes.
    const std::vector<Case> cases = {
        {resume_failed_text(events_gap_reason),
         R"({"reason":"events_gap","type":"resume.failed"})"},
        {resume_failed_text("no_buffer"), R"({"reason":"no_buffer","type":"resume.failed"})"},
        {resume_failed_text("too_old"), R"({"reason":"too_old","type":"resume.failed"})"},
        // A reason is written as a JSON string, whatever it holds.
        {resume_failed_text("a\"b"), R"({"reason":"a\"b","type":"resume.failed"})"},
        {ping_text(0), R"({"ts":0,"type":"ping"})"},
        {ping_text(1766041200123), R"({"ts":1766041200123,"type":"ping"})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.expected);
        EXPECT_EQ(test.text, test.expected);
        // accept gives false for malformed text where parse would throw. It guards the expected
        // texts too: a quote left unescaped in both strings would pass the comparison but not
        // this.
        EXPECT_TRUE(json::accept(test.text));
    }
}

TEST(WriteSeqEvent, AppendsToWhatTheBufferHolds) {
    // The buffer starts with text in it, so a writer that cleared or replaced the buffer would
    // lose the bracket.
    std::string out = "[";
    append_seq_event(out, {7, MessageDeleted{42, 3}});
    // Separators are the caller's business: append_seq_event adds the object and nothing before or
    // after it, which is why the expected text has just this one comma between the objects and no
    // closing bracket.
    out += ',';
    append_seq_event(out, {8, HuddleEnded{5}});
    EXPECT_EQ(out, R"([{"seq":7,"type":"message.deleted","message_id":42,"channel_id":3},)"
                   R"({"seq":8,"type":"huddle.ended","room_id":5})");
}

// Whole numbers keep the full signed and unsigned 64-bit range. A double gets the shortest text
// that reads back as the same double: 0.1 needs one digit, but 0.30000000000000004 needs all
// seventeen, because 0.3 is a different double. NaN has no form in JSON and becomes null.
TEST(WriteSeqEvent, WritesOpaqueNumbersExactlyAndShortest) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json(max_id), "18446744073709551615"},
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(0.1), "0.1"},
        {json(1.5), "1.5"},
        {json(-2.75), "-2.75"},
        {json(1e300), "1e+300"},
        {json(5e-324), "5e-324"},
        {json(0.30000000000000004), "0.30000000000000004"},
        {json(std::numeric_limits<double>::quiet_NaN()), "null"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        // The value goes out as the channel of an event, so this tests the writer that events use
        // and not the JSON library by itself.
        EXPECT_EQ(write_seq_event({1, ChannelUpdated{value}}),
                  R"({"seq":1,"type":"channel.updated","channel":)" + text + "}");
    }
}

// ---- Reading then writing, the path every event takes -------------------------------------

TEST(ReadThenWrite, BrowsersGetTheRewrittenEvent) {
    // The browser gets text written anew, never the bytes that came in. An unknown user_id is
    // gone, fields are back in declared order, a null status_text vanishes and a missing last_seen
    // appears as null. Names inside a value are sorted by their bytes, which puts Z before _
    // before a before é. Numbers lose their spelling: 1.0 becomes 1 and 1E2 becomes 100. -0 is
    // read as the integer 0, while -0.0 stays a double and keeps its sign. Escaped characters come
    // out as UTF-8, except control characters such as U+001F.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"message.deleted","message_id":42,"channel_id":3,"user_id":9})",
         R"({"seq":7,"type":"message.deleted","message_id":42,"channel_id":3})"},
        {R"({"channel_id":3,"message_id":42,"type":"message.deleted"})",
         R"({"seq":7,"type":"message.deleted","message_id":42,"channel_id":3})"},
        {R"({"type":"presence.update","user_id":2,"status":"away","status_text":null})",
         R"({"seq":7,"type":"presence.update","user_id":2,"status":"away","last_seen":null})"},
        {R"({"type":"presence.viewing_channel","user_id":2})",
         R"({"seq":7,"type":"presence.viewing_channel","user_id":2,"channel_id":null})"},
        {R"({"type":"message.created","message":null})",
         R"({"seq":7,"type":"message.created","message":null})"},
        {R"({"type":"message.created","message":{"b":1,"a":2}})",
         R"({"seq":7,"type":"message.created","message":{"a":2,"b":1}})"},
        {R"({"type":"message.created","message":{"x":1,"x":2}})",
         R"({"seq":7,"type":"message.created","message":{"x":2}})"},
        {R"({"type":"message.created","message" : [ 1.0 , 1E2 , -0 , -0.0 , 12.50 , 2e-1 ]})",
         R"({"seq":7,"type":"message.created","message":[1,100,0,-0,12.5,0.2]})"},
        {R"({"type":"message.created","message":{"Z":0,"a":0,"é":0,"_":0}})",
         R"({"seq":7,"type":"message.created","message":{"Z":0,"_":0,"a":0,"é":0}})"},
        {R"({"type":"message.created","message":"\u00e9\u2028\/\u001F\ud83d\ude00"})",
         "{\"seq\":7,\"type\":\"message.created\",\"message\":\"é\xE2\x80\xA8/\\u001f😀\"}"},
    };
    for (const auto& [event, expected] : cases) {
        SCOPED_TRACE(event);
        const EnvelopeResult result = read_envelope(frame_with_event(event));
        // A refused frame has no event to write, so the row ends here with the reader's reason.
        if (const auto* problem = std::get_if<ParseError>(&result)) {
            ADD_FAILURE() << "refused: " << problem->message;
            continue;
        }
        // Each expected text has the number 7, which is given here and does not come from the
        // frame. The recipients do not appear in the text.
        EXPECT_EQ(write_seq_event({7, std::get<Envelope>(result).event}), expected);
    }
}

// Holds the reader and the writer to the same format. It works for absent optional fields too,
// because the reader takes both a null and a missing member as absent, whichever of the two the
// writer chose.
TEST(ReadThenWrite, EveryWrittenVariantReadsBackAsItself) {
    for (const WriteCase& test : every_variant()) {
        SCOPED_TRACE(test.expected);
        // Drop the seq member: what remains is the event object the backend would send.
        const std::string written = write_seq_event(test.event);
        // The first match is the tag of the event: before it stands just the sequence number, and
        // any member named type inside a value comes later.
        const std::size_t type_at = written.find(",\"type\"");
        // Without this check a failed search would go unnoticed, since npos + 1 wraps to 0 and the
        // whole text would be appended after the brace.
        ASSERT_NE(type_at, std::string::npos);
        std::string event = "{";
        // Starts one past the comma and runs to the end, closing brace included. In
        // {"seq":11,"type":"huddle.ended","room_id":5} the comma is at index 9, so copying from 10
        // gives {"type":"huddle.ended","room_id":5}.
        event.append(written, type_at + 1);
        const EnvelopeResult result = read_envelope(frame_with_event(event));
        if (const auto* problem = std::get_if<ParseError>(&result)) {
            ADD_FAILURE() << "refused: " << problem->message;
            continue;
        }
        // Only the events are compared: the recipients come from frame_with_event, and the
        // sequence number was cut off above.
        EXPECT_EQ(std::get<Envelope>(result).event, test.event.event);
    }
}

}  // namespace
}  // namespace orvo::events
