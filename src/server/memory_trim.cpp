#include "server/memory_trim.hpp"

#include <malloc.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/blocking.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> trim_memory_when_quiet(std::shared_ptr<AppState> state, TrimPolicy policy) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        pause.expires_after(10s);
        co_await pause.async_wait(use_nothrow);
        // The high mark is kept as sockets open, so a peak between two looks is not missed.
        const std::uint64_t now = state->active_ws_connections.load();
        const std::uint64_t highest = state->ws_connections_high.load();
        if (!policy.due(highest, now)) {
            continue;
        }
        // malloc_trim walks every arena and may take a few milliseconds on a large heap.
        const int released = co_await run_blocking([] { return ::malloc_trim(0); });
        logging::main_log().debug("memory trimmed after sockets fell from {} to {} released={}",
                                  highest, now, released);
        state->ws_connections_high.store(now);
    }
}

}  // namespace orvo
