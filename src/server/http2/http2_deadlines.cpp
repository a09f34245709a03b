/*
 * Turns a snapshot of a connection's activity into two absolute time points, one for reading and
 * one for writing, where time_point::max() means no limit.
 */
#include "server/http2/http2_deadlines.hpp"

namespace orvo {

Http2Activity::Clock::time_point http2_read_deadline(const Http2Activity& activity,
                                                     const ServingLimits& limits) {
    if (activity.going_away) {
        return Http2Activity::Clock::time_point::max();
    }
    // One unfinished request is enough: with streams 3 and receiving 1 the limit runs, measured
    // from last_request_input.
    if (activity.receiving > 0) {
        return activity.last_request_input + limits.body_idle_timeout;
    }
    if (activity.streams == 0) {
        return activity.idle_since + limits.head_timeout;
    }
    return Http2Activity::Clock::time_point::max();
}

Http2Activity::Clock::time_point http2_write_deadline(const Http2Activity& activity,
                                                      const ServingLimits& limits) {
    if (activity.write_in_flight || activity.responding > 0) {
        return activity.last_progress + limits.write_timeout;
    }
    return Http2Activity::Clock::time_point::max();
}

}  // namespace orvo
