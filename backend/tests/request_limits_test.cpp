// What one request body may cost: its nesting and its number of values are bounded while it
// is read, before the tree is built, and a call that stays too long in the database is stopped.

#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "common/json_depth.hpp"

namespace orvo::backend {
namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

std::string flat_array(std::size_t values, const std::string& item) {
    std::string body = "[";
    for (std::size_t i = 0; i < values; ++i) {
        body += i ? "," + item : item;
    }
    return body + "]";
}

TEST(RequestLimits, NestingAndValueCountAreBoundedAsTheBodyIsRead) {
    struct Case {
        std::string name;
        std::string body;
        int code;  // 0: parsed
        const char* says;
    };
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":)";
    const std::vector<Case> cases{
        {"127 levels", nested_arrays(max_json_depth), 0, ""},
        {"128 levels", nested_arrays(max_json_depth + 1), -32700, "deeper than 127 levels"},
        {"params 127 levels in all", call + nested_arrays(max_json_depth - 1) + "}", 0, ""},
        {"params 128 levels in all", call + nested_arrays(max_json_depth) + "}", -32700,
         "deeper than 127"},
        {"deep objects", repeated(R"({"a":)", 200) + "1" + std::string(200, '}'), -32700, "deeper"},
        // Nested arrays as a hostile body sends them, refused at level 128.
        {"4 MiB of [", std::string(4u << 20, '['), -32700, "deeper than 127 levels"},
        {"100000 values", flat_array(max_request_values - 1, "1"), 0, ""},
        {"100001 values", flat_array(max_request_values, "1"), -32013, "more than 100000 values"},
        {"empty arrays", flat_array(max_request_values, "[]"), -32013, "values"},
        {"objects", flat_array(max_request_values / 2, R"({"a":1})"), -32013, "values"},
        {"not JSON", "{", -32700, "not JSON"},
        {"trailing bytes", "[] []", -32700, "not JSON"},
    };
    for (const Case& test : cases) {
        const ParsedBody parsed = parse_rpc_body(test.body);
        if (test.code == 0) {
            EXPECT_FALSE(parsed.request.is_discarded()) << test.name;
            continue;
        }
        ASSERT_TRUE(parsed.request.is_discarded()) << test.name;
        EXPECT_EQ(parsed.error_reply["error"]["code"], test.code) << test.name;
        EXPECT_NE(parsed.error_reply["error"]["message"].get<std::string>().find(test.says),
                  std::string::npos)
            << test.name << ": " << parsed.error_reply.dump();
        EXPECT_EQ(parsed.error_reply["jsonrpc"], "2.0");
    }
}

TEST(RequestLimits, ALargeStringIsOneValue) {
    // An upload: a 34 MiB base 64 string inside an ordinary call.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":{"x":")" +
                             std::string(34u << 20, 'A') + R"("}})";
    EXPECT_FALSE(parse_rpc_body(body).request.is_discarded());
}

TEST(RequestLimits, TheBackendAnswersARefusedBodyWithoutRunningIt) {
    TestBackend backend;
    // A batch whose one element nests 300 arrays deep.
    const std::string batch = std::string(301, '[') + std::string(301, ']');
    const json reply = json::parse(backend.backend().handle_rpc(batch, std::nullopt).body);
    EXPECT_EQ(reply["error"]["code"], -32700) << reply.dump();
    EXPECT_TRUE(reply["id"].is_null());
}

// A search that runs longer than the call's time limit is stopped, answered with an error that
// says so, and leaves its connection ready for the next call. The limit here is zero: every
// statement that runs more than a few hundred of SQLite's steps is past it, whatever the clock.
TEST(RequestLimits, ACallPastItsTimeLimitIsStopped) {
    BackendOptions options;
    options.trust_anonymous = true;
    options.readers = 1;
    options.call_time_limit = std::chrono::milliseconds(0);
    TestBackend backend(true, options);
    Database& db = backend.backend().database();
    for (int i = 0; i < 300; ++i) {
        db.run("INSERT INTO messages (channel_id, user_id, content) VALUES (1, 2, ?1)",
               "lemur number " + std::to_string(i));
    }
    for (int round = 0; round < 3; ++round) {
        const json reply = backend.call("message.search", {{"query", "lemur"}});
        ASSERT_TRUE(reply.contains("error")) << reply.dump();
        EXPECT_EQ(reply["error"]["code"], -32603);
        EXPECT_NE(reply["error"]["message"].get<std::string>().find("took too long"),
                  std::string::npos)
            << reply.dump();
        // The one reader connection is out of its transaction: short calls still run on it.
        EXPECT_EQ(backend.ok("system.ping"), json({{"pong", true}}));
    }
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
}

TEST(RequestLimits, ACallWithinItsTimeLimitRuns) {
    TestBackend backend;  // five seconds: the same search is answered
    Database& db = backend.backend().database();
    for (int i = 0; i < 300; ++i) {
        db.run("INSERT INTO messages (channel_id, user_id, content) VALUES (1, 2, ?1)",
               "lemur number " + std::to_string(i));
    }
    EXPECT_EQ(backend.ok("message.search", {{"query", "lemur"}, {"limit", 100}}).size(), 100u);
}

}  // namespace
}  // namespace orvo::backend
