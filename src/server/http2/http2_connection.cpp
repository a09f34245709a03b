#include "server/http2/http2_connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http2/http2_deadlines.hpp"
#include "server/http2/http2_messages.hpp"
#include "server/http2/http2_output.hpp"
#include "server/http2/http2_session.hpp"
#include "server/watchdog.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace {

namespace beast = boost::beast;
using boost::asio::local::stream_protocol;
using Clock = Http2Activity::Clock;

// Largest batch handed to one write; libnghttp2 is paused beyond it and resumed after the
// write, so what waits in memory is bounded by this and by the peer's flow-control windows.
constexpr std::size_t write_batch_bytes = 256 * 1024;

nghttp2_nv field_nv(const Header& field) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(field.name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(field.value.data())),
                      field.name.size(), field.value.size(), NGHTTP2_NV_FLAG_NONE};
}

// A final status HTTP/2 can carry: three digits, not informational. (The WebSocket route
// refuses HTTP/2 itself, so no upgrade gets this far.)
Response deliverable(Response response) {
    if (response.status < 200 || response.status > 999) {
        return text_response(502, "Bad Gateway: no final status");
    }
    return response;
}

class Http2Connection final : public std::enable_shared_from_this<Http2Connection>,
                              public Http2SessionEvents {
  public:
    Http2Connection(stream_protocol::socket socket, std::shared_ptr<const Router> router,
                    ServingLimits limits)
        : socket_(std::move(socket)),
          router_(std::move(router)),
          limits_(limits),
          wake_(socket_.get_executor(), Clock::time_point::max()),
          watchdog_(socket_.get_executor()) {}

    asio::awaitable<void> run(beast::flat_buffer received) {
        auto self = shared_from_this();
        session_ = make_http2_server_session(*this, limits_.http2);
        if (!session_) {
            close();
            co_return;
        }
        const auto now = Clock::now();
        activity_.idle_since = activity_.last_progress = activity_.last_request_input = now;
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);  // for flush(): a write that would wait fails instead
        const auto executor = socket_.get_executor();
        asio::co_spawn(executor, write_loop(self), asio::detached);
        asio::co_spawn(executor, watch(self), asio::detached);
        const auto first = received.cdata();
        if (receive(static_cast<const std::uint8_t*>(first.data()), first.size())) {
            co_await read_loop();
        }
    }

    // --- What libnghttp2 reports, inside mem_recv and send ---

    void begin_request(std::int32_t stream_id) override {
        streams_.emplace(stream_id, std::make_shared<Http2Stream>(stream_id));
        activity_.streams = streams_.size();
        ++activity_.receiving;
        request_input_seen_ = true;
    }

    void request_field(std::int32_t stream_id, std::string_view name,
                       std::string_view value) override {
        Http2Stream* stream = find(stream_id);
        if (stream == nullptr || stream->head_complete || stream->head_too_large) {
            return;  // trailers are not passed on
        }
        stream->head_bytes += http2_field_cost(name, value);
        if (stream->head_bytes > limits_.http2.max_header_list_size) {
            stream->head_too_large = true;
            return;
        }
        add_http2_field(stream->request, name, value);
    }

    void request_body(std::int32_t stream_id, std::string_view piece) override {
        Http2Stream* stream = find(stream_id);
        if (stream == nullptr) {
            return;
        }
        request_input_seen_ = true;
        std::string& body = stream->request.body();
        if (stream->body_over_limit) {
            return;
        }
        if (body.size() + piece.size() > stream->max_body_bytes) {
            // As on HTTP/1.1: the rest is read and dropped, the handler sees an empty body.
            stream->body_over_limit = true;
            std::string().swap(body);
            release_body(*stream);
            log_dropped_body(stream->request, stream->max_body_bytes);
            return;
        }
        if (!stream->reservation.cover(body.size() + piece.size())) {
            refuse_busy(find_shared(stream_id));  // a body of unannounced size past the budget
            return;
        }
        if (held_body_bytes_ + piece.size() > limits_.http2.max_buffered_request_bytes) {
            // Many large bodies at once on one connection: this one is refused instead of
            // letting a single connection hold up to a gigabyte.
            stream->body_over_limit = true;
            std::string().swap(body);
            release_body(*stream);
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                      NGHTTP2_REFUSED_STREAM);
            return;
        }
        body.append(piece);
        stream->held_body_bytes += piece.size();
        held_body_bytes_ += piece.size();
    }

    void release_body(Http2Stream& stream) {
        held_body_bytes_ -= stream.held_body_bytes;
        stream.held_body_bytes = 0;
        stream.reservation.release();
    }

    // Answers 503 "server busy" at once for a stream whose body the process's budget has no room
    // for; what still arrives of the body is dropped, and the stream is reset (NO_ERROR) once
    // the answer is out, which tells the client to stop sending it.
    void refuse_busy(const std::shared_ptr<Http2Stream>& stream) {
        stream->body_over_limit = true;
        stream->answered_early = true;
        std::string().swap(stream->request.body());
        submit(stream, server_busy());
    }

    void request_head_complete(std::int32_t stream_id, bool end_stream) override {
        Http2Stream* stream = find(stream_id);
        if (stream == nullptr) {
            return;
        }
        request_input_seen_ = true;
        stream->head_complete = true;
        stream->max_body_bytes = router_->max_body_bytes(stream->request.target());
        stream->reservation = BodyReservation(limits_.body_budget.get());
        if (end_stream || stream->head_too_large) {
            return;
        }
        // An announced body takes its share of the budget before a byte of it is read.
        const auto length = http2_content_length(stream->request);
        if (length && *length > stream->max_body_bytes) {
            // Over the route's limit: dropped from its first byte, holding nothing.
            stream->body_over_limit = true;
            log_dropped_body(stream->request, stream->max_body_bytes);
        } else if (length && !stream->reservation.cover(*length)) {
            refuse_busy(find_shared(stream_id));
            return;
        }
        if (expects_continue(stream->request)) {
            submit_continue(*session_, stream_id);
        }
    }

    void request_complete(std::int32_t stream_id) override {
        const auto found = streams_.find(stream_id);
        if (found == streams_.end() || !found->second->receiving) {
            return;
        }
        request_input_seen_ = true;
        found->second->receiving = false;
        --activity_.receiving;
        if (!found->second->answered_early) {
            ready_.push_back(found->second);
        }
    }

    void stream_closed(std::int32_t stream_id) override {
        const auto found = streams_.find(stream_id);
        if (found == streams_.end()) {
            return;
        }
        Http2Stream& stream = *found->second;
        abandon(stream);  // a handler still running is cancelled, its answer dropped
        if (stream.receiving) {
            release_body(stream);  // never handed to a handler
            stream.receiving = false;
            --activity_.receiving;
        }
        if (stream.responding) {
            stream.responding = false;
            --activity_.responding;
        }
        streams_.erase(found);
        activity_.streams = streams_.size();
        if (streams_.empty()) {
            activity_.idle_since = Clock::now();
        }
    }

    bool take_frame_bytes(std::span<const std::uint8_t> bytes) override {
        if (!batch_.empty() && batch_.size() >= write_batch_bytes) {
            return false;
        }
        batch_.append_copy(bytes.data(), bytes.size());
        return true;
    }

    DataOutcome take_data_frame(std::int32_t stream_id, std::span<const std::uint8_t> frame_head,
                                std::size_t length, std::size_t padding) override {
        const auto found = streams_.find(stream_id);
        if (found == streams_.end()) {
            return DataOutcome::reset;
        }
        Http2Stream& stream = *found->second;
        batch_.append_copy(frame_head.data(), frame_head.size());
        if (padding > 0) {
            const auto pad_length = static_cast<std::uint8_t>(padding - 1);
            batch_.append_copy(&pad_length, 1);
        }
        batch_.append_reference(stream.body.substr(stream.sent, length), found->second);
        stream.sent += length;
        if (padding > 1) {
            batch_.append_zeros(padding - 1);
        }
        return batch_.size() >= write_batch_bytes ? DataOutcome::pause : DataOutcome::taken;
    }

    void response_sent(std::int32_t stream_id) override {
        const auto found = streams_.find(stream_id);
        if (found != streams_.end() && found->second->answered_early && found->second->receiving) {
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                      NGHTTP2_NO_ERROR);
        }
    }

  private:
    Http2Stream* find(std::int32_t stream_id) {
        const auto found = streams_.find(stream_id);
        return found == streams_.end() ? nullptr : found->second.get();
    }
    const std::shared_ptr<Http2Stream>& find_shared(std::int32_t stream_id) {
        return streams_.find(stream_id)->second;
    }

    asio::awaitable<void> read_loop() {
        while (!closed_) {
            auto [error, size] =
                co_await socket_.async_read_some(asio::buffer(read_buffer_), use_nothrow);
            if (error || closed_) {
                close();
                co_return;
            }
            if (!receive(read_buffer_.data(), size)) {
                co_return;
            }
        }
    }

    // Feeds bytes to the session and starts the handlers of the requests they completed. False
    // when the connection is to read no more.
    bool receive(const std::uint8_t* data, std::size_t size) {
        in_receive_ = true;
        const auto processed = nghttp2_session_mem_recv(session_.get(), data, size);
        if (request_input_seen_) {
            request_input_seen_ = false;
            activity_.last_request_input = Clock::now();
        }
        start_handlers();
        in_receive_ = false;
        if (processed < 0) {
            const auto code = static_cast<int>(processed);
            logging::main_log().debug("HTTP/2 connection ends: {}", nghttp2_strerror(code));
            if (code == NGHTTP2_ERR_FLOODED) {
                close();  // the peer does not read what it asks for; nothing more goes out
                return false;
            }
            activity_.going_away = true;
            nghttp2_session_terminate_session(session_.get(), code == NGHTTP2_ERR_CALLBACK_FAILURE
                                                                  ? NGHTTP2_INTERNAL_ERROR
                                                                  : NGHTTP2_PROTOCOL_ERROR);
        }
        flush();
        poke_watchdog();
        return processed >= 0;
    }

    void start_handlers() {
        if (ready_.empty()) {
            return;
        }
        std::vector<std::shared_ptr<Http2Stream>> ready;
        ready.swap(ready_);
        for (auto& stream : ready) {
            if (!stream->closed && !closed_) {
                asio::co_spawn(socket_.get_executor(),
                               answer(shared_from_this(), std::move(stream)), asio::detached);
            }
        }
    }

    asio::awaitable<void> answer([[maybe_unused]] std::shared_ptr<Http2Connection> self,
                                 std::shared_ptr<Http2Stream> stream) {
        try {
            Response response;
            if (stream->head_too_large) {
                response = text_response(431, "Request Header Fields Too Large");
            } else {
                // The handler is cancelled if the stream is reset or the connection ends
                // first; its answer would be dropped anyway.
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer watch(socket_.get_executor(), Clock::time_point::max());
                stream->handler_watch = &watch;
                auto ended =
                    co_await (respond(*router_, stream->request) || until_closed(*stream, watch));
                stream->handler_watch = nullptr;
                if (ended.index() == 1) {
                    logging::main_log().debug(
                        "HTTP/2 stream closed before its answer; handler abandoned");
                    stream->request = Request();
                    release_body(*stream);
                    co_return;
                }
                response = std::move(std::get<0>(ended));
            }
            submit(stream, std::move(response));
        } catch (const std::exception& error) {
            // Answering failed (the response could not be submitted): this stream is reset,
            // the others go on.
            logging::main_log().warn("HTTP/2 response failed: {}", error.what());
            if (!closed_ && !stream->closed) {
                nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->id,
                                          NGHTTP2_INTERNAL_ERROR);
                output_ready();
            }
        }
    }

    // Ends when the stream closes (reset, or the connection ended) while its handler runs.
    static asio::awaitable<void> until_closed(const Http2Stream& stream,
                                              asio::steady_timer& watch) {
        if (!stream.closed) {
            co_await watch.async_wait(use_nothrow);
        }
    }

    static void abandon(Http2Stream& stream) {
        stream.closed = true;
        if (stream.handler_watch != nullptr) {
            stream.handler_watch->cancel();
        }
    }

    // Hands a handler's response to the session, unless its stream or the connection is gone.
    void submit(const std::shared_ptr<Http2Stream>& stream, Response response) {
        const bool head_request = stream->request.method() == http::verb::head;
        stream->request = Request();  // the body is no longer needed
        release_body(*stream);
        if (closed_ || stream->closed) {
            return;
        }
        stream->response = deliverable(std::move(response));
        const Response& sent = stream->response;
        const std::vector<Header> fields = http2_response_fields(sent);
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (const Header& field : fields) {
            nva.push_back(field_nv(field));
        }
        const bool with_body = !head_request && status_allows_body(sent.status);
        stream->body = with_body ? sent.body_bytes() : std::string_view();
        const int submitted = submit_http2_response(*session_, *stream, nva);
        if (submitted != 0) {
            logging::main_log().warn("HTTP/2 response not submitted: {}",
                                     nghttp2_strerror(submitted));
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->id,
                                      NGHTTP2_INTERNAL_ERROR);
        } else {
            stream->responding = true;
            if (activity_.responding++ == 0) {
                activity_.last_progress = Clock::now();
            }
        }
        output_ready();
        poke_watchdog();
    }

    // Answers that complete while a read is being handled go out together after it.
    void output_ready() {
        if (!in_receive_) {
            flush();
        }
    }

    // Has the session put the frames it has to send into the batch; false (logged) when the
    // session failed and the connection is to end.
    bool collect_output() {
        if (const int failed = nghttp2_session_send(session_.get()); failed != 0) {
            logging::main_log().debug("HTTP/2 send failed: {}", nghttp2_strerror(failed));
            return false;
        }
        return true;
    }

    // Writes what the session has at once, as far as the socket takes it without waiting, and
    // leaves the rest to the writer coroutine. A response then leaves in the same turn as the
    // request that produced it, not one pass of the scheduler later behind other connections.
    void flush() {
        if (closed_ || activity_.write_in_flight) {
            return;  // the writer takes the new frames once its write is done
        }
        if (batch_.empty()) {
            if (!collect_output()) {
                close();
                return;
            }
            if (!batch_.empty()) {
                boost::system::error_code error;
                const std::size_t written = socket_.write_some(batch_.buffers(), error);
                if (written > 0) {
                    batch_.consume(written);
                    activity_.last_progress = Clock::now();
                }
            }
        }
        // The writer sends the rest, notices a failed send or a session that is done.
        if (!batch_.empty() || nghttp2_session_want_write(session_.get()) != 0 ||
            nghttp2_session_want_read(session_.get()) == 0) {
            wake();
        }
    }

    // Takes what the session has to send, one bounded batch at a time, and writes it; sleeps
    // while there is nothing. Ends the connection once the session is done with it.
    asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<Http2Connection> self) {
        while (!closed_) {
            if (!collect_output()) {
                break;
            }
            if (batch_.empty()) {
                if (nghttp2_session_want_read(session_.get()) == 0 &&
                    nghttp2_session_want_write(session_.get()) == 0) {
                    break;
                }
                co_await wake_.async_wait(use_nothrow);
                continue;
            }
            activity_.write_in_flight = true;
            activity_.last_progress = Clock::now();
            poke_watchdog();
            const auto& pieces = batch_.buffers();
            auto [error, written] = co_await asio::async_write(socket_, pieces, use_nothrow);
            activity_.write_in_flight = false;
            activity_.last_progress = Clock::now();
            batch_.clear();
            if (error) {
                break;
            }
        }
        close();
    }

    void wake() { wake_.cancel(); }

    // Closes a connection whose peer takes no bytes, and says GOAWAY to one that stays idle or
    // stops in the middle of a request.
    asio::awaitable<void> watch([[maybe_unused]] std::shared_ptr<Http2Connection> self) {
        // Named (g++ 12: see util/coroutines.hpp).
        const auto earliest = [this] { return next_deadline(); };
        const auto due = [this](Clock::time_point now) {
            if (now >= http2_write_deadline(activity_, limits_)) {
                logging::main_log().debug("HTTP/2 peer took no bytes for {} s",
                                          limits_.write_timeout.count());
                close();
                return false;
            }
            activity_.going_away = true;
            nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
            wake();
            return true;
        };
        co_await watchdog_.watch(earliest, due);
    }

    Clock::time_point next_deadline() const {
        return std::min(http2_read_deadline(activity_, limits_),
                        http2_write_deadline(activity_, limits_));
    }

    // The watchdog sleeps until the earliest deadline; it is woken when one moved closer.
    void poke_watchdog() { watchdog_.deadline_moved(next_deadline()); }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
        socket_.close(ignored);
        wake_.cancel();
        watchdog_.stop();
        for (auto& [id, stream] : streams_) {
            abandon(*stream);
        }
        streams_.clear();
        ready_.clear();
    }

    stream_protocol::socket socket_;
    std::shared_ptr<const Router> router_;
    ServingLimits limits_;
    asio::steady_timer wake_;  // the writer sleeps on it; cancelled when there is output
    Watchdog watchdog_;        // at the earliest of the read and write deadlines
    std::array<std::uint8_t, 32 * 1024> read_buffer_{};
    OutputBatch batch_;
    std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
    std::vector<std::shared_ptr<Http2Stream>> ready_;  // complete requests, started after mem_recv
    Http2Activity activity_;
    std::size_t held_body_bytes_ = 0;  // request bodies held across the streams
    bool request_input_seen_ = false;  // during one mem_recv
    bool in_receive_ = false;          // mem_recv and the handlers it started inline
    bool closed_ = false;
    Http2SessionPtr session_;  // last: destroyed first, while everything it reports to exists
};

}  // namespace

asio::awaitable<void> serve_http2(stream_protocol::socket socket,
                                  std::shared_ptr<const Router> router, ServingLimits limits,
                                  beast::flat_buffer received) {
    auto connection =
        std::make_shared<Http2Connection>(std::move(socket), std::move(router), limits);
    co_await connection->run(std::move(received));
}

}  // namespace orvo
