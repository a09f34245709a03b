// Sessions, the broadcast ring and the reader-writer lock, including under real threads (this
// file also runs under ThreadSanitizer).

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "event_subscriber/event_subscriber.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "run_awaitable.hpp"

namespace orvo {
namespace {

namespace asio = boost::asio;

// The channel is fixed at 3, which is why the expected JSON texts end in "channel_id":3. These
// events are tiny, so tests built on them reach the limits on count long before those on bytes.
events::UserEvent deleted(std::uint64_t message_id) {
    return events::MessageDeleted{message_id, 3};
}

std::vector<std::uint64_t> seqs_of(const std::vector<SharedFrame>& frames) {
    std::vector<std::uint64_t> seqs;
    for (const auto& frame : frames)
        seqs.push_back(frame->seq);
    return seqs;
}

TEST(UserSession, NumbersEventsAndWritesTheirJson) {
    asio::io_context context;
    UserSession session;
    // Subscribing comes before publishing, because a receiver gets only what is published after it
    // exists.
    auto receiver = session.subscribe();
    session.publish(deleted(42));
    session.publish(deleted(43));
    const auto first = receiver->try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<SharedFrame>(*first)->text(),
              R"({"seq":1,"type":"message.deleted","message_id":42,"channel_id":3})");
    // The second event is still queued behind the first. The next call then returns an empty
    // optional, not an error, which is how the draining loops in the other tests know when to end.
    EXPECT_EQ(std::get<SharedFrame>(*receiver->try_receive())->seq, 2u);
    EXPECT_FALSE(receiver->try_receive());
    EXPECT_EQ(session.last_seq(), 2u);
}

TEST(UserSession, ReplayRules) {
    UserSession empty;
    // A session that has published nothing has no position to resume from, so even 0 answers
    // "no_buffer" rather than an empty replay.
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{5}, UINT64_MAX}) {
        EXPECT_EQ(std::get<std::string_view>(empty.replay_after(n)), "no_buffer");
    }

    UserSession session;
    // One event more than the buffer holds: seq 1 is pushed out and 2 to 501 remain, 500 frames.
    for (std::uint64_t i = 1; i <= 501; ++i)
        session.publish(deleted(i));
    struct Case {
        std::uint64_t last_seen;
        std::optional<std::string_view> failure;
        std::size_t count;
        std::uint64_t first;
    };
    // A replay starts at last_seen + 1, which must still be held. After 0 it would need seq 1,
    // which is gone; after 1 it gives all 500; after 400 it gives 401 to 501, 101 frames. Being up
    // to date (501) is a success with no frames, while 9999 lies beyond anything published.
    // UINT64_MAX answers "too_old" instead, in line with its successor wrapping round to 0.
    const std::vector<Case> cases{
        {0, "too_old", 0, 0},          {1, std::nullopt, 500, 2}, {400, std::nullopt, 101, 401},
        {500, std::nullopt, 1, 501},   {501, std::nullopt, 0, 0}, {9999, "no_buffer", 0, 0},
        {UINT64_MAX, "too_old", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_seen);
        auto result = session.replay_after(c.last_seen);
        if (c.failure) {
            EXPECT_EQ(std::get<std::string_view>(result), *c.failure);
            // A failed replay holds a reason and no frames, so the std::get below would throw for
            // it.
            continue;
        }
        const auto seqs = seqs_of(std::get<std::vector<SharedFrame>>(result));
        ASSERT_EQ(seqs.size(), c.count);
        // Replayed seqs must be contiguous as well as ascending: after 400, index 0 is 401 and
        // index 100 is 501.
        for (std::size_t i = 0; i < seqs.size(); ++i)
            EXPECT_EQ(seqs[i], c.first + i);
    }
}

// Seqs of replayed frames, a gap marker written as "gap@{seq}".
std::vector<std::string> replay_text(const UserSession& session, std::uint64_t last_seen) {
    auto result = session.replay_after(last_seen);
    // A failure becomes a list of one element, the reason itself, so callers can compare both
    // outcomes with the same kind of expected value.
    if (const auto* reason = std::get_if<std::string_view>(&result))
        return {std::string(*reason)};
    std::vector<std::string> text;
    for (const auto& frame : std::get<std::vector<SharedFrame>>(result)) {
        text.push_back(frame->gap ? "gap@" + std::to_string(frame->seq)
                                  : std::to_string(frame->seq));
    }
    return text;
}

TEST(UserSession, GapMarkersTravelLiveAndInTheReplay) {
    asio::io_context context;
    UserSession session;
    session.publish_gap();  // before any event: a socket that began at 0 missed everything
    // The receiver joins after the first marker, so the live list below starts at "1", while a
    // replay from 0 still contains "gap@0".
    auto receiver = session.subscribe();
    for (std::uint64_t i = 1; i <= 3; ++i)
        session.publish(deleted(i));
    // A marker takes no number of its own. It carries the seq of the last event before it, here 3,
    // and the next event is still 4.
    session.publish_gap();
    session.publish(deleted(4));
    session.publish(deleted(5));

    std::vector<std::string> live;
    while (auto received = receiver->try_receive()) {
        const SharedFrame& frame = std::get<SharedFrame>(*received);
        // For a marker the whole text is kept, so the comparison also fixes what goes over the
        // wire: a resume.failed message without a seq field.
        live.push_back(frame->gap ? frame->text() : std::to_string(frame->seq));
    }
    EXPECT_EQ(live,
              (std::vector<std::string>{
                  "1", "2", "3", R"({"reason":"events_gap","type":"resume.failed"})", "4", "5"}));
    EXPECT_EQ(session.last_seq(), 5u);

    using Texts = std::vector<std::string>;
    // An event is replayed when its seq is greater than last_seen, a marker already when its seq
    // is equal to it. So 3 still gets gap@3, while 4 is past that marker and gets only event 5.
    const std::vector<std::pair<std::uint64_t, Texts>> cases{
        {0, {"gap@0", "1", "2", "3", "gap@3", "4", "5"}},
        {2, {"3", "gap@3", "4", "5"}},
        {3, {"gap@3", "4", "5"}},  // saw the last event before the gap, maybe not the marker
        {4, {"5"}},
        {5, {}},
    };
    for (const auto& [last_seen, expected] : cases) {
        SCOPED_TRACE(last_seen);
        EXPECT_EQ(replay_text(session, last_seen), expected);
    }
}

TEST(UserSession, GapMarkerAtTheFrontOfAFullBuffer) {
    UserSession session;
    for (std::uint64_t i = 1; i <= 10; ++i)
        session.publish(deleted(i));
    session.publish_gap();  // after seq 10
    // This adds replay_capacity - 1 events, which together with the marker fill the buffer
    // exactly. With 500 places that is 11 to 509, 499 events and one marker.
    for (std::uint64_t i = 11; i < 10 + UserSession::replay_capacity; ++i)
        session.publish(deleted(i));
    // The buffer now starts with the marker: event 10 has left it.
    EXPECT_EQ(replay_text(session, 9), std::vector<std::string>{"too_old"});
    // Seq 10 itself is gone, but a client that saw it needs only what follows, and the marker is
    // the first of that. One event earlier, at 9, the replay would need event 10 and fails.
    const auto from_ten = replay_text(session, 10);
    ASSERT_EQ(from_ten.size(), UserSession::replay_capacity);
    EXPECT_EQ(from_ten.front(), "gap@10");
    EXPECT_EQ(from_ten[1], "11");
}

TEST(Subscriber, RetryDelayDoublesUntilAConnectionWorks) {
    using std::chrono::seconds;
    // The last field is how long the connection lasted. It is empty here because no connection was
    // made at all.
    const ReaderExit refused{"No such file or directory (os error 2)", false, {}};
    const ReaderExit closed_at_once{"unexpected end of file", false, std::chrono::milliseconds(5)};
    // This one lasted no longer than closed_at_once, but something arrived over it, and that alone
    // resets the delay.
    const ReaderExit delivered{"unexpected end of file", true, std::chrono::milliseconds(5)};
    // Nothing arrived, yet 30 seconds of standing connection also count as working, so a quiet
    // server is not punished with long delays.
    const ReaderExit quiet_but_long{"unexpected end of file", false, seconds(30)};
    struct Case {
        seconds last;
        ReaderExit ended;
        seconds next;
    };
    // The delay starts at 1 second, doubles after each failure and stops at 30: 16 would give 32
    // and is cut to 30. Being accepted and closed at once counts as a failure, so 4 becomes 8. A
    // connection that worked brings even 30 back to 1.
    const std::vector<Case> cases{
        {seconds(0), refused, seconds(1)},        {seconds(1), refused, seconds(2)},
        {seconds(16), refused, seconds(30)},      {seconds(30), refused, seconds(30)},
        {seconds(4), closed_at_once, seconds(8)}, {seconds(30), delivered, seconds(1)},
        {seconds(0), delivered, seconds(1)},      {seconds(30), quiet_but_long, seconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ended.error + " after " + std::to_string(c.last.count()) + "s");
        EXPECT_EQ(next_retry_delay(c.last, c.ended), c.next);
    }
}

TEST(Subscriber, AGapReachesEveryOpenSessionBeforeItsNextEvent) {
    asio::io_context context;
    SessionMap map;
    auto five = test::run_awaitable(attach_session(map, 5));
    auto six = test::run_awaitable(attach_session(map, 6));
    // Only user 5 gets this event, so the two sessions stand at different seqs, 1 and 0, when the
    // gap is announced.
    test::run_awaitable(fanout_to_users(events::Envelope{{5}, deleted(1)}, map));
    // The announcement names no recipients: it goes to every session in the map, including that of
    // user 6, which has had no event yet.
    test::run_awaitable(announce_gap(map));
    test::run_awaitable(fanout_to_users(events::Envelope{{5, 6}, deleted(2)}, map));
    // Pointers are used so that the loop works on the two attachments themselves, and so that the
    // address can tell below which user's list to expect.
    for (auto* attached : {&five, &six}) {
        std::vector<std::pair<bool, std::uint64_t>> got;  // (gap, seq)
        while (auto received = attached->receiver->try_receive()) {
            const SharedFrame& frame = std::get<SharedFrame>(*received);
            got.emplace_back(frame->gap, frame->seq);
        }
        const bool is_five = attached == &five;
        // User 5 sees event 1, a marker at 1 and event 2. User 6 sees a marker at 0 and then its
        // own event 1, since each session numbers for itself.
        const std::vector<std::pair<bool, std::uint64_t>> expected =
            is_five ? std::vector<std::pair<bool, std::uint64_t>>{{false, 1}, {true, 1}, {false, 2}}
                    : std::vector<std::pair<bool, std::uint64_t>>{{true, 0}, {false, 1}};
        EXPECT_EQ(got, expected) << (is_five ? "user 5" : "user 6");
    }
}

// The letter x needs no escaping in JSON, so each byte asked for adds exactly one byte to the
// frame's text.
events::UserEvent created_with_text(std::uint64_t id, std::size_t bytes) {
    return events::MessageCreated{nlohmann::json{{"id", id}, {"text", std::string(bytes, 'x')}}};
}

TEST(UserSession, ReplayBufferKeepsAtMostFourMiB) {
    asio::io_context context;
    UserSession session;
    auto receiver = session.subscribe();
    // Each frame is a little over 39000 bytes. 4 MiB is 4194304 bytes, which holds about 107 of
    // them, far fewer than the 500 the count would allow; hence the range of 100 to 120 below.
    constexpr std::size_t text_bytes = 39000;
    for (std::uint64_t i = 1; i <= 1600; ++i)
        session.publish(created_with_text(i, text_bytes));
    // Counts bound small events; bytes bound these.
    EXPECT_LE(session.replay_bytes(), UserSession::replay_max_bytes);
    EXPECT_LE(session.live_bytes(), UserSession::live_max_bytes);
    // Frames are dropped only until the rest fits. As one frame is smaller than 40000 bytes, the
    // full buffer can be short of its limit by no more than that.
    EXPECT_GT(session.replay_bytes(), UserSession::replay_max_bytes - 40000);
    const std::size_t kept = session.replay_size();
    EXPECT_LT(kept, 120u);
    EXPECT_GT(kept, 100u);
    // Seqs run without holes up to 1600, so the count gives the oldest one held: with 107 kept it
    // is 1494. Then 1492 would need the dropped 1493 and is too old, while 1493 gets the whole
    // buffer.
    const std::uint64_t oldest = 1600 - kept + 1;
    EXPECT_EQ(std::get<std::string_view>(session.replay_after(oldest - 2)), "too_old");
    EXPECT_EQ(seqs_of(std::get<std::vector<SharedFrame>>(session.replay_after(1598))),
              (std::vector<std::uint64_t>{1599, 1600}));
    EXPECT_EQ(std::get<std::vector<SharedFrame>>(session.replay_after(oldest - 1)).size(), kept);
    // The receiver that read nothing learns what it missed.
    EXPECT_EQ(std::get<Lagged>(*receiver->try_receive()).missed, 1600 - session.live_size());

    // Small events: the count bounds, as before.
    UserSession small;
    // With 600 small events the byte limit is never reached, so the buffer ends at exactly
    // replay_capacity frames.
    for (std::uint64_t i = 1; i <= 600; ++i)
        small.publish(deleted(i));
    EXPECT_EQ(small.replay_size(), UserSession::replay_capacity);
}

TEST(UserSession, RecipientsShareOneTextAndNumberItThemselves) {
    asio::io_context context;
    SessionMap map;
    std::vector<AttachedSession> attached;
    for (std::uint64_t user : {5, 6, 7}) {
        attached.push_back(test::run_awaitable(attach_session(map, user)));
    }
    // An event for user 5 alone puts that session one ahead. The shared event after it is then seq
    // 2 for user 5 but seq 1 for users 6 and 7.
    test::run_awaitable(fanout_to_users(events::Envelope{{5}, deleted(1)}, map));
    test::run_awaitable(fanout_to_users(events::Envelope{{5, 6, 7}, deleted(2)}, map));
    std::vector<SharedFrame> second;
    for (auto& one : attached) {
        SharedFrame frame;
        // Keeps the last frame received, which is the shared event for all three: user 5 has two
        // frames waiting, the others one.
        while (auto received = one.receiver->try_receive())
            frame = std::get<SharedFrame>(*received);
        second.push_back(frame);
    }
    EXPECT_EQ(second[0]->text(),
              R"({"seq":2,"type":"message.deleted","message_id":2,"channel_id":3})");
    EXPECT_EQ(second[1]->text(),
              R"({"seq":1,"type":"message.deleted","message_id":2,"channel_id":3})");
    EXPECT_EQ(second[0]->shared, second[1]->shared);  // one buffer, not a copy per user
    EXPECT_EQ(second[1]->shared, second[2]->shared);
    // The size must cover the user's own seq part as well as the shared text, without the caller
    // having to build the string.
    EXPECT_EQ(second[0]->size(), second[0]->text().size());
}

// A user named more than once in an envelope gets its event once, whatever the order.
TEST(UserSession, EachRecipientGetsAnEnvelopeOnce) {
    struct Case {
        std::vector<std::uint64_t> recipients;
        std::vector<std::uint64_t> expected_seqs;  // of users 5, 6 and 7
    };
    // User 9 has no session here, so naming it has no effect and creates none. In {9, 7, 9, 7, 5}
    // the repeats are apart and out of order, and users 5 and 7 still get one event each. An empty
    // list reaches nobody.
    const std::vector<Case> cases{
        {{5, 6, 7}, {1, 1, 1}},    {{7, 6, 5}, {1, 1, 1}},       {{5, 5}, {1, 0, 0}},
        {{6, 5, 6, 6}, {1, 1, 0}}, {{9, 7, 9, 7, 5}, {1, 0, 1}}, {{}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.recipients));
        SessionMap map;
        std::vector<AttachedSession> attached;
        for (std::uint64_t user : {5, 6, 7}) {
            attached.push_back(test::run_awaitable(attach_session(map, user)));
        }
        test::run_awaitable(fanout_to_users(events::Envelope{c.recipients, deleted(1)}, map));
        std::vector<std::uint64_t> seqs;
        for (auto& one : attached) {
            seqs.push_back(one.session->last_seq());
            std::size_t frames = 0;
            while (one.receiver->try_receive())
                ++frames;
            // The seq shows how often the session published and the frame count how often its
            // receiver was fed. A duplicate on either side makes the two differ or breaks the
            // expected seqs.
            EXPECT_EQ(frames, one.session->last_seq());
        }
        EXPECT_EQ(seqs, c.expected_seqs);
    }
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
    asio::io_context context;
    // A ring of 4 values. Each receiver keeps its own position in it, so the fast one reading does
    // not free or consume anything for the slow one.
    auto channel = std::make_shared<BroadcastChannel<int>>(4);
    channel->publish(0);  // nobody listens: dropped
    auto slow = channel->subscribe();
    auto fast = channel->subscribe();
    EXPECT_EQ(channel->receiver_count(), 2u);
    for (int i = 1; i <= 6; ++i) {
        channel->publish(i);
        EXPECT_EQ(std::get<int>(*fast->try_receive()), i);
    }
    // After 6 values the ring holds 3 to 6, so the slow receiver has lost 1 and 2. The loss is
    // reported once, in place of a value, and reading then goes on from the oldest value held.
    EXPECT_EQ(std::get<Lagged>(*slow->try_receive()).missed, 2u);
    for (int expected = 3; expected <= 6; ++expected) {
        EXPECT_EQ(std::get<int>(*slow->try_receive()), expected);
    }
    EXPECT_FALSE(slow->try_receive());
    // Destroying a receiver is what unsubscribes it; there is no separate call.
    fast.reset();
    EXPECT_EQ(channel->receiver_count(), 1u);
}

TEST(Broadcast, ByteBudgetDropsTheOldestAndReportsTheLag) {
    asio::io_context context;
    // At most 8 values and at most 100 bytes, whichever limit is reached first. The sizes are
    // whatever the publisher states, not the real size of an int.
    auto channel = std::make_shared<BroadcastChannel<int>>(8, 100);
    auto slow = channel->subscribe();
    auto fast = channel->subscribe();
    struct Step {
        int value;
        std::size_t bytes;
        std::size_t held;        // values held after publishing
        std::size_t held_bytes;  // and their bytes
    };
    // Value 4 fits beside 2 and 3 (90 bytes). Value 5 pushes all of those out and stays although
    // it is over the budget, since the newest value is kept. Value 6 makes 251 bytes, so 5 goes.
    // Value 7 costs nothing and joins it.
    const std::vector<Step> steps{
        {1, 40, 1, 40}, {2, 40, 2, 80},   {3, 40, 2, 80},  // 120 > 100: value 1 goes
        {4, 10, 3, 90}, {5, 250, 1, 250},                  // larger than the budget: kept alone
        {6, 1, 1, 1},   {7, 0, 2, 1},                      // and leaves with the next
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        channel->publish(step.value, step.bytes);
        EXPECT_EQ(channel->held(), step.held);
        EXPECT_EQ(channel->held_bytes(), step.held_bytes);
        // Reading right after each publish, the fast receiver never lags, and it does get value 5
        // in spite of its size.
        EXPECT_EQ(std::get<int>(*fast->try_receive()), step.value);
    }
    // The slow end lost 1 to 5 and goes on with the oldest value held.
    EXPECT_EQ(std::get<Lagged>(*slow->try_receive()).missed, 5u);
    for (int expected = 6; expected <= 7; ++expected)
        EXPECT_EQ(std::get<int>(*slow->try_receive()), expected);
    EXPECT_FALSE(slow->try_receive());
}

TEST(Broadcast, WaitingReceiversWakeAcrossThreads) {
    asio::thread_pool pool(2);
    auto channel = std::make_shared<BroadcastChannel<int>>(1024);
    constexpr int count = 20000;
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<BroadcastReceiver<int>>> receivers;
    for (int r = 0; r < 4; ++r) {
        receivers.push_back(channel->subscribe());
    }
    std::atomic<std::uint64_t> total_missed{0};
    for (auto& receiver : receivers) {
        // Each receiver's coroutine has a strand of its own, so its steps never overlap, while
        // different receivers do run in parallel. The lambda refers to locals of the test, which
        // is sound because pool.join() below waits for all four before they are destroyed.
        asio::co_spawn(
            asio::make_strand(pool),
            [&, receiver = receiver.get()]() -> asio::awaitable<void> {
                int last = 0;
                // Each receiver is certain to reach the last value: nothing is published after it,
                // so nothing can push it out of the ring, however far behind the receiver is.
                while (last < count) {
                    auto received = co_await receiver->receive();
                    if (auto* lag = std::get_if<Lagged>(&received)) {
                        total_missed += lag->missed;
                        continue;
                    }
                    const int value = std::get<int>(received);
                    // Values may be skipped after a lag but must never repeat or go backwards.
                    EXPECT_GT(value, last);
                    last = value;
                }
                ++finished;
            },
            asio::detached);
    }
    // Publishing runs on the test's own thread without pause. 20000 values against a ring of 1024
    // leave room for receivers both to wait and to lag.
    for (int i = 1; i <= count; ++i)
        channel->publish(i);
    // Waits until every coroutine has ended. A lost wake-up would show as a hang here, not as a
    // failed comparison.
    pool.join();
    EXPECT_EQ(finished, 4);
}

// A consumer shaped like the WebSocket writer: after each wake-up it takes what is waiting in
// batches of at most `batch_limit`, yields once per batch as a write would, and waits only when
// nothing is left.
struct DrainingConsumer {
    DrainingConsumer(BroadcastReceiver<int>& receiver, std::size_t batch_limit)
        : receiver(receiver), batch_limit(batch_limit) {}

    // Held by reference: the receiver must outlive the running coroutine.
    BroadcastReceiver<int>& receiver;
    std::size_t batch_limit;
    // A plain vector, written by the coroutine. Other threads may read it, and missed, only after
    // the coroutine has ended; while it runs they look at the atomic last.
    std::vector<int> values;
    std::uint64_t missed = 0;
    std::atomic<int> last{0};
    std::atomic<bool> stopping{false};

    // Ends the consumer's loop at its next wake-up.
    void stop() {
        // The flag is set before the wake-up. The other way round, the consumer could wake, still
        // read false and go back to waiting for good. As run() returns straight after that
        // wake-up, values still queued then are not taken, so callers stop it only once it has
        // caught up.
        stopping = true;
        receiver.notify();
    }

    asio::awaitable<void> run() {
        while (true) {
            std::size_t taken = 0;
            while (taken < batch_limit) {
                auto received = receiver.try_receive();
                if (!received)
                    break;
                // A lag report counts towards the batch like a value, so a batch is at most
                // batch_limit receives, not batch_limit values.
                ++taken;
                if (auto* lag = std::get_if<Lagged>(&*received)) {
                    missed += lag->missed;
                    continue;
                }
                values.push_back(std::get<int>(*received));
                last = values.back();
            }
            if (taken > 0) {
                // Posting to its own executor lets other handlers run between batches. Afterwards
                // the loop looks for values again instead of waiting, so whatever was published
                // during the yield is found.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                continue;
            }
            // Reached only when the last look found nothing. A publish that falls between that
            // look and this wait must still end the wait, or its value would lie unread until the
            // next one.
            co_await receiver.wait_ready(asio::use_awaitable);
            if (stopping)
                co_return;
        }
    }
};

// Every interleaving of publishing, the consumer's own wake-ups (notify) and its waiting, one
// step at a time on one thread: after each step the consumer holds everything published.
TEST(Broadcast, WaitingConsumerMissesNoPublish) {
    // The run steps set how far the consumer gets: run_one runs a single handler, which can leave
    // it in the middle of its work, and run_all goes on until it has nothing more to do.
    enum class Step { publish, publish_burst, notify, run_one, run_all };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A leading run_all brings the consumer to its wait first. Cases without it publish before the
    // consumer has started, so the steps that follow meet it while it is busy.
    const std::vector<Case> cases{
        {"publish while waiting", {Step::run_all, Step::publish, Step::run_all}},
        {"notify then publish before the wake-up runs",
         {Step::run_all, Step::notify, Step::publish, Step::run_all, Step::publish, Step::run_all}},
        {"publish then notify before the wake-up runs",
         {Step::run_all, Step::publish, Step::notify, Step::run_all, Step::publish, Step::run_all}},
        {"stale notify while busy, then publish while waiting",
         {Step::publish, Step::run_one, Step::notify, Step::run_all, Step::publish, Step::run_all}},
        {"publish while the consumer is between batches",
         {Step::publish_burst, Step::run_one, Step::publish, Step::run_one, Step::publish,
          Step::run_all}},
        {"overflow while waiting, then single publishes",
         {Step::run_all, Step::publish_burst, Step::publish_burst, Step::run_all, Step::publish,
          Step::run_all, Step::notify, Step::publish, Step::run_all}},
        {"overflow while busy with a notify in between",
         {Step::publish_burst, Step::run_one, Step::publish_burst, Step::notify,
          Step::publish_burst, Step::run_all, Step::publish, Step::run_all}},
    };
    constexpr std::size_t capacity = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        auto channel = std::make_shared<BroadcastChannel<int>>(capacity);
        auto receiver = channel->subscribe();
        // A batch of 3 is smaller than the ring of 8, so emptying a full ring takes several
        // batches with a yield between them.
        DrainingConsumer consumer(*receiver, 3);
        asio::co_spawn(context, consumer.run(), asio::detached);
        int published = 0;
        for (const Step step : c.steps) {
            switch (step) {
                case Step::publish:
                    channel->publish(++published);
                    break;
                case Step::publish_burst:
                    // A burst is 11 values, more than the ring holds, so even one burst makes a
                    // consumer that reads nothing meanwhile lose 3.
                    for (std::size_t i = 0; i < capacity + 3; ++i)
                        channel->publish(++published);
                    break;
                case Step::notify:
                    receiver->notify();
                    break;
                case Step::run_one:
                    context.run_one();
                    break;
                case Step::run_all:
                    // poll returns when no handler is ready, even though the consumer is still
                    // suspended in its wait; run would block there.
                    context.poll();
                    break;
            }
        }
        context.poll();
        // Ascending, none twice, and every value not reported missed is there.
        ASSERT_FALSE(consumer.values.empty());
        EXPECT_EQ(consumer.values.back(), published);
        for (std::size_t i = 1; i < consumer.values.size(); ++i) {
            EXPECT_LT(consumer.values[i - 1], consumer.values[i]);
        }
        // Nothing may vanish unreported. In "overflow while waiting", 22 values arrive in two
        // bursts, of which 8 are read and 14 reported missed. Two single publishes follow, so 10
        // read and 14 missed make 24.
        EXPECT_EQ(consumer.values.size() + consumer.missed, static_cast<std::size_t>(published));
        // The coroutine must end while the consumer and receiver it refers to still exist; the
        // poll after this lets it finish.
        consumer.stop();
        context.poll();
    }
}

// The same consumer on its own strand against a publisher thread that sends bursts larger than
// the ring while a third thread wakes the consumer at random: after every burst the consumer
// reaches the burst's last value, with nothing lost but what it was told it missed.
TEST(Broadcast, DrainingConsumerEndsEveryBurstAtTheLastValue) {
    asio::thread_pool pool(2);
    auto channel = std::make_shared<BroadcastChannel<int>>(1024);
    const auto strand = asio::make_strand(pool);
    auto receiver = channel->subscribe();
    DrainingConsumer consumer(*receiver, 256);
    asio::co_spawn(strand, consumer.run(), asio::detached);
    std::atomic<bool> stop_waking{false};
    std::thread waker([&] {
        unsigned seed = 7;
        while (!stop_waking) {
            // Unsigned arithmetic wraps, so the sequence is the same on each run. Multiplier and
            // increment both leave 1 when divided by 4, so seed % 4 moves up by one per turn and
            // every fourth turn notifies, starting with the first. What varies is how the turns
            // fall between the other threads.
            seed = seed * 1103515245 + 12345;
            if (seed % 4 == 0)
                receiver->notify();
            std::this_thread::yield();
        }
    });
    constexpr int bursts = 200;
    // A burst is nearly three times the ring of 1024, so a consumer that falls behind loses values
    // and must recover from the lag.
    constexpr int burst_size = 3000;
    int published = 0;
    for (int burst = 0; burst < bursts; ++burst) {
        for (int i = 0; i < burst_size; ++i)
            channel->publish(++published);
        // Bounded: a consumer that stalls with values waiting fails here instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Only the atomic is read here, because the consumer's other fields may be changing on a
        // pool thread. Waiting for each burst to be finished makes the next one start with the
        // consumer idle or about to wait.
        while (consumer.last != published && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(consumer.last, published) << "stalled in burst " << burst;
    }
    // The order matters: the waker uses the receiver and has to be gone first, then the consumer
    // is told to stop, and only then can join return, since it waits for the coroutine. After join
    // the plain fields can be read.
    stop_waking = true;
    waker.join();
    consumer.stop();
    pool.join();
    EXPECT_EQ(consumer.values.size() + consumer.missed, static_cast<std::size_t>(published));
}

TEST(SessionMap, AttachAndRemoveFollowTheReceivers) {
    asio::io_context context;
    SessionMap map;
    // The first attachment for a user creates the session; the second joins it with a receiver of
    // its own.
    auto first = test::run_awaitable(attach_session(map, 7));
    auto second = test::run_awaitable(attach_session(map, 7));
    EXPECT_TRUE(first.created);
    EXPECT_FALSE(second.created);
    EXPECT_EQ(first.session, second.session);

    // User 8 has no session, so its share of the envelope goes nowhere and user 7's numbering is
    // not affected.
    events::Envelope envelope{{7, 8}, deleted(1)};
    test::run_awaitable(fanout_to_users(envelope, map));
    test::run_awaitable(fanout_to_users(envelope, map));
    EXPECT_EQ(std::get<SharedFrame>(*second.receiver->try_receive())->seq, 1u);
    EXPECT_EQ(std::get<SharedFrame>(*second.receiver->try_receive())->seq, 2u);
    // The value was taken when the socket attached and does not follow the session: it stays 0
    // after two events. It marks where the live stream of this receiver begins.
    EXPECT_EQ(second.last_published_seq, 0u);

    first.receiver.reset();
    // Whether a session is in use is decided by its receivers. The session members of first and
    // second are still set throughout, and do not prevent the removal once both receivers are
    // gone.
    EXPECT_FALSE(test::run_awaitable(remove_session_if_unused(map, 7)));
    second.receiver.reset();
    EXPECT_TRUE(test::run_awaitable(remove_session_if_unused(map, 7)));
    // Removing a user who is not in the map is harmless and reports false.
    EXPECT_FALSE(test::run_awaitable(remove_session_if_unused(map, 7)));

    auto again = test::run_awaitable(attach_session(map, 7));
    EXPECT_TRUE(again.created);
    test::run_awaitable(fanout_to_users(envelope, map));
    // A session made after removal is a new one: its numbering starts again at 1, with nothing
    // carried over from the old one.
    EXPECT_EQ(std::get<SharedFrame>(*again.receiver->try_receive())->seq, 1u);
}

TEST(TypingThrottle, OneRelayPerChannelPerSecondAndTheLastWordGoesOut) {
    using std::chrono::milliseconds;
    // Time is passed in by the test, so a fixed starting point is enough and no step has to sleep.
    const TypingThrottle::Clock::time_point start{};
    // Each step offers its notices, then the relayer takes whatever is due at that moment.
    struct Step {
        milliseconds at;
        std::vector<std::pair<std::uint64_t, const char*>> offered;  // channel, kind
        std::vector<std::string> relayed;                            // "channel kind"
        std::optional<milliseconds> next_due;
    };
    // Channel 9 goes out at 0 and may not again before 1000; channel 10 goes out at 500 and may
    // not before 1500. At 1200 both have a notice waiting, for 1500 and, after the relay at 1000,
    // for 2000, and next_due gives the earlier. With nothing waiting it is empty, even if a
    // channel is still within its second.
    const std::vector<Step> steps{
        {milliseconds(0), {{9, "start"}}, {"9 start"}, std::nullopt},
        // Sooner than a second: they wait, and the stop replaces the start in its place.
        {milliseconds(200), {{9, "start"}, {9, "stop"}}, {}, milliseconds(1000)},
        {milliseconds(500), {{10, "start"}}, {"10 start"}, milliseconds(1000)},
        {milliseconds(999), {}, {}, milliseconds(1000)},
        {milliseconds(1000), {}, {"9 stop"}, std::nullopt},
        {milliseconds(1200), {{10, "stop"}, {9, "start"}}, {}, milliseconds(1500)},
        {milliseconds(1500), {}, {"10 stop"}, milliseconds(2000)},
        {milliseconds(2000), {}, {"9 start"}, std::nullopt},
    };
    TypingThrottle throttle;
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at.count()) + " ms");
        for (const auto& [channel, kind] : step.offered) {
            EXPECT_TRUE(throttle.offer(TypingNotice{channel, kind}));
        }
        std::vector<std::string> relayed;
        // Several channels can be due at the same moment and each call hands out one, so the
        // relayer has to repeat until it gets nothing.
        while (auto notice = throttle.take_due(start + step.at)) {
            relayed.push_back(std::to_string(notice->channel_id) + " " + notice->kind);
        }
        EXPECT_EQ(relayed, step.relayed);
        const auto next = throttle.next_due();
        EXPECT_EQ(next.has_value(), step.next_due.has_value());
        if (next && step.next_due) {
            // Safe to dereference step.next_due only because both sides were tested; the check
            // before it does not end the test when they differ.
            EXPECT_EQ(*next - start, *step.next_due);
        }
    }
}

TEST(TypingThrottle, WaitingChannelsAreBounded) {
    const TypingThrottle::Clock::time_point start{};
    TypingThrottle throttle;
    std::size_t taken = 0;
    for (std::uint64_t channel = 1; channel <= 2000; ++channel) {
        // The result is added as 0 or 1. New channels are accepted until max_waiting are queued,
        // and channel 1, already among them, is accepted all 2000 times, which gives the sum
        // expected below.
        taken += throttle.offer(TypingNotice{channel, "start"});
        taken += throttle.offer(TypingNotice{1, "start"});  // replaces its own, never dropped
    }
    EXPECT_EQ(taken, TypingThrottle::max_waiting + 2000);
    std::vector<std::uint64_t> relayed;
    while (auto notice = throttle.take_due(start))
        relayed.push_back(notice->channel_id);
    // Notices go out in the order their channels first queued. Replacing a notice keeps its place,
    // so channel 1 is still first after 2000 offers, and channels beyond the eighth were refused.
    EXPECT_EQ(relayed, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Relays to many channels within a second keep a bounded memory of them.
    for (std::uint64_t channel = 100; channel < 100 + 10 * TypingThrottle::max_channels;
         ++channel) {
        ASSERT_TRUE(throttle.offer(TypingNotice{channel, "stop"}));
        // Each channel is new to the throttle, so its notice is due at once, though the clock
        // stands still. Taking it straight away keeps the waiting list from filling up, and relays
        // must go on working well past max_channels.
        ASSERT_TRUE(throttle.take_due(start).has_value());
    }
    EXPECT_FALSE(throttle.next_due().has_value());
}

TEST(TypingNotice, ReadFromTheBrowsersFrame) {
    struct Case {
        const char* frame;
        std::optional<std::string> expected;  // "kind channel"
    };
    // A name or user the browser puts in its frame is not read: the relay names the socket's
    // own user.
    const std::vector<Case> cases{
        {R"({"type":"typing.start","channel_id":9,"user_name":"Ann"})", "start 9"},
        {R"({"type":"typing.start","channel_id":9,"user_id":77})", "start 9"},
        {R"({"type":"typing.stop","channel_id":4,"user_name":"Ann"})", "stop 4"},
        {R"({"type":"typing.start","channel_id":"9"})", std::nullopt},
        {R"({"type":"typing.start","channel_id":-1})", std::nullopt},
        {R"({"type":"wave","channel_id":1})", std::nullopt},
        {R"({"channel_id":1})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        // Each frame is valid JSON, since parse would throw otherwise. The refused ones have the
        // wrong shape: an id that is text or negative, an unknown or absent type, or an array in
        // place of an object.
        const auto notice = typing_notice(nlohmann::json::parse(c.frame));
        // Ends the test on a mismatch, so that the expected text below is read only when there is
        // one.
        ASSERT_EQ(notice.has_value(), c.expected.has_value());
        if (notice) {
            EXPECT_EQ(notice->kind + " " + std::to_string(notice->channel_id), *c.expected);
        }
    }
}

TEST(AsyncRwLock, QueuedWriterHoldsBackLaterReaders) {
    asio::io_context context;
    AsyncRwLock lock;
    std::vector<std::string> order;
    // The name is taken by value because the coroutine outlives the call: a reference to the
    // temporary string would dangle by the time it resumes. The lambda itself must also live until
    // context.run() returns, as the coroutine reaches its captures through it.
    auto reader = [&](std::string name, bool hold) -> asio::awaitable<void> {
        auto guard = co_await lock.lock_shared();
        order.push_back(name);
        if (hold) {
            // The guard stays held during this wait, which gives the writer and then the later
            // reader time to ask for the lock while it is shared.
            asio::steady_timer wait(context, std::chrono::milliseconds(20));
            co_await wait.async_wait(asio::use_awaitable);
        }
    };
    auto writer = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        order.push_back("writer");
    };
    // On a single thread the coroutines start in the order they are spawned, so the writer is
    // queued before the later reader asks. If that reader could join the first one, it would come
    // before the writer in the list, and a steady flow of readers could keep a writer out.
    asio::co_spawn(context, reader("first reader", true), asio::detached);
    asio::co_spawn(context, writer(), asio::detached);
    asio::co_spawn(context, reader("later reader", false), asio::detached);
    context.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first reader", "writer", "later reader"}));
}

TEST(AsyncRwLock, ExclusiveAcrossThreads) {
    asio::thread_pool pool(4);
    AsyncRwLock lock;
    // A plain int on purpose of the check: if two writers were inside together, increments could
    // be lost and the total would fall short, and ThreadSanitizer would see the race.
    int shared_counter = 0;  // written only under the exclusive side
    std::atomic<int> readers_inside{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(
            asio::make_strand(pool),
            [&, i]() -> asio::awaitable<void> {
                if (i % 3 == 0) {
                    auto guard = co_await lock.lock();
                    // A writer that finds any reader inside proves that the lock let both in.
                    // Readers raise the count only after they hold the shared side and lower it
                    // before they release it.
                    if (readers_inside != 0)
                        overlap = true;
                    ++shared_counter;
                } else {
                    auto guard = co_await lock.lock_shared();
                    ++readers_inside;
                    // The volatile variable keeps the read from being optimised away, so there is
                    // a real read to conflict with a writer's increment if the lock fails.
                    [[maybe_unused]] volatile int seen = shared_counter;
                    --readers_inside;
                }
            },
            asio::detached);
    }
    pool.join();
    EXPECT_FALSE(overlap);
    // The writers are the indices divisible by 3, from 0 to 198, which makes 67 of the 200.
    EXPECT_EQ(shared_counter, 67);
}

}  // namespace
}  // namespace orvo
