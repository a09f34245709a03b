// The user socket's admission run in-process against a stand-in backend on rpc.sock, with the
// order of events driven by the test: what is attached before the 101 goes out, and what an
// answer that never becomes a socket gives back. (Also run under ThreadSanitizer.)

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "event_subscriber/event_subscriber.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "util/coroutines.hpp"

namespace orvo {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// rpc.sock under a private ORVO_SOCKET_DIR, served on the test's io_context: user.me names user
// 7, "Bob Example"; every other call is answered null. Records each call's method and params.
class StandInBackend {
  public:
    explicit StandInBackend(asio::io_context& context) : acceptor_(context) {
        char pattern[] = "/tmp/orvo-admission-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::filesystem::create_directory(dir_ + "/orvo_assistance");
        ::setenv("ORVO_SOCKET_DIR", dir_.c_str(), 1);
        const stream_protocol::endpoint endpoint(dir_ + "/orvo_assistance/rpc.sock");
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        asio::co_spawn(context, accept_calls(), asio::detached);
    }
    ~StandInBackend() {
        ::unsetenv("ORVO_SOCKET_DIR");
        std::filesystem::remove_all(dir_);
    }

    void close() { acceptor_.close(); }

    // "method" or "method online|offline" for every call, in arrival order.
    std::vector<std::string> calls;

  private:
    asio::awaitable<void> accept_calls() {
        for (;;) {
            auto [error, call] = co_await acceptor_.async_accept(use_nothrow);
            if (error)
                co_return;
            asio::co_spawn(acceptor_.get_executor(), answer(std::move(call)), asio::detached);
        }
    }

    asio::awaitable<void> answer(stream_protocol::socket call) {
        std::string request;
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        while (head_end == std::string::npos || request.size() < head_end + 4 + length) {
            std::array<char, 4096> piece;
            auto [error, got] = co_await call.async_read_some(asio::buffer(piece), use_nothrow);
            if (error)
                co_return;
            request.append(piece.data(), got);
            head_end = request.find("\r\n\r\n");
            const std::size_t field = request.find("Content-Length: ");
            if (head_end != std::string::npos && field < head_end)
                length = std::stoul(request.substr(field + 16));
        }
        const nlohmann::json body = nlohmann::json::parse(request.substr(head_end + 4));
        const std::string method = body["method"].get<std::string>();
        std::string result = "null";
        if (method == "user.me") {
            calls.push_back(method);
            result = R"({"authenticated":true,"user":{"id":7,"name":"Bob Example"}})";
        } else if (method == "presence.mark_connection") {
            calls.push_back(method +
                            (body["params"]["online"].get<bool>() ? " online" : " offline"));
        } else {
            calls.push_back(method);
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + result + "}";
        co_await asio::async_write(call, asio::buffer(reply), use_nothrow);
    }

    std::string dir_;
    stream_protocol::acceptor acceptor_;
};

std::shared_ptr<AppState> fresh_state() {
    auto state = std::make_shared<AppState>();
    state->sessions = std::make_shared<SessionMap>();
    return state;
}

// Waits, a millisecond at a time and at most 10 s, until `done` holds; false if it never did.
asio::awaitable<bool> eventually(std::function<bool()> done) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int tries = 0; tries < 10000; ++tries) {
        if (done())
            co_return true;
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(use_nothrow);
    }
    co_return done();
}

// The JSON of the next frame the server writes (unmasked text, shorter than 64 KiB).
asio::awaitable<nlohmann::json> read_text_frame(stream_protocol::socket& browser) {
    std::array<unsigned char, 4> head{};
    co_await asio::async_read(browser, asio::buffer(head.data(), 2), asio::use_awaitable);
    std::size_t size = head[1] & 0x7F;
    if (size == 126) {
        co_await asio::async_read(browser, asio::buffer(head.data() + 2, 2), asio::use_awaitable);
        size = (std::size_t(head[2]) << 8) | head[3];
    }
    std::string text(size, '\0');
    co_await asio::async_read(browser, asio::buffer(text), asio::use_awaitable);
    co_return nlohmann::json::parse(text);
}

// An envelope for user 7 alone, built outside the coroutines (g++ 12 and initialiser lists).
events::Envelope deleted_for_7(std::uint64_t message_id) {
    return events::Envelope{{7}, events::MessageDeleted{message_id, 3}};
}

// Runs the scenario to its end, at most 60 s (a safety net: it ends by itself when it passes).
void run_scenario(asio::io_context& context, std::function<asio::awaitable<void>()> scenario) {
    bool ended = false;
    asio::co_spawn(context, scenario(), [&](std::exception_ptr error) {
        ended = true;
        if (error)
            std::rethrow_exception(error);
    });
    context.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "the scenario did not end";
}

// The backend publishes the moment the browser has its 101, before the connection's own
// coroutine has run at all: the socket's first event is that one, as seq 1.
TEST(UserWsAdmission, AnEventPublishedRightAfterThe101ReachesTheSocketAsSeq1) {
    asio::io_context context;
    StandInBackend backend(context);
    const auto state = fresh_state();
    std::vector<nlohmann::json> frames;
    run_scenario(context, [&]() -> asio::awaitable<void> {
        const ResumeQuery no_resume;  // named (g++ 12), like every argument below
        const OrvoUser bob{"bob"};
        Response answer = co_await user_ws_handler(7, no_resume, state, bob);
        EXPECT_EQ(answer.status, 101u);
        if (!answer.websocket) {
            backend.close();
            co_return;
        }
        const events::Envelope first = deleted_for_7(1);
        co_await fanout_to_users(first, *state->sessions);

        stream_protocol::socket server(context);
        stream_protocol::socket browser(context);
        asio::local::connect_pair(server, browser);
        asio::co_spawn(context, answer.websocket(std::move(server)), asio::detached);
        // Counted once attached: what is published from then on reaches the socket anyway.
        const std::function<bool()> counted = [&] { return state->active_ws_connections == 1; };
        const bool attached = co_await eventually(counted);
        EXPECT_TRUE(attached);
        const events::Envelope second = deleted_for_7(2);
        co_await fanout_to_users(second, *state->sessions);
        nlohmann::json frame = co_await read_text_frame(browser);
        frames.push_back(frame);
        if (frames[0]["message_id"] == 1) {  // else the second event is the first frame
            frame = co_await read_text_frame(browser);
            frames.push_back(frame);
        }

        browser.close();
        const std::function<bool()> offline_told = [&] { return backend.calls.size() == 3; };
        const bool told = co_await eventually(offline_told);
        EXPECT_TRUE(told);
        backend.close();
    });
    ASSERT_EQ(frames.size(), 2u) << (frames.empty() ? "no frame" : frames[0].dump());
    EXPECT_EQ(frames[0],
              nlohmann::json::parse(
                  R"({"seq":1,"type":"message.deleted","message_id":1,"channel_id":3})"));
    EXPECT_EQ(frames[1],
              nlohmann::json::parse(
                  R"({"seq":2,"type":"message.deleted","message_id":2,"channel_id":3})"));
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"user.me", "presence.mark_connection online",
                                                       "presence.mark_connection offline"}));
    EXPECT_EQ(state->active_ws_connections.load(), 0u);
    EXPECT_TRUE(state->sessions->sessions.empty());
}

// An accepted answer that never becomes a socket (the handshake failed, the client left before
// it was written) gives its place in the session back; the user goes offline with the last one.
TEST(UserWsAdmission, AnAnswerDroppedBeforeTheHandshakeDetachesAgain) {
    asio::io_context context;
    StandInBackend backend(context);
    const auto state = fresh_state();
    std::vector<std::string> calls_while_one_held;
    run_scenario(context, [&]() -> asio::awaitable<void> {
        const ResumeQuery no_resume;  // named (g++ 12), like every argument below
        const OrvoUser bob{"bob"};
        std::optional<Response> first = co_await user_ws_handler(7, no_resume, state, bob);
        std::optional<Response> second = co_await user_ws_handler(7, no_resume, state, bob);
        EXPECT_EQ(first->status, 101u);
        EXPECT_EQ(second->status, 101u);
        EXPECT_EQ(state->active_ws_connections.load(), 2u);
        EXPECT_EQ(state->sessions->sessions.at(7)->receiver_count(), 2u);

        second.reset();
        const std::function<bool()> one_left = [&] {
            return state->active_ws_connections == 1 &&
                   state->sessions->sessions.at(7)->receiver_count() == 1;
        };
        const bool released = co_await eventually(one_left);
        EXPECT_TRUE(released);
        // The session is still the first answer's: an event reaches it.
        const events::Envelope event = deleted_for_7(1);
        co_await fanout_to_users(event, *state->sessions);
        EXPECT_EQ(state->sessions->sessions.at(7)->last_seq(), 1u);
        calls_while_one_held = backend.calls;

        first.reset();
        const std::function<bool()> offline_told = [&] { return backend.calls.size() == 4; };
        const bool told = co_await eventually(offline_told);
        EXPECT_TRUE(told);
        backend.close();
    });
    EXPECT_EQ(calls_while_one_held,
              (std::vector<std::string>{"user.me", "presence.mark_connection online", "user.me"}));
    EXPECT_EQ(backend.calls,
              (std::vector<std::string>{"user.me", "presence.mark_connection online", "user.me",
                                        "presence.mark_connection offline"}));
    EXPECT_EQ(state->active_ws_connections.load(), 0u);
    EXPECT_TRUE(state->sessions->sessions.empty());
}

}  // namespace
}  // namespace orvo
