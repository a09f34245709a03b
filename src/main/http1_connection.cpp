/*
 * Serves HTTP/1.1 on one accepted Unix stream socket, one request after another. For a request it
 * reads the head, answers an Expect header, collects a bounded body and lets respond run the
 * handler, then writes the response or hands the socket to a WebSocket session. The read buffer
 * belongs to the connection, so bytes read past the end of one request begin the next. Reads and
 * writes set their deadline just before they start.
 */
#include "main/http1_connection.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvo {

namespace {

namespace beast = boost::beast;
using boost::asio::local::stream_protocol;
using Stream = beast::basic_stream<stream_protocol>;
// Errors come back as values, so a timeout or a lost peer is an ordinary branch and not an
// exception.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// A status Beast does not know, such as 599, gets an empty phrase; the status line then ends after
// the space that follows the number.
std::string_view reason_phrase(unsigned status) {
    const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
    return reason == "<unknown-status>" ? std::string_view() : reason;
}

// One connection: owns its stream and read buffer, and serves its requests one at a time.
class Http1Connection {
public:
    // `received` holds bytes already taken from the socket. They start the read buffer, so the
    // first head is parsed from them before more is read.
    Http1Connection(stream_protocol::socket socket, std::shared_ptr<const Router> router,
                    ServingLimits limits, beast::flat_buffer received)
        : stream_(std::move(socket)),
          buffer_(std::move(received)),
          router_(std::move(router)),
          limits_(limits) {}

    asio::awaitable<void> run() {
        while (co_await serve_one()) {
        }
        if (upgraded_) {
            co_return;  // the WebSocket owned the stream and closed it
        }
        // The peer may be gone already, so a failed shutdown changes nothing; the close follows
        // either way.
        beast::error_code ignored;
        stream_.socket().shutdown(stream_protocol::socket::shutdown_send, ignored);
        stream_.close();
    }

private:
    // Serves one request; false when the connection is to end.
    asio::awaitable<bool> serve_one() {
        // A Beast parser handles a single message, so each request needs a new one.
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
        // With a limit here the parser would fail on a long body. read_body counts the bytes
        // itself, so it can drain such a body and keep the connection usable.
        parser.body_limit(boost::none);

        // On a kept connection this deadline also covers the idle wait for the next request.
        stream_.expires_after(limits_.head_timeout);
        auto [head_error, unused] = co_await http::async_read_header(stream_, buffer_, parser, use_nothrow);
        if (head_error) {
            co_await answer_head_error(head_error);
            co_return false;
        }

        Request request{std::move(parser.get().base())};
        // The client may hold its body back until this line arrives, so it must go out before
        // read_body. When no body is to come, the parser is already done and the line is skipped.
        if (expects_continue(request) && !parser.is_done()) {
            static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(limits_.write_timeout);
            auto [error, written] = co_await asio::async_write(stream_, asio::buffer(continue_line), use_nothrow);
            if (error) {
                co_return false;
            }
        }
        const bool body_complete = parser.is_done() || co_await read_body(parser, request.body());
        stream_.expires_never();    // backend calls have no time limit

        // These are taken before respond, which gets the request by mutable reference. A body not
        // read to its end rules out keep-alive, since its remaining bytes would be parsed as the
        // next head.
        const bool head_request = request.method() == http::verb::head;
        const bool keep_alive = body_complete && request.keep_alive();
        const bool http10 = request.version() < 11;
        Response response = co_await respond(*router_, request);
        if (response.websocket) {
            co_await run_websocket(request, std::move(response.websocket));
            co_return false;
        }
        co_return co_await write_response(response, head_request, keep_alive, http10) && keep_alive;
    }

    // Answers the handshake and hands the raw connection over to the WebSocket session, which
    // does its own framing.
    asio::awaitable<void> run_websocket(const Request& request, WebSocketSession session) {
        // Set before the stream is moved away, so that run() leaves the moved-from stream alone
        // even when the handshake fails.
        upgraded_ = true;
        stream_.expires_never();
        beast::websocket::stream<Stream> handshake(std::move(stream_));
        beast::websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits_.websocket_handshake_timeout;
        timeouts.idle_timeout = beast::websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        handshake.set_option(timeouts);
        auto [error] = co_await handshake.async_accept(request, use_nothrow);
        if (error) {
            co_return;
        }
        co_await session(std::move(beast::get_lowest_layer(handshake).socket()));
    }

    // Reads the body into `body`, keeping at most max_request_body bytes: a longer body is
    // read to its end and dropped, so the handler sees it empty. False when the body could not
    // be read to its end (the connection cannot carry another request then).
    asio::awaitable<bool> read_body(http::request_parser<http::buffer_body>& parser, std::string& body) {
        // Reserving just for a declared length within the limit keeps a huge Content-Length from
        // causing a huge allocation.
        if (const auto length = parser.content_length(); length && *length <= max_request_body) {
            body.reserve(static_cast<std::size_t>(*length));
        }
        bool over_limit = false;
        std::array<char, 16 * 1024> piece;
        while (!parser.is_done()) {
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            // The deadline starts anew for each piece, so a slow body passes as long as it keeps
            // moving.
            stream_.expires_after(limits_.body_idle_timeout);
            auto [error, unused] = co_await http::async_read(stream_, buffer_, parser, use_nothrow);
            // need_buffer means that the piece is full, not that the read failed; the next round
            // offers the buffer again.
            if (error && error != http::error::need_buffer) {
                body.clear();
                co_return false;
            }
            // The parser leaves the unused room in `size`: with 384 of 16384 bytes left over,
            // 16000 were received.
            const std::size_t received = piece.size() - parser.get().body().size;
            if (over_limit) {
                continue;
            }
            // A body of exactly max_request_body bytes is still kept. Swapping with an empty
            // string gives the memory back at once, where clear() would keep the capacity.
            if (body.size() + received > max_request_body) {
                over_limit = true;
                std::string().swap(body);
                continue;
            }
            body.append(piece.data(), received);
        }
        co_return true;
    }

    asio::awaitable<bool> write_response(const Response& response, bool head_request,
                                         bool keep_alive, bool http10) {
        const std::string head = serialize_response_head(response, keep_alive, http10);
        // A HEAD response keeps the content-length its body would have, but the body bytes stay
        // off the wire.
        const bool with_body = !head_request && status_allows_body(response.status);
        const std::array<asio::const_buffer, 2> pieces{
            asio::buffer(head), with_body ? asio::buffer(response.body_bytes()) : asio::const_buffer()};
        stream_.expires_after(limits_.write_timeout);
        auto [error, written] = co_await asio::async_write(stream_, pieces, use_nothrow);
        co_return !error;
    }

    // A head that is too large or malformed gets its status before the connection ends; a
    // peer that went away or stalled is simply let go.
    asio::awaitable<void> answer_head_error(beast::error_code error) {
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::eof || error == asio::error::connection_reset ||
            error == asio::error::operation_aborted) {
            co_return;
        }
        Response response = error == http::error::header_limit
                                 ? text_response(431, "Request Header Fields Too Large")
                                 : text_response(400, "Bad Request");
        // Passing false for keep-alive makes the head announce `connection: close`, matching the
        // end of the connection that follows.
        co_await write_response(response, false, false, false);
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Router> router_;
    ServingLimits limits_;
    bool upgraded_ = false;
};

}  // namespace

std::string serialize_response_head(const Response& response, bool keep_alive, bool http10) {
    std::string head;
    head.reserve(128 + response.headers.size() * 48);
    head.append("HTTP/1.1 ").append(std::to_string(response.status)).append(" ");
    head.append(reason_phrase(response.status)).append("\r\n");
    for (const Header& header : response.headers) {
        if (keeps_handler_header(response, header)) {
            head.append(header.name).append(": ").append(header.value).append("\r\n");
        }
    }
    if (const auto length = framed_content_length(response)) {
        head.append("content-length: ").append(std::to_string(*length)).append("\r\n");
    }
    // HTTP/1.1 connections persist by default, so just the close needs saying; an HTTP/1.0 client
    // has to be told that the connection stays open.
    if (!keep_alive) {
        head.append("connection: close\r\n");
    } else if (http10) {
        head.append("connection: keep-alive\r\n");
    }
    head.append("\r\n");
    return head;
}

// The connection object lives in this coroutine's frame, so its members stay valid until run() has
// finished.
asio::awaitable<void> serve_http1(stream_protocol::socket socket,
                                  std::shared_ptr<const Router> router, ServingLimits limits,
                                  beast::flat_buffer received) {
    Http1Connection connection(std::move(socket), std::move(router), limits, std::move(received));
    co_await connection.run();
}

}  // namespace orvo
