#pragma once

// The route table: every request on ui.sock, whatever its protocol, is answered by
// Router::handle, which runs the middleware and the handler of the first row whose path matches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "routes/http_message.hpp"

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

// Path matching, exposed for tests.

// The path part of a request target: the query removed, an absolute-form target reduced to
// its path.
std::string_view target_path(std::string_view target);

// The parameter text when `path` matches `pattern` (empty for a pattern without parameter).
std::optional<std::string_view> match_route(std::string_view pattern, std::string_view path);

// %XX sequences decoded; a '%' not followed by two hex digits is kept as it stands.
std::string percent_decode(std::string_view text);

// A path parameter as an unsigned 64-bit decimal number: optional '+', at least one digit.
std::optional<std::uint64_t> parse_u64_param(std::string_view text);

}  // namespace orvo
