#include "server/serve_connection.hpp"

#include <optional>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/http1/http1_connection.hpp"
#include "server/http2/http2_connection.hpp"
#include "server/http2/http2_messages.hpp"
#include "util/coroutines.hpp"

namespace orvo {

namespace {

namespace beast = boost::beast;
using boost::asio::local::stream_protocol;

std::string_view text_of(const beast::flat_buffer& buffer) {
    const auto bytes = buffer.cdata();
    return std::string_view(static_cast<const char*>(bytes.data()), bytes.size());
}

// The connection's first bytes, which tell its protocol, and the socket they came on.
struct FirstBytes {
    WireProtocol protocol;
    stream_protocol::socket socket;
    beast::flat_buffer received;
};

// Reads only until the bytes tell: an HTTP/1.1 request differs from the preface in its first
// byte or so, and must not wait for 24 of them. Nothing when the client was silent or gone
// before a byte. The timed stream used for it ends here, so that a long-lived connection does
// not keep its timer state.
asio::awaitable<std::optional<FirstBytes>> read_first_bytes(stream_protocol::socket socket,
                                                            const ServingLimits& limits) {
    beast::basic_stream<stream_protocol> stream(std::move(socket));
    beast::flat_buffer received;
    WireProtocol protocol = WireProtocol::undecided;
    stream.expires_after(limits.head_timeout);
    while (protocol == WireProtocol::undecided) {
        auto [error, size] =
            co_await stream.async_read_some(received.prepare(16 * 1024), use_nothrow);
        received.commit(size);
        if (error) {
            if (error == beast::error::timeout || received.size() == 0) {
                co_return std::nullopt;
            }
            protocol = WireProtocol::http1;  // it answers the incomplete request as before
            break;
        }
        protocol = classify_first_bytes(text_of(received));
    }
    stream.expires_never();
    co_return FirstBytes{protocol, stream.release_socket(), std::move(received)};
}

// Serves the connection in the protocol its first bytes tell, until it ends or becomes a
// WebSocket: then the socket and its session are handed back.
asio::awaitable<std::optional<AcceptedWebSocket>> serve_until_upgrade(
    stream_protocol::socket socket, std::shared_ptr<const Router> router,
    const ServingLimits& limits) {
    std::optional<FirstBytes> first = co_await read_first_bytes(std::move(socket), limits);
    if (!first) {
        co_return std::nullopt;
    }
    if (first->protocol == WireProtocol::http2) {
        co_await serve_http2(std::move(first->socket), std::move(router), limits,
                             std::move(first->received));
        co_return std::nullopt;
    }
    co_return co_await serve_http1(std::move(first->socket), std::move(router), limits,
                                   std::move(first->received));
}

}  // namespace

// A WebSocket session runs after the coroutines that served its handshake have ended: an idle
// socket keeps none of their frames (the HTTP/1.1 connection, its parser and buffers).
asio::awaitable<void> serve_connection(stream_protocol::socket socket,
                                       std::shared_ptr<const Router> router, ServingLimits limits) {
    std::optional<AcceptedWebSocket> upgraded =
        co_await serve_until_upgrade(std::move(socket), std::move(router), limits);
    if (upgraded) {
        co_await upgraded->session(std::move(upgraded->socket));
    }
}

}  // namespace orvo
