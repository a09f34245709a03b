// The request path on ui.sock, bytes in to routed answer out, on arbitrary input.
//
// Each input is what one client sends on one connection, after which it closes its sending
// side. The connection is served exactly as the listener serves it (serve_connection, so the
// protocol is told apart as in production and an HTTP/2 preface reaches the HTTP/2 side) over
// a socket pair, with the real router: a dist directory with a few files and a link out of it,
// an extra allowed origin, the development identity mode so that upgrades reach the user
// socket, and a socket directory without a backend, so every backend call fails at once.
//
// Checks beyond "no crash, no sanitizer report, no leak": the connection ends once the client
// has finished (nothing waits for ever on a peer that is gone), and an HTTP/1.1 answer starts
// with a status line.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/auth.hpp"
#include "event_subscriber/user_session.hpp"
#include "routes/router.hpp"
#include "server/serve_connection.hpp"
#include "server/serving.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using orvo::use_nothrow;

// Far beyond what serving one input takes; a connection still open then waits on nothing
// but a peer that has gone.
constexpr auto connection_deadline = std::chrono::seconds(20);

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "http1_request_fuzz: %s\n", what);
    std::abort();
}

void write_file(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string make_temp_dir(const char* name) {
    std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("cannot make a temporary directory");
    }
    return pattern;
}

// A dist directory: index.html, two assets, and a link that leads out of it.
std::string make_dist_dir() {
    const std::string root = make_temp_dir("orvo-fuzz-dist");
    ::mkdir((root + "/assets").c_str(), 0755);
    ::mkdir((root + "/assets/css").c_str(), 0755);
    write_file(root + "/index.html", "<!doctype html><title>dist</title>");
    write_file(root + "/assets/app.js", "console.log(1);");
    write_file(root + "/assets/css/app.css", "body{}");
    write_file(root + "/secret.txt", "outside assets");
    static_cast<void>(::symlink("/etc/hostname", (root + "/assets/outside").c_str()));
    static_cast<void>(::symlink("../secret.txt", (root + "/assets/up.txt").c_str()));
    return root;
}

std::shared_ptr<const orvo::Router> router;

struct Outcome {
    bool server_done = false;
    bool client_done = false;
    std::string received;
};

asio::awaitable<void> send_all(stream_protocol::socket& client, std::string_view input) {
    auto [error, written] = co_await asio::async_write(client, asio::buffer(input), use_nothrow);
    static_cast<void>(written);
    boost::system::error_code ignored;
    client.shutdown(stream_protocol::socket::shutdown_send, ignored);
    static_cast<void>(error);  // the server may close before it has read everything
}

asio::awaitable<void> read_all(stream_protocol::socket& client, Outcome& outcome) {
    auto [error, read] =
        co_await asio::async_read(client, asio::dynamic_buffer(outcome.received), use_nothrow);
    static_cast<void>(error);
    static_cast<void>(read);
    outcome.client_done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    ::setenv("ORVO_LOG", "off", 1);
    ::setenv("ORVO_SOCKET_DIR", make_temp_dir("orvo-fuzz-sockets").c_str(), 1);
    orvo::logging::install();
    orvo::auth::init_dev_mode(true);
    auto state = std::make_shared<orvo::AppState>();
    state->dist_dir = make_dist_dir();
    state->allowed_origins = {"https://shell.example"};
    state->sessions = std::make_shared<orvo::SessionMap>();
    router = orvo::create_router(state);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // One io_context for the whole run, as the server has one for its life: an HTTP/2 stream's
    // handler may still wait for the disk when its connection has ended, and resumes later.
    static asio::io_context& io = *new asio::io_context(1);
    io.restart();
    Outcome outcome;
    {
        stream_protocol::socket server(io);
        stream_protocol::socket client(io);
        asio::local::connect_pair(server, client);
        asio::co_spawn(io, orvo::serve_connection(std::move(server), router, orvo::ServingLimits{}),
                       [&](std::exception_ptr thrown) {
                           if (thrown) {
                               fail("the connection ended with an exception");
                           }
                           outcome.server_done = true;
                       });
        asio::co_spawn(io, send_all(client, input), asio::detached);
        asio::co_spawn(io, read_all(client, outcome), asio::detached);

        const auto deadline = std::chrono::steady_clock::now() + connection_deadline;
        while (!(outcome.server_done && outcome.client_done)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                fail("the connection is still open long after its client finished");
            }
            io.run_one_for(std::chrono::milliseconds(100));
        }
    }
    const bool http2 = input.starts_with("PRI * HTTP/2.0");
    if (!http2 && !outcome.received.empty() && !outcome.received.starts_with("HTTP/1.1 ")) {
        fail("an HTTP/1.1 answer that does not start with a status line");
    }
    return 0;
}
