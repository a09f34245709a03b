#pragma once

// The handlers of the route table's rows: the /rpc and attachment relays, health and service
// discovery, the pages, the embedded static files and the prebuilt application. The user
// WebSocket's route is in routes/user_ws/user_ws.hpp.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "routes/http_message.hpp"
#include "routes/router.hpp"

namespace orvo {

namespace asio = boost::asio;

asio::awaitable<Response> rpc_proxy(const Request& request);
asio::awaitable<Response> attachment_proxy(std::uint64_t id, const Request& request);

// The browser's answer for a whole attachment reply from the backend.
Response attachment_response_from_reply(std::string_view reply);

Response health(const AppState& state);
Response orvoservice_discovery(const BasePath& base_path);

asio::awaitable<Response> spa_fallback(const AppState& state);

// The page routes answer the built-in page, or the dist application's index.html with --dist.
// GET /: the chat application.
asio::awaitable<Response> chat_page(const BasePath& base_path, const AppState& state);
// GET /editor: the stand-alone message editor.
asio::awaitable<Response> editor_page(const BasePath& base_path, const AppState& state);
// GET /admin and /admin/: the administration dashboard.
asio::awaitable<Response> dashboard_page(const BasePath& base_path, const AppState& state);

// GET /static/{*path}: an embedded file with its media type, or 404 with an empty body.
Response static_files(std::string_view path);

// The dist directory's index.html as text/html, or 404 "dist/index.html not found".
asio::awaitable<Response> serve_dist_index(std::string dist_dir);

// GET /assets/{*path}: a file below the dist directory's assets/, or 400 / 404.
asio::awaitable<Response> dist_assets(const AppState& state, std::string path);

}  // namespace orvo
