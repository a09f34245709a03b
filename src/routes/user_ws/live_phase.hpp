#pragma once
// One user WebSocket's live phase: the writer (which also forwards the user's events), the
// reader of the browser's frames and the timekeeper (the heartbeat and the typing relays), on
// the connection's strand until the first of them ends, which stops the others (a relay under
// way is abandoned). The writer runs in the live phase's own coroutine and the reader in one
// beside it; the timekeeper is the timer's completion handler, with a coroutine of its own only
// while a relay is under way: every coroutine spawned per socket costs an idle socket about
// 0.65 KB. The reader's side is in inbound_frames.cpp, the timekeeper in timekeeper.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "app/app_state.hpp"
#include "event_subscriber/user_session.hpp"
#include "routes/user_ws/outbound.hpp"
#include "routes/user_ws/typing_throttle.hpp"

namespace orvo::user_ws {

class LivePhase {
  public:
    // `identity` is the X-Orvo-User value the socket was admitted with and `user_name` the
    // user's own name: every typing relay carries both (the browser's frames name nobody).
    LivePhase(UpgradedSocket& socket, FrameReceiver& receiver, UserSession& session,
              std::uint64_t user_id, const std::optional<std::string>& identity,
              std::string user_name, Forwarded forwarded, WsHeartbeat heartbeat);

    // Runs until the browser leaves, breaks the protocol or misses a heartbeat, or a write
    // fails; then answers a close or a violation with a close frame if the socket takes it.
    boost::asio::awaitable<void> run();

  private:
    using Clock = std::chrono::steady_clock;

    // Ends every activity: whatever they wait on completes at once.
    void stop();

    // The activities beside the writer (the reader, the timer's waits, a relay) are counted
    // from their start to their completion handler; the live phase ends only once none is
    // left, since each refers to it. The first exception is kept and rethrown by run().
    void started_beside() { ++running_beside_; }
    void ended_beside(std::exception_ptr error);
    boost::asio::awaitable<void> others_ended();

    // The writer's side (live_phase.cpp).
    void send_ping();
    void send_pong(SharedFrame payload);
    void take_events(std::vector<Outbound>& batch);
    void take(std::vector<Outbound>& batch, SharedFrame frame);
    boost::asio::awaitable<void> writer();
    struct WriteNow {
        bool failed = false;
        std::size_t written = 0;
    };
    WriteNow write_now(const std::vector<boost::asio::const_buffer>& pieces);
    boost::asio::awaitable<bool> write_later(const std::vector<boost::asio::const_buffer>& pieces,
                                             std::size_t written);

    // The timekeeper's side (timekeeper.cpp).
    void keep_time();
    void relay(TypingNotice notice);

    // The reader's side (inbound_frames.cpp).
    boost::asio::awaitable<void> reader();
    boost::asio::awaitable<bool> read_more(boost::beast::flat_buffer& buffer);
    void on_text(const std::string& text);
    void fail(std::uint16_t code);
    void send_close_now();

    UpgradedSocket& socket_;
    FrameReceiver& receiver_;
    UserSession& session_;
    std::uint64_t user_id_;
    // X-Orvo-User of the upgrade, for the typing relays; held by the connection's coroutine.
    const std::optional<std::string>& identity_;
    std::string user_name_;
    Forwarded forwarded_;
    WsHeartbeat heartbeat_;
    // The frames that are not events, waiting for the writer: the heartbeat's ping, and the
    // answer to the browser's latest ping (a pong may answer the latest of several pings).
    SharedFrame pending_ping_;
    SharedFrame pending_pong_;
    TypingThrottle throttle_;
    boost::asio::steady_timer timer_;  // set to the timekeeper's next deadline
    Clock::time_point next_ping_;
    std::optional<Clock::time_point> pong_due_;  // while a ping waits for its pong
    std::atomic<bool> pong_seen_{true};
    bool relaying_ = false;
    boost::asio::cancellation_signal relay_cancel_;  // abandons the relay under way
    std::size_t running_beside_ = 0;
    boost::asio::any_completion_handler<void()> on_others_ended_;
    std::exception_ptr error_;
    SharedFrame close_reply_;
    bool write_cut_short_ = false;  // a write failed part-way: no frame may follow it
    bool stopped_ = false;
};

}  // namespace orvo::user_ws
