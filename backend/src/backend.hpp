#pragma once

// The backend's state: the database, the method table, and the answer to one JSON-RPC body.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

// The most values (arrays, objects, strings, numbers...) one request body may hold: far above
// any call (an upload is one long string), far below what would take the memory of the machine.
inline constexpr std::size_t max_request_values = 100000;

// The body as JSON, read with its nesting (orvo::max_json_depth) and its number of values
// bounded as it is read, before the tree grows; a JSON-RPC error reply when it is refused.
struct ParsedBody {
    json request;      // discarded when refused
    json error_reply;  // the answer then
};
ParsedBody parse_rpc_body(std::string_view body);

struct BackendOptions {
    // The development mode: a call without identity is trusted as it is; otherwise it is
    // refused.
    bool trust_anonymous = false;
    // Connections for the methods declared read-only, used in parallel (WAL snapshots).
    std::size_t readers = 4;
    // Any call still in the database after this long is stopped and answered with an error.
    std::chrono::milliseconds call_time_limit{5000};
    // Runs inside each call, in its transaction, before the method (tests hold a call there).
    std::function<void(const std::string& method)> on_call_start;
};

// Thread-safe: calls may arrive from several threads at once. Methods declared read-only run in
// parallel, each on a reader connection of its own; the others take turns on the one writer
// connection, and their events go to the publisher while the turn is still held, so they leave
// in commit order.
class Backend {
  public:
    explicit Backend(const std::string& database_path, BackendOptions options = {});

    // Answers a JSON-RPC 2.0 body (one request or a batch) for the caller whose login is the
    // identity header's value (see resolve_caller). Each request runs in its own transaction;
    // the events of those that succeeded are returned too.
    RpcOutcome handle_rpc(std::string_view body, std::optional<std::string_view> identity);

    // Called with the events of each committed writing call, in commit order, before the next
    // writing call can commit. It must not block (the server posts them to its event thread).
    void set_publisher(std::function<void(const std::vector<Event>&)> publish) {
        publish_ = std::move(publish);
    }

    // The caller an identity header names: resolve_caller with this backend's trust in
    // anonymous callers. Throws RpcError(unauthorized).
    std::optional<User> caller(std::optional<std::string_view> identity);
    bool trusts_anonymous() const { return options_.trust_anonymous; }

    // A stored file, when it exists and the caller may read it (see may_read_attachment).
    std::optional<StoredAttachment> attachment(std::uint64_t id, const std::optional<User>& caller);
    const MethodTable& methods() const { return methods_; }
    // The writer connection: for setting up before any call arrives (seed, directory).
    Database& database() { return writer_; }

  private:
    // A reader connection, lent to one call at a time.
    class ReaderLease {
      public:
        ReaderLease(Backend& backend, std::unique_ptr<Database> db)
            : backend_(backend), db_(std::move(db)) {}
        ReaderLease(const ReaderLease&) = delete;
        ReaderLease& operator=(const ReaderLease&) = delete;
        ~ReaderLease();
        Database& operator*() { return *db_; }

      private:
        Backend& backend_;
        std::unique_ptr<Database> db_;
    };
    ReaderLease lend_reader();

    json handle_one(const json& request, const std::optional<User>& caller,
                    std::vector<Event>& events);
    json run_method(Database& db, const MethodSpec& method, const json& params,
                    const std::optional<User>& caller, std::vector<Event>& events);

    BackendOptions options_;
    Database writer_;
    std::mutex writer_turn_;
    std::mutex readers_mutex_;
    std::condition_variable reader_returned_;
    std::vector<std::unique_ptr<Database>> idle_readers_;
    MethodTable methods_;
    std::function<void(const std::vector<Event>&)> publish_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The envelope frame events.sock carries: a 4-byte big-endian length and the JSON.
std::string envelope_frame(const Event& event);

}  // namespace orvo::backend
