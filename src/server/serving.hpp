#pragma once

// What the HTTP/1.1 and HTTP/2 connections share: the limits on ui.sock, the call into the
// router, and the rules for which head fields a response goes out with.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "routes/router.hpp"

namespace orvo {

// Request bodies held in memory at once, across every connection and both protocols. A request
// whose body would pass it is answered 503 "server busy" before its body is read (a chunked body,
// whose size is not announced, as soon as it would pass it), so that many connections each within
// their own limits cannot together take the process's memory.
class RequestBodyBudget {
  public:
    // 256 MiB: six /rpc uploads at their full 40 MiB at once, or thousands of ordinary calls.
    static constexpr std::size_t default_bytes = 256 * 1024 * 1024;

    explicit RequestBodyBudget(std::size_t limit) : limit_(limit) {}

    // Takes `bytes` from the budget; false, with nothing taken, when there is not that much left.
    bool try_take(std::size_t bytes);
    void give_back(std::size_t bytes);

    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// One request's share of the budget, given back when the body is let go (or the reservation
// destroyed: the connection ended, the client went away mid-body). Without a budget every
// request may hold its body.
class BodyReservation {
  public:
    BodyReservation() = default;
    explicit BodyReservation(RequestBodyBudget* budget) : budget_(budget) {}
    BodyReservation(BodyReservation&& other) noexcept;
    BodyReservation& operator=(BodyReservation&& other) noexcept;
    ~BodyReservation() { release(); }

    // Makes the share at least `total` bytes; false, leaving it as it was, when the budget has
    // not that much left.
    bool cover(std::size_t total);
    void release();
    std::size_t bytes() const { return bytes_; }

  private:
    RequestBodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

// The answer to a request whose body the budget has no room for.
Response server_busy();

// The HTTP/2 settings we announce, and how much we take in before a peer has to wait.
struct Http2Settings {
    std::uint32_t max_concurrent_streams = 100;
    std::uint32_t initial_window_size = 1024 * 1024;  // per stream, for request bodies
    std::uint32_t connection_window_size = 16 * 1024 * 1024;
    std::uint32_t max_header_list_size = 64 * 1024;  // as max_head_bytes for HTTP/1.1
    // Request bodies one connection may hold at once, across its streams; a stream whose body
    // would pass it is refused (REFUSED_STREAM, safe to send again later). It holds one /rpc
    // body at its full 40 MiB (an upload) with 24 MiB to spare for the streams beside it: two
    // bodies at the 10 MiB limit of the other routes, or thousands of ordinary calls. A second
    // upload at the same moment on the same connection may be refused (and sent again): room for
    // two would let every connection hold half as much again.
    std::size_t max_buffered_request_bytes = 64 * 1024 * 1024;
};

// The serving layer's own limits on ui.sock.
struct ServingLimits {
    std::size_t max_head_bytes = 64 * 1024;                // request line and headers
    std::chrono::seconds head_timeout{30};                 // from the first wait to a full head
    std::chrono::seconds body_idle_timeout{60};            // between two pieces of a body
    std::chrono::seconds write_timeout{300};               // to write one whole response
    std::chrono::seconds websocket_handshake_timeout{30};  // to finish the opening handshake
    // After an answer that ends a connection whose client may still be sending (a body not read,
    // or not read to its end): how long, and how much, of what still arrives is read and dropped
    // before the socket closes, so that the client reads the answer instead of a reset.
    std::chrono::seconds linger_timeout{10};
    std::size_t max_linger_bytes = 64 * 1024 * 1024;
    Http2Settings http2;
    // Shared by every connection of the listener; none means no overall limit.
    std::shared_ptr<RequestBodyBudget> body_budget;
};

// Runs the router on `request`. A handler that throws costs its own request a 500, never the
// process or the other requests of its connection. Cancelling the returned operation (the
// client went away) cancels the handler's backend call.
asio::awaitable<Response> respond(const Router& router, Request& request);

// Says that the body of `request` went past `limit`, its route's limit, and is being dropped:
// the handler sees it empty.
void log_dropped_body(const Request& request, std::size_t limit);

// Whether the body of an HTTP/1.x request is framed in a way we read exactly as every other
// server on the path would: no Transfer-Encoding at all, or on HTTP/1.1 one field naming the
// single coding "chunked". Anything else ("gzip", "identity", "chunked, chunked", a coding
// after "chunked", a repeated field) leaves the body's end in doubt and is refused with 400
// and the connection's end, so that no body byte is ever read as the next request.
bool has_sound_framing(const http::fields& fields, unsigned version);

// Whether a request head holds a field line folded onto the one before it (obs-fold: a line
// that starts with a space or a tab). Such a head is refused with 400: the line would be joined
// to the field before it, which another server on the path may read otherwise.
bool has_folded_line(std::string_view head);

// Whether the client waits for a 100 (Continue) before it sends the body.
bool expects_continue(const Request& request);

// Whether a response with this status carries a body on the wire.
bool status_allows_body(unsigned status);

// Whether a header the handler set goes out as it is. Framing is the connection's: a
// handler's own content-length is kept only where no body follows and it describes the
// representation (304).
bool keeps_handler_header(const Response& response, const Header& header);

// The content-length the connection writes: the body's size whenever the status allows a
// body, also for HEAD, whose body is left out.
std::optional<std::size_t> framed_content_length(const Response& response);

}  // namespace orvo
