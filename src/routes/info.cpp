/*
 * Answers two information requests with small JSON documents, one on the running server's state
 * and one describing the service; both carry the same version string.
 */
#include "routes/handlers.hpp"

namespace orvo {

namespace {

constexpr std::string_view service_version = "0.5.0";

}  // namespace

Response health(const AppState& state) {
    // A relaxed load is enough, as the count is only reported and orders no other memory access.
    const nlohmann::json document{
        {"active_ws_connections", state.active_ws_connections.load(std::memory_order_relaxed)},
        {"service", "orvo_assistance"},
        {"status", "ok"},
        {"version", service_version},
    };
    return json_response(document.dump());
}

Response orvoservice_discovery(const BasePath& base_path) {
    const nlohmann::json document{
        {"base_path", base_path.value},
        {"description", "Web-based administration interface for Orvo Assistance"},
        {"name", "orvo_assistance"},
        {"protocol", "ui"},
        {"socket", "ui"},
        {"title", "Orvo Assistance Admin Dashboard"},
        {"version", service_version},
    };
    return json_response(document.dump());
}

}  // namespace orvo
