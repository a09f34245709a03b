#pragma once

// A socket's typing notices on their way to the backend, paced per channel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvo {

// A typing notice from a browser, relayed to the backend as `typing.relay` under the user's
// own name: a name the browser puts in its frame is never taken.
struct TypingNotice {
    std::uint64_t channel_id = 0;
    std::string kind;  // "start" or "stop"
};

// One socket's typing relays: at most one per channel per second. A notice that comes sooner
// waits until its channel's second has passed, and a later notice for that channel takes its
// place, so the browser's last word (typing, or stopped) always goes out and only the ones
// between are dropped. At most `max_waiting` channels wait at once; a notice for yet another
// channel is dropped.
class TypingThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds interval{1};
    static constexpr std::size_t max_waiting = 8;
    // Relay times remembered; past it the oldest is forgotten.
    static constexpr std::size_t max_channels = 64;

    // Takes a notice; false when it is dropped.
    bool offer(TypingNotice notice);

    // The notice to relay at `now`: the longest-waiting one whose channel's second has passed.
    // Taking it counts as its channel's relay.
    std::optional<TypingNotice> take_due(Clock::time_point now);

    // When the next waiting notice may go; nothing when none waits.
    std::optional<Clock::time_point> next_due() const;

  private:
    Clock::time_point due_at(std::uint64_t channel_id) const;
    void remember_relay(std::uint64_t channel_id, Clock::time_point now);

    // In arrival order, one per channel. A vector: an empty one holds no memory, and every idle
    // socket has one.
    std::vector<TypingNotice> waiting_;
    std::unordered_map<std::uint64_t, Clock::time_point> last_relay_;
};

}  // namespace orvo
