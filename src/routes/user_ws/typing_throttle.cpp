/*
 * Keeps one waiting notice per channel and releases it once a second has passed since that
 * channel's last relay. The caller offers notices, asks next_due when to come back, and calls
 * take_due with the time, which also records the relay that later due times are measured from.
 */
#include "routes/user_ws/typing_throttle.hpp"

#include <algorithm>

namespace orvo {

bool TypingThrottle::offer(TypingNotice notice) {
    const auto same_channel = std::find_if(
        waiting_.begin(), waiting_.end(),
        [&](const TypingNotice& held) { return held.channel_id == notice.channel_id; });
    if (same_channel != waiting_.end()) {
        *same_channel = std::move(notice);  // keeps its place in the line
        return true;
    }
    // Tested after the replacement above, so a full line still takes a newer notice for a channel
    // already in it.
    if (waiting_.size() >= max_waiting) {
        return false;
    }
    waiting_.push_back(std::move(notice));
    return true;
}

std::optional<TypingNotice> TypingThrottle::take_due(Clock::time_point now) {
    for (auto notice = waiting_.begin(); notice != waiting_.end(); ++notice) {
        // A notice that is not yet due is passed over and does not hold up those behind it.
        if (due_at(notice->channel_id) <= now) {
            TypingNotice taken = std::move(*notice);
            waiting_.erase(notice);
            remember_relay(taken.channel_id, now);
            return taken;
        }
    }
    return std::nullopt;
}

std::optional<TypingThrottle::Clock::time_point> TypingThrottle::next_due() const {
    std::optional<Clock::time_point> next;
    for (const TypingNotice& notice : waiting_) {
        const Clock::time_point due = due_at(notice.channel_id);
        if (!next || due < *next) {
            next = due;
        }
    }
    return next;
}

TypingThrottle::Clock::time_point TypingThrottle::due_at(std::uint64_t channel_id) const {
    const auto found = last_relay_.find(channel_id);
    // A channel with no remembered relay is due at once; one relayed at 10.0 s is due at 11.0 s.
    return found == last_relay_.end() ? Clock::time_point::min() : found->second + interval;
}

void TypingThrottle::remember_relay(std::uint64_t channel_id, Clock::time_point now) {
    if (last_relay_.size() >= max_channels && !last_relay_.contains(channel_id)) {
        // Entries a full interval old delay nothing, so dropping them changes no due time. If all
        // are younger, the oldest goes, and its channel may relay early.
        std::erase_if(last_relay_,
                      [&](const auto& entry) { return now - entry.second >= interval; });
        if (last_relay_.size() >= max_channels) {
            last_relay_.erase(
                std::min_element(last_relay_.begin(), last_relay_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    last_relay_[channel_id] = now;
}

}  // namespace orvo
