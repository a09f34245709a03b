#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "routes/router.hpp"
#include "server/serving.hpp"

namespace orvo {

// A WebSocket whose handshake was answered: the raw socket and the session that runs on it.
struct AcceptedWebSocket {
    boost::asio::local::stream_protocol::socket socket;
    WebSocketSession session;
};

// Serves HTTP/1.1 requests on one accepted connection until the peer closes it, a request
// asks for the connection to end, the connection fails, or a WebSocket handshake was answered:
// that socket and its session are returned, to run once this connection's state is gone.
// `received` holds the bytes already read from the socket (while telling the protocol apart);
// they are parsed first.
asio::awaitable<std::optional<AcceptedWebSocket>> serve_http1(
    boost::asio::local::stream_protocol::socket socket, std::shared_ptr<const Router> router,
    ServingLimits limits, boost::beast::flat_buffer received = {});

// Appends the status line and headers of `response` to `head`: the handler's headers, then the
// framing the connection owns ("content-length" from the body, "connection").
void append_response_head(std::string& head, const Response& response, bool keep_alive,
                          bool http10);

}  // namespace orvo
