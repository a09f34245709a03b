#pragma once

// The JSON-RPC method table: each method declares its params (which are checked before it runs
// and also make up the OpenRPC description) and a handler that runs in one transaction.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database.hpp"

namespace orvo::backend {

using json = nlohmann::json;

// JSON-RPC error codes: the standard ones, and ours in the server-error range.
namespace rpc_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int unauthorized = -32001;
inline constexpr int forbidden = -32003;
inline constexpr int not_found = -32004;
inline constexpr int conflict = -32009;
inline constexpr int too_large = -32013;
}  // namespace rpc_code

struct RpcError : std::runtime_error {
    RpcError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

RpcError invalid_params(const std::string& message);
RpcError not_found(const std::string& what, std::uint64_t id);
RpcError forbidden(const std::string& message);

enum class ParamType { id, integer, string, boolean, id_list, object_list, any };

struct ParamSpec {
    std::string name;
    ParamType type;
    bool required;
    std::string description;
};

// Checked params: every declared param has the declared type when present. Ids may arrive as
// JSON numbers or as strings of digits (the editor page sends message ids as strings).
class Params {
  public:
    explicit Params(const json& params) : params_(params) {}
    bool has(const std::string& name) const;
    std::uint64_t id(const std::string& name) const;
    std::optional<std::uint64_t> optional_id(const std::string& name) const;
    std::int64_t integer(const std::string& name, std::int64_t fallback) const;
    std::string string(const std::string& name) const;
    std::optional<std::string> optional_string(const std::string& name) const;
    bool boolean(const std::string& name, bool fallback) const;
    std::vector<std::uint64_t> id_list(const std::string& name) const;
    const json& raw(const std::string& name) const;

  private:
    const json& params_;
};

struct User {
    std::uint64_t id;
    std::string name;
};

struct Event {
    std::vector<std::uint64_t> recipients;
    json body;  // the event object with its "type"
};

class MethodTable;

// What a handler sees of the world.
struct CallContext {
    CallContext(Database& db, const MethodTable& methods, std::optional<User> caller,
                double uptime_secs)
        : db(db), methods(methods), caller(std::move(caller)), uptime_secs(uptime_secs) {}

    Database& db;
    const MethodTable& methods;
    // The user named by the caller's identity header; absent without one (development).
    std::optional<User> caller;
    // Events to publish once the transaction has committed.
    std::vector<Event> events;
    double uptime_secs = 0;

    // The caller holds `right` (through a group, nested groups included); admin holds every
    // right. The scoped rights (channel_manage, workspace_admin) count for `workspace` when their
    // workspace list names it or is empty. Without an identity nobody holds anything.
    bool holds(std::string_view right, std::optional<std::uint64_t> workspace = std::nullopt);
    bool caller_is_admin() { return holds("admin"); }
    // A client-asserted user id: the caller's own, or anyone's for an admin or without identity.
    void check_acts_as(std::uint64_t user_id, const char* param);
    // The acting user: the caller, else the asserted id (development), else nothing.
    std::optional<std::uint64_t> actor(std::optional<std::uint64_t> asserted) const;
    void emit(std::vector<std::uint64_t> recipients, json body);

  private:
    struct HeldRight {
        std::string name;
        std::vector<std::uint64_t> workspace_ids;  // empty: every workspace
    };
    std::optional<std::vector<HeldRight>> rights_;  // read once per call
};

using Handler = std::function<json(CallContext&, const Params&)>;
// Runs before the handler, for an identified caller only; throws forbidden (see rights.cpp).
using Guard = void (*)(CallContext&, const Params&);

struct MethodSpec {
    std::string name;
    std::string summary;
    std::vector<ParamSpec> params;
    std::string result_description;
    json result_schema;
    Handler handler;
    Guard guard = nullptr;  // from the right table
    // Runs on a reader connection, in parallel with other calls; refused any write.
    bool read_only = false;
};

// Whether a method changes anything: readers run in parallel, writers one at a time.
enum class Access { writes, reads };

class MethodTable {
  public:
    void add(MethodSpec spec, Access access = Access::writes);
    const MethodSpec* find(const std::string& name) const;
    // Attaches a row of the right table: the guard, and who may call, in the description.
    void guard(const std::string& name, std::string_view who, Guard guard);
    const std::map<std::string, MethodSpec>& all() const { return methods_; }
    // The OpenRPC document describing every method.
    json openrpc() const;

  private:
    std::map<std::string, MethodSpec> methods_;
};

// Checks `params` against the method's declaration; throws RpcError(invalid_params).
void check_params(const MethodSpec& method, const json& params);

// Method groups, each in its own file.
void add_user_methods(MethodTable& table);
void add_workspace_methods(MethodTable& table);
void add_channel_methods(MethodTable& table);
void add_message_methods(MethodTable& table);
void add_history_methods(MethodTable& table);
void add_activity_methods(MethodTable& table);
void add_file_methods(MethodTable& table);
void add_group_methods(MethodTable& table);
void add_group_right_methods(MethodTable& table);
void add_system_methods(MethodTable& table);

MethodTable build_method_table();

// Schema helpers for the method declarations.
json id_schema();
json string_schema();
json object_schema(const std::string& title);
json array_of(json items);
json nothing_schema();

}  // namespace orvo::backend
