#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "routes/routes.hpp"

namespace orvo {

// The serving layer's own limits on ui.sock.
struct ServingLimits {
    std::size_t max_head_bytes = 64 * 1024;               // request line and headers
    std::chrono::seconds head_timeout{30};                // from the first wait to a full head
    std::chrono::seconds body_idle_timeout{60};           // between two pieces of a body
    std::chrono::seconds write_timeout{300};              // to write one whole response
    std::chrono::seconds websocket_handshake_timeout{30};  // to finish the opening handshake
};

// Serves HTTP/1.1 requests on one accepted connection until the peer closes it, a request
// asks for the connection to end, or the connection fails.
asio::awaitable<void> serve_http1(boost::asio::local::stream_protocol::socket socket,
                                  std::shared_ptr<const Router> router, ServingLimits limits);

// The status line and headers of `response`: the handler's headers, then the framing the
// connection owns ("content-length" from the body, "connection").
std::string serialize_response_head(const Response& response, bool keep_alive, bool http10);

// Whether a response with this status carries a body on the wire.
bool status_allows_body(unsigned status);

}  // namespace orvo
