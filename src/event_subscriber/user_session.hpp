#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "event_subscriber/async_rw_lock.hpp"
#include "event_subscriber/broadcast.hpp"
#include "events/events.hpp"

namespace orvo {

// One numbered event of one user, already in the browser's JSON. Immutable once published, so
// the replay buffer and every connection of the user share the same text.
//
// A gap marker stands where events may have been lost (the event subscriber was away from the
// backend): it carries the seq of the last event before the gap and the text
// {"reason":"events_gap","type":"resume.failed"}, which makes the browser catch up.
struct EventFrame {
    std::uint64_t seq;
    std::string json;
    bool gap = false;
};
using SharedFrame = std::shared_ptr<const EventFrame>;
using FrameReceiver = BroadcastReceiver<SharedFrame>;

// Where the events of one user meet that user's open connections: numbers them, keeps the last
// 500 for resuming browsers and passes each live to every connection at once.
class UserSession {
public:
    static constexpr std::size_t replay_capacity = 500;
    static constexpr std::size_t live_capacity = 1024;

    explicit UserSession(std::size_t live_channel_capacity = live_capacity);

    // Numbers the event, appends it to the replay buffer (dropping the oldest when full), then
    // sends it live. Never waits for a connection.
    void publish(const events::UserEvent& event);

    // The same, for an event whose members after `seq` are already written
    // (events::append_event_members), so that one envelope is turned into JSON once.
    void publish_members(std::string_view event_members);

    // Marks a gap after the newest event: every connection gets one "events_gap" notice before
    // the next event, and a resume from before the gap gets it with the replayed events.
    void publish_gap();

    // A receiving end for the events published from now on.
    std::unique_ptr<FrameReceiver> subscribe(boost::asio::any_io_executor executor);

    // The buffered events numbered above `last_seen`, oldest first (possibly none) and with the
    // gap markers among them that follow `last_seen`, or the reason they cannot be given:
    // "no_buffer" when nothing is buffered, "too_old" when events after `last_seen` have
    // already left the buffer.
    std::variant<std::vector<SharedFrame>, std::string_view> replay_after(std::uint64_t last_seen) const;

    std::size_t receiver_count() const { return live_->receiver_count(); }

    // The seq of the newest event published so far (0 before the first).
    std::uint64_t last_seq() const { return next_seq_.load() - 1; }

private:
    void append(SharedFrame frame);

    std::shared_ptr<BroadcastChannel<SharedFrame>> live_;
    std::atomic<std::uint64_t> next_seq_{1};

    mutable std::mutex replay_mutex_;
    std::vector<SharedFrame> replay_;  // ring of replay_capacity slots
    std::size_t replay_start_ = 0;     // slot of the oldest entry
    std::size_t replay_size_ = 0;
};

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
boost::asio::awaitable<AttachedSession> attach_session(SessionMap& map, std::uint64_t user_id,
                                                       boost::asio::any_io_executor executor);

// Removes the user's session when no receiving end is left; true when it was removed (the
// user just went offline).
boost::asio::awaitable<bool> remove_session_if_unused(SessionMap& map, std::uint64_t user_id);


}  // namespace orvo
