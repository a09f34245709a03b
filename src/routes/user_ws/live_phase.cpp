#include "routes/user_ws/live_phase.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "routes/routes.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo::user_ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// One write takes at most this many event frames (plus a gap filled from the replay buffer).
constexpr std::size_t max_frames_per_write = 256;

template <typename Outcome, std::size_t... Index>
void rethrow_from(const Outcome& outcome, std::size_t which, std::index_sequence<Index...>) {
    ((Index == which && std::get<Index + 1>(outcome)
          ? std::rethrow_exception(std::get<Index + 1>(outcome))
          : void()),
     ...);
}

// Runs the activities side by side until the first ends, then stops the others and waits for
// them. One group for all: each nesting of `||` costs an idle socket another spawned coroutine
// and group state. The first activity's exception, if any, is rethrown.
template <typename... Activities>
asio::awaitable<void> first_of(asio::awaitable<Activities>... activities) {
    const auto executor = co_await asio::this_coro::executor;
    auto outcome = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(executor, std::move(activities), asio::deferred)...)
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = std::get<0>(outcome)[0];
    rethrow_from(outcome, first, std::make_index_sequence<sizeof...(Activities)>());
}

// A burst leaves the writer's vectors sized for up to 756 frames; an idle socket gives that
// memory back while it waits, small ones are kept for the next event.
void release_if_large(std::vector<Outbound>& batch, std::vector<ws::FrameHeader>& headers,
                      std::vector<asio::const_buffer>& pieces) {
    constexpr std::size_t kept_frames = 8;
    if (batch.capacity() > kept_frames)
        std::vector<Outbound>().swap(batch);
    if (headers.capacity() > kept_frames)
        std::vector<ws::FrameHeader>().swap(headers);
    if (pieces.capacity() > 3 * kept_frames)
        std::vector<asio::const_buffer>().swap(pieces);
}

}  // namespace

LivePhase::LivePhase(UpgradedSocket& socket, FrameReceiver& receiver, UserSession& session,
                     std::uint64_t user_id, Forwarded forwarded, WsHeartbeat heartbeat)
    : socket_(socket),
      receiver_(receiver),
      session_(session),
      user_id_(user_id),
      forwarded_(forwarded),
      heartbeat_(heartbeat),
      timer_(socket.get_executor()) {}

asio::awaitable<void> LivePhase::run() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // for the writer's immediate writes
    co_await first_of(writer(), reader(), timekeeper());
    if (close_reply_ && !write_cut_short_) {
        send_close_now();
    }
}

void LivePhase::stop() {
    stopped_ = true;
    timer_.cancel();
    receiver_.notify();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

// Hands the writer a frame that is not an event and wakes it.
void LivePhase::send_ping() {
    pending_ping_ = ping_frame();
    receiver_.notify();
}

void LivePhase::send_pong(SharedFrame payload) {
    pending_pong_ = std::move(payload);
    receiver_.notify();
}

// Takes the user's events waiting in the ring, in ascending seq and each once. A receiving end
// that fell behind fills the gap from the replay buffer; when the buffer no longer reaches back
// that far the browser is told to catch up ("too_old") and live events continue.
void LivePhase::take_events(std::vector<Outbound>& batch) {
    while (batch.size() < max_frames_per_write) {
        std::optional<FrameReceiver::Received> received = receiver_.try_receive();
        if (!received)
            return;
        if (std::holds_alternative<Lagged>(*received)) {
            auto replay = session_.replay_after(forwarded_.last_seq);
            if (const auto* reason = std::get_if<std::string_view>(&replay)) {
                batch.push_back(Outbound{resume_failed_frame(*reason), ws::Opcode::text});
                continue;
            }
            for (SharedFrame& frame : std::get<std::vector<SharedFrame>>(replay)) {
                take(batch, std::move(frame));
            }
            continue;
        }
        take(batch, std::move(std::get<SharedFrame>(*received)));
    }
}

void LivePhase::take(std::vector<Outbound>& batch, SharedFrame frame) {
    if (forwarded_.admit(*frame)) {
        batch.push_back(Outbound{std::move(frame), ws::Opcode::text});
    }
}

// Forwards events and writes the other frames: after one wake-up it takes everything waiting
// (a ping, a pong, events from the ring) and writes it in one system call, at
// once while the socket takes the bytes. While a browser reads slowly its events wait in the
// user's ring, where falling behind its 1,024 events or 4 MiB is reported as lag.
asio::awaitable<void> LivePhase::writer() {
    StopOnExit stop_on_exit{*this};
    std::vector<Outbound> batch;
    std::vector<ws::FrameHeader> headers;
    std::vector<asio::const_buffer> pieces;
    while (!stopped_) {
        batch.clear();
        if (pending_pong_)
            batch.push_back(Outbound{std::move(pending_pong_), ws::Opcode::pong});
        if (pending_ping_)
            batch.push_back(Outbound{std::move(pending_ping_), ws::Opcode::text});
        take_events(batch);
        if (batch.empty()) {
            release_if_large(batch, headers, pieces);
            co_await receiver_.wait_ready(asio::use_awaitable);
            continue;
        }
        gather(batch, headers, pieces);
        if (!co_await write_now_or_later(pieces))
            co_return;
    }
}

// Writes at once while the socket takes the bytes, which saves a round through the scheduler
// per write; only what the socket does not take waits for it.
asio::awaitable<bool> LivePhase::write_now_or_later(const std::vector<asio::const_buffer>& pieces) {
    boost::system::error_code error;
    const std::size_t written = socket_.write_some(pieces, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        error = {};
    }
    if (error) {
        co_return false;
    }
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(pieces);
    rest.consume(written);
    if (beast::buffer_bytes(rest) == 0) {
        co_return true;
    }
    auto [async_error, async_written] = co_await asio::async_write(socket_, rest, use_nothrow);
    write_cut_short_ = static_cast<bool>(async_error);  // maybe in the middle of a frame
    co_return !async_error;
}

// The heartbeat and the typing relays on one timer, so that an idle socket runs one activity
// for both: a ping every interval and its pong wanted within the grace, and the throttle's
// notices relayed as they fall due, one at a time and each within the backend call limit (one
// socket holds at most one backend connection for them). A relay under way holds the heartbeat
// back until it ends, at most that limit. The reader shares the strand: a notice offered while
// a relay is under way is seen when it ends, one offered while the timer runs cancels it.
asio::awaitable<void> LivePhase::timekeeper() {
    using Clock = std::chrono::steady_clock;
    StopOnExit stop_on_exit{*this};
    Clock::time_point next_ping = Clock::now() + heartbeat_.interval;
    std::optional<Clock::time_point> pong_due;  // while a ping waits for its pong
    while (!stopped_) {
        const Clock::time_point now = Clock::now();
        if (pong_due && now >= *pong_due) {
            if (!pong_seen_) {
                logging::routes_log().info("WS heartbeat timeout — closing socket user_id={}",
                                           user_id_);
                co_return;
            }
            pong_due.reset();
        }
        if (!pong_due && now >= next_ping) {
            next_ping += heartbeat_.interval;
            pong_seen_ = false;
            send_ping();
            pong_due = now + heartbeat_.grace;
            continue;
        }
        if (std::optional<TypingNotice> notice = throttle_.take_due(now)) {
            co_await rpc_call("typing.relay",
                              json_object("caller_id", user_id_, "channel_id", notice->channel_id,
                                          "kind", notice->kind, "user_name", notice->user_name),
                              std::nullopt);
            continue;
        }
        timer_.expires_at(std::min(pong_due.value_or(next_ping),
                                   throttle_.next_due().value_or(Clock::time_point::max())));
        co_await timer_.async_wait(use_nothrow);
    }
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
