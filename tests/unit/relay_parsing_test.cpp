/*
 * Feeds raw reply texts and hand-built responses through the code that relays between backend and
 * browser, and compares the exact bytes or values that come out. Attachment replies become a
 * Response, with 502 standing for a reply that could not be used; RPC replies become an optional
 * JSON result, empty on failure. The last test goes the other way and serializes a Response head,
 * where the connection settings decide the framing lines.
 */
#include <gtest/gtest.h>

#include "common/json_depth.hpp"
#include "routes/backend.hpp"
#include "routes/handlers.hpp"
#include "server/http1/http1_connection.hpp"

namespace orvo {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// append_response_head adds to the string it is given, so starting from an empty one makes the
// result exactly the head.
std::string serialize_response_head(const Response& response, bool keep_alive, bool http10) {
    std::string head;
    append_response_head(head, response, keep_alive, http10);
    return head;
}

// Keeps order, repeats and the spelling of names, so a comparison also notices a reordered or
// merged header.
Headers headers_of(const Response& response) {
    Headers out;
    for (const Header& header : response.headers)
        out.emplace_back(header.name, header.value);
    return out;
}

TEST(AttachmentReply, StatusLineRules) {
    struct Case {
        std::string status_line;
        unsigned status;
    };
    // The status is the second field between runs of white space. It may carry a plus sign but no
    // minus, and 099 and 1000 fall outside the accepted range. The no-break space row splits its
    // literal because a hex escape would otherwise take the digits of 203 as well.
    const std::vector<Case> cases{
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1 304", 304},
        {"  HTTP/1.1   404   Not Found", 404},
        {"HTTP/1.1\t+201 Created", 201},
        {"HTTP/1.1\xC2\xA0"
         "203 x",
         203},  // no-break space separates fields too
        {"HTTP/1.1 099 x", 502},
        {"HTTP/1.1 1000 x", 502},
        {"HTTP/1.1 65536 x", 502},
        {"HTTP/1.1 OK 200", 502},
        {"HTTP/1.1", 502},
        {"", 502},
        {"HTTP/1.1 -200", 502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status_line);
        // The added blank line completes the head, so a 502 here comes from the status line alone.
        EXPECT_EQ(attachment_response_from_reply(c.status_line + "\r\n\r\n").status, c.status);
    }
}

TEST(AttachmentReply, KeptHeaders) {
    // The first line ends in a bare LF and is still split off. Names come out in lower case, both
    // etag fields survive in order, and Content-Length, set-cookie and Last-Modified are left
    // behind. Only one space after the colon is removed: two spaces before "spaced " leave "
    // spaced ".
    const Response response = attachment_response_from_reply(
        "HTTP/1.1 200 OK\nCONTENT-TYPE: text/plain\r\nContent-Length:5\r\nset-cookie: a=b\r\n"
        "ETag: \"1\"\r\netag: \"2\"\r\ncache-control:  spaced \r\nContent-Disposition: a: b\r\n"
        "Last-Modified: now\r\nX-Content-Type-Options: nosniff\r\n"
        "Content-Security-Policy: default-src 'none'; sandbox\r\n\r\nhello\r\n\r\nworld");
    EXPECT_EQ(response.status, 200u);
    const Headers expected{{"content-type", "text/plain"},
                           {"etag", "\"1\""},
                           {"etag", "\"2\""},
                           {"cache-control", " spaced "},
                           {"content-disposition", "a: b"},
                           {"x-content-type-options", "nosniff"},
                           {"content-security-policy", "default-src 'none'; sandbox"}};
    EXPECT_EQ(headers_of(response), expected);
    // The body starts after the first blank line. The second one is content, and the declared
    // length of 5 does not cut the body short.
    EXPECT_EQ(response.body_bytes(), "hello\r\n\r\nworld");
}

TEST(AttachmentReply, Failures) {
    struct Case {
        std::string reply;
        std::string body;
        bool has_content_type;
    };
    // A reply without a blank line gets the "Invalid response" text. A blank line with no status
    // before it gives a bare 502 without content type, while a control character in a kept header
    // value gives an empty body that still has one.
    const std::vector<Case> cases{
        {"", "Invalid response", true},
        {"abc", "Invalid response", true},
        {"HTTP/1.1 200 OK\r\n", "Invalid response", true},
        {"\r\n\r\n", "", false},
        {"HTTP/1.1 200 OK\r\nETag: a\x7F\r\n\r\nbody", "", true},
        {"HTTP/1.1 200 OK\r\nETag: a\rb\r\n\r\nbody", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const Response response = attachment_response_from_reply(c.reply);
        EXPECT_EQ(response.status, 502u);
        EXPECT_EQ(response.body_bytes(), c.body);
        EXPECT_EQ(response.header("content-type") != nullptr, c.has_content_type);
    }
    // Invalid UTF-8 in a kept value is replaced, not refused.
    const Response replaced =
        attachment_response_from_reply("HTTP/1.1 200 OK\r\nContent-Disposition: \xFF\r\n\r\n");
    EXPECT_EQ(replaced.status, 200u);
    EXPECT_EQ(*replaced.header("content-disposition"), "\xEF\xBF\xBD");
}

TEST(RpcCall, RequestBody) {
    const std::string body = rpc_request_body("user.me", nlohmann::json::object());
    // nlohmann::json sorts object keys, which makes the text predictable: below, caller_id comes
    // out before kind although it was given second.
    EXPECT_EQ(body, R"({"id":1,"jsonrpc":"2.0","method":"user.me","params":{}})");
    EXPECT_EQ(body.size(), 55u);
    EXPECT_EQ(
        rpc_request_body("typing.relay", {{"kind", "start"}, {"caller_id", 3}}),
        R"({"id":1,"jsonrpc":"2.0","method":"typing.relay","params":{"caller_id":3,"kind":"start"}})");
}

TEST(RpcCall, ResultFromReply) {
    struct Case {
        std::string reply;
        std::optional<nlohmann::json> result;
    };
    // The HTTP status plays no part: a 500 with a result still yields [1]. A null result is a
    // value, distinct from the nullopt of a reply that has none. Text after the object, a byte
    // order mark before it or a body that is no object is refused, while invalid UTF-8 inside a
    // string is replaced.
    const std::vector<Case> cases{
        {"HTTP/1.1 200 OK\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":{\"user\":{\"id\":5}}}",
         nlohmann::json{{"user", {{"id", 5}}}}},
        {"HTTP/1.1 200 OK\r\n\r\n {\"result\":null} \n", nlohmann::json(nullptr)},
        {"HTTP/1.1 500 Oops\r\n\r\n{\"result\":[1]}", nlohmann::json::array({1})},
        {"HTTP/1.1 200 OK\r\n\r\n{\"error\":{\"code\":-32601}}", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n{\"result\":1} x", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n[1]", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\n{\"result\":1}", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n\xEF\xBB\xBF{\"result\":1}", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n{\"result\":\"a\xFF\"}", nlohmann::json("a\xEF\xBF\xBD")},
        {"HTTP/1.1 200 OK\r\n\r\n{\"result\":" + std::string(200, '[') + std::string(200, ']') +
             "}",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Cut short because the deeply nested case holds 400 brackets.
        SCOPED_TRACE(c.reply.substr(0, 60));
        EXPECT_EQ(rpc_result_from_reply(c.reply), c.result);
    }
}

// The reply object is level 1; one level more than the limit is refused.
TEST(RpcCall, ReplyNestingLimit) {
    // The object uses up one level, hence levels - 1 arrays: 3 levels give {"result":[[]]}.
    const auto reply_nesting = [](std::size_t levels) {
        return "HTTP/1.1 200 OK\r\n\r\n{\"result\":" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(rpc_result_from_reply(reply_nesting(max_json_depth)).has_value());
    EXPECT_FALSE(rpc_result_from_reply(reply_nesting(max_json_depth + 1)).has_value());
}

TEST(ResponseHead, FramingBelongsToTheConnection) {
    // The content-length of 99 is wrong on purpose: the head must state 3, the size of the body. A
    // connection line appears only where the wish differs from the protocol's default, so close on
    // HTTP/1.1 and keep-alive on HTTP/1.0.
    Response ok{
        200, {{"content-type", "text/plain"}, {"content-length", "99"}}, std::string("abc")};
    EXPECT_EQ(serialize_response_head(ok, true, false),
              "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\n\r\n");
    EXPECT_EQ(serialize_response_head(ok, false, false),
              "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\nconnection: "
              "close\r\n\r\n");
    EXPECT_EQ(serialize_response_head(ok, true, true),
              "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\nconnection: "
              "keep-alive\r\n\r\n");
    // A 304 carries no body, so the given length of 10 stands instead of becoming 0.
    Response not_modified{304, {{"etag", "x"}, {"content-length", "10"}}, std::string()};
    EXPECT_EQ(serialize_response_head(not_modified, true, false),
              "HTTP/1.1 304 Not Modified\r\netag: x\r\ncontent-length: 10\r\n\r\n");
    // With no known reason phrase, the space after the code is still written.
    Response unusual{799, {}, std::string()};
    EXPECT_EQ(serialize_response_head(unusual, true, false),
              "HTTP/1.1 799 \r\ncontent-length: 0\r\n\r\n");
}

}  // namespace
}  // namespace orvo
