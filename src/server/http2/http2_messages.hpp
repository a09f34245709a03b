#pragma once

// HTTP/2 header fields to and from the Request and Response every handler works with, so that
// the router sees the same request whichever protocol carried it.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "routes/http_message.hpp"

namespace orvo {

// What the first bytes of a connection say about its protocol.
enum class WireProtocol {
    undecided,  // a proper prefix of the HTTP/2 client preface: more bytes are needed
    http1,      // they differ from the preface
    http2,      // they begin with the whole preface
};

inline constexpr std::string_view http2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

WireProtocol classify_first_bytes(std::string_view bytes);

// Adds one decoded header field: :method and :path become the method and target,
// :authority the Host header (a "host" field alongside it is dropped, as a client must not send
// one that differs), :scheme and :protocol are not passed on, and cookie crumbs are joined with
// "; " into one field as an HTTP/1.1 server would have received them.
void add_http2_field(Request& request, std::string_view name, std::string_view value);

// The body length a request announces in its content-length field (libnghttp2 holds the DATA
// frames to it); nothing when the field is absent or not a plain number.
std::optional<std::size_t> http2_content_length(const Request& request);

// What a field costs against SETTINGS_MAX_HEADER_LIST_SIZE: name, value and 32 bytes.
std::size_t http2_field_cost(std::string_view name, std::string_view value);

// The header fields of `response` on an HTTP/2 stream: :status, the fields HTTP/1.1 would send
// (the same content-length rule) less those that describe a connection, which HTTP/2 forbids.
std::vector<Header> http2_response_fields(const Response& response);

// Whether `name` is a field that only makes sense on an HTTP/1.1 connection.
bool is_connection_specific_field(std::string_view name);

}  // namespace orvo
