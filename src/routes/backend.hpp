#pragma once

// The backend bridge: requests to rpc.sock on their own connection, with the caller's identity
// headers, and the server's own JSON-RPC calls (user.me, presence, typing relays).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "routes/http_message.hpp"

namespace orvo {

namespace asio = boost::asio;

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

}  // namespace orvo
