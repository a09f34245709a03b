// The timekeeper: the heartbeat and the typing relays on one timer, run by the timer's
// completion handler rather than a coroutine of its own, so that an idle socket pays for one
// timer wait. A ping goes out every interval and its pong is wanted within the grace; the
// throttle's notices are relayed as they fall due, one at a time, each within the backend call
// limit (one socket holds at most one backend connection for them).

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "routes/backend.hpp"
#include "routes/router.hpp"
#include "routes/user_ws/live_phase.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo::user_ws {

namespace {

namespace asio = boost::asio;

// The name is the user's own, from the identity check; a "stop" names nobody. The call carries
// the identity the socket was admitted with.
asio::awaitable<void> relay_typing(std::uint64_t user_id, std::optional<std::string> identity,
                                   TypingNotice notice, std::string user_name) {
    if (notice.kind != "start")
        user_name.clear();
    co_await rpc_call("typing.relay",
                      json_object("caller_id", user_id, "channel_id", notice.channel_id, "kind",
                                  notice.kind, "user_name", user_name),
                      std::move(identity));
}

}  // namespace

// Does what is due now and sets the timer to the next deadline. It runs when the timer
// expires, when a relay ends and when the reader offers a notice to the throttle; setting the
// timer again cancels the wait before, whose handler then does nothing.
void LivePhase::keep_time() {
    if (stopped_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (pong_due_ && now >= *pong_due_) {
        if (!pong_seen_) {
            logging::routes_log().info("WS heartbeat timeout — closing socket user_id={}",
                                       user_id_);
            stop();
            return;
        }
        pong_due_.reset();
    }
    if (!pong_due_ && now >= next_ping_) {
        next_ping_ += heartbeat_.interval;
        pong_seen_ = false;
        send_ping();
        pong_due_ = now + heartbeat_.grace;
    }
    if (!relaying_) {
        if (std::optional<TypingNotice> notice = throttle_.take_due(now)) {
            relay(std::move(*notice));
        }
    }
    Clock::time_point deadline = pong_due_.value_or(next_ping_);
    if (!relaying_) {
        deadline = std::min(deadline, throttle_.next_due().value_or(Clock::time_point::max()));
    }
    timer_.expires_at(deadline);
    started_beside();
    timer_.async_wait([this](boost::system::error_code error) {
        if (!error) {
            keep_time();
        }
        ended_beside(nullptr);
    });
}

// The relay runs beside the heartbeat; when it ends, the next notice due may go.
void LivePhase::relay(TypingNotice notice) {
    relaying_ = true;
    started_beside();
    asio::co_spawn(
        socket_.get_executor(), relay_typing(user_id_, identity_, std::move(notice), user_name_),
        asio::bind_cancellation_slot(relay_cancel_.slot(), [this](std::exception_ptr error) {
            relaying_ = false;
            keep_time();
            ended_beside(error);
        }));
}

}  // namespace orvo::user_ws

namespace orvo {

WsHeartbeat ws_heartbeat_setting(const std::optional<std::string>& text) {
    WsHeartbeat heartbeat;
    if (!text) {
        return heartbeat;
    }
    const std::size_t comma = text->find(',');
    const auto interval = parse_u64_param(std::string_view(*text).substr(0, comma));
    const auto grace = comma == std::string::npos
                           ? std::nullopt
                           : parse_u64_param(std::string_view(*text).substr(comma + 1));
    if (interval && grace && *interval > 0) {
        heartbeat.interval = std::chrono::milliseconds(*interval);
        heartbeat.grace = std::chrono::milliseconds(*grace);
    }
    return heartbeat;
}

}  // namespace orvo
