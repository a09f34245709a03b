// Admission to the user WebSocket: the query, the protocol, the upgrade request and the
// caller's identity, all checked here before the upgrade is accepted; then the socket is
// attached to its user's session, before the 101 goes out.

#include <algorithm>

#include <boost/beast/websocket/rfc6455.hpp>

#include "auth/auth.hpp"
#include "routes/backend.hpp"
#include "routes/router.hpp"
#include "routes/user_ws/session_hold.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace {

// The user's numeric id in a `user.me` result, when it is an unsigned integer.
std::optional<std::uint64_t> resolved_user_id(const std::optional<nlohmann::json>& result) {
    if (!result || !result->is_object())
        return std::nullopt;
    const auto user = result->find("user");
    if (user == result->end() || !user->is_object())
        return std::nullopt;
    const auto id = user->find("id");
    if (id == user->end() || !id->is_number_unsigned())
        return std::nullopt;
    return id->get<std::uint64_t>();
}

// The user's name in a resolved `user.me` result; empty when it is not a string.
std::string resolved_user_name(const nlohmann::json& result) {
    const nlohmann::json& user = result.at("user");
    const auto name = user.find("name");
    return name != user.end() && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

std::optional<ResumeQuery> parse_resume_query(std::string_view target) {
    ResumeQuery query;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return query;
    }
    std::string_view rest = target.substr(question + 1);
    bool seen = false;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        std::string key(pair.substr(0, equals));
        std::replace(key.begin(), key.end(), '+', ' ');
        if (percent_decode(key) != "resume_from") {
            continue;
        }
        std::string value(equals == std::string_view::npos ? std::string_view()
                                                           : pair.substr(equals + 1));
        std::replace(value.begin(), value.end(), '+', ' ');
        const auto number = parse_u64_param(percent_decode(value));
        if (seen || !number) {
            return std::nullopt;
        }
        seen = true;
        query.resume_from = number;
    }
    return query;
}

asio::awaitable<Response> user_ws_route(std::uint64_t user_id, RouteContext& context) {
    const auto query = parse_resume_query(context.request.target());
    if (!query) {
        co_return text_response(400,
                                "Failed to deserialize query string: resume_from must be one "
                                "unsigned 64-bit number");
    }
    if (context.request.version() >= http2_version) {
        co_return websocket_needs_http1();
    }
    if (!boost::beast::websocket::is_upgrade(context.request)) {
        Response refusal = text_response(426, "Expected a WebSocket upgrade request");
        refusal.headers.push_back({"upgrade", "websocket"});
        co_return refusal;
    }
    co_return co_await user_ws_handler(user_id, *query, context.state, context.scope.orvo_user);
}

asio::awaitable<Response> user_ws_handler(std::uint64_t user_id, ResumeQuery query,
                                          std::shared_ptr<AppState> state, OrvoUser orvo_user) {
    using Failure = RpcOutcome::Failure;
    const bool dev = auth::dev_mode();
    std::string own_name;  // the user's name as the backend knows it, for the typing relays
    if (!orvo_user.value) {
        if (!dev) {
            co_return text_response(403, "authentication required");
        }
    } else {
        const RpcOutcome me =
            co_await rpc_call("user.me", nlohmann::json::object(), orvo_user.value);
        switch (me.failure) {
            case Failure::abandoned:
                // Nobody reads the answer: the request's handler is being abandoned.
                logging::routes_log().info(
                    "User WS upgrade abandoned: the client left during the identity check for "
                    "user={}",
                    *orvo_user.value);
                co_return text_response(503, "client left");
            case Failure::timed_out:
                logging::routes_log().warn("User WS rejected: identity check timed out for user={}",
                                           *orvo_user.value);
                co_return text_response(503, "backend timeout");
            case Failure::unavailable:
                // An outage is no verdict on the identity: 503 makes the browser try again.
                if (!dev) {
                    logging::routes_log().warn(
                        "User WS rejected: backend unavailable for the identity check of user={}",
                        *orvo_user.value);
                    co_return text_response(503, "backend unavailable");
                }
                break;
            case Failure::none:
                break;
        }
        const auto resolved = resolved_user_id(me.result);
        if (resolved && *resolved != user_id) {
            logging::routes_log().warn(
                "User WS rejected: identity mismatch (path user_id={}, orvo_user={})", user_id,
                *orvo_user.value);
            co_return text_response(403, "user_id mismatch");
        }
        if (!resolved && !dev) {
            logging::routes_log().warn("User WS rejected: cannot resolve identity for user={}",
                                       *orvo_user.value);
            co_return text_response(403, "cannot resolve identity");
        }
        if (resolved) {
            own_name = resolved_user_name(*me.result);
        }
    }
    // Attached before the 101 goes out: every event published once the browser sees the
    // socket open reaches it. Should the answer never become a socket, dropping the hold
    // detaches again.
    std::shared_ptr<user_ws::SessionHold> hold =
        co_await user_ws::SessionHold::attach(std::move(state), user_id, orvo_user.value);
    Response accepted{101, {}, std::string()};
    // Run once, after the handshake: the connection takes the hold and the name over, so that
    // an open socket keeps no second copy of them.
    accepted.websocket = [hold = std::move(hold), resume_from = query.resume_from,
                          own_name = std::move(own_name)](UpgradedSocket socket) mutable {
        return user_ws::handle_user_ws(std::move(socket), std::move(hold), resume_from,
                                       std::move(own_name));
    };
    co_return accepted;
}

}  // namespace orvo
