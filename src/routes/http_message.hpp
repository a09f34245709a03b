#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvo {

namespace http = boost::beast::http;

// A request as every protocol hands it to the router: method, target, headers and the whole
// body (empty when it was over its route's body limit or could not be read to its end). version()
// is 10 or 11 for HTTP/1.x and 20 for HTTP/2, whose :authority arrives as the Host header.
using Request = http::request<http::string_body>;

inline constexpr unsigned http2_version = 20;

// A connection taken over as a WebSocket, its handshake already answered.
using UpgradedSocket = boost::asio::local::stream_protocol::socket;

// What runs on a connection once its WebSocket handshake succeeded.
using WebSocketSession = std::function<boost::asio::awaitable<void>(UpgradedSocket)>;

struct Header {
    std::string name;  // lower case
    std::string value;
};

// A complete response. The body is owned, or borrowed from data that outlives every
// response (the embedded assets).
struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::variant<std::string, std::string_view> body;

    // Set when the request is accepted as a WebSocket: the connection answers the handshake
    // itself instead of writing this response, then hands itself over to the session.
    WebSocketSession websocket = nullptr;

    std::string_view body_bytes() const;
    const std::string* header(std::string_view lowered_name) const;
};

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";

Response text_response(unsigned status, std::string body);
Response json_response(std::string body);

// The answer to a WebSocket request that came over HTTP/2: WebSockets are served only as an
// HTTP/1.1 upgrade, and HTTP/2 has no Upgrade header to point the client there.
Response websocket_needs_http1();

// A header value from the front proxy is usable only when every byte is a tab or lies in
// 0x20..0x7E.
bool is_usable_header_value(std::string_view value);

// The first occurrence of `name` in `request`, when its value is usable.
std::optional<std::string_view> usable_header(const Request& request, std::string_view name);

// The identity headers the front proxy sets and the relays pass on to the backend.
inline constexpr std::array<std::string_view, 4> identity_header_names{
    "x-orvo-user", "x-orvo-context", "x-orvo-claims", "x-proxy-auth-method"};

// A value of an identity header: well-formed UTF-8 (logins need not be ASCII) without a
// control character (C0, DEL or C1) but tab. Such a value is passed on byte for byte.
bool is_usable_identity_value(std::string_view value);

// Why the identity headers of `request` cannot be used ("invalid x-orvo-user header"), or
// nothing. A header that arrived is never read as absent: a value that is not usable, or a
// header sent twice, refuses the whole request, so that no call goes on without the identity
// the proxy meant to send.
std::optional<std::string> identity_header_fault(const Request& request);

// A header value that may be written into a response: no control byte but tab, no DEL.
bool is_writable_header_value(std::string_view value);

// `text` without the spaces and tabs around it (the optional white space around list items).
std::string_view trim_ows(std::string_view text);

}  // namespace orvo
