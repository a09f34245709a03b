/*
 * Builds plain answers and checks header values before they are used or passed on. Values read
 * through usable_header must be printable ASCII or tabs, while identity headers may also hold
 * UTF-8 text, which identity_header_fault checks for each of them. The lookups return views or
 * pointers into the message they were given, so that message must outlive them.
 */
#include "routes/http_message.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace orvo {

std::string_view Response::body_bytes() const {
    return std::visit([](const auto& bytes) { return std::string_view(bytes); }, body);
}

// Names are compared byte for byte, so a name asked for with capitals finds no lower-case header;
// the first match wins.
const std::string* Response::header(std::string_view lowered_name) const {
    for (const Header& header : headers) {
        if (header.name == lowered_name) {
            return &header.value;
        }
    }
    return nullptr;
}

Response text_response(unsigned status, std::string body) {
    return Response{status, {{"content-type", std::string(text_plain_utf8)}}, std::move(body)};
}

Response json_response(std::string body) {
    return Response{200, {{"content-type", "application/json"}}, std::move(body)};
}

Response websocket_needs_http1() {
    return text_response(426,
                         "WebSocket connections need HTTP/1.1 (a GET with Upgrade: websocket); "
                         "this request came over HTTP/2");
}

bool is_usable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

std::optional<std::string_view> usable_header(const Request& request, std::string_view name) {
    const auto found = request.find(name);
    if (found == request.end() || !is_usable_header_value(found->value())) {
        return std::nullopt;
    }
    return found->value();
}

bool is_usable_identity_value(std::string_view value) {
    if (!is_valid_utf8(value)) {
        return false;
    }
    // The UTF-8 check above guarantees that C2 is a lead byte with a continuation byte after it,
    // so testing the upper bound is enough: C2 85 is refused, C2 A9 passes.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        const bool c0_or_del = (byte < 0x20 && byte != '\t') || byte == 0x7F;
        // U+0080..U+009F are encoded C2 80..C2 9F.
        const bool c1 = byte == 0xC2 && i + 1 < value.size() &&
                        static_cast<unsigned char>(value[i + 1]) <= 0x9F;
        if (c0_or_del || c1) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> identity_header_fault(const Request& request) {
    for (const std::string_view name : identity_header_names) {
        const auto [first, end] = request.equal_range(name);
        if (first == end) {
            continue;
        }
        // A second occurrence is refused even when both values are equal. The fault reported is
        // the first in the order of identity_header_names.
        if (std::next(first) != end || !is_usable_identity_value(first->value())) {
            return "invalid " + std::string(name) + " header";
        }
    }
    return std::nullopt;
}

std::string_view trim_ows(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_writable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // The cast lets bytes from 0x80 up pass; as a signed char they would be negative and fail
        // the lower bound.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

}  // namespace orvo
