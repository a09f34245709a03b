// One user WebSocket from attaching to its user's session (at admission, before the 101) to
// detaching from it: going online, the replay a resuming browser asked for, the live phase, and
// the teardown.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "routes/backend.hpp"
#include "routes/user_ws/live_phase.hpp"
#include "routes/user_ws/session_hold.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "util/coroutines.hpp"

namespace orvo::user_ws {

namespace {

namespace asio = boost::asio;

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

// The user's session is removed with its last socket, which marks the user offline. The
// removal's answer is named: g++ 12 resumes a coroutine spawned on its own with `if (co_await
// ...)` in a state it does not have (seen as SIGILL on the way out of a dropped upgrade).
asio::awaitable<void> leave_session(std::shared_ptr<AppState> state, std::uint64_t user_id,
                                    std::optional<std::string> identity) {
    const bool removed = co_await remove_session_if_unused(*state->sessions, user_id);
    if (removed) {
        co_await mark_connection(user_id, std::move(identity), false);
    }
}

// Lets go of an attachment where nothing can wait for the session map (a destructor): the
// receiving end and the count at once, the session (with the user's last socket, which marks
// the user offline) on a coroutine of its own. That coroutine is started from a handler of its
// own, never inside the coroutine whose frame is being destroyed.
void detach_later(AttachedSession& attached, const std::shared_ptr<AppState>& state,
                  std::uint64_t user_id, std::optional<std::string> identity,
                  const asio::any_io_executor& executor) {
    release_hold(attached, *state);
    asio::post(executor, [state, user_id, identity = std::move(identity), executor]() mutable {
        asio::co_spawn(executor, leave_session(state, user_id, std::move(identity)),
                       asio::detached);
    });
}

// Lets go of a connection's hold on its user's session should the connection end by an
// exception, and closes the socket. The normal way out takes the same steps in order and
// dismisses the guard first.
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
        detach_later(attached, state, user_id, identity, socket.get_executor());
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

SessionHold::SessionHold(std::shared_ptr<AppState> state, std::uint64_t user_id,
                         std::optional<std::string> identity, AttachedSession attached,
                         asio::any_io_executor executor)
    : state_(std::move(state)),
      user_id_(user_id),
      identity_(std::move(identity)),
      attached_(std::move(attached)),
      executor_(std::move(executor)) {}

asio::awaitable<std::shared_ptr<SessionHold>> SessionHold::attach(
    std::shared_ptr<AppState> state, std::uint64_t user_id, std::optional<std::string> identity) {
    AttachedSession attached = co_await attach_session(*state->sessions, user_id);
    state->ws_connection_started();
    const bool created = attached.created;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Made at once, so that an exception or a cancellation from here on detaches again.
    auto hold = std::make_shared<SessionHold>(state, user_id, std::move(identity),
                                              std::move(attached), executor);
    if (created) {
        co_await mark_connection(user_id, hold->identity(), true);
    }
    co_return hold;
}

SessionHold::~SessionHold() {
    if (!handed_over_) {
        detach_later(attached_, state_, user_id_, std::move(identity_), executor_);
    }
}

SessionHold::Attachment SessionHold::hand_over() {
    handed_over_ = true;
    return {std::move(attached_), std::move(identity_)};
}

asio::awaitable<void> handle_user_ws(UpgradedSocket socket, std::shared_ptr<SessionHold> hold,
                                     std::optional<std::uint64_t> resume_from,
                                     std::string user_name) {
    const std::shared_ptr<AppState> state = hold->state();
    const std::uint64_t user_id = hold->user_id();
    SessionHold::Attachment taken = hold->hand_over();
    hold.reset();
    AttachedSession& attached = taken.attached;
    const std::optional<std::string>& identity = taken.identity;
    DetachOnException guard{attached, state, user_id, identity, socket};
    std::optional<Forwarded> forwarded = Forwarded{attached.last_published_seq, std::nullopt};
    if (resume_from) {
        forwarded = co_await replay_missed(socket, attached, *resume_from);
    }
    if (forwarded) {
        LivePhase live(socket, *attached.receiver, *attached.session, user_id, identity,
                       std::move(user_name), *forwarded, state->ws_heartbeat);
        co_await live.run();
    }

    guard.dismissed = true;
    release_hold(attached, *state);
    co_await leave_session(state, user_id, std::move(taken.identity));
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace orvo::user_ws
