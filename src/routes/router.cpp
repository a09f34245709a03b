/*
 * Decides which handler answers a request and what is checked before it runs. Router::handle
 * refuses faulty identity headers, derives the request scope, reduces the target to its path and
 * takes the first matching row; the row's cross-site rule, its methods and the decoding of its
 * parameter follow in that order. The body limit is looked up through the same path reduction and
 * search, so it belongs to the row that will answer. create_router fills the table, which is only
 * read afterwards.
 */
#include <boost/asio/use_awaitable.hpp>

#include "common/utf8.hpp"
#include "routes/cross_site.hpp"
#include "routes/handlers.hpp"
#include "routes/router.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace {

constexpr std::string_view bad_path_param_text =
    "Invalid URL: the path parameter is not an unsigned 64-bit integer";

bool is_get_or_head(http::verb method) {
    return method == http::verb::get || method == http::verb::head;
}

Response method_not_allowed() {
    return Response{405, {{"allow", "GET,HEAD"}}, std::string()};
}

// The negative result is what percent_decode tests to tell a non-hex character from a digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Wraps a handler of a {id}-style row: the segment must be an unsigned 64-bit number.
template <typename Handler>
RouteHandler with_u64_param(Handler handler) {
    // The captured handler lives in this closure, not in the coroutine's frame. The closure sits
    // in the router's table, so the router must outlive every request under way.
    return [handler](RouteContext& context) -> asio::awaitable<Response> {
        // The segment arrives still encoded: "%34%32" decodes to "42" and is accepted, while
        // "4%2F2" becomes "4/2" and gets 400.
        const auto value = parse_u64_param(percent_decode(context.path_param));
        if (!value) {
            co_return text_response(400, std::string(bad_path_param_text));
        }
        co_return co_await handler(*value, context);
    };
}

}  // namespace

RequestScope base_path_middleware(const Request& request) {
    RequestScope scope;
    std::string_view prefix = usable_header(request, "x-forwarded-prefix").value_or("");
    // "/app//" becomes "/app" and "/" becomes empty. A prefix without a leading slash, such as
    // "app", is ignored below, which keeps the rule stated for BasePath.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.remove_suffix(1);
    }
    if (!prefix.empty() && prefix.front() == '/') {
        scope.base_path.value = std::string(prefix);
    }
    if (const auto user = request.find("x-orvo-user");
        user != request.end() && is_usable_identity_value(user->value())) {
        scope.orvo_user.value = std::string(user->value());
    }
    return scope;
}

std::string_view target_path(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
            target.remove_prefix(scheme.size());
            const std::size_t path_start = target.find_first_of("/?");
            target = path_start == std::string_view::npos || target[path_start] == '?'
                         ? std::string_view("/")
                         : target.substr(path_start);
            break;
        }
    }
    return target.substr(0, target.find('?'));
}

// The parameter has to end the pattern, since text after its closing brace is not compared.
// "/static/{*path}" takes "css/a.css" from "/static/css/a.css", whereas an {id} row refuses a
// further slash.
std::optional<std::string_view> match_route(std::string_view pattern, std::string_view path) {
    const std::size_t brace = pattern.find('{');
    if (brace == std::string_view::npos) {
        // An empty string means a match without parameter; only nullopt means no match.
        return pattern == path ? std::optional<std::string_view>("") : std::nullopt;
    }
    const std::string_view prefix = pattern.substr(0, brace);
    // The parameter may not be empty, so "/api/attachment/" does not match its row.
    if (!path.starts_with(prefix) || path.size() == prefix.size()) {
        return std::nullopt;
    }
    const std::string_view rest = path.substr(prefix.size());
    const bool rest_of_path = pattern.substr(brace + 1).starts_with('*');
    if (!rest_of_path && rest.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return rest;
}

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decoding is a single pass: "%2541" becomes "%41" and is not decoded again. A cut-off
        // "%4" at the end fails the length test and is copied.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::optional<std::uint64_t> parse_u64_param(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 still
        // fits, giving UINT64_MAX, but for 6 the limit drops to 1844674407370955160 and the number
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

Router::Router(std::shared_ptr<AppState> state, std::vector<Route> routes, RouteHandler fallback)
    : state_(std::move(state)), routes_(std::move(routes)), fallback_(std::move(fallback)) {}

// The match holds a pointer into routes_ and a view of `path`, so the caller must keep the path's
// text alive while using it.
Router::Match Router::find(std::string_view path) const {
    for (const Route& route : routes_) {
        if (const auto param = match_route(route.pattern, path)) {
            return Match{&route, *param};
        }
    }
    return Match{};
}

std::size_t Router::max_body_bytes(std::string_view target) const {
    const Match match = find(target_path(target));
    return match.route != nullptr ? match.route->max_body_bytes : default_max_body_bytes;
}

asio::awaitable<Response> Router::handle(Request& request) const {
    // This comes before the middleware because that leaves an unusable user header absent; without
    // the refusal such a request would go on as one without a user.
    if (auto fault = identity_header_fault(request)) {
        co_return text_response(400, std::move(*fault));
    }
    // The context refers to this scope by reference, so handlers are awaited here, while the frame
    // still holds it, rather than handed back unfinished.
    const RequestScope scope = base_path_middleware(request);
    const Match match = find(target_path(request.target()));
    if (match.route == nullptr) {
        RouteContext context{request, scope, {}, state_};
        co_return co_await fallback_(context);
    }
    const Route& route = *match.route;
    // Checked ahead of the method, so a cross-site POST to a GET-only row with this flag gets 403,
    // not 405.
    if (route.refuses_cross_site && is_cross_site(site_headers(request), state_->allowed_origins)) {
        const auto origin = usable_header(request, "origin");
        logging::routes_log().warn("cross-site request refused: {} from origin {}", route.pattern,
                                   origin.value_or("(none)"));
        co_return text_response(403, std::string(cross_site_refusal_text));
    }
    if (route.methods == AllowedMethods::get && !is_get_or_head(request.method())) {
        co_return method_not_allowed();
    }
    const bool rest_of_path = route.pattern.find("{*") != std::string::npos;
    // Declared outside the branch because path_param views it until the handler ends. An {id}
    // segment stays raw here and is decoded by with_u64_param.
    std::string decoded;
    if (rest_of_path) {
        decoded = percent_decode(match.param);
        // The check has to follow decoding: "%FF" is plain ASCII in the URL but decodes to a byte
        // that is not UTF-8.
        if (!is_valid_utf8(decoded)) {
            co_return text_response(400, "Invalid URL: the path is not UTF-8 once decoded");
        }
    }
    RouteContext context{request, scope, rest_of_path ? std::string_view(decoded) : match.param,
                         state_};
    co_return co_await route.handler(context);
}

std::shared_ptr<const Router> create_router(std::shared_ptr<AppState> state) {
    // No path matches two of these rows, so their order decides nothing yet; once a new row
    // overlaps another, the earlier one wins.
    std::vector<Route> routes;
    routes.push_back({"/", AllowedMethods::get, [](RouteContext& context) {
                          return chat_page(context.scope.base_path, *context.state);
                      }});
    routes.push_back({"/editor", AllowedMethods::get, [](RouteContext& context) {
                          return editor_page(context.scope.base_path, *context.state);
                      }});
    // Rows without a parameter match exactly, so the path with and without the final slash each
    // need a row.
    const RouteHandler dashboard = [](RouteContext& context) {
        return dashboard_page(context.scope.base_path, *context.state);
    };
    routes.push_back({"/admin", AllowedMethods::get, dashboard});
    routes.push_back({"/admin/", AllowedMethods::get, dashboard});
    routes.push_back({"/rpc", AllowedMethods::any,
                      [](RouteContext& context) { return rpc_proxy(context.request); },
                      rpc_max_body_bytes, true});
    // The default body limit is spelled out only to reach the cross-site flag, the field after it.
    routes.push_back({"/api/attachment/{id}", AllowedMethods::get,
                      with_u64_param([](std::uint64_t id, RouteContext& context) {
                          return attachment_proxy(id, context.request);
                      }),
                      default_max_body_bytes, true});
    routes.push_back(
        {"/health", AllowedMethods::get, [](RouteContext& context) -> asio::awaitable<Response> {
             co_return health(*context.state);
         }});
    const RouteHandler discovery = [](RouteContext& context) -> asio::awaitable<Response> {
        co_return orvoservice_discovery(context.scope.base_path);
    };
    routes.push_back({"/manifest", AllowedMethods::get, discovery});
    routes.push_back({"/.well-known/orvoservice.json", AllowedMethods::get, discovery});
    routes.push_back({"/ws/user/{user_id}", AllowedMethods::get, with_u64_param(user_ws_route),
                      default_max_body_bytes, true});
    routes.push_back({"/assets/{*path}", AllowedMethods::get, [](RouteContext& context) {
                          return dist_assets(*context.state, std::string(context.path_param));
                      }});
    routes.push_back({"/static/{*path}", AllowedMethods::get,
                      [](RouteContext& context) -> asio::awaitable<Response> {
                          co_return static_files(context.path_param);
                      }});
    // Unmatched paths arrive here with any method, since the method and cross-site checks belong
    // to rows.
    RouteHandler fallback = [](RouteContext& context) { return spa_fallback(*context.state); };
    return std::make_shared<const Router>(std::move(state), std::move(routes), std::move(fallback));
}

}  // namespace orvo
