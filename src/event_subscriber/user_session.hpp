#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "event_subscriber/async_rw_lock.hpp"
#include "event_subscriber/broadcast.hpp"
#include "events/events.hpp"
#include "util/bounded_ring.hpp"

namespace orvo {

// The part of an event's JSON that every recipient shares: its members after `seq` and the
// closing brace, written once per envelope and never changed.
using SharedText = std::shared_ptr<const std::string>;

// One numbered event of one user, in the browser's JSON: its own `{"seq":N` and the shared rest,
// which the writer sends one after the other. Immutable once published, so the replay buffer and
// every connection of the user share the frame, and every recipient the text.
//
// Other frames (a ping, a close, a "resume.failed") hold their whole text in `json`.
//
// A gap marker stands where events may have been lost (the event subscriber was away from the
// backend): it carries the seq of the last event before the gap and the text
// {"reason":"events_gap","type":"resume.failed"}, which makes the browser catch up.
struct EventFrame {
    std::uint64_t seq = 0;
    std::string json;   // an event's `{"seq":N`, or the whole text of any other frame
    SharedText shared;  // an event's shared rest; null for other frames
    bool gap = false;

    // The bytes of the frame's text.
    std::size_t size() const { return json.size() + (shared ? shared->size() : 0); }
    // The whole text, in one string.
    std::string text() const { return shared ? json + *shared : json; }
};
using SharedFrame = std::shared_ptr<const EventFrame>;
using FrameReceiver = BroadcastReceiver<SharedFrame>;

// Where the events of one user meet that user's open connections: numbers them, keeps the last
// 500 (at most 4 MiB) for resuming browsers and passes each live to every connection at once
// through a ring of 1,024 events (at most 4 MiB).
class UserSession {
  public:
    static constexpr std::size_t replay_capacity = 500;
    static constexpr std::size_t replay_max_bytes = 4 * 1024 * 1024;
    static constexpr std::size_t live_capacity = 1024;
    static constexpr std::size_t live_max_bytes = 4 * 1024 * 1024;

    explicit UserSession(std::size_t live_channel_capacity = live_capacity,
                         std::size_t live_channel_max_bytes = live_max_bytes,
                         std::size_t replay_buffer_max_bytes = replay_max_bytes);

    // Numbers the event, appends it to the replay buffer (dropping the oldest past 500 events
    // or 4 MiB), then sends it live. Never waits for a connection.
    void publish(const events::UserEvent& event);

    // The same, for an event whose text after `seq` is already written and shared
    // (shared_event_text), so that one envelope is turned into JSON once for all its recipients.
    void publish_shared(SharedText event_rest);

    // Marks a gap after the newest event: every connection gets one "events_gap" notice before
    // the next event, and a resume from before the gap gets it with the replayed events.
    void publish_gap();

    // A receiving end for the events published from now on.
    std::unique_ptr<FrameReceiver> subscribe();

    // The buffered events numbered above `last_seen`, oldest first (possibly none) and with the
    // gap markers among them that follow `last_seen`, or the reason they cannot be given:
    // "no_buffer" when nothing is buffered or `last_seen` is above the newest seq given out
    // (a seq of another numbering), "too_old" when events after `last_seen` have already left
    // the buffer.
    std::variant<std::vector<SharedFrame>, std::string_view> replay_after(
        std::uint64_t last_seen) const;

    std::size_t receiver_count() const { return live_->receiver_count(); }

    // What the replay buffer holds: entries and their bytes.
    std::size_t replay_size() const;
    std::size_t replay_bytes() const;
    // What the live ring holds: entries and their bytes.
    std::size_t live_size() const { return live_->held(); }
    std::size_t live_bytes() const { return live_->held_bytes(); }

    // The seq of the newest event published so far (0 before the first).
    std::uint64_t last_seq() const { return next_seq_.load() - 1; }

  private:
    void append(SharedFrame frame);

    std::shared_ptr<BroadcastChannel<SharedFrame>> live_;
    std::atomic<std::uint64_t> next_seq_{1};

    mutable std::mutex replay_mutex_;
    // Up to replay_capacity slots, allocated as events come; each entry counts its text bytes.
    ByteBoundedRing<SharedFrame> replay_;
};

// The text after `seq` of an envelope's event (its members and the closing brace), shared by
// every recipient.
SharedText shared_event_text(const events::UserEvent& event);

// Every user's session, behind a fair asynchronous reader-writer lock: the event subscriber
// reads it for one envelope at a time; connections write it when they start and end.
struct SessionMap {
    AsyncRwLock lock;
    std::unordered_map<std::uint64_t, std::shared_ptr<UserSession>> sessions;  // under `lock`
};

struct AttachedSession {
    std::shared_ptr<UserSession> session;
    std::unique_ptr<FrameReceiver> receiver;
    bool created;  // this connection made the session: the user just came online
    std::uint64_t last_published_seq;  // the newest seq when the receiving end was made
};

// Finds or creates the user's session and subscribes to it, both under the write lock, so a
// starting connection is counted before any other connection can see the session unused.
boost::asio::awaitable<AttachedSession> attach_session(SessionMap& map, std::uint64_t user_id);

// Removes the user's session when no receiving end is left; true when it was removed (the
// user just went offline).
boost::asio::awaitable<bool> remove_session_if_unused(SessionMap& map, std::uint64_t user_id);

}  // namespace orvo
