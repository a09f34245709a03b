/*
 * Carries JSON-RPC calls to the backend's Unix socket, with a new connection for each exchange.
 * rpc_call joins the steps: it builds body and head, races backend_exchange against a time limit
 * and turns the raw reply into a result or a kind of failure. The head asks for `Connection:
 * close`, because a reply is read until the stream ends. The identity helpers copy a request's
 * identity headers into such a head.
 */
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/json_depth.hpp"
#include "common/socket_paths.hpp"
#include "common/utf8.hpp"
#include "routes/backend.hpp"
#include "routes/router.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace {

using boost::asio::local::stream_protocol;

// Thrown by the parse callback to stop at too deep a nesting; rpc_document_from_reply catches it.
struct DepthExceeded {};

}  // namespace

// The returned views point into `request`, which must outlive them. Names are matched to members
// by position, so identity_header_names must keep the order of the members of IdentityHeaders.
IdentityHeaders read_identity_headers(const Request& request) {
    // Router::handle has refused the request already when one of these is present but not
    // usable; the check here keeps a line break out of the head whatever the caller did.
    const auto identity_header = [&request](std::string_view name) {
        const auto found = request.find(name);
        return found == request.end() || !is_usable_identity_value(found->value())
                   ? std::nullopt
                   : std::optional<std::string_view>(found->value());
    };
    return IdentityHeaders{
        identity_header(identity_header_names[0]),
        identity_header(identity_header_names[1]),
        identity_header(identity_header_names[2]),
        identity_header(identity_header_names[3]),
    };
}

// Absent values leave no line. The blank line that ends the head is not added here, so more lines
// may follow.
void append_identity_lines(std::string& head, const IdentityHeaders& identity) {
    const std::array<std::pair<std::string_view, const std::optional<std::string_view>*>, 4> lines{{
        {"X-Orvo-User: ", &identity.user},
        {"X-Orvo-Context: ", &identity.context},
        {"X-Orvo-Claims: ", &identity.claims},
        {"X-Proxy-Auth-Method: ", &identity.auth_method},
    }};
    for (const auto& [prefix, value] : lines) {
        if (*value) {
            head.append(prefix).append(**value).append("\r\n");
        }
    }
}

// `head` and `body` are views and must stay alive until the exchange ends. A complete exchange
// never assigns `outcome`, so the initial value in BackendReply must be `received` for rpc_call to
// accept the reply.
asio::awaitable<BackendReply> backend_exchange(std::string_view head, std::string_view body) {
    BackendReply reply;
    stream_protocol::socket socket(co_await asio::this_coro::executor);
    stream_protocol::endpoint endpoint;
    try {
        endpoint = stream_protocol::endpoint(rpc_sock_path());
    } catch (const boost::system::system_error& error) {  // path too long for a socket address
        reply.outcome = BackendReply::Outcome::connect_failed;
        reply.error = error.code();
        co_return reply;
    }
    if (auto [error] = co_await socket.async_connect(endpoint, use_nothrow); error) {
        reply.outcome = BackendReply::Outcome::connect_failed;
        reply.error = error;
        co_return reply;
    }
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    auto [write_error, written] = co_await asio::async_write(socket, request, use_nothrow);
    if (write_error || written != head.size() + body.size()) {
        reply.outcome = BackendReply::Outcome::write_failed;
        co_return reply;
    }
    // The read goes on until the backend closes its side, so end of file is the normal finish and
    // other errors mark the reply as cut short.
    auto [read_error, read] =
        co_await asio::async_read(socket, asio::dynamic_buffer(reply.bytes), use_nothrow);
    reply.read_failed = read_error && read_error != asio::error::eof;
    co_return reply;
}

// Ends after a header line, not after the blank line: the caller appends its identity lines and
// then the closing line break.
std::string rpc_post_head(std::size_t content_length) {
    return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(content_length) + "\r\nConnection: close\r\n";
}

std::string rpc_request_body(std::string_view method, const nlohmann::json& params) {
    const nlohmann::json request{
        {"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    // With `replace`, invalid UTF-8 in the parameters becomes the replacement character; the
    // default handler would throw.
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The JSON object of a whole backend reply (head and body), or nothing.
std::optional<nlohmann::json> rpc_document_from_reply(std::string_view reply) {
    const std::string text = utf8_lossy(reply);
    // The status line and headers are not examined; what follows the first blank line decides.
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view document = std::string_view(text).substr(head_end + 4);
    // The parser would skip this mark by itself, so it has to be refused beforehand.
    if (document.starts_with("\xEF\xBB\xBF")) {  // a byte-order mark is not JSON
        return std::nullopt;
    }
    try {
        nlohmann::json parsed = nlohmann::json::parse(
            document, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
                // `depth` counts the arrays and objects around the one starting.
                const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                                   event == nlohmann::json::parse_event_t::array_start;
                // The outermost object starts at depth 0 and counts as level 1. With a limit of 3,
                // the fourth opening bracket arrives at depth 3 and throws. Returning false
                // instead would merely discard that value and parse on.
                if (opens && static_cast<std::size_t>(depth) + 1 > max_json_depth) {
                    throw DepthExceeded{};
                }
                return true;
            });
        if (!parsed.is_object()) {
            return std::nullopt;
        }
        return parsed;
    } catch (const nlohmann::json::exception&) {  // not JSON
        return std::nullopt;
    } catch (const DepthExceeded&) {
        return std::nullopt;
    }
}

}  // namespace

// A `result` of null is returned as a JSON null, while nullopt covers an unreadable reply as well
// as one without `result`.
std::optional<nlohmann::json> rpc_result_from_reply(std::string_view reply) {
    std::optional<nlohmann::json> document = rpc_document_from_reply(reply);
    if (!document) {
        return std::nullopt;
    }
    const auto result = document->find("result");
    if (result == document->end()) {
        return std::nullopt;
    }
    return std::move(*result);
}

std::chrono::milliseconds backend_call_limit() {
    // Worked out on the first call and kept for the life of the process. A value of 250 gives 250
    // ms; zero or text that is no number falls back to ten seconds.
    static const std::chrono::milliseconds limit = [] {
        if (const auto text = process_env("ORVO_TEST_BACKEND_CALL_MS")) {
            if (const auto millis = parse_u64_param(*text); millis && *millis > 0) {
                return std::chrono::milliseconds(*millis);
            }
        }
        return std::chrono::milliseconds(std::chrono::seconds(10));
    }();
    return limit;
}

// The arguments are taken by value, so they live in the coroutine's frame while it is suspended. A
// reply with `error` but no `result` sets neither the result nor a failure, which sets it apart
// from an unreachable backend.
asio::awaitable<RpcOutcome> rpc_call(std::string method, nlohmann::json params,
                                     std::optional<std::string> user) {
    using namespace asio::experimental::awaitable_operators;
    using Failure = RpcOutcome::Failure;
    RpcOutcome outcome;
    try {
        const std::string body = rpc_request_body(method, params);
        std::string head = rpc_post_head(body.size());
        if (user) {
            head.append("X-Orvo-User: ").append(*user).append("\r\n");
        }
        head.append("\r\n");
        // Whichever ends first: the exchange, or the limit, which cancels the exchange.
        asio::steady_timer limit(co_await asio::this_coro::executor, backend_call_limit());
        // The operator waits for the first side that ends without an exception. Both sides report
        // I/O errors as values, so a refused connection ends the race at once and does not wait
        // out the limit. Index 0 is the exchange, index 1 the timer.
        auto ended = co_await (backend_exchange(head, body) || limit.async_wait(use_nothrow));
        // The caller's cancellation ends either side early (the limit's wait as aborted, the
        // exchange as failed): neither is the backend's doing.
        const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
        // This test must come before the index is looked at: an aborted timer also gives index 1
        // and would pass for a timeout.
        if (caller.cancelled() != asio::cancellation_type::none) {
            outcome.failure = Failure::abandoned;
            co_return outcome;
        }
        if (ended.index() == 1) {
            outcome.failure = Failure::timed_out;
            co_return outcome;
        }
        const BackendReply& reply = std::get<0>(ended);
        if (reply.outcome != BackendReply::Outcome::received || reply.read_failed) {
            outcome.failure = Failure::unavailable;
            co_return outcome;
        }
        std::optional<nlohmann::json> document = rpc_document_from_reply(reply.bytes);
        if (!document) {
            outcome.failure = Failure::unavailable;  // an answer, but no JSON-RPC reply
            co_return outcome;
        }
        if (const auto result = document->find("result"); result != document->end()) {
            outcome.result = std::move(*result);
        } else if (!document->contains("error")) {
            outcome.failure = Failure::unavailable;
        }
    } catch (const boost::system::system_error& error) {
        // Abandoned: the caller was cancelled (its socket ended) while the call was under way.
        outcome.failure = Failure::abandoned;
        logging::routes_log().debug("backend call {} abandoned: {}", method,
                                    error.code().message());
    } catch (const std::exception& error) {
        outcome.failure = Failure::unavailable;
        logging::routes_log().warn("backend call {} failed: {}", method, error.what());
    }
    co_return outcome;
}

}  // namespace orvo
