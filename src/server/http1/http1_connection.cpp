#include "server/http1/http1_connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <tuple>

#include <array>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "assets/assets.hpp"
#include "server/watchdog.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace {

// Bodies from the embedded store at least this large go out with sendfile(2); smaller ones
// cost less as one write together with the head.
constexpr std::size_t min_sendfile_bytes = 64 * 1024;

namespace beast = boost::beast;
using boost::asio::local::stream_protocol;
using Stream = beast::basic_stream<stream_protocol>;

std::string_view reason_phrase(unsigned status) {
    const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
    return reason == "<unknown-status>" ? std::string_view() : reason;
}

// How the request asked its answer to be written; the default is a final answer: the whole
// answer, then the connection closes.
struct AnswerForm {
    bool head_request = false;  // HEAD: the head alone
    bool keep_alive = false;    // the connection stays open for another request
    bool http10 = false;        // the client speaks HTTP/1.0
};

// One connection: owns its socket, read buffer and response-head buffer, and serves its
// requests one at a time.
// Its time limits are one deadline kept by the connection's watchdog.
class Http1Connection {
  public:
    Http1Connection(stream_protocol::socket socket, std::shared_ptr<const Router> router,
                    ServingLimits limits, beast::flat_buffer received)
        : socket_(std::move(socket)),
          watchdog_(socket_.get_executor()),
          buffer_(std::move(received)),
          router_(std::move(router)),
          limits_(limits) {}

    // Serves requests until the connection ends, or until an upgrade to a WebSocket was
    // accepted: then the raw socket and its session are handed back, so that the session runs
    // without the connection's buffers, parser and handshake state.
    asio::awaitable<std::optional<AcceptedWebSocket>> run() {
        using namespace asio::experimental::awaitable_operators;
        co_await (serve_all() && watch_deadline());
        co_return std::move(accepted_);
    }

  private:
    using Clock = Watchdog::Clock;

    asio::awaitable<void> serve_all() {
        while (co_await serve_one()) {
        }
        if (upgraded_) {
            stop_watchdog();
            co_return;  // the WebSocket owned the socket and closed it
        }
        beast::error_code ignored;
        socket_.shutdown(stream_protocol::socket::shutdown_send, ignored);
        if (client_may_be_sending_) {
            co_await drain_before_close();
        }
        stop_watchdog();
        socket_.close(ignored);
    }

    // Our side is closed and the answer is out; the client may still be sending a body we did
    // not read. Closing now with its bytes unread would reset the connection, and the client,
    // still writing, would see a broken pipe or a reset instead of the answer. So what still
    // arrives is read and dropped until the client closes its end, for a bounded time and
    // number of bytes.
    asio::awaitable<void> drain_before_close() {
        expires_after(limits_.linger_timeout);
        std::array<char, 16 * 1024> sink;
        std::size_t drained = buffer_.size();
        buffer_.clear();
        while (drained < limits_.max_linger_bytes) {
            auto [error, received] =
                co_await socket_.async_read_some(asio::buffer(sink), use_nothrow);
            if (error) {
                co_return;
            }
            drained += received;
        }
    }

    void expires_after(Clock::duration limit) {
        deadline_ = Clock::now() + limit;
        watchdog_.deadline_moved(deadline_);
    }
    void expires_never() { deadline_ = Clock::time_point::max(); }

    void stop_watchdog() { watchdog_.stop(); }

    asio::awaitable<void> watch_deadline() {
        // Named (g++ 12: see util/coroutines.hpp).
        const auto deadline = [this] { return deadline_; };
        const auto out_of_time = [this](Clock::time_point) {
            // The pending read or write fails and the connection ends.
            beast::error_code ignored;
            socket_.close(ignored);
            return false;
        };
        co_await watchdog_.watch(deadline, out_of_time);
    }

    // Serves one request; false when the connection is to end.
    asio::awaitable<bool> serve_one() {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
        parser.body_limit(boost::none);

        expires_after(limits_.head_timeout);
        const beast::error_code head_error = co_await read_head(parser);
        if (head_error) {
            co_await answer_head_error(head_error);
            co_return false;
        }

        if (!has_sound_framing(parser.get(), parser.get().version())) {
            // The body's end is in doubt: answer, and read nothing more from this connection.
            co_await write_final_answer(text_response(400, "Bad Request"));
            co_return false;
        }

        Request request{std::move(parser.get().base())};
        BodyReservation reservation(limits_.body_budget.get());
        if (!parser.is_done() && !reserve_announced_body(parser, request, reservation)) {
            // Refused before a byte of the body is read, and the body is never read: the
            // connection ends after the answer.
            co_await write_final_answer(server_busy());
            co_return false;
        }
        if (expects_continue(request) && !parser.is_done()) {
            static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
            expires_after(limits_.write_timeout);
            auto [error, written] =
                co_await asio::async_write(socket_, asio::buffer(continue_line), use_nothrow);
            if (error) {
                co_return false;
            }
        }
        const BodyRead body_read = parser.is_done()
                                       ? BodyRead::complete
                                       : co_await read_body(parser, request, reservation);
        switch (body_read) {
            case BodyRead::complete:
                break;
            case BodyRead::over_budget:
                co_await write_final_answer(server_busy());
                co_return false;
            case BodyRead::malformed:
                // The handler never sees a request whose body failed: it would act on a body
                // the client did not send.
                co_await write_final_answer(text_response(400, "malformed request body"));
                co_return false;
            case BodyRead::cut_short:
                co_await write_final_answer(text_response(400, "request body cut short"));
                co_return false;
            case BodyRead::lost:
                co_return false;  // stalled past its time limit, or the connection failed
        }
        expires_never();  // backend calls have no time limit

        const AnswerForm form{.head_request = request.method() == http::verb::head,
                              .keep_alive = request.keep_alive(),
                              .http10 = request.version() < 11};
        std::optional<Response> response = co_await respond_while_present(request);
        std::string().swap(request.body());  // handled: its memory goes back to the budget
        reservation.release();
        if (!response) {
            co_return false;  // the client went away and its handler was abandoned
        }
        if (response->websocket) {
            co_await accept_websocket(request, std::move(response->websocket));
            co_return false;
        }
        co_return co_await write_response(*response, form) && form.keep_alive;
    }

    // Runs the router while watching the connection: when the client goes away first, the
    // handler is cancelled (and with it its backend call, which has no time limit of its own),
    // and nothing is returned. A client that has already sent more (a pipelined request) is
    // not watched: it is still there.
    asio::awaitable<std::optional<Response>> respond_while_present(Request& request) {
        if (buffer_.size() > 0) {
            co_return co_await respond(*router_, request);
        }
        using namespace asio::experimental::awaitable_operators;
        auto ended = co_await (respond(*router_, request) || until_client_gone());
        if (ended.index() == 1) {
            co_return std::nullopt;
        }
        co_return std::move(std::get<0>(ended));
    }

    // Ends when the client has closed its end or reset the connection, which it learns without
    // taking a byte; waits on (until cancelled) when the client sends more instead. A client
    // that only half-closes after its request counts as gone, as it does for nginx.
    asio::awaitable<void> until_client_gone() {
        for (;;) {
            auto [wait_error] =
                co_await socket_.async_wait(stream_protocol::socket::wait_read, use_nothrow);
            if (wait_error == asio::error::operation_aborted) {
                co_return;  // the handler finished first
            }
            char byte = 0;
            const ssize_t peeked =
                wait_error ? -1
                           : ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked > 0) {
                break;  // more requests coming: still here
            }
            if (peeked < 0 && !wait_error && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            logging::main_log().debug("client went away before its answer; handler abandoned");
            co_return;
        }
        asio::steady_timer forever(socket_.get_executor(), Clock::time_point::max());
        co_await forever.async_wait(use_nothrow);  // cancelled once the handler finishes
    }

    // Answers the handshake and keeps the raw connection for the WebSocket session, which does
    // its own framing; the handshake's stream ends here with its buffers.
    asio::awaitable<void> accept_websocket(const Request& request, WebSocketSession session) {
        upgraded_ = true;
        stop_watchdog();  // the handshake and the session keep their own time
        beast::websocket::stream<Stream> handshake(Stream(std::move(socket_)));
        beast::websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits_.websocket_handshake_timeout;
        timeouts.idle_timeout = beast::websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        handshake.set_option(timeouts);
        auto [error] = co_await handshake.async_accept(request, use_nothrow);
        if (error) {
            co_return;
        }
        accepted_.emplace(AcceptedWebSocket{std::move(beast::get_lowest_layer(handshake).socket()),
                                            std::move(session)});
    }

    // Takes a body's announced length (Content-Length) from the budget before any of it is
    // read. A body over its route's limit is dropped as it arrives and holds nothing; a chunked
    // one is counted as it arrives.
    bool reserve_announced_body(const http::request_parser<http::buffer_body>& parser,
                                const Request& request, BodyReservation& reservation) const {
        const auto length = parser.content_length();
        return !length || *length > router_->max_body_bytes(request.target()) ||
               reservation.cover(static_cast<std::size_t>(*length));
    }

    // How reading a body ended. Only a complete body is handed to the handler; after any other
    // outcome the connection cannot carry another request.
    enum class BodyRead {
        complete,
        over_budget,  // a chunked body that would pass the budget: the rest is not read
        malformed,    // its framing is broken (a chunk size that is not hex, a missing CRLF...)
        cut_short,    // the client closed its end before the body's end
        lost,         // the connection failed, or the body stopped coming past its time limit
    };

    static BodyRead failed_body_read(beast::error_code error) {
        if (error == http::error::partial_message) {
            return BodyRead::cut_short;
        }
        const beast::error_code parse_error = http::error::bad_chunk;
        return error.category() == parse_error.category() ? BodyRead::malformed : BodyRead::lost;
    }

    // Reads the body into the request, keeping at most its route's limit: a longer body is
    // read to its end and dropped, so the handler sees it empty.
    asio::awaitable<BodyRead> read_body(http::request_parser<http::buffer_body>& parser,
                                        Request& request, BodyReservation& reservation) {
        const std::size_t limit = router_->max_body_bytes(request.target());
        std::string& body = request.body();
        const auto length = parser.content_length();
        // An announced body over the limit is dropped from its first byte and holds nothing.
        bool over_limit = length && *length > limit;
        if (over_limit) {
            log_dropped_body(request, limit);
        } else if (length) {
            body.reserve(static_cast<std::size_t>(*length));
        }
        std::array<char, 16 * 1024> piece;
        while (!parser.is_done()) {
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            expires_after(limits_.body_idle_timeout);
            auto [error, unused] = co_await http::async_read(socket_, buffer_, parser, use_nothrow);
            if (error && error != http::error::need_buffer) {
                std::string().swap(body);
                co_return failed_body_read(error);
            }
            const std::size_t received = piece.size() - parser.get().body().size;
            if (over_limit) {
                continue;
            }
            if (body.size() + received > limit) {
                over_limit = true;
                std::string().swap(body);
                reservation.release();
                log_dropped_body(request, limit);
                continue;
            }
            if (!reservation.cover(body.size() + received)) {
                std::string().swap(body);
                co_return BodyRead::over_budget;
            }
            body.append(piece.data(), received);
        }
        co_return BodyRead::complete;
    }

    // Writes an answer after which the connection ends, although the client may still be
    // sending: the rest of what it sends is drained before the socket closes.
    asio::awaitable<void> write_final_answer(const Response& response) {
        client_may_be_sending_ = co_await write_response(response, AnswerForm{});
    }

    asio::awaitable<bool> write_response(const Response& response, AnswerForm form) {
        head_.clear();
        append_response_head(head_, response, form.keep_alive, form.http10);
        const bool with_body = !form.head_request && status_allows_body(response.status);
        const std::string_view body = with_body ? response.body_bytes() : std::string_view();
        expires_after(limits_.write_timeout);
        if (body.size() >= min_sendfile_bytes) {
            if (const auto slice = assets::file_slice_of(body)) {
                auto [error, written] =
                    co_await asio::async_write(socket_, asio::buffer(head_), use_nothrow);
                co_return !error && co_await send_file(*slice, body.size());
            }
        }
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body)};
        auto [error, written] = co_await asio::async_write(socket_, pieces, use_nothrow);
        co_return !error;
    }

    // Sends embedded bytes with sendfile(2), waiting for room in the socket when it is full.
    asio::awaitable<bool> send_file(assets::FileSlice slice, std::size_t count) {
        beast::error_code error;
        socket_.native_non_blocking(true, error);
        auto offset = static_cast<off_t>(slice.offset);
        while (!error && count > 0) {
            const ssize_t sent = ::sendfile(socket_.native_handle(), slice.fd, &offset, count);
            if (sent > 0) {
                count -= static_cast<std::size_t>(sent);
            } else if (sent < 0 && errno == EAGAIN) {
                std::tie(error) =
                    co_await socket_.async_wait(stream_protocol::socket::wait_write, use_nothrow);
            } else if (sent < 0 && errno != EINTR) {
                co_return false;
            }
        }
        co_return !error;
    }

    // A head that is too large or malformed gets its status before the connection ends; a
    // peer that went away or stalled is simply let go.
    asio::awaitable<void> answer_head_error(beast::error_code error) {
        if (error == http::error::end_of_stream || error == asio::error::eof ||
            error == asio::error::connection_reset || error == asio::error::operation_aborted ||
            error == asio::error::bad_descriptor || !socket_.is_open()) {
            co_return;
        }
        Response response = error == http::error::header_limit
                                ? text_response(431, "Request Header Fields Too Large")
                            : error == folded_field_line
                                ? text_response(400, "folded header lines are not accepted")
                                : text_response(400, "Bad Request");
        co_await write_final_answer(response);
    }

    // Reads a request head into `parser` as http::async_read_header does, and refuses a field
    // line folded onto the next (obs-fold: a line that starts with a space or a tab). The
    // parser would join it to the field before it, and a front proxy that reads it otherwise
    // could see a Transfer-Encoding or Content-Length we do not, or the other way round.
    asio::awaitable<beast::error_code> read_head(http::request_parser<http::buffer_body>& parser) {
        for (;;) {
            if (buffer_.size() > 0) {
                beast::error_code error;
                const asio::const_buffer received = buffer_.data();
                // A head is parsed only once it has arrived whole: what is taken is the head.
                const std::size_t used = parser.put(received, error);
                const bool folded =
                    !error && parser.is_header_done() &&
                    has_folded_line({static_cast<const char*>(received.data()), used});
                buffer_.consume(used);
                if (folded) {
                    co_return folded_field_line;
                }
                if (error != http::error::need_more && (error || parser.is_header_done())) {
                    co_return error;
                }
            }
            auto [error, received] = co_await socket_.async_read_some(
                buffer_.prepare(beast::read_size(buffer_, 65536)), use_nothrow);
            buffer_.commit(received);
            if (error == asio::error::eof) {
                if (!parser.got_some()) {
                    co_return http::error::end_of_stream;
                }
                beast::error_code at_end;
                parser.put_eof(at_end);
                co_return at_end;
            }
            if (error) {
                co_return error;
            }
        }
    }

    // Beast reports this error only for an obs-fold past its internal limit; here it stands
    // for any folded line, which read_head refuses.
    static constexpr http::error folded_field_line = http::error::bad_obs_fold;

    stream_protocol::socket socket_;
    Watchdog watchdog_;
    Clock::time_point deadline_ = Clock::time_point::max();
    beast::flat_buffer buffer_;
    std::string head_;  // the response head being written, its capacity kept between requests
    std::shared_ptr<const Router> router_;
    ServingLimits limits_;
    bool upgraded_ = false;
    bool client_may_be_sending_ = false;  // an answer ended the connection before the body's end
    std::optional<AcceptedWebSocket> accepted_;  // set once the handshake succeeded
};

}  // namespace

void append_response_head(std::string& head, const Response& response, bool keep_alive,
                          bool http10) {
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
    if (!keep_alive) {
        head.append("connection: close\r\n");
    } else if (http10) {
        head.append("connection: keep-alive\r\n");
    }
    head.append("\r\n");
}

asio::awaitable<std::optional<AcceptedWebSocket>> serve_http1(stream_protocol::socket socket,
                                                              std::shared_ptr<const Router> router,
                                                              ServingLimits limits,
                                                              beast::flat_buffer received) {
    Http1Connection connection(std::move(socket), std::move(router), limits, std::move(received));
    co_return co_await connection.run();
}

}  // namespace orvo
