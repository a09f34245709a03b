#pragma once

// The backend's state: the database, the method table, and the answer to one JSON-RPC body.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.hpp"
#include "rpc.hpp"

namespace orvo::backend {

struct RpcOutcome {
    std::string body;  // empty when every request was a notification
    std::vector<Event> events;
};

struct StoredAttachment {
    std::string filename;
    std::string mime_type;
    std::string etag;
    std::string data;
};

class Backend {
  public:
    // With `trust_anonymous` (the development mode), a call without identity is trusted as it
    // is; otherwise it is refused.
    explicit Backend(const std::string& database_path, bool trust_anonymous = false);

    // Answers a JSON-RPC 2.0 body (one request or a batch) for the caller whose login is the
    // identity header's value (see resolve_caller). Each request runs in its own transaction;
    // the events of those that succeeded are returned for publishing.
    RpcOutcome handle_rpc(std::string_view body, std::optional<std::string_view> identity);

    // The caller an identity header names: resolve_caller with this backend's trust in
    // anonymous callers. Throws RpcError(unauthorized).
    std::optional<User> caller(std::optional<std::string_view> identity);
    bool trusts_anonymous() const { return trust_anonymous_; }

    // A stored file, when it exists and the caller may read it (see may_read_attachment).
    std::optional<StoredAttachment> attachment(std::uint64_t id, const std::optional<User>& caller);
    const MethodTable& methods() const { return methods_; }
    Database& database() { return db_; }

  private:
    json handle_one(const json& request, const std::optional<User>& caller,
                    std::vector<Event>& events);

    Database db_;
    MethodTable methods_;
    bool trust_anonymous_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The envelope frame events.sock carries: a 4-byte big-endian length and the JSON.
std::string envelope_frame(const Event& event);

}  // namespace orvo::backend
