#pragma once

// The route table and its handlers: every request on ui.sock, whatever its protocol, is
// answered by Router::handle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "routes/http_message.hpp"
#include "routes/typing_throttle.hpp"
#include "server/app_state.hpp"

namespace orvo {

namespace asio = boost::asio;

// The front proxy's mount prefix: empty, or starting with "/" and not ending with "/".
struct BasePath {
    std::string value;
};

// The caller's identity as the front proxy sent it, byte for byte; absent when the header is
// missing (Router::handle refuses a request whose header is not usable), present and empty when
// the header is empty.
struct OrvoUser {
    std::optional<std::string> value;
};

// What base_path_middleware attaches to every request.
struct RequestScope {
    BasePath base_path;
    OrvoUser orvo_user;
};

RequestScope base_path_middleware(const Request& request);

// Everything a route handler may take: the request, the values the middleware attached, the
// path parameter of its row (raw segment for {id}, percent-decoded rest for {*path}) and the
// shared state.
struct RouteContext {
    Request& request;
    const RequestScope& scope;
    std::string_view path_param;
    const std::shared_ptr<AppState>& state;
};

using RouteHandler = std::function<asio::awaitable<Response>(RouteContext&)>;

enum class AllowedMethods { get, any };

// The largest request body handed to a handler, inclusive; the connection reads a longer one to
// its end and drops it, so the handler sees an empty body. Every route but /rpc takes no body
// worth more than the default.
inline constexpr std::size_t default_max_body_bytes = 10 * 1024 * 1024;
// /rpc carries file uploads of up to 25 MiB base64-encoded inside its JSON (about 34 MiB).
inline constexpr std::size_t rpc_max_body_bytes = 40 * 1024 * 1024;

struct Route {
    std::string pattern;  // "/health", "/api/attachment/{id}", "/static/{*path}"
    AllowedMethods methods;
    RouteHandler handler;
    std::size_t max_body_bytes = default_max_body_bytes;
    // A browser request from a page of another origin is answered 403 before the handler runs
    // (routes that act or read in the caller's name).
    bool refuses_cross_site = false;
};

class Router {
  public:
    Router(std::shared_ptr<AppState> state, std::vector<Route> routes, RouteHandler fallback);

    // Runs the middleware, then the first row whose path matches (405 when the row does not
    // allow the method), else the fallback. A HEAD request is answered by the GET handler;
    // the connection leaves out the body.
    asio::awaitable<Response> handle(Request& request) const;

    // The body limit of the row that answers `target` (the default for the fallback). The
    // connections ask it once the head has arrived, before they read the body.
    std::size_t max_body_bytes(std::string_view target) const;

  private:
    struct Match {
        const Route* route = nullptr;  // null: the fallback answers
        std::string_view param;
    };
    Match find(std::string_view path) const;

    std::shared_ptr<AppState> state_;
    std::vector<Route> routes_;
    RouteHandler fallback_;
};

std::shared_ptr<const Router> create_router(std::shared_ptr<AppState> state);

// --- Path matching, exposed for tests ---

// The path part of a request target: the query removed, an absolute-form target reduced to
// its path.
std::string_view target_path(std::string_view target);

// The parameter text when `path` matches `pattern` (empty for a pattern without parameter).
std::optional<std::string_view> match_route(std::string_view pattern, std::string_view path);

// %XX sequences decoded; a '%' not followed by two hex digits is kept as it stands.
std::string percent_decode(std::string_view text);

// A path parameter as an unsigned 64-bit decimal number: optional '+', at least one digit.
std::optional<std::uint64_t> parse_u64_param(std::string_view text);

// --- Backend bridge ---

// The four identity headers the relays pass on, each when present.
struct IdentityHeaders {
    std::optional<std::string_view> user;
    std::optional<std::string_view> context;
    std::optional<std::string_view> claims;
    std::optional<std::string_view> auth_method;
};

IdentityHeaders read_identity_headers(const Request& request);

// Appends the identity lines present, in their fixed order, each ended by CR LF.
void append_identity_lines(std::string& head, const IdentityHeaders& identity);

struct BackendReply {
    enum class Outcome { connect_failed, write_failed, received };
    Outcome outcome = Outcome::received;
    boost::system::error_code error;  // the connect error
    std::string bytes;                // everything received, also before a read error
    bool read_failed = false;
};

// One request on its own connection to rpc.sock: the whole head, the whole body, then every
// byte until the backend closes.
asio::awaitable<BackendReply> backend_exchange(std::string_view head, std::string_view body);

// How one of the server's own backend calls ended.
struct RpcOutcome {
    enum class Failure {
        none,       // the backend answered: its `result`, or an error object (no result)
        timed_out,  // no whole reply within backend_call_limit()
        abandoned,  // the caller was cancelled (its client went away) while the call was under way
        unavailable,  // rpc.sock could not be reached, or its reply was cut short or no JSON-RPC
                      // reply
    };
    std::optional<nlohmann::json> result;  // the reply's `result`; nothing on any failure
    Failure failure = Failure::none;
};

// The time limit of the server's own backend calls (user.me, presence.mark_connection,
// typing.relay): 10 s. Tests shorten it through ORVO_TEST_BACKEND_CALL_MS.
std::chrono::milliseconds backend_call_limit();

// Calls `method` on the backend within backend_call_limit(); a call that runs out of time is
// abandoned (its connection closed). Never throws: a failure is an empty result with its kind
// (one that threw on the way, such as the caller's cancellation, is logged).
asio::awaitable<RpcOutcome> rpc_call(std::string method, nlohmann::json params,
                                     std::optional<std::string> user);

// The first lines of every POST /rpc head, up to "Connection: close"; identity lines and the
// blank line follow.
std::string rpc_post_head(std::size_t content_length);

// The request object rpc_call writes: {"id":1,"jsonrpc":"2.0","method":…,"params":…}.
std::string rpc_request_body(std::string_view method, const nlohmann::json& params);

// The `result` of a whole backend reply (head and body), or nothing.
std::optional<nlohmann::json> rpc_result_from_reply(std::string_view reply);

// --- Handlers ---

asio::awaitable<Response> rpc_proxy(const Request& request);
asio::awaitable<Response> attachment_proxy(std::uint64_t id, const Request& request);

// The browser's answer for a whole attachment reply from the backend.
Response attachment_response_from_reply(std::string_view reply);

Response health(const AppState& state);
Response orvoservice_discovery(const BasePath& base_path);

asio::awaitable<Response> spa_fallback(const AppState& state);

// --- Static files and the prebuilt application ---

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

// --- The user WebSocket ---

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
