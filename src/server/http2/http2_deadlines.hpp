#pragma once

// When an HTTP/2 connection gives up on its peer, from what is going on at the moment; the
// HTTP/1.1 limits carried over to a connection with many streams.

#include <chrono>
#include <cstddef>

#include "server/serving.hpp"

namespace orvo {

// What the deadlines of one HTTP/2 connection depend on.
struct Http2Activity {
    using Clock = std::chrono::steady_clock;

    std::size_t streams = 0;     // open streams, from the request's HEADERS to the close
    std::size_t receiving = 0;   // of them, streams whose request has not ended yet
    std::size_t responding = 0;  // of them, streams whose response is submitted
    bool write_in_flight = false;
    bool going_away = false;               // GOAWAY is on its way: no more read deadlines
    Clock::time_point idle_since;          // when the last stream closed, or the connection began
    Clock::time_point last_request_input;  // the last piece of any request that is still arriving
    Clock::time_point last_progress;       // the last write started or ended, or the first response
};

// Until when the peer may stay silent: head_timeout while no stream is open (idle, as an
// HTTP/1.1 connection waiting for its next request), body_idle_timeout while a request is
// arriving, no limit while only handlers are at work (backend calls have none). A GOAWAY
// (NO_ERROR) follows.
Http2Activity::Clock::time_point http2_read_deadline(const Http2Activity& activity,
                                                     const ServingLimits& limits);

// Until when the peer must take bytes: write_timeout from the last progress while a write is
// under way or responses wait for its flow-control windows. The connection is closed after.
Http2Activity::Clock::time_point http2_write_deadline(const Http2Activity& activity,
                                                      const ServingLimits& limits);

}  // namespace orvo
