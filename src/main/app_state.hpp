#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvo {

struct SessionMap;  // the per-user live-event sessions

// The state every handler may share, built once at start-up and alive for the whole process.
// Fields are never reassigned; what changes inside them changes through their own
// synchronisation.
struct AppState {
    std::optional<std::string> dist_dir;
    std::shared_ptr<SessionMap> sessions;
    std::atomic<std::uint64_t> active_ws_connections{0};
};

}  // namespace orvo
