// The RPC and attachment relays against a scripted backend on rpc.sock.

#include <gtest/gtest.h>

#include "support.hpp"

namespace orvo::test {
namespace {

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override { fixture.start(); }

    // Must run before a call that is meant to succeed, since until then nothing listens on
    // rpc_sock. The script is run for a request that reaches the backend, and its return value is
    // the raw reply, status line and headers included.
    void use_backend(FakeBackend::Script script) {
        backend = std::make_unique<FakeBackend>(fixture.rpc_sock, std::move(script));
    }
    void use_reply(std::string reply) { use_backend(replying(std::move(reply))); }
    HttpReply call(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string& body = {}) {
        return http_request(fixture.ui_sock, method, target, headers, body);
    }
    // Needs a backend to be installed. ASSERT_EQ cannot be used in a function that returns a
    // value, so a wrong count is recorded as a failure and the function goes on. With no requests
    // it hands back a blank one, because front() on an empty vector is undefined.
    ReceivedRequest only_request() const {
        const auto requests = backend->requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? ReceivedRequest{} : requests.front();
    }

    // Declared before backend and therefore destroyed after it, so the backend is gone before the
    // fixture that supplied its socket path.
    ServerFixture fixture;
    // Null until use_backend runs; the tests for a missing backend rely on that.
    std::unique_ptr<FakeBackend> backend;
};

// The client sends the identity fields in reverse, and the relay must write them in its own order:
// user, context, claims, auth method. The query string, the client's text/plain type and
// X-Unrelated must all vanish.
TEST_F(BridgeTest, RpcRelaysBodyWithIdentityLinesInTheirOrder) {
    use_reply(json_ok_reply);
    const HttpReply reply = call("POST", "/rpc?ignored=1",
                                 {{"Content-Type", "text/plain"},
                                  {"X-Proxy-Auth-Method", "basic"},
                                  {"X-Orvo-Claims", "admin\tops"},
                                  {"X-Orvo-Context", "7"},
                                  {"X-Orvo-User", "alice"},
                                  {"X-Unrelated", "dropped"}},
                                 R"({"jsonrpc":"2.0","id":3,"method":"system.ping"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, "{\"result\":1}");
    const ReceivedRequest request = only_request();
    // Comparing the whole head, not searching in it, also catches an extra or reordered line. The
    // tab inside the claims survives, and 47 is the byte length of the JSON body.
    EXPECT_EQ(
        request.head,
        "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: 47\r\nConnection: close\r\nX-Orvo-User: alice\r\n"
        "X-Orvo-Context: 7\r\nX-Orvo-Claims: admin\tops\r\nX-Proxy-Auth-Method: basic\r\n\r\n");
    EXPECT_EQ(request.body, R"({"jsonrpc":"2.0","id":3,"method":"system.ping"})");
}

// An identity header that arrived is relayed byte for byte (UTF-8 logins included) or the call
// is refused with 400 and never reaches the backend: it is never relayed without identity.
TEST_F(BridgeTest, RpcIdentityHeaderRules) {
    use_reply(json_ok_reply);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;  // the identity lines relayed, or the reason of the 400
        bool refused = false;
    };
    // Four cases are relayed and six refused. A lone \xE9 is Latin-1, and \xC3 opens a two-byte
    // sequence that never ends, so neither is UTF-8. \xC2\x85 is well-formed UTF-8 for the control
    // character U+0085 and is refused all the same, while a tab in the claims passes. The literal
    // is split before "b" because a hex escape would otherwise swallow that letter. A repeated
    // field is refused even when both values are good, and its name is matched without regard to
    // case.
    const std::vector<Case> cases{
        {"none", {}, ""},
        {"empty user is still a line", {{"X-Orvo-User", ""}}, "X-Orvo-User: \r\n"},
        {"UTF-8 user as it came",
         {{"X-Orvo-User", "j\xC3\xB6rg"}, {"X-Orvo-Context", "1"}},
         "X-Orvo-User: j\xC3\xB6rg\r\nX-Orvo-Context: 1\r\n"},
        {"UTF-8 claims as they came",
         {{"X-Orvo-User", "jos\xC3\xA9"}, {"X-Orvo-Claims", "\xC3\xA9quipe\tops"}},
         "X-Orvo-User: jos\xC3\xA9\r\nX-Orvo-Claims: \xC3\xA9quipe\tops\r\n"},
        {"user that is not UTF-8",
         {{"X-Orvo-User", "jos\xE9"}, {"X-Orvo-Context", "1"}},
         "invalid x-orvo-user header",
         true},
        {"truncated sequence in the context",
         {{"X-Orvo-User", "alice"}, {"X-Orvo-Context", "\xC3"}},
         "invalid x-orvo-context header",
         true},
        {"C1 control character in the claims",
         {{"X-Orvo-User", "alice"},
          {"X-Orvo-Claims",
           "a\xC2\x85"
           "b"}},
         "invalid x-orvo-claims header",
         true},
        {"auth method that is not UTF-8",
         {{"X-Proxy-Auth-Method", "\xFF"}},
         "invalid x-proxy-auth-method header",
         true},
        {"user sent twice",
         {{"X-Orvo-User", "first"}, {"x-orvo-user", "second"}},
         "invalid x-orvo-user header",
         true},
        {"claims sent twice",
         {{"X-Orvo-Claims", "\xC3\xA9"}, {"X-Orvo-Claims", "ok"}},
         "invalid x-orvo-claims header",
         true},
    };
    // The lines expected from the accepted cases, in call order, so that entry i belongs to the
    // backend's request i.
    std::vector<std::string> relayed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = call("GET", "/rpc", c.headers);
        if (c.refused) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, c.expected);
        } else {
            EXPECT_EQ(reply.status, 200);
            relayed.push_back(c.expected);
        }
    }
    const auto requests = backend->requests();
    // Equal counts show that no refused call got through. It is an ASSERT because the loop below
    // indexes requests by the positions in relayed.
    ASSERT_EQ(requests.size(), relayed.size());
    for (std::size_t i = 0; i < relayed.size(); ++i) {
        const std::string& head = requests[i].head;
        // 19 is the length of "Connection: close\r\n", so the rest of the head starts at the first
        // identity line. Comparing that rest up to the blank line leaves no room for an additional
        // field.
        const std::size_t after_close = head.find("Connection: close\r\n") + 19;
        EXPECT_EQ(head.substr(after_close), relayed[i] + "\r\n");
    }
}

// The same rule for every route that uses the identity: the attachment relay, the user
// WebSocket, the pages.
TEST_F(BridgeTest, EveryRouteRefusesAnUnusableIdentity) {
    use_reply("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1\r\n\r\nx");
    for (const char* target : {"/api/attachment/1", "/ws/user/1", "/", "/health"}) {
        SCOPED_TRACE(target);
        const HttpReply reply = call("GET", target, {{"X-Orvo-User", "jos\xE9"}});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "invalid x-orvo-user header");
    }
    // Checked before the valid call below, which adds a request of its own; only_request then
    // relies on that one being alone.
    EXPECT_TRUE(backend->requests().empty());
    EXPECT_EQ(call("GET", "/api/attachment/1", {{"X-Orvo-User", "jos\xC3\xA9"}}).status, 200);
    EXPECT_NE(only_request().head.find("\r\nX-Orvo-User: jos\xC3\xA9\r\n"), std::string::npos);
}

// The client's method does not reach the backend: even a HEAD or DELETE becomes a POST, with an
// explicit zero length when there is no body.
TEST_F(BridgeTest, RpcForwardsEveryMethodAsPost) {
    use_reply(json_ok_reply);
    for (const char* method : {"GET", "DELETE", "PUT", "PATCH", "HEAD"}) {
        SCOPED_TRACE(method);
        const HttpReply reply = call(method, "/rpc");
        EXPECT_EQ(reply.status, 200);
    }
    for (const auto& request : backend->requests()) {
        EXPECT_TRUE(request.head.starts_with("POST /rpc HTTP/1.1\r\n"));
        EXPECT_NE(request.head.find("Content-Length: 0\r\n"), std::string::npos);
    }
    // Without this count the loop above would also pass on an empty list.
    EXPECT_EQ(backend->requests().size(), 5u);
}

// Uploads travel base64-encoded inside the JSON: a 25 MiB file makes a body of about 34 MiB.
TEST_F(BridgeTest, RpcBodyLimitIsFortyMebibytesInclusive) {
    // Replies with the number of body bytes the backend received, so the client's reply shows
    // directly what was relayed.
    use_backend([](const ReceivedRequest& request) {
        return "HTTP/1.1 200 OK\r\n\r\n" + std::to_string(request.body.size());
    });
    // 41,943,040 is 40 * 1024 * 1024. A body of exactly that size is relayed whole; with one byte
    // more the call is still made and answered 200, but the backend receives an empty body.
    const std::string at_limit(41'943'040, 'a');
    EXPECT_EQ(call("POST", "/rpc", {}, at_limit).body, std::to_string(at_limit.size()));
    const HttpReply over = call("POST", "/rpc", {}, at_limit + "b");
    EXPECT_EQ(over.status, 200);
    EXPECT_EQ(over.body, "0");
    const auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, at_limit);
    EXPECT_NE(requests[1].head.find("Content-Length: 0\r\n"), std::string::npos);
}

// The chunks of 3 and 4 bytes join into the 7 bytes {"a":1}. The backend gets them under a
// Content-Length, with no trace of the chunk framing.
TEST_F(BridgeTest, RpcChunkedRequestBodyArrivesWhole) {
    use_reply(json_ok_reply);
    exchange_raw(
        fixture.ui_sock,
        "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n");
    const ReceivedRequest request = only_request();
    EXPECT_EQ(request.body, "{\"a\":1}");
    EXPECT_NE(request.head.find("Content-Length: 7\r\n"), std::string::npos);
}

TEST_F(BridgeTest, RpcBackendRepliesAsTheBrowserSeesThem) {
    struct Case {
        std::string backend_reply;
        int status;
        std::string content_type;
        std::string body;
    };
    // What counts is the blank line that ends the head. With it, the bytes after it become a 200
    // JSON reply, whatever the status line says: a 500 and even "garbage" pass. Without it, as in
    // the last two cases, the client gets a 502.
    const std::vector<Case> cases{
        {"HTTP/1.1 500 Internal Server Error\r\nX: y\r\n\r\n{\"error\":{}}", 200,
         "application/json", "{\"error\":{}}"},
        {"HTTP/1.1 200 OK\r\n\r\n", 200, "application/json", ""},
        {"garbage\r\n\r\n\x01\x02", 200, "application/json", "\x01\x02"},
        {"", 502, "text/plain; charset=utf-8", "Invalid response from backend"},
        {"HTTP/1.1 200 OK\r\nno blank line", 502, "text/plain; charset=utf-8",
         "Invalid response from backend"},
    };
    std::size_t next = 0;
    // Reads next by reference at the time of the call. The loop advances it after the reply has
    // come back, so script and checks refer to the same case.
    use_backend([&](const ReceivedRequest&) { return cases[next].backend_reply; });
    for (; next < cases.size(); ++next) {
        SCOPED_TRACE(next);
        const HttpReply reply = call("POST", "/rpc", {}, "{}");
        EXPECT_EQ(reply.status, cases[next].status);
        EXPECT_EQ(reply.header("content-type"), cases[next].content_type);
        EXPECT_EQ(reply.body, cases[next].body);
    }
}

// No backend is installed, so the socket file does not exist and connecting fails with ENOENT,
// which is error 2.
TEST_F(BridgeTest, RpcWithoutBackendIsUnavailable) {
    const HttpReply reply = call("POST", "/rpc", {}, "{}");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Backend unavailable: No such file or directory (os error 2)");
}

TEST_F(BridgeTest, RpcWriteFailureIsReported) {
    use_reply(json_ok_reply);
    backend->close_after_head(true);
    // 4 MiB is far more than a Unix socket normally buffers, so the relay is still writing when
    // the backend closes. A small body could fit into the buffer and the write would succeed.
    const HttpReply reply = call("POST", "/rpc", {}, std::string(4 * 1024 * 1024, 'x'));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "Write failed");
}

TEST_F(BridgeTest, SlowBackendCallHoldsUpNoOtherRequest) {
    // Atomic because the test thread sets it while the script polls it on another thread.
    std::atomic<bool> release{false};
    use_backend([&](const ReceivedRequest&) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return json_ok_reply;
    });
    std::thread slow([&] { call("POST", "/rpc", {}, "{}"); });
    // Waits until the slow call has reached the backend; otherwise /health could be answered
    // before anything was blocked and the test would prove nothing.
    while (backend->connection_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An EXPECT, so that a failure still reaches the release and the join. Returning early would
    // destroy a joinable thread, which ends the process.
    EXPECT_EQ(call("GET", "/health").status, 200);
    // Has to precede join(), since the slow call returns after the script is let go.
    release = true;
    slow.join();
}

TEST_F(BridgeTest, AttachmentRelaysStatusKeptHeadersAndBody) {
    use_reply(
        "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nSet-Cookie: s=1\r\nContent-Length: 4\r\n"
        "ETag: \"v1\"\r\nLast-Modified: yesterday\r\nCache-Control: private, max-age=60\r\n"
        "Content-Disposition: inline; filename=\"a.png\"\r\nBroken:no-space\r\n\r\n\x89PNG");
    const HttpReply reply =
        call("GET", "/api/attachment/007",
             {{"X-Orvo-User", "bob"}, {"If-None-Match", "\"v0\""}, {"X-Orvo-Claims", "c"}});
    EXPECT_EQ(reply.status, 200);
    // Set-Cookie, Last-Modified and the field with no space after its colon are dropped. The
    // comparison covers names, values and order, so a newly relayed header fails here until it is
    // listed.
    const std::vector<std::pair<std::string, std::string>> expected_headers{
        {"content-type", "image/png"},
        {"etag", "\"v1\""},
        {"cache-control", "private, max-age=60"},
        {"content-disposition", "inline; filename=\"a.png\""},
        {"content-length", "4"},
        {"connection", "close"},
    };
    EXPECT_EQ(reply.headers, expected_headers);
    EXPECT_EQ(reply.body, "\x89PNG");
    // The id is parsed and written out again as a number, which turns 007 into 7. If-None-Match
    // comes after the identity lines although the client sent it between them.
    EXPECT_EQ(only_request().head,
              "GET /api/attachment/7 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
              "X-Orvo-User: bob\r\nX-Orvo-Claims: c\r\nIf-None-Match: \"v0\"\r\n\r\n");
}

// Unlike /rpc, this relay keeps the backend's status: a 304 arrives as a 304, with its validators
// but no content type or body.
TEST_F(BridgeTest, AttachmentRevalidationPassesNotModified) {
    use_reply("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: private\r\n\r\n");
    const HttpReply reply = call("GET", "/api/attachment/1", {{"If-None-Match", "\"v1\""}});
    EXPECT_EQ(reply.status, 304);
    EXPECT_EQ(reply.header("etag"), "\"v1\"");
    EXPECT_EQ(reply.header("cache-control"), "private");
    EXPECT_FALSE(reply.header("content-type"));
    EXPECT_EQ(reply.body, "");
}

TEST_F(BridgeTest, AttachmentBadIdNeverReachesTheBackend) {
    use_reply(json_ok_reply);
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit id can hold; the call after
    // the loop shows that 2^64 - 1 is still accepted.
    for (const char* id : {"abc", "18446744073709551616", "-1", "1.5", "%2B"}) {
        SCOPED_TRACE(id);
        const HttpReply reply = call("GET", std::string("/api/attachment/") + id);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(call("GET", "/api/attachment/18446744073709551615").status, 200);
    // Counts connections, not requests: the refused ids did not even open one, and the single
    // connection belongs to the valid id.
    EXPECT_EQ(backend->connection_count(), 1u);
}

TEST_F(BridgeTest, AttachmentFailures) {
    // Must come before use_backend below, while the socket file does not exist yet.
    EXPECT_EQ(call("GET", "/api/attachment/1").body,
              "Backend unavailable: No such file or directory (os error 2)");
    struct Case {
        std::string backend_reply;
        int status;
        std::string body;
    };
    // A reply without a blank line gets a message of its own. An empty head gives a bare 502, and
    // so does a content type holding a control character. Status 1000 does not fit three digits
    // and becomes 502, yet its body is kept. The literal is split after \x01 so that "b" is not
    // read as part of the escape.
    const std::vector<Case> cases{
        {"abc", 502, "Invalid response"},
        {"\r\n\r\n", 502, ""},
        {"HTTP/1.1 1000 Big\r\nETag: x\r\n\r\nbody", 502, "body"},
        {"HTTP/1.1 200 OK\r\nContent-Type: a\x01"
         "b\r\n\r\nbody",
         502, ""},
    };
    std::size_t next = 0;
    use_backend([&](const ReceivedRequest&) { return cases[next].backend_reply; });
    for (; next < cases.size(); ++next) {
        SCOPED_TRACE(next);
        const HttpReply reply = call("GET", "/api/attachment/1");
        EXPECT_EQ(reply.status, cases[next].status);
        EXPECT_EQ(reply.body, cases[next].body);
    }
}

}  // namespace
}  // namespace orvo::test
