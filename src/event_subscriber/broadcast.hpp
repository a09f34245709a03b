#pragma once

// A multi-receiver broadcast channel for coroutines. The last published values sit in one ring
// shared by every receiving end, at most `capacity` of them and at most `max_bytes` by the sizes
// given with them (the newest is always kept); publishing never waits. A receiving end that falls
// behind the oldest value held learns how many it missed and continues with that value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/bounded_ring.hpp"

namespace orvo {

// What a receiving end was told instead of a value: it missed `missed` values.
struct Lagged {
    std::uint64_t missed;
};

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastChannel : public std::enable_shared_from_this<BroadcastChannel<T>> {
  public:
    explicit BroadcastChannel(std::size_t capacity, std::size_t max_bytes = SIZE_MAX)
        : ring_(capacity, max_bytes) {}

    // Stores `value`, which counts `bytes` against the byte budget, for every current receiving
    // end and wakes those that wait; the oldest values leave to stay within both bounds.
    // Dropped when no receiving end exists.
    void publish(T value, std::size_t bytes = 0) {
        std::lock_guard guard(mutex_);
        if (receivers_.empty()) {
            return;
        }
        ring_.push_back(std::move(value), bytes);
        for (BroadcastReceiver<T>* receiver : receivers_) {
            receiver->wake_locked();
        }
    }

    // A new receiving end that gets every value published from now on.
    std::unique_ptr<BroadcastReceiver<T>> subscribe() {
        return std::unique_ptr<BroadcastReceiver<T>>(
            new BroadcastReceiver<T>(this->shared_from_this()));
    }

    std::size_t receiver_count() const {
        std::lock_guard guard(mutex_);
        return receivers_.size();
    }

    std::size_t capacity() const { return ring_.capacity(); }

    // The values held and their bytes.
    std::size_t held() const {
        std::lock_guard guard(mutex_);
        return ring_.size();
    }
    std::size_t held_bytes() const {
        std::lock_guard guard(mutex_);
        return ring_.bytes();
    }

  private:
    friend class BroadcastReceiver<T>;

    mutable std::mutex mutex_;
    ByteBoundedRing<T> ring_;  // slots allocated as values arrive, up to the capacity
    std::vector<BroadcastReceiver<T>*> receivers_;
};

template <typename T>
class BroadcastReceiver {
  public:
    using Received = std::variant<T, Lagged>;

    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& other) = delete;

    ~BroadcastReceiver() {
        std::lock_guard guard(channel_->mutex_);
        auto& receivers = channel_->receivers_;
        receivers.erase(std::find(receivers.begin(), receivers.end(), this));
    }

    // The next value, or the number of values missed since the last receive.
    std::optional<Received> try_receive() {
        std::lock_guard guard(channel_->mutex_);
        return take_locked();
    }

    // Waits for the next value, or the number of values missed since the last receive.
    boost::asio::awaitable<Received> receive() {
        while (true) {
            if (auto received = try_receive()) {
                co_return std::move(*received);
            }
            co_await wait_ready(boost::asio::use_awaitable);
        }
    }

    // Waits until a value (or a lag report) can be taken, or notify() was called, then
    // completes `token` with no arguments on its own executor. Taking is left to try_receive,
    // so a consumer can drain several values after one wake-up. The wait ends only that way:
    // a consumer that stops calls notify().
    template <typename CompletionToken>
    auto wait_ready(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                boost::asio::any_io_executor executor =
                    boost::asio::get_associated_executor(handler);
                std::lock_guard guard(channel_->mutex_);
                waiter_executor_ = std::move(executor);
                // Swapped in: Boost 1.81's move assignment of a type-erased handler recurses.
                boost::asio::any_completion_handler<void()>(std::move(handler)).swap(waiter_);
                if (notified_ || next_ != channel_->ring_.tail()) {
                    wake_locked();
                }
            },
            token);
    }

    // Wakes a wait_ready() from the consumer's own side, for work that does not come through
    // the channel; with no wait under way, the next one ends at once.
    void notify() {
        std::lock_guard guard(channel_->mutex_);
        notified_ = true;
        wake_locked();
    }

  private:
    friend class BroadcastChannel<T>;

    explicit BroadcastReceiver(std::shared_ptr<BroadcastChannel<T>> channel)
        : channel_(std::move(channel)) {
        std::lock_guard guard(channel_->mutex_);
        next_ = channel_->ring_.tail();
        channel_->receivers_.push_back(this);
    }

    // Completes the wait under way, if any, on the waiter's executor. The handler is called
    // from a function posted there rather than posted itself: it is then where it must run,
    // and resumes without a second dispatch through its own type-erased executor (a fan-out
    // wakes a thousand sockets per event).
    void wake_locked() {
        if (waiter_) {
            notified_ = false;
            boost::asio::post(waiter_executor_,
                              [waiter = std::move(waiter_)]() mutable { std::move(waiter)(); });
        }
    }

    std::optional<Received> take_locked() {
        const auto& ring = channel_->ring_;
        if (next_ == ring.tail()) {
            return std::nullopt;
        }
        if (next_ < ring.head()) {
            const std::uint64_t missed = ring.head() - next_;
            next_ = ring.head();
            return Received(Lagged{missed});
        }
        return Received(ring.at(next_++));
    }

    std::shared_ptr<BroadcastChannel<T>> channel_;
    std::uint64_t next_ = 0;  // position of the next value this end receives
    // Guarded by the channel's mutex: the wait under way, and a notify() no wait has seen yet.
    // (A completion handler instead of a channel: an idle socket's receiver holds no queue.)
    boost::asio::any_completion_handler<void()> waiter_;
    boost::asio::any_io_executor waiter_executor_;  // where the waiter resumes
    bool notified_ = false;
};

}  // namespace orvo
