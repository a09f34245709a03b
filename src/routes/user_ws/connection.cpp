// One accepted user WebSocket from attaching to its user's session to detaching from it: going
// online, the replay a resuming browser asked for, the live phase, and the teardown.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "routes/routes.hpp"
#include "routes/user_ws/live_phase.hpp"
#include "util/coroutines.hpp"

namespace orvo {

namespace {

namespace asio = boost::asio;
using namespace user_ws;

// Sent with the identity the socket was admitted with: the backend trusts a call without one
// only in its development mode.
asio::awaitable<void> mark_connection(std::uint64_t user_id, std::optional<std::string> identity,
                                      bool online) {
    co_await rpc_call("presence.mark_connection",
                      json_object("caller_id", user_id, "online", online, "user_id", user_id),
                      std::move(identity));
}

// The first steps of letting go of a session: the receiving end, the count, the session.
void release_hold(AttachedSession& attached, AppState& state) {
    attached.receiver.reset();
    state.active_ws_connections.fetch_sub(1);
    attached.session.reset();
}

// The user's session is removed with its last socket, which marks the user offline.
asio::awaitable<void> leave_session(std::shared_ptr<AppState> state, std::uint64_t user_id,
                                    std::optional<std::string> identity) {
    if (co_await remove_session_if_unused(*state->sessions, user_id)) {
        co_await mark_connection(user_id, std::move(identity), false);
    }
}

// Lets go of a connection's hold on its user's session should the connection end by an
// exception: the receiving end, the count of open sockets, the session (with the user's last
// socket, which marks the user offline, on a coroutine of its own) and the socket. The normal
// way out takes the same steps in order and dismisses the guard first.
struct DetachOnException {
    AttachedSession& attached;
    const std::shared_ptr<AppState>& state;
    std::uint64_t user_id;
    const std::optional<std::string>& identity;
    UpgradedSocket& socket;
    bool dismissed = false;

    ~DetachOnException() {
        if (dismissed) {
            return;
        }
        release_hold(attached, *state);
        asio::co_spawn(socket.get_executor(), leave_session(state, user_id, identity),
                       asio::detached);
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

// Sends what a resuming browser missed; the record of what was forwarded, or nothing when a
// write failed and the connection is over.
asio::awaitable<std::optional<Forwarded>> replay_missed(UpgradedSocket& socket,
                                                        const AttachedSession& attached,
                                                        std::uint64_t resume_from) {
    Forwarded forwarded{attached.last_published_seq, std::nullopt};
    if (attached.created) {
        // The session began with this socket: nothing the browser saw can be in it, even when
        // an event (the user's own presence, say) reached it while going online was announced.
        if (!co_await write_text(socket, resume_failed_frame("no_buffer"))) {
            co_return std::nullopt;
        }
        co_return forwarded;
    }
    auto replay = attached.session->replay_after(resume_from);
    if (const auto* reason = std::get_if<std::string_view>(&replay)) {
        co_await write_text(socket, resume_failed_frame(*reason));
        co_return forwarded;
    }
    // Everything newer than the browser's seq; the ring then goes on after the newest event
    // sent (or after where this socket began, for a seq from the future).
    Forwarded replayed{resume_from, std::nullopt};
    std::uint64_t newest_sent = 0;
    for (const SharedFrame& frame : std::get<std::vector<SharedFrame>>(replay)) {
        if (!replayed.admit(*frame))
            continue;
        if (!co_await write_text(socket, frame)) {
            co_return std::nullopt;
        }
        if (!frame->gap)
            newest_sent = frame->seq;
    }
    co_return Forwarded{std::max(newest_sent, attached.last_published_seq), replayed.gap_after};
}

}  // namespace

asio::awaitable<void> handle_user_ws(UpgradedSocket socket, std::uint64_t user_id,
                                     std::optional<std::uint64_t> resume_from,
                                     std::shared_ptr<AppState> state,
                                     std::optional<std::string> identity) {
    AttachedSession attached = co_await attach_session(*state->sessions, user_id);
    state->ws_connection_started();
    DetachOnException guard{attached, state, user_id, identity, socket};
    if (attached.created) {
        co_await mark_connection(user_id, identity, true);
    }
    std::optional<Forwarded> forwarded = Forwarded{attached.last_published_seq, std::nullopt};
    if (resume_from) {
        forwarded = co_await replay_missed(socket, attached, *resume_from);
    }
    if (forwarded) {
        LivePhase live(socket, *attached.receiver, *attached.session, user_id, identity, *forwarded,
                       state->ws_heartbeat);
        co_await live.run();
    }

    guard.dismissed = true;
    release_hold(attached, *state);
    if (co_await remove_session_if_unused(*state->sessions, user_id)) {
        co_await mark_connection(user_id, std::move(identity), false);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace orvo
