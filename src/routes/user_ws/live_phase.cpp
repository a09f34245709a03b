#include "routes/user_ws/live_phase.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo::user_ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// One write takes at most this many event frames (plus a gap filled from the replay buffer).
constexpr std::size_t max_frames_per_write = 256;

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
                     std::uint64_t user_id, const std::optional<std::string>& identity,
                     std::string user_name, Forwarded forwarded, WsHeartbeat heartbeat)
    : socket_(socket),
      receiver_(receiver),
      session_(session),
      user_id_(user_id),
      identity_(identity),
      user_name_(std::move(user_name)),
      forwarded_(forwarded),
      heartbeat_(heartbeat),
      timer_(socket.get_executor()) {}

asio::awaitable<void> LivePhase::run() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // for the writer's immediate writes
    started_beside();
    asio::co_spawn(socket_.get_executor(), reader(), [this](std::exception_ptr error) {
        stop();
        ended_beside(error);
    });
    next_ping_ = Clock::now() + heartbeat_.interval;
    keep_time();
    try {
        co_await writer();
    } catch (...) {
        error_ = std::current_exception();
    }
    stop();
    co_await others_ended();
    if (error_) {
        std::rethrow_exception(error_);
    }
    if (close_reply_ && !write_cut_short_) {
        send_close_now();
    }
}

void LivePhase::stop() {
    stopped_ = true;
    timer_.cancel();
    relay_cancel_.emit(asio::cancellation_type::terminal);
    receiver_.notify();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

void LivePhase::ended_beside(std::exception_ptr error) {
    if (error && !error_) {
        error_ = std::move(error);
    }
    if (--running_beside_ == 0 && on_others_ended_) {
        // Posted: the live phase may end, and with it this object, only once the handler that
        // called here has returned.
        asio::any_completion_handler<void()> resume = std::move(on_others_ended_);  // empties it
        asio::post(socket_.get_executor(), std::move(resume));
    }
}

asio::awaitable<void> LivePhase::others_ended() {
    if (running_beside_ == 0) {
        co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            // Swapped in: Boost 1.81's move assignment of any_completion_handler recurses.
            asio::any_completion_handler<void()>(std::move(handler)).swap(on_others_ended_);
        },
        asio::use_awaitable);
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
        const WriteNow now = write_now(pieces);
        if (now.failed)
            co_return;
        if (now.written < beast::buffer_bytes(pieces) && !co_await write_later(pieces, now.written))
            co_return;
    }
}

// Writes at once while the socket takes the bytes, which saves a round through the scheduler
// per write; only what the socket does not take waits for it. Most writes end here, so this
// part is not a coroutine (a frame to allocate per write).
LivePhase::WriteNow LivePhase::write_now(const std::vector<asio::const_buffer>& pieces) {
    boost::system::error_code error;
    const std::size_t written = socket_.write_some(pieces, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        return {false, 0};
    }
    if (error) {
        return {true, 0};
    }
    return {false, written};
}

asio::awaitable<bool> LivePhase::write_later(const std::vector<asio::const_buffer>& pieces,
                                             std::size_t written) {
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(pieces);
    rest.consume(written);
    auto [async_error, async_written] = co_await asio::async_write(socket_, rest, use_nothrow);
    write_cut_short_ = static_cast<bool>(async_error);  // maybe in the middle of a frame
    co_return !async_error;
}

}  // namespace orvo::user_ws
