#pragma once
// What the user WebSocket sends: the frames it builds, one gather write for many frames, and
// the record of what a connection has forwarded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "event_subscriber/user_session.hpp"
#include "routes/http_message.hpp"
#include "routes/user_ws/ws_frames.hpp"

namespace orvo::user_ws {

// The payload of a frame that is not an event: a text frame's JSON, a pong's echo, a close
// frame's code and reason. (Events come from the subscriber, their text shared by recipients.)
SharedFrame payload_frame(std::string payload);

// {"reason":…,"type":"resume.failed"}: the browser is to catch up by itself.
SharedFrame resume_failed_frame(std::string_view reason);

// {"ts":…,"type":"ping"} with the wall-clock milliseconds.
SharedFrame ping_frame();

// A frame waiting for the socket: an event or ping (text), or a pong answering a browser's ping.
struct Outbound {
    SharedFrame frame;
    ws::Opcode opcode = ws::Opcode::text;
};

// The pieces of one gather write: for each frame its header, its own text (an event's
// `{"seq":N`) and the text it shares with the event's other recipients. `headers` holds the
// header bytes that `pieces` points into.
void gather(const std::vector<Outbound>& frames, std::vector<ws::FrameHeader>& headers,
            std::vector<boost::asio::const_buffer>& pieces);

// Writes one text frame, waiting as long as the socket needs; false when the write failed.
boost::asio::awaitable<bool> write_text(UpgradedSocket& socket, SharedFrame frame);

// What one connection has sent of its user's events, so that an event or gap marker that
// reaches it twice (from the replay buffer and from the ring) goes out once, in order.
struct Forwarded {
    std::uint64_t last_seq = 0;              // the newest event sent, or where the socket began
    std::optional<std::uint64_t> gap_after;  // the seq of the last gap marker sent

    // True when `frame` is to be sent, noting it as sent. Inline: it runs for every event.
    bool admit(const EventFrame& frame) {
        if (frame.gap) {
            // A marker after an event already sent, and not the one just sent.
            if (frame.seq < last_seq || gap_after == frame.seq)
                return false;
            gap_after = frame.seq;
            return true;
        }
        if (frame.seq <= last_seq)
            return false;
        last_seq = frame.seq;
        return true;
    }
};

}  // namespace orvo::user_ws
