// Sessions, the broadcast ring and the reader-writer lock, including under real threads (this
// file also runs under ThreadSanitizer).

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "event_subscriber/event_subscriber.hpp"
#include "run_awaitable.hpp"

namespace orvo {
namespace {

namespace asio = boost::asio;

events::UserEvent deleted(std::uint64_t message_id) {
    return events::MessageDeleted{message_id, 3};
}

std::vector<std::uint64_t> seqs_of(const std::vector<SharedFrame>& frames) {
    std::vector<std::uint64_t> seqs;
    for (const auto& frame : frames) seqs.push_back(frame->seq);
    return seqs;
}

TEST(UserSession, NumbersEventsAndWritesTheirJson) {
    asio::io_context context;
    UserSession session;
    auto receiver = session.subscribe(context.get_executor());
    session.publish(deleted(42));
    session.publish(deleted(43));
    const auto first = receiver->try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<SharedFrame>(*first)->json,
              R"({"seq":1,"type":"message.deleted","message_id":42,"channel_id":3})");
    EXPECT_EQ(std::get<SharedFrame>(*receiver->try_receive())->seq, 2u);
    EXPECT_FALSE(receiver->try_receive());
    EXPECT_EQ(session.last_seq(), 2u);
}

TEST(UserSession, ReplayRules) {
    UserSession empty;
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{5}, UINT64_MAX}) {
        EXPECT_EQ(std::get<std::string_view>(empty.replay_after(n)), "no_buffer");
    }

    UserSession session;
    for (std::uint64_t i = 1; i <= 501; ++i) session.publish(deleted(i));
    struct Case {
        std::uint64_t last_seen;
        std::optional<std::string_view> failure;
        std::size_t count;
        std::uint64_t first;
    };
    const std::vector<Case> cases{
        {0, "too_old", 0, 0},          {1, std::nullopt, 500, 2},  {400, std::nullopt, 101, 401},
        {500, std::nullopt, 1, 501},   {501, std::nullopt, 0, 0},  {9999, std::nullopt, 0, 0},
        {UINT64_MAX, "too_old", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_seen);
        auto result = session.replay_after(c.last_seen);
        if (c.failure) {
            EXPECT_EQ(std::get<std::string_view>(result), *c.failure);
            continue;
        }
        const auto seqs = seqs_of(std::get<std::vector<SharedFrame>>(result));
        ASSERT_EQ(seqs.size(), c.count);
        for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], c.first + i);
    }
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
    asio::io_context context;
    auto channel = std::make_shared<BroadcastChannel<int>>(4);
    channel->publish(0);  // nobody listens: dropped
    auto slow = channel->subscribe(context.get_executor());
    auto fast = channel->subscribe(context.get_executor());
    EXPECT_EQ(channel->receiver_count(), 2u);
    for (int i = 1; i <= 6; ++i) {
        channel->publish(i);
        EXPECT_EQ(std::get<int>(*fast->try_receive()), i);
    }
    EXPECT_EQ(std::get<Lagged>(*slow->try_receive()).missed, 2u);
    for (int expected = 3; expected <= 6; ++expected) {
        EXPECT_EQ(std::get<int>(*slow->try_receive()), expected);
    }
    EXPECT_FALSE(slow->try_receive());
    fast.reset();
    EXPECT_EQ(channel->receiver_count(), 1u);
}

TEST(Broadcast, WaitingReceiversWakeAcrossThreads) {
    asio::thread_pool pool(2);
    auto channel = std::make_shared<BroadcastChannel<int>>(1024);
    constexpr int count = 20000;
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<BroadcastReceiver<int>>> receivers;
    for (int r = 0; r < 4; ++r) {
        receivers.push_back(channel->subscribe(asio::make_strand(pool)));
    }
    std::atomic<std::uint64_t> total_missed{0};
    for (auto& receiver : receivers) {
        asio::co_spawn(asio::make_strand(pool),
                       [&, receiver = receiver.get()]() -> asio::awaitable<void> {
                           int last = 0;
                           while (last < count) {
                               auto received = co_await receiver->receive();
                               if (auto* lag = std::get_if<Lagged>(&received)) {
                                   total_missed += lag->missed;
                                   continue;
                               }
                               const int value = std::get<int>(received);
                               EXPECT_GT(value, last);
                               last = value;
                           }
                           ++finished;
                       },
                       asio::detached);
    }
    for (int i = 1; i <= count; ++i) channel->publish(i);
    pool.join();
    EXPECT_EQ(finished, 4);
}

TEST(SessionMap, AttachAndRemoveFollowTheReceivers) {
    asio::io_context context;
    SessionMap map;
    auto first = test::run_awaitable(attach_session(map, 7, context.get_executor()));
    auto second = test::run_awaitable(attach_session(map, 7, context.get_executor()));
    EXPECT_TRUE(first.created);
    EXPECT_FALSE(second.created);
    EXPECT_EQ(first.session, second.session);

    events::Envelope envelope{{7, 7, 8}, deleted(1)};
    test::run_awaitable(fanout_to_users(envelope, map));
    EXPECT_EQ(std::get<SharedFrame>(*second.receiver->try_receive())->seq, 1u);
    EXPECT_EQ(std::get<SharedFrame>(*second.receiver->try_receive())->seq, 2u);
    EXPECT_EQ(second.last_published_seq, 0u);

    first.receiver.reset();
    EXPECT_FALSE(test::run_awaitable(remove_session_if_unused(map, 7)));
    second.receiver.reset();
    EXPECT_TRUE(test::run_awaitable(remove_session_if_unused(map, 7)));
    EXPECT_FALSE(test::run_awaitable(remove_session_if_unused(map, 7)));

    auto again = test::run_awaitable(attach_session(map, 7, context.get_executor()));
    EXPECT_TRUE(again.created);
    test::run_awaitable(fanout_to_users(envelope, map));
    EXPECT_EQ(std::get<SharedFrame>(*again.receiver->try_receive())->seq, 1u);
}

TEST(AsyncRwLock, QueuedWriterHoldsBackLaterReaders) {
    asio::io_context context;
    AsyncRwLock lock;
    std::vector<std::string> order;
    auto reader = [&](std::string name, bool hold) -> asio::awaitable<void> {
        auto guard = co_await lock.lock_shared();
        order.push_back(name);
        if (hold) {
            asio::steady_timer wait(context, std::chrono::milliseconds(20));
            co_await wait.async_wait(asio::use_awaitable);
        }
    };
    auto writer = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        order.push_back("writer");
    };
    asio::co_spawn(context, reader("first reader", true), asio::detached);
    asio::co_spawn(context, writer(), asio::detached);
    asio::co_spawn(context, reader("later reader", false), asio::detached);
    context.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first reader", "writer", "later reader"}));
}

TEST(AsyncRwLock, ExclusiveAcrossThreads) {
    asio::thread_pool pool(4);
    AsyncRwLock lock;
    int shared_counter = 0;  // written only under the exclusive side
    std::atomic<int> readers_inside{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(asio::make_strand(pool), [&, i]() -> asio::awaitable<void> {
            if (i % 3 == 0) {
                auto guard = co_await lock.lock();
                if (readers_inside != 0) overlap = true;
                ++shared_counter;
            } else {
                auto guard = co_await lock.lock_shared();
                ++readers_inside;
                [[maybe_unused]] volatile int seen = shared_counter;
                --readers_inside;
            }
        }, asio::detached);
    }
    pool.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(shared_counter, 67);
}

}  // namespace
}  // namespace orvo
