#pragma once

// The user WebSocket as the route table sees it: its query, its route and handler, and the
// settings and frame readers its phases share (see live_phase.hpp for which file holds which
// side).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "routes/http_message.hpp"
#include "routes/router.hpp"
#include "routes/user_ws/typing_throttle.hpp"

namespace orvo {

namespace asio = boost::asio;

// The query of /ws/user/{user_id}: `resume_from`, the last seq the browser has seen.
struct ResumeQuery {
    std::optional<std::uint64_t> resume_from;
};

// Nothing when `resume_from` is given twice or is not an unsigned 64-bit number; other keys
// are ignored.
std::optional<ResumeQuery> parse_resume_query(std::string_view target);

// GET /ws/user/{user_id}, the one place its requests are admitted: 400 for a bad query, the
// HTTP/1.1-only answer on HTTP/2, 426 without an upgrade request, then the identity check.
asio::awaitable<Response> user_ws_route(std::uint64_t user_id, RouteContext& context);

// Checks the caller's identity with the backend and answers 403 (refused) or 503 (the backend
// did not answer), or attaches the socket to its user's session and accepts the upgrade with
// the connection's session to run once the handshake is answered (user_ws::handle_user_ws).
asio::awaitable<Response> user_ws_handler(std::uint64_t user_id, ResumeQuery query,
                                          std::shared_ptr<AppState> state, OrvoUser orvo_user);

// The heartbeat a test asks for in ORVO_TEST_WS_HEARTBEAT_MS ("interval,grace" in
// milliseconds), read once at start-up; the default when unset or malformed.
WsHeartbeat ws_heartbeat_setting(const std::optional<std::string>& text);

// The typing notice in a browser's frame, or nothing; an unexpected type is logged.
std::optional<TypingNotice> typing_notice(const nlohmann::json& frame);

}  // namespace orvo
