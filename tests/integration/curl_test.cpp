// The server as curl, a client written elsewhere, sees it over the Unix socket.

#include <cstdio>

#include <gtest/gtest.h>

#include "support.hpp"

namespace orvo::test {
namespace {

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char chunk[4096];
    while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) {
        output.append(chunk, got);
    }
    ::pclose(pipe);
    return output;
}

TEST(Curl, HealthRpcAndHead) {
    ServerFixture fixture;
    fixture.start();
    FakeBackend backend(fixture.rpc_sock, [](const ReceivedRequest& request) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"echo\":" +
               request.body + "}";
    });
    const std::string curl = "curl -sS --max-time 20 --unix-socket " + fixture.ui_sock + " ";

    EXPECT_EQ(
        run_command(curl + "http://localhost/health"),
        R"({"active_ws_connections":0,"service":"orvo_assistance","status":"ok","version":"0.5.0"})");
    EXPECT_EQ(
        run_command(curl + "-H 'X-Orvo-User: carol' --data '{\"id\":1}' http://localhost/rpc"),
        R"({"echo":{"id":1}})");
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_NE(backend.requests()[0].head.find("\r\nX-Orvo-User: carol\r\n"), std::string::npos);

    const std::string head = run_command(curl + "-I http://localhost/manifest");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("content-type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(run_command(curl + "-o /dev/null -w '%{http_code}' -X POST http://localhost/health"),
              "405");
}

// The large files leave through sendfile(2); a reader slower than the socket makes the server
// wait for room many times over, and the bytes must still arrive whole and in order.
TEST(Curl, LargeFileToASlowReaderArrivesWhole) {
    ServerFixture fixture;
    fixture.start();
    const std::string sum =
        run_command("curl -sS --max-time 60 --limit-rate 3M --unix-socket " + fixture.ui_sock +
                    " http://localhost/static/js/mermaid.min.js | sha256sum");
    EXPECT_EQ(sum.substr(0, 64),
              "3e2002bf333907fae7c1d6860bbc78f5da417bc70b64f3d2268581ba0ba8b96a");
    // The connection carries on after it: a second request on the same one.
    const std::string twice =
        run_command("curl -sS --max-time 60 --unix-socket " + fixture.ui_sock +
                    " http://localhost/static/js/mermaid.min.js http://localhost/health "
                    "-o /dev/null -o /dev/stdout");
    EXPECT_EQ(
        twice,
        R"({"active_ws_connections":0,"service":"orvo_assistance","status":"ok","version":"0.5.0"})");
}

}  // namespace
}  // namespace orvo::test
