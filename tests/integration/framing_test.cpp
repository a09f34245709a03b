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

}  // namespace
}  // namespace orvo::test
