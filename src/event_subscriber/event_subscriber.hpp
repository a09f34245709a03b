#pragma once

// The event subscriber: follows the backend's events.sock for the life of the process and
// hands every event to the sessions of its recipients.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "event_subscriber/user_session.hpp"
#include "events/events.hpp"

namespace orvo {

// Largest envelope body a frame may carry (2^20 bytes, inclusive).
inline constexpr std::uint32_t max_envelope_size = 1048576;

// Reconnects for ever, waiting 1, 2, 4, 8, 16 and then 30 seconds between failed attempts;
// after a connection that worked the next wait is 1 s again. Never returns.
boost::asio::awaitable<void> run(std::shared_ptr<SessionMap> sessions);

// How one connection to events.sock ended.
struct ReaderExit {
    std::string error;                                    // why it ended, for the log
    bool delivered = false;                               // at least one whole frame arrived
    std::chrono::steady_clock::duration connected_for{};  // zero when the connect failed
};

// Serves one connection to `path` until it fails. Right after connecting, before the first
// frame, every open session gets a gap marker: whatever the backend wrote while nobody read
// is lost, and the browsers must catch up.
boost::asio::awaitable<ReaderExit> connect_and_read(std::string path, SessionMap& sessions);

// The wait before the next attempt after `ended`, given the wait used before it: 1 s after a
// connection that delivered a frame or stayed up for 30 s, otherwise twice the last wait
// (1 s after none), at most 30 s.
std::chrono::seconds next_retry_delay(std::chrono::seconds last_delay, const ReaderExit& ended);

// Gives every open session a gap marker, under the read side of the sessions lock.
boost::asio::awaitable<void> announce_gap(SessionMap& sessions);

// Publishes the envelope's event to the session of every recipient that has one, in list
// order, under the read side of the sessions lock.
boost::asio::awaitable<void> fanout_to_users(const events::Envelope& envelope,
                                             SessionMap& sessions);

}  // namespace orvo
