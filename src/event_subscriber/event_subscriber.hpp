#pragma once

// The event subscriber: follows the backend's events.sock for the life of the process and
// hands every event to the sessions of its recipients.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "event_subscriber/user_session.hpp"
#include "events/events.hpp"

namespace orvo {

// Largest envelope body a frame may carry (2^20 bytes, inclusive).
inline constexpr std::uint32_t MAX_ENVELOPE_SIZE = 1048576;

// Reconnects for ever, waiting 1, 2, 4, 8, 16 and then 30 seconds between attempts. Never
// returns.
boost::asio::awaitable<void> run(std::shared_ptr<SessionMap> sessions);

// Serves one connection to `path` until it fails; returns why it ended.
boost::asio::awaitable<std::string> connect_and_read(std::string path, SessionMap& sessions);

// Publishes the envelope's event to the session of every recipient that has one, in list
// order, under the read side of the sessions lock.
boost::asio::awaitable<void> fanout_to_users(const events::Envelope& envelope, SessionMap& sessions);

}  // namespace orvo
