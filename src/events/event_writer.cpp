// Writing events for browsers. This runs once per event per receiving user, so the text is
// appended straight into the output buffer: no intermediate JSON tree for the fixed fields and
// no temporary strings for the opaque ones.

#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "events/event_fields.hpp"
#include "events/events.hpp"

namespace orvo::events {

namespace {

using nlohmann::json;

// Writes through a stack buffer. The longest 64-bit integer takes 20 characters and the shortest
// round-trip form of a double at most 24, so 32 are enough and the error code of `to_chars` needs
// no check.
template <class Number>
void append_number(std::string& out, Number value) {
    char digits[32];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, written.ptr);
}

// std::to_chars without a format gives the shortest text that reads back as the same double.
void append_double(std::string& out, double value) {
    // `to_chars` would spell these as inf or nan, which a JSON parser rejects. Finite whole values
    // lose their fraction: 1.0 is written as 1.
    if (!std::isfinite(value)) {
        out += "null";  // JSON has no spelling for these; a read record never holds one
        return;
    }
    append_number(out, value);
}

// Escapes what JSON requires (quotation mark, backslash, control characters) and copies
// everything else, UTF-8 sequences included, as it is.
void append_string(std::string& out, std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    out += '"';
    // Start of the run not yet copied. Plain bytes are appended in whole runs, not one by one: for
    // a"b the quote at position 1 flushes a, moves this to 2 and writes the escape, and the final
    // append copies b.
    std::size_t plain_from = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        // Where `char` is signed, UTF-8 bytes from 0x80 up would be negative and be mistaken for
        // control characters without this cast.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text, plain_from, pos - plain_from);
        plain_from = pos + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex_digits[byte >> 4];
                out += hex_digits[byte & 0xF];
        }
    }
    // When the text ends in an escaped character, `plain_from` equals the size and this appends
    // nothing.
    out.append(text, plain_from);
    out += '"';
}

// Opaque values. The library keeps object members sorted by name in byte order, which is the
// order browsers get.
void append_json(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            out += "null";
            break;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            append_number(out, value.get<json::number_integer_t>());
            break;
        case json::value_t::number_unsigned:
            append_number(out, value.get<json::number_unsigned_t>());
            break;
        case json::value_t::number_float:
            append_double(out, value.get<json::number_float_t>());
            break;
        case json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const json& element : value.get_ref<const json::array_t&>()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append_json(out, element);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const json::object_t&>()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append_string(out, name);
                out += ':';
                append_json(out, member);
            }
            out += '}';
            break;
        }
        case json::value_t::binary:
            // Never produced by reading JSON text; the library's own form keeps writing total.
            out += value.dump();
            break;
    }
}

// The `append_value` overloads are chosen by the field's exact C++ type. These plain ones have to
// stay above the `std::optional` template: its inner call finds them by ordinary lookup at that
// point, since argument-dependent lookup does not search this namespace for integers, `bool`,
// `std::string` or `json`.
void append_value(std::string& out, Id value) {
    append_number(out, value);
}

void append_value(std::string& out, const std::string& value) {
    append_string(out, value);
}

void append_value(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void append_value(std::string& out, const json& value) {
    append_json(out, value);
}

template <class Value>
void append_value(std::string& out, const std::optional<Value>& value) {
    if (value) {
        append_value(out, *value);
    } else {
        out += "null";
    }
}

// Writes the comma before the member, so no first-field flag is needed, but something must already
// stand in the object; `append_event_members` ensures that by writing `type` first. Names go out
// unescaped, so those in the field lists must not contain characters that JSON escapes.
template <class Record, class Value>
void append_field(std::string& out, const Record& record,
                  const detail::Field<Record, Value>& field) {
    const Value& value = record.*field.member;
    if constexpr (detail::is_optional<Value>) {
        if (!value && field.when_absent == detail::WhenAbsent::leave_out) {
            return;
        }
    }
    out += ",\"";
    out += field.name;
    out += "\":";
    append_value(out, value);
}

}  // namespace

// Takes the tag from the type of the held alternative, not from its data. `std::visit` throws
// `std::bad_variant_access` if the variant is valueless.
std::string_view event_tag(const UserEvent& event) {
    return std::visit([](const auto& record) { return std::decay_t<decltype(record)>::tag; },
                      event);
}

// Produces a fragment, not a whole object: it begins with a comma and leaves the closing brace to
// the caller. It belongs directly after an opening such as {"seq":7. The comma fold runs left to
// right, which keeps the fields in the order of their list.
void append_event_members(std::string& out, const UserEvent& event) {
    std::visit(
        [&out](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            out += ",\"type\":\"";
            out += Record::tag;  // tags are plain ASCII and need no escaping
            out += '"';
            std::apply([&](const auto&... field) { (append_field(out, record, field), ...); },
                       detail::fields(detail::For<Record>{}));
        },
        event);
}

// `event_members` must be text made by `append_event_members`. That text does not depend on `seq`,
// so one rendering can be reused under different numbers; the result matches the overload that
// takes a `SeqEvent`.
void append_seq_event(std::string& out, Id seq, std::string_view event_members) {
    append_seq_opening(out, seq);
    out += event_members;
    out += '}';
}

void append_seq_event(std::string& out, const SeqEvent& event) {
    out += "{\"seq\":";
    append_number(out, event.seq);
    append_event_members(out, event.event);
    out += '}';
}

// The reservation is only a starting capacity that saves early reallocations; longer events still
// grow the string.
std::string write_seq_event(const SeqEvent& event) {
    std::string out;
    out.reserve(128);
    append_seq_event(out, event);
    return out;
}

// Leaves the object open. `append_event_rest` completes it, and the two together give the same
// text as `append_seq_event`.
void append_seq_opening(std::string& out, Id seq) {
    out += "{\"seq\":";
    append_number(out, seq);
}

void append_event_rest(std::string& out, const UserEvent& event) {
    append_event_members(out, event);
    out += '}';
}

// The reason is escaped, so it may hold quotes or line breaks: a reason of gone gives
// {"reason":"gone","type":"resume.failed"}.
std::string resume_failed_text(std::string_view reason) {
    std::string out = "{\"reason\":";
    append_string(out, reason);
    out += ",\"type\":\"resume.failed\"}";
    return out;
}

// Built without a `seq` member; the time is written as a bare number, with a minus sign for values
// before 1970.
std::string ping_text(std::int64_t unix_millis) {
    std::string out = "{\"ts\":";
    append_number(out, unix_millis);
    out += ",\"type\":\"ping\"}";
    return out;
}

}  // namespace orvo::events
