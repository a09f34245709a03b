#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

struct SessionMap;  // the per-user live-event sessions

// The user WebSocket's heartbeat: a ping every `interval`, answered within `grace`.
struct WsHeartbeat {
    std::chrono::milliseconds interval{std::chrono::seconds(25)};
    std::chrono::milliseconds grace{std::chrono::seconds(10)};
};

// The state every handler may share, built once at start-up and alive for the whole process.
// Fields are never reassigned; what changes inside them changes through their own
// synchronisation.
struct AppState {
    std::optional<std::string> dist_dir;
    // Origins whose pages may call /rpc, load attachments and open user sockets besides the
    // request's own (--allowed-origin), in canonical form.
    std::vector<std::string> allowed_origins;
    std::shared_ptr<SessionMap> sessions;
    WsHeartbeat ws_heartbeat;
    std::atomic<std::uint64_t> active_ws_connections{0};
    // The most WebSockets open at once since freed memory was last handed back to the system.
    std::atomic<std::uint64_t> ws_connections_high{0};

    // Counts a WebSocket that starts, keeping the high mark.
    void ws_connection_started() {
        const std::uint64_t open = active_ws_connections.fetch_add(1) + 1;
        std::uint64_t high = ws_connections_high.load();
        while (open > high && !ws_connections_high.compare_exchange_weak(high, open)) {
        }
    }
};

}  // namespace orvo
