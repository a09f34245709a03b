#pragma once
// A socket's place in its user's session from admission on: taken before the 101 goes out, so
// that every event published after the browser sees "open" reaches the socket, and given back
// by whoever holds it last.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "event_subscriber/user_session.hpp"
#include "routes/http_message.hpp"

namespace orvo::user_ws {

// The user's session attached (found or created, subscribed, counted in active_ws_connections,
// the user marked online when the session is new) for a socket whose upgrade is under way.
// The connection takes the attachment over once the handshake succeeded; a hold that is
// dropped without that (the handshake failed, the client left, the answer was never written)
// detaches on its own: the receiving end, the count, and with the user's last socket the
// session, which marks the user offline.
class SessionHold {
  public:
    // `identity` is the X-Orvo-User value the socket was admitted with, which the server's own
    // backend calls for it (presence, typing) carry.
    static boost::asio::awaitable<std::shared_ptr<SessionHold>> attach(
        std::shared_ptr<AppState> state, std::uint64_t user_id,
        std::optional<std::string> identity);

    SessionHold(std::shared_ptr<AppState> state, std::uint64_t user_id,
                std::optional<std::string> identity, AttachedSession attached,
                boost::asio::any_io_executor executor);
    SessionHold(const SessionHold&) = delete;
    SessionHold& operator=(const SessionHold&) = delete;
    ~SessionHold();

    struct Attachment {
        AttachedSession attached;
        std::optional<std::string> identity;
    };
    // The attachment and the identity, now the connection's to detach; only once.
    Attachment hand_over();

    const std::shared_ptr<AppState>& state() const { return state_; }
    std::uint64_t user_id() const { return user_id_; }
    const std::optional<std::string>& identity() const { return identity_; }

  private:
    std::shared_ptr<AppState> state_;
    std::uint64_t user_id_;
    std::optional<std::string> identity_;
    AttachedSession attached_;
    boost::asio::any_io_executor executor_;  // where a dropped hold leaves the session
    bool handed_over_ = false;
};

// One accepted connection, from taking over its hold on the user's session to detaching from
// it. `user_name` is the user's own name as the backend knows it (empty when the identity
// check had none), which the socket's typing relays carry whatever the browser says.
boost::asio::awaitable<void> handle_user_ws(UpgradedSocket socket,
                                            std::shared_ptr<SessionHold> hold,
                                            std::optional<std::uint64_t> resume_from,
                                            std::string user_name);

}  // namespace orvo::user_ws
