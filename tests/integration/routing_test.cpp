// Routing, the middleware's values and the serving layer's framing and limits.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace orvo::test {
namespace {

// Checks how requests are matched to routes, what the fixed documents contain and how connections
// and malformed heads are handled. One server is started for the whole suite and shared by its
// tests, so a test must leave it able to answer the next one. Ordinary requests go through the
// call helper; where the exact bytes matter, such as several requests on one connection or an
// interim answer, the test writes the raw request itself.
class RoutingTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. GoogleTest creates a new RoutingTest object
    // for every test, so the shared server has to live in a static member.
    static void SetUpTestSuite() {
        fixture = new ServerFixture;
        fixture->start();
    }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }
    static HttpReply call(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return http_request(fixture->ui_sock, method, target, headers);
    }
    static ServerFixture* fixture;
};

// A static data member that is not inline needs this definition outside the class. It stays null
// until the suite is set up.
ServerFixture* RoutingTest::fixture = nullptr;

TEST_F(RoutingTest, RouteTable) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;  // checked when not "*"
    };
    // A known path with the wrong method gives an empty 405, an unknown path a 404 with text.
    // Paths are matched as written: a trailing slash makes another path, and /%68ealth is not
    // decoded to /health. The query is ignored, and a target in absolute form is routed by its
    // path.
    const std::vector<Case> cases{
        {"GET", "/health", 200, "*"},
        {"GET", "/health?verbose=1", 200, "*"},
        {"POST", "/health", 405, ""},
        {"DELETE", "/manifest", 405, ""},
        {"PUT", "/api/attachment/1", 405, ""},
        {"GET", "/nothing", 404, "no route matched"},
        {"POST", "/nothing", 404, "no route matched"},
        {"GET", "/health/", 404, "no route matched"},
        {"GET", "/editor/", 404, "no route matched"},
        {"GET", "/static/", 404, "no route matched"},
        {"GET", "/assets/", 404, "no route matched"},
        {"GET", "/api/attachment/", 404, "no route matched"},
        {"GET", "/api/attachment/5/extra", 404, "no route matched"},
        {"GET", "/%68ealth", 404, "no route matched"},
        {"GET", "http://front.example/health", 200, "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const HttpReply reply = call(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.body != "*") {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.status == 404) {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(RoutingTest, HealthDocument) {
    const HttpReply reply = call("GET", "/health");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(
        reply.body,
        R"({"active_ws_connections":0,"service":"orvo_assistance","status":"ok","version":"0.5.0"})");
}

TEST_F(RoutingTest, HeadAnswersTheGetHeadersWithoutBody) {
    const HttpReply get = call("GET", "/health");
    // Sent raw so that the end of the reply can be seen: nothing may follow the blank line.
    // Connection: close is asked for because the headers, that field among them, must equal those
    // of the GET.
    const std::string raw_head = exchange_raw(
        fixture->ui_sock, "HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const HttpReply head = parse_reply(raw_head);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_TRUE(raw_head.ends_with("\r\n\r\n"));
}

TEST_F(RoutingTest, DiscoveryDocumentCarriesTheBasePath) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        // Written as it appears inside the JSON, so a tab is expected as \t and a quote with a
        // backslash before it.
        std::string base_path;
    };
    // Trailing slashes are cut, so "/a//" gives "/a" and "///" gives nothing. A prefix that lacks
    // the leading slash or holds non-ASCII bytes counts as absent, and of two fields the first is
    // used.
    const std::vector<Case> cases{
        {{}, ""},
        {{{"X-Forwarded-Prefix", "/apps/collab/ui/"}}, "/apps/collab/ui"},
        {{{"X-Forwarded-Prefix", "/a//"}}, "/a"},
        {{{"X-Forwarded-Prefix", "/"}}, ""},
        {{{"X-Forwarded-Prefix", "///"}}, ""},
        {{{"X-Forwarded-Prefix", "apps/collab"}}, ""},
        {{{"X-Forwarded-Prefix", "/caf\xC3\xA9"}}, ""},
        {{{"X-Forwarded-Prefix", "/first"}, {"X-Forwarded-Prefix", "/second"}}, "/first"},
        {{{"X-Forwarded-Prefix", "/with\ttab \"quote\""}}, "/with\\ttab \\\"quote\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_path);
        const HttpReply manifest = call("GET", "/manifest", c.headers);
        const HttpReply well_known = call("GET", "/.well-known/orvoservice.json", c.headers);
        EXPECT_EQ(manifest.status, 200);
        EXPECT_EQ(manifest.header("content-type"), "application/json");
        // Compares the full text, so the order of the keys is fixed as well as their values.
        EXPECT_EQ(
            manifest.body,
            "{\"base_path\":\"" + c.base_path +
                "\",\"description\":\"Web-based administration interface for Orvo "
                "Assistance\",\"name\":\"orvo_assistance\",\"protocol\":\"ui\",\"socket\":"
                "\"ui\",\"title\":\"Orvo Assistance Admin Dashboard\",\"version\":\"0.5.0\"}");
        EXPECT_EQ(manifest.body, well_known.body);
    }
}

TEST_F(RoutingTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
    const std::string raw =
        exchange_raw(fixture->ui_sock,
                     "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /manifest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::size_t second = raw.find("HTTP/1.1 404");
    // Searching from 1 skips the status line of the first reply at position 0 and finds the
    // manifest's. Its place after the 404 shows that replies keep the order of the requests.
    const std::size_t third = raw.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(second, third);
    EXPECT_TRUE(raw.ends_with("\"version\":\"0.5.0\"}"));
}

TEST_F(RoutingTest, Http10ClosesUnlessKeepAliveIsAsked) {
    const HttpReply reply =
        parse_reply(exchange_raw(fixture->ui_sock, "GET /health HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("connection"), "close");
}

TEST_F(RoutingTest, ExpectContinueGetsAnInterimAnswer) {
    // The body is sent along without waiting, yet the 100 must still come first, even for a path
    // that ends in a 404.
    const std::string raw = exchange_raw(
        fixture->ui_sock,
        "POST /nothing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n"));
}

TEST_F(RoutingTest, MalformedOrOversizedHeadsAreRefused) {
    struct Case {
        std::string request;
        int status;
    };
    // The third head carries a field of 70 * 1024 = 71,680 bytes and gets 431, not 400. The last
    // one gives two different lengths, which leaves the end of the body undecided.
    const std::vector<Case> cases{
        {"GARBAGE\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
        {"POST /rpc HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(parse_reply(exchange_raw(fixture->ui_sock, c.request)).status, c.status);
    }
    // The refusals above must not have harmed the server for later clients.
    EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(RoutingTest, StalledHeadHoldsUpNoOtherConnection) {
    const int stalled = connect_unix(fixture->ui_sock);
    // The blank line that would end the head is left out, so the server is still waiting on this
    // connection when /health is asked on another.
    write_all(stalled, "GET /health HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(call("GET", "/health").status, 200);
    ::close(stalled);
}

}  // namespace
}  // namespace orvo::test
