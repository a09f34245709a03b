// Reading an envelope from one frame of the event socket.
//
// The frame is walked once with nlohmann's SAX parser rather than parsed into a tree first:
// the tree would hide a member given twice, and the parser's own loop keeps a hostile frame
// from nesting its way into a stack overflow. The reader below is a small state machine over
// the parser's callbacks; opaque values are built from the same callbacks without recursion.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"
#include "common/utf8.hpp"
#include "events/event_fields.hpp"
#include "events/events.hpp"

namespace orvo::events {

namespace {

using nlohmann::json;

// The envelope object is level 1.
constexpr std::size_t max_depth = max_json_depth;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::string quoted(std::string_view name) {
    return "`" + std::string(name) + "`";
}

// ---- Typed field values -------------------------------------------------------------------

// Ids are unsigned 64-bit integers written without fraction or exponent. The parser reports
// exactly those as unsigned numbers: a minus sign (even on zero), a fraction, an exponent or a
// value past 2^64-1 comes as a signed or floating-point number and is refused here.
bool take_value(json& from, Id& to) {
    if (!from.is_number_unsigned()) {
        return false;
    }
    to = from.get<Id>();
    return true;
}

bool take_value(json& from, std::string& to) {
    if (!from.is_string()) {
        return false;
    }
    to = std::move(from.get_ref<std::string&>());
    return true;
}

bool take_value(json& from, bool& to) {
    if (!from.is_boolean()) {
        return false;
    }
    to = from.get<bool>();
    return true;
}

// Opaque values are kept whole, null included.
bool take_value(json& from, json& to) {
    to = std::move(from);
    return true;
}

// Null reads as absent, the same as leaving the member out.
template <class Value>
bool take_value(json& from, std::optional<Value>& to) {
    if (from.is_null()) {
        to.reset();
        return true;
    }
    return take_value(from, to.emplace());
}

std::string_view expected_form(std::type_identity<Id>) {
    return "an id (an unsigned 64-bit integer)";
}
std::string_view expected_form(std::type_identity<std::string>) {
    return "a string";
}
std::string_view expected_form(std::type_identity<bool>) {
    return "true or false";
}
std::string_view expected_form(std::type_identity<json>) {
    return "a JSON value";
}
template <class Value>
std::string_view expected_form(std::type_identity<std::optional<Value>>) {
    return expected_form(std::type_identity<Value>{});
}

// ---- Building one variant from the members of the event object ----------------------------

// A member of the event object, held until the tag is known and the variant can read it.
struct EventMember {
    std::string name;
    json value;
};

// Sets one field from the collected members; returns the problem, or an empty text.
template <class Record, class Value>
std::string read_field(std::vector<EventMember>& members, const detail::Field<Record, Value>& field,
                       Record& record) {
    EventMember* found = nullptr;
    for (EventMember& member : members) {
        if (member.name != field.name) {
            continue;
        }
        if (found != nullptr) {
            return "duplicate field " + quoted(field.name) + " in " + std::string(Record::tag);
        }
        found = &member;
    }
    if (found == nullptr) {
        if constexpr (detail::is_optional<Value>) {
            return {};
        } else {
            return "missing field " + quoted(field.name) + " in " + std::string(Record::tag);
        }
    }
    if (!take_value(found->value, record.*field.member)) {
        return quoted(field.name) + " in " + std::string(Record::tag) + " must be " +
               std::string(expected_form(std::type_identity<Value>{}));
    }
    return {};
}

template <std::size_t Index>
std::string read_variant(std::vector<EventMember>& members, UserEvent& event) {
    using Record = detail::Variant<Index>;
    Record record;
    std::string problem;
    const auto read_one = [&](const auto& field) {
        problem = read_field(members, field, record);
        return problem.empty();
    };
    // Stops at the first field with a problem so that the message names that one.
    std::apply([&](const auto&... field) { static_cast<void>((read_one(field) && ...)); },
               detail::fields(detail::For<Record>{}));
    if (problem.empty()) {
        event = std::move(record);
    }
    return problem;
}

template <std::size_t Index>
bool variant_has_field(std::string_view name) {
    return std::apply([&](const auto&... field) { return ((field.name == name) || ...); },
                      detail::fields(detail::For<detail::Variant<Index>>{}));
}

// Per-tag operations, indexed like the variants.
struct VariantOps {
    std::string (*read)(std::vector<EventMember>&, UserEvent&);
    bool (*has_field)(std::string_view);
};

template <std::size_t... Index>
constexpr std::array<VariantOps, detail::variant_count> ops_in_variant_order(
    std::index_sequence<Index...>) {
    return {VariantOps{&read_variant<Index>, &variant_has_field<Index>}...};
}

constexpr auto variant_ops =
    ops_in_variant_order(std::make_index_sequence<detail::variant_count>{});

std::optional<std::size_t> variant_index(std::string_view tag) {
    const auto found = std::find(detail::tags.begin(), detail::tags.end(), tag);
    if (found == detail::tags.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - detail::tags.begin());
}

// ---- Opaque values -------------------------------------------------------------------------

// Assembles one JSON value from parser callbacks with an explicit stack of open containers.
class TreeBuilder {
  public:
    bool building() const { return !open_.empty(); }

    void add(json value) { place(std::move(value)); }

    void open(json::value_t container) { open_.push_back(&place(json(container))); }

    // Closes the innermost container; true when that finished the whole value.
    bool close() {
        open_.pop_back();
        return open_.empty();
    }

    void set_key(std::string name) { key_ = std::move(name); }

    json take() { return std::move(root_); }

  private:
    // Only the innermost open container ever grows, so the pointers to the ones around it,
    // each the last element added to its parent, stay valid.
    json& place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return parent.back();
        }
        // A name repeated within one object keeps its last value.
        auto& members = parent.get_ref<json::object_t&>();
        return members.insert_or_assign(std::move(key_), std::move(value)).first->second;
    }

    json root_;
    std::vector<json*> open_;
    std::string key_;
};

// ---- The envelope --------------------------------------------------------------------------

// What a value means at the place where it appears.
enum class Role {
    envelope,    // the whole document
    recipients,  // the recipients array
    recipient,   // one element of it
    event,       // the event object
    tag,         // the event's `type`
    field,       // a member of the event kept for its variant, or anything inside one
    skipped,     // a member nobody reads, or anything inside one
};

// Receives nlohmann's SAX callbacks for one frame.
class EnvelopeReader {
  public:
    bool null() { return on_scalar(json(nullptr)); }
    bool boolean(bool value) { return on_scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return on_scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return on_scalar(json(value)); }
    bool number_float(json::number_float_t value, const std::string& /*text*/) {
        return on_scalar(json(value));
    }
    // The parser reuses its buffer only after clearing it, so the text can be moved out.
    bool string(std::string& value) { return on_scalar(json(std::move(value))); }
    bool binary(json::binary_t& /*value*/) { return fail("binary value in a JSON frame"); }

    bool start_object(std::size_t /*size*/) { return on_open(json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return on_open(json::value_t::array); }
    bool end_object() { return on_close(); }
    bool end_array() { return on_close(); }
    bool key(std::string& name);

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const json::exception& error);

    Envelope take_envelope() { return std::move(envelope_); }
    std::string take_problem() { return std::move(problem_); }

  private:
    Role next_role() const;
    bool on_scalar(json value);
    bool on_open(json::value_t container);
    bool on_close();
    bool on_envelope_key(std::string_view name);
    bool on_event_key(std::string& name);
    bool on_tag(const json& value);
    bool finish_envelope();
    bool finish_event();

    bool fail(std::string problem) {
        problem_ = std::move(problem);
        return false;
    }

    Envelope envelope_;
    std::string problem_;

    // Roles of the open arrays and objects, outermost first; its size is the nesting depth.
    std::vector<Role> open_;
    Role envelope_member_ = Role::skipped;
    Role event_member_ = Role::skipped;
    bool have_recipients_ = false;
    bool have_event_ = false;

    bool have_tag_member_ = false;
    std::optional<std::size_t> variant_;
    std::vector<EventMember> event_members_;
    std::string field_name_;
    TreeBuilder field_value_;
};

Role EnvelopeReader::next_role() const {
    if (open_.empty()) {
        return Role::envelope;
    }
    switch (open_.back()) {
        case Role::envelope:
            return envelope_member_;
        case Role::recipients:
            return Role::recipient;
        case Role::event:
            return event_member_;
        case Role::field:
            return Role::field;
        default:
            return Role::skipped;
    }
}

bool EnvelopeReader::on_scalar(json value) {
    switch (next_role()) {
        case Role::envelope:
            return fail("the envelope must be a JSON object");
        case Role::recipients:
            return fail("`recipients` must be an array of ids");
        case Role::recipient:
            if (!value.is_number_unsigned()) {
                return fail("`recipients` must hold only ids (unsigned 64-bit integers)");
            }
            envelope_.recipients.push_back(value.get<Id>());
            return true;
        case Role::event:
            return fail("`event` must be a JSON object");
        case Role::tag:
            return on_tag(value);
        case Role::field:
            if (field_value_.building()) {
                field_value_.add(std::move(value));
            } else {
                event_members_.push_back({std::move(field_name_), std::move(value)});
            }
            return true;
        case Role::skipped:
            return true;
    }
    return true;
}

bool EnvelopeReader::on_open(json::value_t container) {
    if (open_.size() == max_depth) {
        return fail("arrays and objects nested deeper than " + std::to_string(max_depth) +
                    " levels");
    }
    const Role role = next_role();
    const bool is_object = container == json::value_t::object;
    switch (role) {
        case Role::envelope:
            if (!is_object) {
                return fail("the envelope must be a JSON object");
            }
            break;
        case Role::recipients:
            if (is_object) {
                return fail("`recipients` must be an array of ids");
            }
            break;
        case Role::recipient:
            return fail("`recipients` must hold only ids (unsigned 64-bit integers)");
        case Role::event:
            if (!is_object) {
                return fail("`event` must be a JSON object");
            }
            break;
        case Role::tag:
            return fail("`type` must be a string");
        case Role::field:
            field_value_.open(container);
            break;
        case Role::skipped:
            break;
    }
    open_.push_back(role);
    return true;
}

bool EnvelopeReader::on_close() {
    const Role closed = open_.back();
    open_.pop_back();
    switch (closed) {
        case Role::envelope:
            return finish_envelope();
        case Role::event:
            return finish_event();
        case Role::field:
            if (field_value_.close()) {
                event_members_.push_back({std::move(field_name_), field_value_.take()});
            }
            return true;
        default:
            return true;
    }
}

bool EnvelopeReader::key(std::string& name) {
    switch (open_.back()) {
        case Role::envelope:
            return on_envelope_key(name);
        case Role::event:
            return on_event_key(name);
        case Role::field:
            field_value_.set_key(std::move(name));
            return true;
        default:
            return true;
    }
}

bool EnvelopeReader::on_envelope_key(std::string_view name) {
    bool* seen = nullptr;
    if (name == "recipients") {
        envelope_member_ = Role::recipients;
        seen = &have_recipients_;
    } else if (name == "event") {
        envelope_member_ = Role::event;
        seen = &have_event_;
    } else {
        envelope_member_ = Role::skipped;
        return true;
    }
    if (*seen) {
        return fail("duplicate field " + quoted(name) + " in the envelope");
    }
    *seen = true;
    return true;
}

// Until `type` has been seen every member is kept, since any of them may turn out to be a
// field; afterwards members the variant does not know are skipped without being built.
bool EnvelopeReader::on_event_key(std::string& name) {
    if (name == "type") {
        if (have_tag_member_) {
            return fail("duplicate field `type` in the event");
        }
        have_tag_member_ = true;
        event_member_ = Role::tag;
        return true;
    }
    if (variant_ && !variant_ops[*variant_].has_field(name)) {
        event_member_ = Role::skipped;
        return true;
    }
    event_member_ = Role::field;
    field_name_ = std::move(name);
    return true;
}

bool EnvelopeReader::on_tag(const json& value) {
    if (!value.is_string()) {
        return fail("`type` must be a string");
    }
    const auto& tag = value.get_ref<const std::string&>();
    variant_ = variant_index(tag);
    if (!variant_) {
        return fail("unknown event type \"" + tag + "\"");
    }
    return true;
}

bool EnvelopeReader::finish_event() {
    if (!variant_) {
        return fail("missing field `type` in the event");
    }
    std::string problem = variant_ops[*variant_].read(event_members_, envelope_.event);
    event_members_.clear();
    if (!problem.empty()) {
        return fail(std::move(problem));
    }
    return true;
}

bool EnvelopeReader::finish_envelope() {
    if (!have_recipients_) {
        return fail("missing field `recipients` in the envelope");
    }
    if (!have_event_) {
        return fail("missing field `event` in the envelope");
    }
    return true;
}

bool EnvelopeReader::parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                                 const json::exception& error) {
    // The library's text starts with its own error code in brackets and may quote bytes of
    // the frame that are not UTF-8; the log gets the rest, made printable.
    std::string_view text = error.what();
    if (const auto end_of_code = text.find("] "); end_of_code != std::string_view::npos) {
        text.remove_prefix(end_of_code + 2);
    }
    return fail("malformed JSON: " + utf8_lossy(text));
}

}  // namespace

EnvelopeResult read_envelope(std::string_view frame) {
    if (frame.empty()) {
        return ParseError{"empty frame"};
    }
    // The parser would skip a leading byte order mark; a frame is plain JSON text and has none.
    if (frame.starts_with(byte_order_mark)) {
        return ParseError{"malformed JSON: byte order mark before the document"};
    }
    EnvelopeReader reader;
    if (!json::sax_parse(frame.begin(), frame.end(), &reader)) {
        return ParseError{reader.take_problem()};
    }
    // The parser takes a NUL byte for the end of its input. One inside the document would
    // have cut it short and failed above, so any NUL left stands after the document.
    if (frame.find('\0') != std::string_view::npos) {
        return ParseError{"malformed JSON: NUL byte after the document"};
    }
    return reader.take_envelope();
}

}  // namespace orvo::events
