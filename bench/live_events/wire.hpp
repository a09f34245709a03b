#pragma once

// What goes over the wire: the envelopes the benchmark writes to events.sock as the backend, and
// the frames a browser receives for them. Both are written with the server's own writers (the
// event members of src/events, the frame header of src/routes/user_ws/ws_frames.hpp), so the raw
// writer sends exactly what the server would, and an envelope holds the very event text it becomes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// A message.created event whose message is {"id":…,"t":…,"text":"xx…"}: `t` is the send time
// (CLOCK_MONOTONIC, ns) and the text pads the frame to the size under test. The server's writer
// renders the event once; each event then only has its id and time put in, so that the raw
// writer and the producer spend per event what writing those bytes costs and not a re-render of
// the padding (which would weigh on the baseline at one socket). The constructor checks that
// this gives exactly the writer's bytes.
class TimedMessage {
  public:
    explicit TimedMessage(std::size_t text_len);

    // The event's members, `,"type":"message.created","message":{…}`, as
    // orvo::events::append_event_members writes them.
    void append_members(std::string& out, std::uint64_t id, std::uint64_t sent_ns) const;

    // The JSON text a browser receives for the event numbered `seq`.
    void append_browser_json(std::string& out, std::uint64_t seq, std::uint64_t id,
                             std::uint64_t sent_ns);

    // That text as the server frames it: one final, unmasked text frame.
    void append_browser_frame(std::string& out, std::uint64_t seq, std::uint64_t id,
                              std::uint64_t sent_ns);

    // One events.sock frame: 4-byte big-endian length, then {"recipients":…,"event":{…}}.
    void append_envelope(std::string& out, std::string_view recipients_json, std::uint64_t id,
                         std::uint64_t sent_ns) const;

  private:
    // The writer's members split around the two numbers: before the id, between id and time,
    // after the time.
    std::string before_id_;
    std::string before_time_;
    std::string after_time_;
    std::string members_;  // scratch
    std::string json_;     // scratch
};

// One final, unmasked text frame around `payload`, as the server writes it.
void append_server_text_frame(std::string& out, std::string_view payload);

// The text length that makes a browser's whole frame (header included) about `wire_bytes`.
std::size_t text_len_for(std::size_t wire_bytes);

// [first_user, first_user + 1, …], `users` ids.
std::string recipients_json(std::uint64_t first_user, std::size_t users);

}  // namespace bench
