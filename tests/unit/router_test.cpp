/*
 * Takes requests through the steps that lead to an answer: reading the base path and identity from
 * headers, refusing bad identity values, matching the path against route patterns and decoding
 * parameters. Helpers are tested directly on strings, and the router tests build a real router
 * over an AppState and run its coroutine to completion with run_awaitable. The paths chosen for
 * them are answered without a backend. The heartbeat setting of the user socket is checked at the
 * end as plain text parsing.
 */
#include <gtest/gtest.h>

#include "routes/backend.hpp"
#include "routes/router.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "run_awaitable.hpp"

namespace orvo {
namespace {

// The 11 is Beast's notation for HTTP/1.1.
Request request_with(std::vector<std::pair<std::string, std::string>> headers,
                     http::verb method = http::verb::get, std::string target = "/") {
    Request request{method, target, 11};
    for (const auto& [name, value] : headers) {
        // insert, unlike set, keeps an earlier field of the same name, which the tests with
        // repeated headers depend on.
        request.insert(name, value);
    }
    return request;
}

TEST(BasePathMiddleware, PrefixAndIdentity) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string base_path;
        std::optional<std::string> user;
    };
    // Trailing slashes go, so "///" ends up empty. A prefix without a leading slash or with
    // non-ASCII bytes counts as none, and the first of two fields wins. For the user, a header
    // that is present but empty gives an empty string, while an absent one gives nullopt.
    const std::vector<Case> cases{
        {{}, "", std::nullopt},
        {{{"x-forwarded-prefix", "/apps/collab/ui/"}}, "/apps/collab/ui", std::nullopt},
        {{{"X-Forwarded-Prefix", "/a//"}}, "/a", std::nullopt},
        {{{"x-forwarded-prefix", "///"}}, "", std::nullopt},
        {{{"x-forwarded-prefix", "apps/collab"}}, "", std::nullopt},
        {{{"x-forwarded-prefix", "/caf\xC3\xA9"}}, "", std::nullopt},
        {{{"x-forwarded-prefix", "/one"}, {"x-forwarded-prefix", "/two"}}, "/one", std::nullopt},
        {{{"x-orvo-user", ""}}, "", std::string()},
        {{{"X-Orvo-User", "alice@example.org"}}, "", "alice@example.org"},
        {{{"x-orvo-user", "jos\xC3\xA9"}}, "", "jos\xC3\xA9"},
        {{{"x-orvo-user", "jos\xE9"}}, "", std::nullopt},  // Router::handle refuses it first
        {{{"x-orvo-user", "a\tb"}, {"x-orvo-user", "c"}}, "", "a\tb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_path);
        const RequestScope scope = base_path_middleware(request_with(c.headers));
        EXPECT_EQ(scope.base_path.value, c.base_path);
        EXPECT_EQ(scope.orvo_user.value, c.user);
    }
}

TEST(HeaderUsability, TabAndPrintableAsciiOnly) {
    EXPECT_TRUE(is_usable_header_value(""));
    EXPECT_TRUE(is_usable_header_value("a b\t~"));
    // The bytes sit right at the edges: 0x7E (the tilde) passes above and 0x7F fails, as does 0x1F
    // just below the space. The NUL needs the counted constructor, since a literal "\0" would
    // become an empty string, which is accepted.
    for (const std::string& bad :
         std::vector<std::string>{"\x7F", "\x1F", std::string(1, '\0'), "\x80", "\r", "\n"}) {
        EXPECT_FALSE(is_usable_header_value(bad));
    }
}

// Identity headers: used byte for byte when they are UTF-8 without control characters (tab
// aside), else the request is refused before any route runs.
TEST(IdentityHeaders, UsedAsTheyCameOrRefused) {
    struct Case {
        std::string value;
        bool usable;
        std::optional<std::string> kept = std::nullopt;  // what the request holds, if not value
    };
    // Two rows need care when edited: "a\x01" is kept apart from "b" because b is a hex digit and
    // would join the escape, and the value with a NUL states its length of 3 so that it is not cut
    // at the NUL.
    const std::vector<Case> cases{
        {"alice", true},
        {"alice@example.org", true},
        {"jos\xC3\xA9", true},               // josé
        {"\xE5\xB1\xB1\xE7\x94\xB0", true},  // 山田
        {"\xF0\x9F\x98\x80", true},          // a four-byte sequence
        {"a\tb", true},
        {"", true},               // present and empty: the backend refuses it
        {" ", true, ""},          // white space only: trimmed like any field value, then likewise
        {"jos\xE9", false},       // Latin-1, not UTF-8
        {"\xC3", false},          // truncated
        {"\xC0\xAF", false},      // overlong
        {"\xED\xA0\x80", false},  // a surrogate
        {"\xFF", false},
        {"a\x01"
         "b",
         false},
        {std::string("a\0b", 3), false},
        {"a\x7F", false},
        {"a\xC2\x85", false},  // NEL, a C1 control
        {"a\xC2\xA0", true},   // no-break space is no control
        {"a\r\nX-Orvo-User: admin", false},
    };
    // One router serves all the cases, and /health answers 200 from the state alone, so a 400 can
    // only come from the identity check.
    const auto router = create_router(std::make_shared<AppState>());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        EXPECT_EQ(is_usable_identity_value(c.value), c.usable);
        // Each identity header follows the same rule, and the 400 body names the one at fault.
        for (const std::string_view name : identity_header_names) {
            Request request =
                request_with({{std::string(name), c.value}}, http::verb::get, "/health");
            const Response response = test::run_awaitable(router->handle(request));
            EXPECT_EQ(response.status, c.usable ? 200u : 400u) << name;
            if (!c.usable) {
                EXPECT_EQ(response.body_bytes(), "invalid " + std::string(name) + " header");
            }
        }
        IdentityHeaders identity{};
        if (c.usable) {
            const Request request = request_with({{"x-orvo-user", c.value}});
            identity = read_identity_headers(request);
            ASSERT_TRUE(identity.user);
            EXPECT_EQ(*identity.user, c.kept.value_or(c.value));
            std::string head;
            append_identity_lines(head, identity);
            // Only the user was sent, so the exact match also shows that absent identity headers
            // produce no line.
            EXPECT_EQ(head, "X-Orvo-User: " + c.kept.value_or(c.value) + "\r\n");
        }
    }
    // Twice is refused even when both are usable: which one the proxy meant is unknown.
    Request twice = request_with({{"x-orvo-user", "a"}, {"X-Orvo-User", "a"}});
    EXPECT_EQ(identity_header_fault(twice), "invalid x-orvo-user header");
    EXPECT_EQ(identity_header_fault(request_with({{"x-orvo-user", "a"}, {"x-orvo-context", "b"}})),
              std::nullopt);
}

TEST(RouteMatching, PatternsAndParameters) {
    struct Case {
        std::string pattern;
        std::string path;
        std::optional<std::string> param;
    };
    // An empty param means a match that captured nothing, nullopt means no match. {id} takes
    // exactly one non-empty segment, so "4/2" fails. {*path} takes the whole rest, slashes
    // included, but not an empty rest: "/static//x" gives "/x" and "/static/" fails.
    const std::vector<Case> cases{
        {"/admin", "/admin", ""},
        {"/admin", "/admin/", std::nullopt},
        {"/api/attachment/{id}", "/api/attachment/42", "42"},
        {"/api/attachment/{id}", "/api/attachment/", std::nullopt},
        {"/api/attachment/{id}", "/api/attachment/4/2", std::nullopt},
        {"/api/attachment/{id}", "/api/attachment", std::nullopt},
        {"/static/{*path}", "/static/js/app.js", "js/app.js"},
        {"/static/{*path}", "/static/", std::nullopt},
        {"/static/{*path}", "/static//x", "/x"},
        {"/static/{*path}", "/staticx", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " " + c.path);
        const auto matched = match_route(c.pattern, c.path);
        // Fatal, so that the dereference of c.param below happens only when both sides hold a
        // value.
        ASSERT_EQ(matched.has_value(), c.param.has_value());
        if (matched) {
            EXPECT_EQ(*matched, *c.param);
        }
    }
}

TEST(RouteMatching, TargetPathAndDecoding) {
    EXPECT_EQ(target_path("/health?x=1"), "/health");
    // An absolute target loses scheme, host and query. When nothing is left the path is "/", and
    // the scheme may be in capitals.
    EXPECT_EQ(target_path("http://host:80/a/b?q"), "/a/b");
    EXPECT_EQ(target_path("HTTP://host"), "/");
    EXPECT_EQ(target_path("*"), "*");
    EXPECT_EQ(percent_decode("a%2Fb%2fc"), "a/b/c");
    // A percent sign without two hex digits after it stays as it is, including one cut off by the
    // end of the text.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
}

TEST(RouteMatching, UnsignedParameters) {
    EXPECT_EQ(parse_u64_param("0"), 0u);
    EXPECT_EQ(parse_u64_param("007"), 7u);
    EXPECT_EQ(parse_u64_param("+7"), 7u);
    // The largest 64-bit value, 2^64 - 1, still parses. One more, in the list below, must give
    // nullopt and not wrap round to 0.
    EXPECT_EQ(parse_u64_param("18446744073709551615"), UINT64_MAX);
    for (const char* bad :
         {"", "+", "-1", "18446744073709551616", "1.0", " 1", "1 ", "0x1", "abc"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_u64_param(bad), std::nullopt);
    }
}

TEST(Router, MethodsHeadAndFallback) {
    auto state = std::make_shared<AppState>();
    const auto router = create_router(state);
    struct Case {
        http::verb method;
        std::string target;
        unsigned status;
    };
    // HEAD is answered wherever GET is. A known path with another method gives 405, an unknown
    // path 404 whatever the method, and an attachment id that is no number 400.
    const std::vector<Case> cases{
        {http::verb::get, "/health", 200},           {http::verb::head, "/health", 200},
        {http::verb::post, "/health", 405},          {http::verb::options, "/manifest", 405},
        {http::verb::get, "/api/attachment/x", 400}, {http::verb::post, "/elsewhere", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Request request = request_with({}, c.method, c.target);
        const Response response = test::run_awaitable(router->handle(request));
        EXPECT_EQ(response.status, c.status);
    }
    // Changed after the router was built, which shows that the health answer reads the shared
    // state on each request and not a copy from creation.
    state->active_ws_connections = 3;
    Request request = request_with({}, http::verb::get, "/health");
    EXPECT_NE(test::run_awaitable(router->handle(request))
                  .body_bytes()
                  .find("\"active_ws_connections\":3"),
              std::string_view::npos);
}

TEST(Router, BodyLimitOfTheRowThatAnswers) {
    const auto router = create_router(std::make_shared<AppState>());
    struct Case {
        std::string target;
        std::size_t limit;
    };
    // 41'943'040 is 40 MiB (40 * 1024 * 1024) and 10'485'760 is 10 MiB. Query and host are
    // stripped before the lookup, but the path must then be exactly /rpc: "/rpc/" and "/rpcx" get
    // the smaller limit.
    const std::vector<Case> cases{
        {"/rpc", 41'943'040},
        {"/rpc?batch=1", 41'943'040},
        {"http://localhost/rpc", 41'943'040},
        {"/rpc/", 10'485'760},
        {"/rpcx", 10'485'760},
        {"/health", 10'485'760},
        {"/api/attachment/7", 10'485'760},
        {"/static/css/github.min.css", 10'485'760},
        {"/elsewhere", 10'485'760},  // the fallback
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(router->max_body_bytes(c.target), c.limit);
    }
}

// The test-only heartbeat setting: "interval,grace" in milliseconds, else the 25 s / 10 s
// default as a whole (never half of a setting).
TEST(UserWebSocket, HeartbeatSetting) {
    using std::chrono::milliseconds;
    struct Case {
        // nullopt stands for an unset setting, as opposed to one set to an empty text; both lead
        // to the defaults.
        std::optional<std::string> text;
        milliseconds interval;
        milliseconds grace;
    };
    // A grace of 0 is allowed, an interval of 0 is not: "0,200" also loses its valid 200 and gives
    // 25000 and 10000.
    const std::vector<Case> cases{
        {std::nullopt, milliseconds(25000), milliseconds(10000)},
        {"300,200", milliseconds(300), milliseconds(200)},
        {"300,0", milliseconds(300), milliseconds(0)},
        {"0,200", milliseconds(25000), milliseconds(10000)},
        {"300", milliseconds(25000), milliseconds(10000)},
        {"300,", milliseconds(25000), milliseconds(10000)},
        {"a,200", milliseconds(25000), milliseconds(10000)},
        {"", milliseconds(25000), milliseconds(10000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(unset)"));
        const WsHeartbeat heartbeat = ws_heartbeat_setting(c.text);
        EXPECT_EQ(heartbeat.interval, c.interval);
        EXPECT_EQ(heartbeat.grace, c.grace);
    }
}

}  // namespace
}  // namespace orvo
