// The pieces of the HTTP/2 side that need no socket: telling the protocol apart, building the
// router's Request from header fields, the response fields, and the write batch.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http2_request.hpp"
#include "routes/router.hpp"
#include "run_awaitable.hpp"
#include "server/http2/http2_deadlines.hpp"
#include "server/http2/http2_messages.hpp"
#include "server/http2/http2_output.hpp"

namespace orvo {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Flattens the headers into plain pairs, so one EXPECT_EQ checks names, values, order and repeats
// together and prints both lists when they differ.
Fields fields_of(const std::vector<Header>& headers) {
    Fields out;
    for (const Header& header : headers)
        out.emplace_back(header.name, header.value);
    return out;
}

// Names and values are copied into owned strings, so the result does not depend on the request
// staying alive. Names keep the spelling stored in the request, so a case expecting "Host" fails
// on "host".
Fields fields_of(const Request& request) {
    Fields out;
    for (const auto& field : request) {
        out.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return out;
}

// The verdict stays undecided only while the bytes are a proper prefix of the preface. The first
// differing byte settles http1, and http2 needs the full 24 bytes. An 18-byte HTTP/1.0 request
// must therefore be decided at once, because its client may send nothing more while it waits for
// the answer.
TEST(WireProtocol, FirstBytesDecideAsSoonAsTheyCan) {
    const std::string preface(http2_client_preface);
    struct Case {
        std::string bytes;
        WireProtocol expected;
    };
    // The cases sit on both sides of each decision: 23 matching bytes are still open, the 24th
    // settles http2, and a wrong 24th byte settles http1.
    const std::vector<Case> cases{
        {"", WireProtocol::undecided},
        {"P", WireProtocol::undecided},
        {preface.substr(0, 23), WireProtocol::undecided},
        {preface, WireProtocol::http2},
        {preface + "\x00\x00\x00\x04", WireProtocol::http2},
        {"G", WireProtocol::http1},
        {"GET / HTTP/1.0\r\n\r\n", WireProtocol::http1},  // shorter than the preface
        {"POST /rpc HTTP/1.1\r\n", WireProtocol::http1},
        {"PRI * HTTP/1.1\r\n", WireProtocol::http1},                // differs at the version
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r", WireProtocol::http1},  // differs at the last byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(classify_first_bytes(c.bytes), c.expected);
    }
}

// Feeds decoded fields one at a time into a single Request, the way a header block delivers them,
// and then compares the whole field list. An exact comparison also catches a pseudo-header such as
// :scheme or :protocol that slips through as an ordinary field.
TEST(Http2Request, FieldsBecomeTheRequestHttp1WouldHaveBuilt) {
    struct Case {
        std::string name;
        Fields fields;
        std::string method;
        std::string target;
        Fields headers;
    };
    // Position matters as well as content. In the cookie case the first crumb arrives before
    // x-orvo-user, yet the joined Cookie field is expected after it, with the crumbs separated by
    // "; " in arrival order.
    const std::vector<Case> cases{
        {"plain GET: :authority becomes Host, :scheme is dropped",
         {{":method", "GET"},
          {":scheme", "http"},
          {":authority", "localhost"},
          {":path", "/health?x=1"},
          {"accept", "*/*"}},
         "GET",
         "/health?x=1",
         {{"Host", "localhost"}, {"accept", "*/*"}}},
        {"a host field next to :authority is dropped",
         {{":method", "GET"}, {":authority", "a.example"}, {":path", "/"}, {"host", "b.example"}},
         "GET",
         "/",
         {{"Host", "a.example"}}},
        {"host alone is kept",
         {{":method", "GET"}, {":path", "/"}, {"host", "b.example"}},
         "GET",
         "/",
         {{"Host", "b.example"}}},
        {"cookie crumbs are joined into one field",
         {{":method", "GET"},
          {":path", "/"},
          {"cookie", "a=1"},
          {"x-orvo-user", "carol"},
          {"cookie", "b=2"},
          {"cookie", "c=3"}},
         "GET",
         "/",
         {{"x-orvo-user", "carol"}, {"Cookie", "a=1; b=2; c=3"}}},
        {"repeated fields stay separate, in order",
         {{":method", "POST"},
          {":path", "/rpc"},
          {"x-forwarded-prefix", "/one"},
          {"x-forwarded-prefix", "/two"}},
         "POST",
         "/rpc",
         {{"x-forwarded-prefix", "/one"}, {"x-forwarded-prefix", "/two"}}},
        {"an unknown method is kept as sent; :protocol is not passed on",
         {{":method", "PURGE"}, {":protocol", "websocket"}, {":path", "/x"}},
         "PURGE",
         "/x",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh request, because adding a field depends on what is already
        // there: a host field is dropped after :authority, and a cookie crumb extends the earlier
        // ones.
        Request request = http2_request();
        for (const auto& [name, value] : c.fields) {
            add_http2_field(request, name, value);
        }
        EXPECT_EQ(request.version(), http2_version);
        EXPECT_EQ(request.method_string(), c.method);
        EXPECT_EQ(request.target(), c.target);
        EXPECT_EQ(fields_of(request), c.headers);
    }
}

// The length comes from the body and not from the handler: "hello" gives 5 although the handler
// said 999. Statuses without a body are the exceptions: 304 keeps the handler's 1234, while 204
// loses its length even when a body was set.
TEST(Http2Response, FieldsFollowTheHttp1RulesWithoutConnectionFields) {
    struct Case {
        std::string name;
        Response response;
        Fields expected;
    };
    // Connection-specific names are matched whatever their case, as "Upgrade" shows, and :status
    // is expected ahead of the other fields.
    const std::vector<Case> cases{
        {"body: content-length is ours",
         Response{200,
                  {{"content-type", "text/plain"}, {"content-length", "999"}},
                  std::string("hello")},
         {{":status", "200"}, {"content-type", "text/plain"}, {"content-length", "5"}}},
        {"connection-specific fields are dropped",
         Response{426,
                  {{"connection", "close"},
                   {"keep-alive", "timeout=5"},
                   {"Upgrade", "websocket"},
                   {"transfer-encoding", "chunked"},
                   {"proxy-connection", "x"},
                   {"te", "trailers"},
                   {"x-kept", "1"}},
                  std::string()},
         {{":status", "426"}, {"x-kept", "1"}, {"content-length", "0"}}},
        {"304 keeps the handler's content-length and adds none",
         Response{304, {{"etag", "\"a\""}, {"content-length", "1234"}}, std::string()},
         {{":status", "304"}, {"etag", "\"a\""}, {"content-length", "1234"}}},
        {"204 has no content-length",
         Response{204, {{"content-length", "3"}}, std::string("abc")},
         {{":status", "204"}}},
        {"borrowed body",
         Response{200, {}, std::string_view("borrowed")},
         {{":status", "200"}, {"content-length", "8"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fields_of(http2_response_fields(c.response)), c.expected);
    }
}

// A plain GET on a WebSocket route gets 426 under both versions. Only the HTTP/1.1 answer may
// carry an Upgrade header, since HTTP/2 forbids connection-specific fields.
TEST(Http2Response, WebSocketRouteAnswersHttp2WithoutUpgrade) {
    auto state = std::make_shared<AppState>();
    const auto router = create_router(state);
    struct Case {
        unsigned version;
        unsigned status;
        bool upgrade_header;
    };
    // Versions use Beast's numbering, major times ten plus minor, so 11 is HTTP/1.1.
    for (const Case& c : std::vector<Case>{{11, 426, true}, {http2_version, 426, false}}) {
        SCOPED_TRACE(c.version);
        Request request{http::verb::get, "/ws/user/5", c.version};
        const Response response = test::run_awaitable(router->handle(request));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("upgrade") != nullptr, c.upgrade_header);
        EXPECT_FALSE(response.websocket);
    }
    Request request{http::verb::get, "/ws/user/5", http2_version};
    EXPECT_EQ(test::run_awaitable(router->handle(request)).body_bytes(),
              websocket_needs_http1().body_bytes());
}

// Checks which timestamp each deadline is counted from. The expected numbers rest on the default
// ServingLimits, so changing a default there means changing them here.
TEST(Http2Deadlines, FollowWhatTheConnectionIsWaitingFor) {
    using Clock = Http2Activity::Clock;
    using std::chrono::seconds;
    const ServingLimits limits;
    // The three timestamps lie one second apart, so a result reveals its origin: 30 is 30 seconds
    // after idle_since, 61 is 60 after last_request_input, and 302 is 300 after last_progress.
    const Clock::time_point start{seconds(1000)};
    // The largest time point stands for no deadline at all.
    const Clock::time_point never = Clock::time_point::max();
    Http2Activity base;
    base.idle_since = start;
    base.last_request_input = start + seconds(1);
    base.last_progress = start + seconds(2);
    struct Case {
        std::string name;
        Http2Activity activity;
        Clock::time_point read;
        Clock::time_point write;
    };
    // Changes a copy of base, so one case's settings do not leak into the next.
    auto with = [&](auto change) {
        Http2Activity activity = base;
        change(activity);
        return activity;
    };
    // Streams that are neither receiving nor responding set no deadline, so a slow handler is not
    // cut off. Read and write deadlines are independent, and an idle connection with a write under
    // way has both. Going away removes the read deadline even with a request still arriving.
    const std::vector<Case> cases{
        {"idle", base, start + seconds(30), never},
        {"a request arriving", with([](Http2Activity& a) {
             a.streams = 2;
             a.receiving = 1;
         }),
         start + seconds(61), never},
        {"only handlers at work", with([](Http2Activity& a) { a.streams = 3; }), never, never},
        {"a response held back by flow control", with([](Http2Activity& a) {
             a.streams = 1;
             a.responding = 1;
         }),
         never, start + seconds(302)},
        {"a write under way on an idle connection",
         with([](Http2Activity& a) { a.write_in_flight = true; }), start + seconds(30),
         start + seconds(302)},
        {"going away", with([](Http2Activity& a) {
             a.going_away = true;
             a.receiving = 1;
         }),
         never, never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http2_read_deadline(c.activity, limits), c.read);
        EXPECT_EQ(http2_write_deadline(c.activity, limits), c.write);
    }
}

// A referenced piece is only a view, so the batch must share ownership of the bytes until it is
// cleared.
TEST(OutputBatch, CopiesAndReferencesInOrderAndKeepsOwnersAlive) {
    OutputBatch batch;
    auto owner = std::make_shared<std::string>("referenced body");
    const std::weak_ptr<std::string> watched = owner;
    batch.append_copy("head", 4);
    batch.append_copy("+", 1);
    batch.append_reference(*owner, owner);
    batch.append_reference(std::string_view(*owner).substr(0, 4), owner);
    batch.append_zeros(2);
    batch.append_reference(std::string_view(), owner);  // nothing to send: no piece
    // From here only the batch keeps the string alive, so the reads below depend on the owners it
    // holds.
    owner.reset();

    std::string joined;
    for (const auto& piece : batch.buffers()) {
        joined.append(static_cast<const char*>(piece.data()), piece.size());
    }
    // The zeros are added as a counted string because a literal would end at its first null byte.
    EXPECT_EQ(joined, std::string("head+referenced bodyrefe") + std::string(2, '\0'));
    EXPECT_EQ(batch.size(), joined.size());
    // The four pieces are "head+", the whole body, "refe" and the two zeros, 26 bytes together.
    EXPECT_EQ(batch.buffers().size(), 4u);  // copies next to each other share a piece
    EXPECT_FALSE(watched.expired());

    // Clearing must release the owners too, or bodies already sent would stay in memory.
    batch.clear();
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(watched.expired());
}

// Simulates partial writes, where a socket accepts any number of bytes, with copied pieces around
// a referenced one.
TEST(OutputBatch, ConsumeDropsWhatAWriteTook) {
    const auto body = std::make_shared<std::string>("0123456789");
    const std::string whole = "head" + *body + "tail";
    // The 18 bytes split as 4, 10 and 4, so the counts fall inside pieces, on the boundaries 4 and
    // 14, at the end and past it. Taking 13, for example, must leave "9tail".
    for (std::size_t taken : {0u, 1u, 4u, 5u, 13u, 14u, 17u, 18u, 30u}) {
        SCOPED_TRACE(taken);
        OutputBatch batch;
        batch.append_copy("head", 4);
        batch.append_reference(*body, body);
        batch.append_copy("tail", 4);
        batch.consume(taken);
        std::string left;
        for (const auto& piece : batch.buffers()) {
            left.append(static_cast<const char*>(piece.data()), piece.size());
        }
        // The clamp is needed because substr throws when its start is past the end. It also states
        // the rule that consuming 30 of 18 bytes simply empties the batch.
        const std::string expected = whole.substr(std::min(taken, whole.size()));
        EXPECT_EQ(left, expected);
        EXPECT_EQ(batch.size(), expected.size());
        batch.append_copy("+", 1);  // a later frame still goes after what is left
        std::string then;
        for (const auto& piece : batch.buffers()) {
            then.append(static_cast<const char*>(piece.data()), piece.size());
        }
        EXPECT_EQ(then, expected + "+");
    }
}

}  // namespace
}  // namespace orvo
