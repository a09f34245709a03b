// How request bodies are framed on HTTP/1.1: a body is read by its Content-Length or as one
// "chunked" coding, and any other Transfer-Encoding is refused before a byte of the body is
// read, so that no body is ever taken for the next request (request smuggling).

#include <gtest/gtest.h>

#include "support.hpp"

namespace orvo::test {
namespace {

// What a front proxy that reads the body differently would forward as "the body": a complete
// request of its own. Were it read as the next request, /health would answer it.
const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class FramingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fixture.start();
        backend = std::make_unique<FakeBackend>(fixture.rpc_sock, replying(json_ok_reply));
    }

    ServerFixture fixture;
    std::unique_ptr<FakeBackend> backend;
};

TEST_F(FramingTest, AnyCodingButOneChunkedIsRefusedOnEveryKindOfRoute) {
    struct Coding {
        std::string fields;  // the Transfer-Encoding lines of the head
        std::string version = "HTTP/1.1";
    };
    const std::vector<Coding> codings{
        {"Transfer-Encoding: gzip\r\n"},
        {"Transfer-Encoding: identity\r\n"},
        {"Transfer-Encoding: xchunked\r\n"},
        {"Transfer-Encoding: chunked, chunked\r\n"},
        {"Transfer-Encoding: chunked, identity\r\n"},
        {"Transfer-Encoding: gzip, chunked\r\n"},
        {"Transfer-Encoding: chunked;q=1\r\n"},
        {"Transfer-Encoding: \r\n"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
        {"Transfer-Encoding: gzip\r\nContent-Length: 33\r\n"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 33\r\n"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
        {"Transfer-Encoding: chunked\r\n", "HTTP/1.0"},
    };
    const std::vector<std::string> routes{
        "POST /rpc",                       // the relay
        "GET /static/css/github.min.css",  // an embedded file
        "GET /admin",                      // a page
        "POST /nowhere",                   // the fallback
        "GET /ws/user/5",                  // a WebSocket upgrade (no Upgrade fields needed)
    };
    for (const std::string& route : routes) {
        for (const Coding& coding : codings) {
            SCOPED_TRACE(route + " " + coding.version + " " + coding.fields);
            const std::string raw =
                exchange_raw(fixture.ui_sock, route + " " + coding.version + "\r\nHost: x\r\n" +
                                                  coding.fields + "\r\n" + smuggled);
            const HttpReply reply = parse_reply(raw);
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.header("connection"), "close");
            EXPECT_EQ(count_of(raw, "HTTP/1.1 "), 1u) << raw;
            EXPECT_EQ(raw.find("\"service\""), std::string::npos) << raw;
        }
    }
    EXPECT_TRUE(backend->requests().empty());
}

TEST_F(FramingTest, OneChunkedCodingIsReadAndTheConnectionGoesOn) {
    for (const std::string coding : {"chunked", "Chunked", "CHUNKED"}) {
        SCOPED_TRACE(coding);
        const std::string raw = exchange_raw(
            fixture.ui_sock, "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                                 "\r\n\r\n"
                                 "5\r\n{\"a\":\r\n3\r\n1}\n\r\n0\r\n\r\n"
                                 "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(raw.find("HTTP/1.1 200 OK\r\n"), 0u) << raw;
        EXPECT_EQ(count_of(raw, "HTTP/1.1 200 OK\r\n"), 2u) << raw;
        EXPECT_NE(raw.find("\"service\""), std::string::npos) << raw;
    }
    const auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const ReceivedRequest& request : requests) {
        EXPECT_EQ(request.body, "{\"a\":1}\n");
    }
}

TEST_F(FramingTest, CurlSendsChunkedBodiesThatArrive) {
    const std::string command =
        "printf '{\"chunked\":true}' | curl -sS --max-time 20 --unix-socket " + fixture.ui_sock +
        " -H 'Transfer-Encoding: chunked' --data-binary @- "
        "http://localhost/rpc";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) {
        output.append(chunk, got);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(output, "{\"result\":1}");
    const auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().body, "{\"chunked\":true}");
}

// A request body whose framing breaks part-way is never relayed: the client gets 400 with the
// reason and the connection ends; the backend hears nothing. The client either goes on holding
// its end open (the server answers on the framing error) or ends its sending side, as a client
// whose body stops early does.
TEST_F(FramingTest, BodiesThatFailAreAnsweredWithoutACall) {
    struct Case {
        std::string name;
        std::string framing;  // the Transfer-Encoding or Content-Length line
        std::string body;
        Sending sending;
        std::string reason;
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string malformed = "malformed request body";
    const std::string cut_short = "request body cut short";
    const std::vector<Case> cases{
        {"size not hex", chunked, "zz\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on, malformed},
        {"size with 0x", chunked, "0x7\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on, malformed},
        {"size with plus", chunked, "+7\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on, malformed},
        {"size with minus", chunked, "-7\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on, malformed},
        {"space before size", chunked, " 7\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on, malformed},
        {"empty size line", chunked, "\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on, malformed},
        {"size overflows", chunked, "10000000000000007\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on,
         malformed},
        {"no CRLF after data", chunked, "7\r\n{\"a\":1}XX0\r\n\r\n", Sending::goes_on, malformed},
        {"LF alone after data", chunked, "7\r\n{\"a\":1}\n0\r\n\r\n", Sending::goes_on, malformed},
        {"extension garbage", chunked, "7;\x01\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on,
         malformed},
        {"extension without name", chunked, "7;=x\r\n{\"a\":1}\r\n0\r\n\r\n", Sending::goes_on,
         malformed},
        {"bad trailer", chunked, "7\r\n{\"a\":1}\r\n0\r\nno colon here\r\n\r\n", Sending::goes_on,
         malformed},
        {"no final chunk", chunked, "7\r\n{\"a\":1}\r\n", Sending::ends, cut_short},
        {"ends inside a chunk", chunked, "7\r\n{\"a\"", Sending::ends, cut_short},
        {"ends before the trailer's end", chunked, "7\r\n{\"a\":1}\r\n0\r\n", Sending::ends,
         cut_short},
        {"shorter than its length", "Content-Length: 20\r\n", "{\"a\":1}", Sending::ends,
         cut_short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = exchange_raw(
            fixture.ui_sock, "POST /rpc HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.body,
            c.sending);
        const HttpReply reply = parse_reply(raw);
        EXPECT_EQ(reply.status, 400) << raw;
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.body, c.reason);
        EXPECT_EQ(count_of(raw, "HTTP/1.1 "), 1u) << raw;
    }
    EXPECT_TRUE(backend->requests().empty());
}

// A folded field line (obs-fold) would be joined to the field before it, and could carry a
// Transfer-Encoding another server on the path does not see: refused with 400 before any body
// byte is read, and never relayed.
TEST_F(FramingTest, FoldedHeaderLinesAreRefused) {
    const std::vector<std::string> heads{
        "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n",
        "POST /rpc HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tTransfer-Encoding: chunked\r\n",
        "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\nX-Note: a\r\n  b\r\n",
        "GET /health HTTP/1.1\r\nHost: x\r\nAccept: text/html,\r\n application/json\r\n",
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        const std::string raw = exchange_raw(
            fixture.ui_sock, head + "\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n" + smuggled, Sending::ends);
        const HttpReply reply = parse_reply(raw);
        EXPECT_EQ(reply.status, 400) << raw;
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.body, "folded header lines are not accepted");
        EXPECT_EQ(count_of(raw, "HTTP/1.1 "), 1u) << raw;
    }
    EXPECT_TRUE(backend->requests().empty());
    // A field value holding spaces and tabs inside it is no fold.
    const HttpReply plain = http_request(fixture.ui_sock, "GET", "/health", {{"X-Note", "a \t b"}});
    EXPECT_EQ(plain.status, 200);
}

}  // namespace
}  // namespace orvo::test
