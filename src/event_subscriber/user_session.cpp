/*
 * Numbers one user's events and keeps each frame in two places: a replay buffer for resuming
 * browsers and a live channel for open connections. Events and gap markers both pass through
 * append, which fills the replay buffer first. Creating, attaching to and removing sessions
 * happens under the map's exclusive lock, so these steps cannot interleave.
 */
#include "event_subscriber/user_session.hpp"

namespace orvo {

UserSession::UserSession(std::size_t live_channel_capacity, std::size_t live_channel_max_bytes,
                         std::size_t replay_buffer_max_bytes)
    : live_(std::make_shared<BroadcastChannel<SharedFrame>>(live_channel_capacity,
                                                            live_channel_max_bytes)),
      replay_(replay_capacity, replay_buffer_max_bytes) {}

SharedText shared_event_text(const events::UserEvent& event) {
    auto text = std::make_shared<std::string>();
    events::append_event_rest(*text, event);
    return text;
}

void UserSession::publish(const events::UserEvent& event) {
    publish_shared(shared_event_text(event));
}

void UserSession::publish_shared(SharedText event_rest) {
    // fetch_add returns the value before the increment, so the first event gets 1 and last_seq()
    // then moves from 0 to 1.
    const std::uint64_t seq = next_seq_.fetch_add(1);
    auto frame = std::make_shared<EventFrame>();
    frame->seq = seq;
    events::append_seq_opening(frame->json, seq);
    frame->shared = std::move(event_rest);
    append(std::move(frame));
}

void UserSession::publish_gap() {
    auto marker = std::make_shared<EventFrame>();
    // A marker uses up no number: after event 7 it carries 7, and the next event is still 8.
    marker->seq = last_seq();
    marker->json = events::resume_failed_text(events::events_gap_reason);
    marker->gap = true;
    append(std::move(marker));
}

void UserSession::append(SharedFrame frame) {
    // Taken before the frame is moved away below; both buffers are charged the same size while
    // sharing one frame.
    const std::size_t bytes = frame->size();
    {
        std::lock_guard guard(replay_mutex_);
        replay_.push_back(frame, bytes);
    }
    live_->publish(std::move(frame), bytes);
}

std::size_t UserSession::replay_size() const {
    std::lock_guard guard(replay_mutex_);
    return replay_.size();
}

std::size_t UserSession::replay_bytes() const {
    std::lock_guard guard(replay_mutex_);
    return replay_.bytes();
}

std::unique_ptr<FrameReceiver> UserSession::subscribe() {
    return live_->subscribe();
}

std::variant<std::vector<SharedFrame>, std::string_view> UserSession::replay_after(
    std::uint64_t last_seen) const {
    std::lock_guard guard(replay_mutex_);
    if (replay_.empty()) {
        return std::string_view("no_buffer");
    }
    // The oldest event still held; a gap marker in front means its own seq has left.
    const EventFrame& front = *replay_.front();
    // With a marker of seq 7 in front, the oldest event to be had is 8: a `last_seen` of 7 passes
    // the next test, while 6 is too old.
    const std::uint64_t oldest = front.gap ? front.seq + 1 : front.seq;
    if (last_seen + 1 < oldest) {  // wraps to 0 for the largest id, which is then too old
        return std::string_view("too_old");
    }
    // A seq this session never gave out belongs to another numbering (the server restarted, or
    // another instance numbered the browser's events): nothing of it is buffered here, and an
    // empty replay would hide whatever the browser missed meanwhile.
    if (last_seen > replay_.back()->seq) {
        return std::string_view("no_buffer");
    }
    std::vector<SharedFrame> newer;
    for (std::uint64_t position = replay_.head(); position < replay_.tail(); ++position) {
        const SharedFrame& frame = replay_.at(position);
        // A marker shares its seq with the event before it, so a browser that last saw 7 still
        // gets the marker numbered 7, but not event 7 again.
        if (frame->seq > last_seen || (frame->gap && frame->seq == last_seen)) {
            newer.push_back(frame);
        }
    }
    return newer;
}

boost::asio::awaitable<AttachedSession> attach_session(SessionMap& map, std::uint64_t user_id) {
    const auto guard = co_await map.lock.lock();
    AttachedSession attached{nullptr, nullptr, false, 0};
    // For a new user operator[] inserts a null pointer, which the test below takes as the sign to
    // create the session.
    auto& slot = map.sessions[user_id];
    if (!slot) {
        slot = std::make_shared<UserSession>();
        attached.created = true;
    }
    attached.session = slot;
    // fanout_to_users publishes under the shared side of this lock, so none of its events falls
    // between subscribing and reading the seq.
    attached.receiver = slot->subscribe();
    attached.last_published_seq = slot->last_seq();
    co_return attached;
}

boost::asio::awaitable<bool> remove_session_if_unused(SessionMap& map, std::uint64_t user_id) {
    const auto guard = co_await map.lock.lock();
    const auto found = map.sessions.find(user_id);
    // The caller's own receiver must be destroyed first, or it still counts and the session stays.
    if (found == map.sessions.end() || found->second->receiver_count() != 0) {
        co_return false;
    }
    map.sessions.erase(found);
    co_return true;
}

}  // namespace orvo
