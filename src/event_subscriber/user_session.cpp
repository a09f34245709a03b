#include "event_subscriber/user_session.hpp"

namespace orvo {

UserSession::UserSession(std::size_t live_channel_capacity)
    : live_(std::make_shared<BroadcastChannel<SharedFrame>>(live_channel_capacity)),
      replay_(replay_capacity) {}

void UserSession::publish(const events::UserEvent& event) {
    std::string members;
    events::append_event_members(members, event);
    publish_members(members);
}

void UserSession::publish_members(std::string_view event_members) {
    const std::uint64_t seq = next_seq_.fetch_add(1);
    auto frame = std::make_shared<EventFrame>();
    frame->seq = seq;
    frame->json.reserve(event_members.size() + 32);
    events::append_seq_event(frame->json, seq, event_members);
    append(std::move(frame));
}

void UserSession::publish_gap() {
    append(std::make_shared<const EventFrame>(
        EventFrame{last_seq(), "{\"reason\":\"events_gap\",\"type\":\"resume.failed\"}", true}));
}

void UserSession::append(SharedFrame frame) {
    {
        std::lock_guard guard(replay_mutex_);
        const std::size_t end = (replay_start_ + replay_size_) % replay_capacity;
        replay_[end] = frame;
        if (replay_size_ == replay_capacity) {
            replay_start_ = (replay_start_ + 1) % replay_capacity;
        } else {
            ++replay_size_;
        }
    }
    live_->publish(std::move(frame));
}

std::unique_ptr<FrameReceiver> UserSession::subscribe(boost::asio::any_io_executor executor) {
    return live_->subscribe(std::move(executor));
}

std::variant<std::vector<SharedFrame>, std::string_view> UserSession::replay_after(
    std::uint64_t last_seen) const {
    std::lock_guard guard(replay_mutex_);
    if (replay_size_ == 0) {
        return std::string_view("no_buffer");
    }
    // The oldest event still held; a gap marker in front means its own seq has left.
    const EventFrame& front = *replay_[replay_start_];
    const std::uint64_t oldest = front.gap ? front.seq + 1 : front.seq;
    if (last_seen + 1 < oldest) {  // wraps to 0 for the largest id, which is then too old
        return std::string_view("too_old");
    }
    std::vector<SharedFrame> newer;
    for (std::size_t i = 0; i < replay_size_; ++i) {
        const SharedFrame& frame = replay_[(replay_start_ + i) % replay_capacity];
        if (frame->seq > last_seen || (frame->gap && frame->seq == last_seen)) {
            newer.push_back(frame);
        }
    }
    return newer;
}

boost::asio::awaitable<AttachedSession> attach_session(SessionMap& map, std::uint64_t user_id,
                                                       boost::asio::any_io_executor executor) {
    const auto guard = co_await map.lock.lock();
    AttachedSession attached{nullptr, nullptr, false, 0};
    auto& slot = map.sessions[user_id];
    if (!slot) {
        slot = std::make_shared<UserSession>();
        attached.created = true;
    }
    attached.session = slot;
    attached.receiver = slot->subscribe(std::move(executor));
    attached.last_published_seq = slot->last_seq();
    co_return attached;
}

boost::asio::awaitable<bool> remove_session_if_unused(SessionMap& map, std::uint64_t user_id) {
    const auto guard = co_await map.lock.lock();
    const auto found = map.sessions.find(user_id);
    if (found == map.sessions.end() || found->second->receiver_count() != 0) {
        co_return false;
    }
    map.sessions.erase(found);
    co_return true;
}

}  // namespace orvo
