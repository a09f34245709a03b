/*
 * Translates between HTTP/2 header lists and the Request and Response types, and tells the two
 * protocols apart by their first bytes. Request fields are folded in one call at a time, so what a
 * field does can depend on those added before it, while the response list is built in one pass.
 * What accumulates lives in the caller's Request.
 */
#include "server/http2/http2_messages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include <boost/beast/core/string.hpp>

#include "server/serving.hpp"

namespace orvo {

namespace {

constexpr std::array<std::string_view, 6> connection_specific_fields{
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"};

}  // namespace

WireProtocol classify_first_bytes(std::string_view bytes) {
    // Compares only as far as both reach: "PRI" matches three bytes and stays undecided, as do
    // zero bytes, while "GET" differs at once and is http1.
    const std::size_t compared = std::min(bytes.size(), http2_client_preface.size());
    if (bytes.substr(0, compared) != http2_client_preface.substr(0, compared)) {
        return WireProtocol::http1;
    }
    return compared == http2_client_preface.size() ? WireProtocol::http2 : WireProtocol::undecided;
}

void add_http2_field(Request& request, std::string_view name, std::string_view value) {
    if (name == ":method") {
        request.method_string(value);
    } else if (name == ":path") {
        request.target(value);
    } else if (name == ":authority") {
        request.set(http::field::host, value);
    } else if (name.starts_with(':')) {
        return;  // :scheme, and :protocol which libnghttp2 only lets through once announced
    } else if (name == "host") {
        // Makes the order of arrival irrelevant: a later :authority replaces host through set(),
        // and this test keeps a later host from replacing :authority.
        if (request.find(http::field::host) == request.end()) {
            request.set(http::field::host, value);
        }
    } else if (name == "cookie") {
        const auto earlier = request.find(http::field::cookie);
        if (earlier == request.end()) {
            request.set(http::field::cookie, value);
        } else {
            // The joined value needs its own string, because set() removes the field that
            // `earlier` points to; "a=1" then "b=2" gives "a=1; b=2".
            std::string joined(earlier->value());
            joined.append("; ").append(value);
            request.set(http::field::cookie, joined);
        }
    } else {
        request.insert(name, value);
    }
}

std::optional<std::size_t> http2_content_length(const Request& request) {
    const auto field = request.find(http::field::content_length);
    if (field == request.end()) {
        return std::nullopt;
    }
    const std::string_view text = field->value();
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars stops at the first character that is no digit, so "12a" fails the end check; a
    // number too large for size_t sets the error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return length;
}

std::size_t http2_field_cost(std::string_view name, std::string_view value) {
    return name.size() + value.size() + 32;
}

bool is_connection_specific_field(std::string_view name) {
    return std::any_of(
        connection_specific_fields.begin(), connection_specific_fields.end(),
        [name](std::string_view field) { return boost::beast::iequals(name, field); });
}

std::vector<Header> http2_response_fields(const Response& response) {
    std::vector<Header> fields;
    fields.reserve(response.headers.size() + 2);
    // Goes in first because HTTP/2 requires pseudo-header fields ahead of the regular ones.
    fields.push_back(Header{":status", std::to_string(response.status)});
    for (const Header& header : response.headers) {
        if (keeps_handler_header(response, header) && !is_connection_specific_field(header.name)) {
            fields.push_back(header);
        }
    }
    if (const auto length = framed_content_length(response)) {
        fields.push_back(Header{"content-length", std::to_string(*length)});
    }
    return fields;
}

}  // namespace orvo
