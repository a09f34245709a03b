/*
 * Grants coroutines shared or exclusive access, suspending them while they wait. An acquirer first
 * tries to take the lock at once and otherwise goes through enqueue; release then hands the lock
 * to waiters at the front of the queue. The mutex covers only the counts and the queue, and
 * handlers are posted after it is let go.
 */
#include "event_subscriber/async_rw_lock.hpp"

#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace orvo {

namespace asio = boost::asio;

bool AsyncRwLock::try_acquire(bool exclusive) {
    std::lock_guard guard(mutex_);
    const bool free = !writer_ && waiting_.empty() && (!exclusive || readers_ == 0);
    if (free) {
        exclusive ? void(writer_ = true) : void(++readers_);
    }
    return free;
}

void AsyncRwLock::resume(Waiter waiter) {
    asio::post(waiter.executor,
               [resume = std::move(waiter.resume)]() mutable { std::move(resume)(); });
}

void AsyncRwLock::enqueue(Waiter waiter) {
    {
        std::lock_guard guard(mutex_);
        // Checked again because the lock may have been released since try_acquire failed;
        // otherwise the waiter could queue on a free lock with no release left to wake it.
        const bool free = !writer_ && waiting_.empty() && (!waiter.exclusive || readers_ == 0);
        if (!free) {
            waiting_.push_back(std::move(waiter));
            return;
        }
        waiter.exclusive ? void(writer_ = true) : void(++readers_);
    }
    resume(std::move(waiter));
}

void AsyncRwLock::release(bool exclusive) {
    std::vector<Waiter> granted;
    {
        std::lock_guard guard(mutex_);
        exclusive ? void(writer_ = false) : void(--readers_);
        // Grant in arrival order: one writer once nobody holds the lock, or every reader at the
        // front of the queue while no writer holds it.
        while (!waiting_.empty() && !writer_) {
            // With R, R, W, R queued when a writer releases, both leading readers are granted and
            // W ends the loop, keeping the last R behind it.
            Waiter& next = waiting_.front();
            if (next.exclusive) {
                if (readers_ > 0)
                    break;
                // Ownership is recorded before the waiter runs, so nobody can slip in between and
                // lock() needs no recheck after resuming.
                writer_ = true;
            } else {
                ++readers_;
            }
            granted.push_back(std::move(next));
            waiting_.pop_front();
        }
    }
    for (Waiter& waiter : granted) {
        resume(std::move(waiter));
    }
}

asio::awaitable<AsyncRwLock::SharedGuard> AsyncRwLock::lock_shared() {
    if (!try_acquire(false)) {
        co_await async_acquire(false, asio::use_awaitable);
    }
    co_return SharedGuard(this);
}

asio::awaitable<AsyncRwLock::UniqueGuard> AsyncRwLock::lock() {
    if (!try_acquire(true)) {
        co_await async_acquire(true, asio::use_awaitable);
    }
    co_return UniqueGuard(this);
}

}  // namespace orvo
