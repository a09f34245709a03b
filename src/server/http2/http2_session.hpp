#pragma once

// The libnghttp2 server session: its C callbacks turned into calls on the connection, the
// settings we announce, and responses whose bodies go out without being copied.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "routes/http_message.hpp"
#include "server/serving.hpp"

namespace orvo {

// One request stream: its request while it arrives and is handled, then its response while it
// goes out.
struct Http2Stream {
    explicit Http2Stream(std::int32_t stream_id);

    std::int32_t id;
    Request request;
    std::size_t head_bytes = 0;       // as SETTINGS_MAX_HEADER_LIST_SIZE counts them
    bool head_complete = false;       // later header fields are trailers
    bool head_too_large = false;      // answered 431 without the router
    bool body_over_limit = false;     // the rest of the body is dropped
    std::size_t held_body_bytes = 0;  // counted against the connection's budget until released
    BodyReservation reservation;      // its share of the process's budget for request bodies
    bool answered_early = false;      // answered 503 while its body was still arriving
    bool receiving = true;            // until END_STREAM
    bool responding = false;          // from the response's submission until the stream closes
    bool closed = false;              // reset, or the connection ended: the answer is dropped
    // While its handler runs: the timer it watches, cancelled when the stream closes so that
    // the handler (and its backend call) is abandoned.
    boost::asio::steady_timer* handler_watch = nullptr;
    // The body limit of the request's route, known once its head is complete.
    std::size_t max_body_bytes = default_max_body_bytes;

    Response response;
    std::string_view body;    // what the DATA frames carry: the response's body, or nothing
    std::size_t offered = 0;  // bytes of `body` promised to libnghttp2
    std::size_t sent = 0;     // bytes of `body` placed into the output
};

enum class DataOutcome {
    taken,  // the frame is in the output; go on
    pause,  // the frame is in the output, which is full: stop until it is written
    reset,  // the stream is unknown: reset it
};

// What a server session reports, translated from libnghttp2's callbacks. Every call happens
// inside nghttp2_session_mem_recv or nghttp2_session_send, on the connection's strand.
class Http2SessionEvents {
  public:
    virtual void begin_request(std::int32_t stream_id) = 0;
    virtual void request_field(std::int32_t stream_id, std::string_view name,
                               std::string_view value) = 0;
    virtual void request_body(std::int32_t stream_id, std::string_view piece) = 0;
    virtual void request_head_complete(std::int32_t stream_id, bool end_stream) = 0;
    virtual void request_complete(std::int32_t stream_id) = 0;
    virtual void stream_closed(std::int32_t stream_id) = 0;
    // The last frame of a response (END_STREAM) went out.
    virtual void response_sent(std::int32_t stream_id) = 0;

    // Serialized frame bytes to send; false when the output is full and they must wait.
    virtual bool take_frame_bytes(std::span<const std::uint8_t> bytes) = 0;
    // A DATA frame: its 9-byte head, then `length` bytes of the stream's body at its `sent`
    // offset, with `padding` as libnghttp2 chose it.
    virtual DataOutcome take_data_frame(std::int32_t stream_id,
                                        std::span<const std::uint8_t> frame_head,
                                        std::size_t length, std::size_t padding) = 0;

  protected:
    ~Http2SessionEvents() = default;
};

struct Http2SessionDeleter {
    void operator()(nghttp2_session* session) const;
};
using Http2SessionPtr = std::unique_ptr<nghttp2_session, Http2SessionDeleter>;

// A server session reporting to `events`, with our SETTINGS and connection window queued;
// libnghttp2's own protections (HTTP messaging rules, flood and rapid-reset limits) stay on.
// Null when libnghttp2 could not make one.
Http2SessionPtr make_http2_server_session(Http2SessionEvents& events,
                                          const Http2Settings& settings);

// Queues the response HEADERS and, when `stream.body` is not empty, DATA frames that take the
// body where it lies as flow control allows. Zero, or libnghttp2's error.
int submit_http2_response(nghttp2_session& session, Http2Stream& stream,
                          const std::vector<nghttp2_nv>& fields);

// Queues an interim 100 (Continue) for a client that waits for it before sending its body.
void submit_continue(nghttp2_session& session, std::int32_t stream_id);

}  // namespace orvo
