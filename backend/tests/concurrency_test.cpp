// Calls from several threads at once: readers beside a held reader, one writer at a time, and
// the events of the writers published in the order they committed. Run under ThreadSanitizer
// too (label concurrency).

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend_fixture.hpp"

namespace orvo::backend {
namespace {

using namespace std::chrono_literals;

// Holds each call to one method inside its transaction until released.
class Gate {
  public:
    explicit Gate(std::string method) : method_(std::move(method)) {}
    void on_call_start(const std::string& name) {
        if (name != method_) {
            return;
        }
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [this] { return open_; });  // a safety net, never the test
    }
    bool wait_until_held(int calls) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return held_ >= calls; });
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::string method_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
};

BackendOptions gated(Gate& gate) {
    BackendOptions options;
    options.trust_anonymous = true;  // the calls below come without identity
    options.on_call_start = [&gate](const std::string& name) { gate.on_call_start(name); };
    return options;
}

json rpc(Backend& backend, const std::string& method, const json& params,
         std::optional<std::string> identity) {
    const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return json::parse(backend.handle_rpc(request.dump(), identity).body);
}

TEST(BackendConcurrency, OtherCallsAreAnsweredWhileASearchIsHeld) {
    Gate gate("message.search");
    TestBackend stack(true, gated(gate));
    Backend& backend = stack.backend();
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto finished = [&](const std::string& what) {
        const std::lock_guard lock(order_mutex);
        order.push_back(what);
    };
    json search_reply;
    std::thread searcher([&] {
        search_reply = rpc(backend, "message.search", {{"query", "planning"}}, "carol");
        finished("search");
    });
    ASSERT_TRUE(gate.wait_until_held(1));
    // Another user's calls, a reader and a writer, while the search holds its connection.
    EXPECT_EQ(rpc(backend, "system.ping", json::object(), "bob")["result"]["pong"], true);
    finished("ping");
    EXPECT_TRUE(rpc(backend, "message.send",
                    {{"channel_id", TestBackend::general}, {"user_id", 2}, {"content", "hi"}},
                    "bob")
                    .contains("result"));
    finished("send");
    {
        const std::lock_guard lock(order_mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"ping", "send"}));
    }
    gate.open();
    searcher.join();
    EXPECT_EQ(order, (std::vector<std::string>{"ping", "send", "search"}));
    EXPECT_EQ(search_reply["result"].size(), 1u) << search_reply.dump();
}

TEST(BackendConcurrency, WritersTakeTurnsAndPublishInCommitOrder) {
    TestBackend stack;
    Backend& backend = stack.backend();
    std::vector<std::uint64_t> published;  // appended under the writer's turn
    backend.set_publisher([&published](const std::vector<Event>& events) {
        for (const Event& event : events) {
            if (event.body["type"] == "message.created") {
                published.push_back(event.body["message"]["id"].get<std::uint64_t>());
            }
        }
    });
    constexpr int writers = 4, messages_each = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([&, writer] {
            for (int i = 0; i < messages_each; ++i) {
                const json reply = rpc(backend, "message.send",
                                       {{"channel_id", TestBackend::general},
                                        {"user_id", 2},
                                        {"content", "heron " + std::to_string(writer)}},
                                       "bob");
                failures += reply.contains("result") ? 0 : 1;
            }
        });
        threads.emplace_back([&] {  // readers beside them, on their own connections
            for (int i = 0; i < messages_each; ++i) {
                failures +=
                    rpc(backend, "message.search", {{"query", "heron"}}, "carol").contains("result")
                        ? 0
                        : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(published.size(), static_cast<std::size_t>(writers * messages_each));
    // Ids grow with each commit: published in commit order means in id order.
    EXPECT_TRUE(std::is_sorted(published.begin(), published.end()));
    EXPECT_EQ(std::adjacent_find(published.begin(), published.end()), published.end());
    EXPECT_EQ(stack.ok("message.search", {{"query", "heron"}, {"limit", 100}}).size(), 100u);
}

TEST(BackendConcurrency, AReadOnlyMethodCannotWrite) {
    // Every method declared a reader runs on a connection that refuses writes; none of them
    // changes anything, so each answers as before (a write would be -32603).
    TestBackend stack;
    for (const auto& [name, method] : stack.backend().methods().all()) {
        if (!method.read_only) {
            continue;
        }
        const json reply = stack.call(name, json::object(), "alice");
        if (reply.contains("error")) {
            EXPECT_NE(reply["error"]["code"], -32603) << name << ": " << reply.dump();
        }
    }
    Database reader(":memory:", Database::Access::read_only);
    EXPECT_THROW(reader.exec("CREATE TABLE t (x)"), DatabaseError);
}

}  // namespace
}  // namespace orvo::backend
