// The HTTP/1.1 connection served in-process over a socket pair, with time limits short enough
// to reach: what a handler is given when a body fails, and which heads are refused.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http1/http1_connection.hpp"
#include "server/serving.hpp"

namespace orvo {
namespace {

using boost::asio::local::stream_protocol;

TEST(FoldedLines, OnlyALineThatStartsWithSpaceOrTabIsAFold) {
    struct Case {
        std::string head;
        bool folded;
    };
    const std::vector<Case> cases{
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-A: a \t b\r\nX-B:\tc\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"", false},
        {"\n", false},
        {"\n ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(has_folded_line(c.head), c.folded);
    }
}

// One connection served on a thread of its own, to a router whose only route counts its calls.
class ServedConnection {
  public:
    explicit ServedConnection(ServingLimits limits) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        client_ = ends[0];
        timeval safety{20, 0};  // a hung exchange fails the test instead of hanging it
        ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
        const RouteHandler counting = [this](RouteContext& context) -> asio::awaitable<Response> {
            ++calls_;
            co_return text_response(200, "body=" + context.request.body());
        };
        const RouteHandler fallback = [](RouteContext&) -> asio::awaitable<Response> {
            co_return text_response(404, "Not Found");
        };
        auto router = std::make_shared<const Router>(
            nullptr, std::vector<Route>{{"/rpc", AllowedMethods::any, counting}}, fallback);
        stream_protocol::socket server(context_, stream_protocol(), ends[1]);
        asio::co_spawn(context_, serve_http1(std::move(server), std::move(router), limits),
                       asio::detached);
        runner_ = std::thread([this] { context_.run(); });
    }
    ~ServedConnection() {
        ::close(client_);
        runner_.join();
    }

    void send(const std::string& bytes) const {
        EXPECT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything the server sends until it ends the connection (or the safety time-out).
    std::string read_to_end() const {
        std::string received;
        char piece[4096];
        for (ssize_t got; (got = ::recv(client_, piece, sizeof piece, 0)) > 0;) {
            received.append(piece, static_cast<std::size_t>(got));
        }
        return received;
    }
    int calls() const { return calls_; }

  private:
    asio::io_context context_;
    std::atomic<int> calls_{0};
    int client_ = -1;
    std::thread runner_;
};

ServingLimits short_limits() {
    ServingLimits limits;
    limits.body_idle_timeout = std::chrono::seconds(1);
    limits.head_timeout = std::chrono::seconds(1);
    return limits;
}

TEST(Http1Bodies, ABodyThatStopsComingIsNeverHandled) {
    const std::vector<std::string> stalled{
        "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"a\":",
        "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n",
    };
    for (const std::string& request : stalled) {
        SCOPED_TRACE(request);
        ServedConnection connection(short_limits());
        connection.send(request);
        // The server lets the connection go once the body has been silent past its limit.
        EXPECT_EQ(connection.read_to_end(), "");
        EXPECT_EQ(connection.calls(), 0);
    }
}

TEST(Http1Bodies, AWholeBodyIsHandledOnTheSameConnection) {
    ServedConnection connection(short_limits());
    connection.send(
        "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n"
        "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    const std::string received = connection.read_to_end();
    EXPECT_NE(received.find("body={\"a\":1}"), std::string::npos) << received;
    EXPECT_NE(received.find("body={}"), std::string::npos) << received;
    EXPECT_EQ(connection.calls(), 2);
}

}  // namespace
}  // namespace orvo
