#pragma once

#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo {

// A reader-writer lock for coroutines that queues fairly: once a writer waits, readers that
// come after it wait behind it, so a steady stream of readers cannot starve a writer.
// Waiting never blocks a thread; a granted waiter resumes on its own executor.
class AsyncRwLock {
  public:
    template <bool Exclusive>
    class Guard;
    using SharedGuard = Guard<false>;
    using UniqueGuard = Guard<true>;

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<SharedGuard> lock_shared();
    boost::asio::awaitable<UniqueGuard> lock();

  private:
    struct Waiter {
        bool exclusive;
        boost::asio::any_io_executor executor;  // where the waiter resumes
        boost::asio::any_completion_handler<void()> resume;
    };

    bool try_acquire(bool exclusive);
    void release(bool exclusive);

    template <typename CompletionToken>
    auto async_acquire(bool exclusive, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void()>(
            [this, exclusive](auto handler) {
                boost::asio::any_io_executor executor =
                    boost::asio::get_associated_executor(handler);
                enqueue(Waiter{exclusive, std::move(executor),
                               boost::asio::any_completion_handler<void()>(std::move(handler))});
            },
            token);
    }
    void enqueue(Waiter waiter);
    static void resume(Waiter waiter);

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiting_;
};

// Holds one side of the lock until it is destroyed.
template <bool Exclusive>
class AsyncRwLock::Guard {
  public:
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
        if (lock_ != nullptr)
            lock_->release(Exclusive);
    }

  private:
    AsyncRwLock* lock_;
};

}  // namespace orvo
