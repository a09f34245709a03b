#pragma once
// The time limits of one connection, kept by one timer rather than a timer per operation:
// starting an operation only moves a deadline, and the watchdog, when it wakes, either acts on
// a deadline that has passed or sleeps on until the earliest one now set. A busy keep-alive
// connection thus costs no timer work per request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "util/coroutines.hpp"

namespace orvo {

class Watchdog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Watchdog(const boost::asio::any_io_executor& executor)
        : timer_(executor, Clock::time_point::max()) {}

    // A deadline moved: the watch wakes to re-arm when it sleeps until a later time.
    void deadline_moved(Clock::time_point earliest) {
        if (!stopped_ && earliest < armed_) {
            timer_.cancel();
        }
    }

    // Ends the watch (the connection is over); nothing is called after this.
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

    // Sleeps until `earliest_deadline()` has passed and then calls `on_due(now)`, until that
    // returns false or the watchdog is stopped. `earliest_deadline` is read again on every
    // wake-up, so deadlines moved later need no wake-up at all.
    template <class EarliestDeadline, class OnDue>
    boost::asio::awaitable<void> watch(EarliestDeadline earliest_deadline, OnDue on_due) {
        while (!stopped_) {
            armed_ = earliest_deadline();
            timer_.expires_at(armed_);
            co_await timer_.async_wait(use_nothrow);
            if (stopped_) {
                break;
            }
            const auto now = Clock::now();
            if (now >= earliest_deadline() && !on_due(now)) {
                break;
            }
        }
    }

  private:
    boost::asio::steady_timer timer_;
    Clock::time_point armed_ = Clock::time_point::max();  // what the watch sleeps until
    bool stopped_ = false;
};

}  // namespace orvo
