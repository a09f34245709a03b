/*
 * Builds the bytes of both sides by appending to strings the caller owns: length-prefixed
 * envelopes for events.sock and the WebSocket text frames a browser gets. A TimedMessage has the
 * server's writer render one event, keeps the text around the id and the time, and afterwards
 * joins those pieces with new numbers. The browser forms go through two scratch strings inside the
 * object, so two threads must not build them with the same one. text_len_for works backwards from
 * a wanted frame size to the padding that yields it.
 */
#include "wire.hpp"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "basics.hpp"
#include "events/events.hpp"
#include "routes/user_ws/ws_frames.hpp"

namespace bench {

namespace {

void append_uint(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

orvo::events::UserEvent message_created(std::uint64_t id, std::uint64_t sent_ns,
                                        std::size_t text_len) {
    return orvo::events::MessageCreated{
        nlohmann::json{{"id", id}, {"t", sent_ns}, {"text", std::string(text_len, 'x')}}};
}

}  // namespace

TimedMessage::TimedMessage(std::size_t text_len) {
    // Rendered with numbers that occur nowhere else in the text, then cut around them.
    static constexpr std::string_view id_key = "\"id\":";
    static constexpr std::string_view time_key = ",\"t\":";
    static constexpr std::uint64_t id_mark = 1234567;
    static constexpr std::uint64_t time_mark = 7654321;
    static constexpr std::size_t mark_digits = 7;
    std::string members;
    orvo::events::append_event_members(members, message_created(id_mark, time_mark, text_len));
    const std::size_t id_at = members.find(std::string(id_key) + std::to_string(id_mark));
    const std::size_t time_at = members.find(std::string(time_key) + std::to_string(time_mark));
    if (id_at == std::string::npos || time_at == std::string::npos || time_at < id_at) {
        fail("unexpected event text from the server's writer: " + members.substr(0, 120));
    }
    // Both marks have seven digits, so subtracting mark_digits from an end gives the place where
    // the number starts. before_id_ thus ends in `"id":`, before_time_ is the text from behind the
    // id up to and including `,"t":`, and neither mark survives in the pieces.
    const std::size_t id_end = id_at + id_key.size() + mark_digits;
    const std::size_t time_end = time_at + time_key.size() + mark_digits;
    before_id_ = members.substr(0, id_end - mark_digits);
    before_time_ = members.substr(id_end, time_end - mark_digits - id_end);
    after_time_ = members.substr(time_end);
    members_.reserve(text_len + 128);
    json_.reserve(text_len + 160);

    // The cases cover one digit, a real clock value and the 20 digits of the largest 64-bit
    // number, so widths other than the seven of the marks are compared with the writer's text
    // before anything is measured.
    for (const auto& [id, sent] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                                   {42, now_ns()},
                                   {~std::uint64_t(0), ~std::uint64_t(0)}}) {
        std::string ours;
        append_members(ours, id, sent);
        std::string writers;
        orvo::events::append_event_members(writers, message_created(id, sent, text_len));
        if (ours != writers)
            fail("event text differs from the server's writer: " + ours.substr(0, 120));
    }
}

void TimedMessage::append_members(std::string& out, std::uint64_t id, std::uint64_t sent_ns) const {
    out += before_id_;
    append_uint(out, id);
    out += before_time_;
    append_uint(out, sent_ns);
    out += after_time_;
}

void TimedMessage::append_browser_json(std::string& out, std::uint64_t seq, std::uint64_t id,
                                       std::uint64_t sent_ns) {
    // clear() keeps the capacity reserved in the constructor, so rendering an event needs no new
    // allocation here.
    members_.clear();
    append_members(members_, id, sent_ns);
    orvo::events::append_seq_event(out, seq, members_);
}

void TimedMessage::append_browser_frame(std::string& out, std::uint64_t seq, std::uint64_t id,
                                        std::uint64_t sent_ns) {
    json_.clear();
    append_browser_json(json_, seq, id, sent_ns);
    append_server_text_frame(out, json_);
}

void TimedMessage::append_envelope(std::string& out, std::string_view recipients_json,
                                   std::uint64_t id, std::uint64_t sent_ns) const {
    const std::size_t at = out.size();
    out.append(4, '\0');
    out += "{\"recipients\":";
    out += recipients_json;
    out += ",\"event\":{";
    const std::size_t members_at = out.size();
    append_members(out, id, sent_ns);
    out.erase(members_at, 1);  // the members start with the comma that follows `seq` for a browser
    out += "}}";
    // Counts the JSON without the 4 prefix bytes, and only after the erase above has shortened it.
    // A length of 300 is stored as 0, 0, 1, 44.
    const std::uint32_t size = std::uint32_t(out.size() - at - 4);
    out[at] = char(size >> 24);
    out[at + 1] = char((size >> 16) & 0xff);
    out[at + 2] = char((size >> 8) & 0xff);
    out[at + 3] = char(size & 0xff);
}

void append_server_text_frame(std::string& out, std::string_view payload) {
    const orvo::ws::FrameHeader header =
        orvo::ws::frame_header(orvo::ws::Opcode::text, payload.size());
    out.append(reinterpret_cast<const char*>(header.bytes.data()), header.size);
    out.append(payload);
}

std::size_t text_len_for(std::size_t wire_bytes) {
    if (wire_bytes < 64 || wire_bytes > 65000)
        fail("frame sizes must be 64..65000 bytes");
    TimedMessage empty(0);
    std::string probe;
    empty.append_browser_json(probe, 1000, 1000, now_ns());
    // A payload below 126 bytes has a 2-byte header, a longer one here 4: 100 wire bytes leave 98
    // for the payload, 1024 leave 1020. The probe's four-digit seq and id make the result
    // approximate, since real frames grow with the digits of both numbers.
    const std::size_t payload = wire_bytes - (wire_bytes - 2 < 126 ? 2 : 4);
    if (payload <= probe.size()) {
        fail("frame size too small");
    }
    return payload - probe.size();
}

std::string recipients_json(std::uint64_t first_user, std::size_t users) {
    std::string out = "[";
    for (std::size_t i = 0; i < users; ++i) {
        if (i != 0)
            out += ',';
        append_uint(out, first_user + i);
    }
    out += ']';
    return out;
}

}  // namespace bench
