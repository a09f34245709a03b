// Health, metrics and the API description.

#include "records.hpp"

namespace orvo::backend {

namespace {

// Runs a query that yields one row with one integer. The result of step() is not looked at, so the
// SQL must give a row in every case, as COUNT(*) without GROUP BY does: an empty table gives one
// row holding 0.
std::int64_t count_of(Database& db, const char* sql) {
    Statement& row = db.query(sql);
    row.step();
    const std::int64_t count = row.int64(0);
    // query() hands out a reference, so leaving the function does not end the statement; finish()
    // does, once the value is copied.
    row.finish();
    return count;
}

json ping(CallContext&, const Params&) {
    return json{{"pong", true}};
}

json health(CallContext& context, const Params&) {
    count_of(context.db, R"sql(SELECT 1)sql");  // the database answers
    return json{{"status", "ok"}, {"uptime_secs", static_cast<std::int64_t>(context.uptime_secs)}};
}

// Each number comes from its own query. Messages marked as deleted still have a row but are left
// out, and documents of another kind than 'document' are not counted.
json metrics(CallContext& context, const Params&) {
    Database& db = context.db;
    return json{
        {"workspaces", count_of(db, R"sql(SELECT COUNT(*) FROM workspaces)sql")},
        {"channels", count_of(db, R"sql(SELECT COUNT(*) FROM channels)sql")},
        {"users", count_of(db, R"sql(SELECT COUNT(*) FROM users)sql")},
        {"messages",
         count_of(db, R"sql(SELECT COUNT(*) FROM messages WHERE deleted_at IS NULL)sql")},
        {"documents",
         count_of(db, R"sql(SELECT COUNT(*) FROM documents WHERE kind = 'document')sql")},
        {"groups", count_of(db, R"sql(SELECT COUNT(*) FROM groups)sql")},
        {"attachments", count_of(db, R"sql(SELECT COUNT(*) FROM attachments)sql")},
    };
}

json discover(CallContext& context, const Params&) {
    return context.methods.openrpc();
}

}  // namespace

// Each entry gives the name, description, params, result description, result schema and handler,
// in that order. The empty braces mean that the method takes no params.
void add_system_methods(MethodTable& table) {
    table.add({"system.ping",
               "Answers at once: the backend is up.",
               {},
               "pong: true",
               json{{"type", "object"}, {"properties", {{"pong", {{"type", "boolean"}}}}}},
               ping},
              Access::reads);
    table.add({"rpc.health",
               "The backend's status and how long it has been running.",
               {},
               "status and uptime_secs",
               json{{"type", "object"},
                    {"properties",
                     {{"status", string_schema()}, {"uptime_secs", {{"type", "integer"}}}}}},
               health},
              Access::reads);
    table.add({"system.metrics",
               "How many of each thing the backend holds.",
               {},
               "workspaces, channels, users, messages, documents, groups",
               json{{"type", "object"}},
               metrics},
              Access::reads);
    table.add({"rpc.discover",
               "This API's OpenRPC description.",
               {},
               "the OpenRPC document",
               json{{"type", "object"}},
               discover},
              Access::reads);
}

}  // namespace orvo::backend
