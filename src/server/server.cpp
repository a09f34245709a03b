#include "server/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth.hpp"
#include "common/os_error.hpp"
#include "common/socket_paths.hpp"
#include "common/unix_listener.hpp"
#include "common/utf8.hpp"
#include "event_subscriber/event_subscriber.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "server/memory_trim.hpp"
#include "server/serve_connection.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;
using boost::system::error_code;

// Accepts for ever; each connection runs on its own strand so that one slow or failing
// connection holds up nothing else. With a single thread the io_context already runs one
// handler at a time, and the strand would only add a queue to every operation.
asio::awaitable<error_code> accept_loop(stream_protocol::acceptor& acceptor,
                                        std::shared_ptr<const Router> router,
                                        const ServingLimits& limits, unsigned threads) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    while (true) {
        stream_protocol::socket socket(
            threads > 1 ? asio::any_io_executor(asio::make_strand(acceptor.get_executor()))
                        : acceptor.get_executor());
        auto [error] = co_await acceptor.async_accept(socket, use_nothrow);
        if (error) {
            // Out of descriptors or memory: pace the retries instead of spinning.
            logging::main_log().warn("accept failed: {}", os_error_text(error));
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_nothrow);
            continue;
        }
        const auto connection_executor = socket.get_executor();
        asio::co_spawn(connection_executor, serve_connection(std::move(socket), router, limits),
                       asio::detached);
    }
}

}  // namespace

asio::awaitable<error_code> async_main(std::optional<std::string> dist,
                                       std::vector<std::string> allowed_origins,
                                       std::optional<std::size_t> request_body_memory,
                                       std::string ui_sock_path, unsigned threads) {
    logging::install();
    auto& log = logging::main_log();

    const bool dev = process_env("COLLAB_AUTH_MODE") == "dev";
    auth::init_dev_mode(dev);
    if (dev) {
        log.warn("UI auth mode: DEV (no identity enforcement on ui.sock routes)");
    }
    if (dist) {
        log.info("UI mode: WASM dist at {}", utf8_lossy(*dist));
    } else {
        log.info("UI mode: compiled page templates (--dist not set)");
    }

    auto state = std::make_shared<AppState>();
    state->dist_dir = std::move(dist);
    for (const std::string& origin : allowed_origins) {
        log.info("Allowed origin besides the request's own: {}", origin);
    }
    state->allowed_origins = std::move(allowed_origins);
    state->sessions = std::make_shared<SessionMap>();
    state->ws_heartbeat = ws_heartbeat_setting(process_env("ORVO_TEST_WS_HEARTBEAT_MS"));

    // The subscriber holds its own reference to the sessions and runs for the life of the
    // process; nothing waits for it.
    asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), run(state->sessions),
                   asio::detached);

    // Hands memory freed by closed connections back to the system at quiet moments.
    asio::co_spawn(co_await asio::this_coro::executor, trim_memory_when_quiet(state),
                   asio::detached);

    const auto router = create_router(state);

    stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
    if (const error_code error = prepare_listener(acceptor, ui_sock_path, log)) {
        co_return error;
    }
    log.info("Orvo Assistance Admin Dashboard starting");
    log.info("  UI socket: {}", utf8_lossy(ui_sock_path));
    log.info("  RPC calls are routed through the front proxy to orvo_assistance/rpc.sock");

    // One budget for the request bodies of every connection, whatever its protocol.
    ServingLimits limits;
    limits.body_budget = std::make_shared<RequestBodyBudget>(
        request_body_memory.value_or(RequestBodyBudget::default_bytes));
    co_return co_await accept_loop(acceptor, router, limits, threads);
}

}  // namespace orvo
