/*
 * Turns one JSON-RPC body into a reply and a list of events, and serves stored files. A body is
 * measured by a byte scan, then parsed; the caller is resolved once, and each request then passes
 * the envelope checks, the method lookup and a transaction of its own. Read-only methods and file
 * reads borrow a connection from a shared pool and wait while it is empty; the other methods queue
 * on a mutex for the single writer. Events are published under that mutex and also handed back
 * with the reply.
 */
#include "backend.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "attachments.hpp"
#include "common/json_depth.hpp"
#include "identity.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

json error_reply(const json& id, int code, const std::string& message) {
    return json{{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", id}};
}

// What a body would build, read without building anything: its nesting and its number of
// values (the outermost value, and each element or member value of every array and object).
// A byte loop rather than the JSON library's own reader, which costs as much as the parse
// itself on a 34 MiB upload; whether the body is JSON at all is the parse's to say.
enum class BodyShape { fits, too_deep, too_many_values };

// For [1,{"a":2}] the count starts at 1 for the outer array, the 1 makes it 2, the comma 3 and the
// key "a" 4: a key stands for its member's value, so the 2 after the colon adds nothing.
BodyShape body_shape(std::string_view body) {
    std::size_t depth = 0;
    std::size_t values = 1;
    bool in_string = false;
    bool escaped = false;
    bool just_opened = false;  // the next token is a container's first element, or its end
    for (const char c : body) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and the second backslash of a pair does not escape what follows.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        // An empty container adds no value: its closing bracket is the first token after the
        // opening one. Otherwise the first element counts here and each later one by its comma.
        const bool first_element = just_opened && c != ']' && c != '}';
        // Cleared before the switch, which sets it again when this very token opens a container,
        // as the second bracket of [[1]] does.
        just_opened = false;
        if (first_element || c == ',') {
            if (++values > max_request_values) {
                return BodyShape::too_many_values;
            }
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_json_depth) {
                    return BodyShape::too_deep;
                }
                just_opened = true;
                break;
            case ']':
            case '}':
                // A stray closing bracket stays at 0 instead of wrapping the unsigned depth to a
                // huge value; the parse refuses such a body later.
                depth = depth == 0 ? 0 : depth - 1;
                break;
            default:
                break;
        }
    }
    return BodyShape::fits;
}

}  // namespace

// A discarded request is the sign of refusal, and error_reply is filled only then. These replies
// carry a null id, because no id has been read from the body yet.
ParsedBody parse_rpc_body(std::string_view body) {
    switch (body_shape(body)) {
        case BodyShape::fits:
            break;
        case BodyShape::too_deep:
            return {json(json::value_t::discarded),
                    error_reply(nullptr, rpc_code::parse_error,
                                "Parse error: the body nests deeper than " +
                                    std::to_string(max_json_depth) + " levels")};
        case BodyShape::too_many_values:
            return {json(json::value_t::discarded),
                    error_reply(nullptr, rpc_code::too_large,
                                "Request too large: more than " +
                                    std::to_string(max_request_values) + " values in the body")};
    }
    // The false turns exceptions off, so malformed text comes back as a discarded value, tested
    // next.
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded()) {
        return {json(json::value_t::discarded),
                error_reply(nullptr, rpc_code::parse_error, "Parse error: the body is not JSON")};
    }
    return {std::move(request), json()};
}

// The writer is opened and migrated before any reader connects. At least one reader is made even
// when options ask for 0, because lend_reader would otherwise wait forever.
Backend::Backend(const std::string& database_path, BackendOptions options)
    : options_(std::move(options)), writer_(database_path), methods_(build_method_table()) {
    migrate(writer_);
    for (std::size_t i = 0; i < std::max<std::size_t>(options_.readers, 1); ++i) {
        idle_readers_.push_back(
            std::make_unique<Database>(database_path, Database::Access::read_only));
    }
}

// Blocks until a connection is idle. A thread must not ask for a second lease while holding one:
// with a single reader it would wait for itself.
Backend::ReaderLease Backend::lend_reader() {
    std::unique_lock lock(readers_mutex_);
    reader_returned_.wait(lock, [this] { return !idle_readers_.empty(); });
    std::unique_ptr<Database> db = std::move(idle_readers_.back());
    idle_readers_.pop_back();
    return ReaderLease(*this, std::move(db));
}

// Puts the connection back and wakes one waiter, also when the call ended in an exception. The
// lock is released before the notify, so the woken thread can take it at once.
Backend::ReaderLease::~ReaderLease() {
    {
        const std::lock_guard lock(backend_.readers_mutex_);
        backend_.idle_readers_.push_back(std::move(db_));
    }
    backend_.reader_returned_.notify_one();
}

// The lease ends with this function, so handle_rpc holds no reader when its requests borrow their
// own.
std::optional<User> Backend::caller(std::optional<std::string_view> identity) {
    ReaderLease reader = lend_reader();
    return resolve_caller(*reader, identity, options_.trust_anonymous);
}

RpcOutcome Backend::handle_rpc(std::string_view body, std::optional<std::string_view> identity) {
    RpcOutcome outcome;
    ParsedBody parsed = parse_rpc_body(body);
    if (parsed.request.is_discarded()) {
        outcome.body = parsed.error_reply.dump();
        return outcome;
    }
    json request = std::move(parsed.request);
    // Drops what is left of the parsed body; from here on only request is used.
    parsed = {};
    std::optional<User> caller;
    try {
        // Resolved once for the whole body, so every request of a batch runs as the same user. The
        // this-> is needed because the local variable hides the method.
        caller = this->caller(identity);
    } catch (const RpcError& refusal) {
        // A batch has no id of its own, so the refusal of a whole batch is one reply with a null
        // id.
        const json id =
            request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
        // dump throws on invalid UTF-8 by default; replace puts U+FFFD in its place, so that text
        // taken from the request or the database cannot make the reply fail.
        outcome.body = error_reply(id, refusal.code, refusal.what())
                           .dump(-1, ' ', false, json::error_handler_t::replace);
        return outcome;
    }
    if (request.is_array()) {
        if (request.empty()) {
            outcome.body =
                error_reply(nullptr, rpc_code::invalid_request, "Invalid Request: empty batch")
                    .dump();
            return outcome;
        }
        json replies = json::array();
        for (const json& one : request) {
            json reply = handle_one(one, caller, outcome.events);
            // A null reply marks a notification. A batch of notifications alone leaves replies
            // empty and the body with it, rather than sending an empty array.
            if (!reply.is_null()) {
                replies.push_back(std::move(reply));
            }
        }
        if (!replies.empty()) {
            outcome.body = replies.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        return outcome;
    }
    const json reply = handle_one(request, caller, outcome.events);
    if (!reply.is_null()) {
        outcome.body = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return outcome;
}

// Returns null when nothing is to be sent. Requests with a broken envelope are answered even
// without an id, since they are refused before the notification rule applies.
json Backend::handle_one(const json& request, const std::optional<User>& caller,
                         std::vector<Event>& events) {
    if (!request.is_object()) {
        return error_reply(nullptr, rpc_code::invalid_request,
                           "Invalid Request: expected an object");
    }
    const auto id_member = request.find("id");
    // Only a missing id makes a notification; an explicit "id": null is still answered.
    const bool notification = id_member == request.end();
    const json id = notification ? json(nullptr) : *id_member;
    if (!id.is_null() && !id.is_string() && !id.is_number()) {
        return error_reply(nullptr, rpc_code::invalid_request,
                           "Invalid Request: id must be a string, number or null");
    }
    const auto version = request.find("jsonrpc");
    const auto method_name = request.find("method");
    if (version == request.end() || *version != "2.0" || method_name == request.end() ||
        !method_name->is_string()) {
        return error_reply(id, rpc_code::invalid_request,
                           "Invalid Request: jsonrpc must be \"2.0\" and method a string");
    }
    const std::string& name = method_name->get_ref<const std::string&>();
    const MethodSpec* method = methods_.find(name);
    if (!method) {
        return notification
                   ? json(nullptr)
                   : error_reply(id, rpc_code::method_not_found, "Method not found: " + name);
    }
    // Static because params is a reference and needs an object that outlives the expression;
    // absent and null params both mean an empty object.
    static const json no_params = json::object();
    const auto params_member = request.find("params");
    const json& params =
        params_member == request.end() || params_member->is_null() ? no_params : *params_member;
    try {
        if (!params.is_object()) {
            throw invalid_params("params must be an object");
        }
        check_params(*method, params);
        // Kept apart from the batch's events until the method has succeeded, so a failed request
        // contributes none.
        std::vector<Event> produced;
        json result;
        if (method->read_only) {
            ReaderLease reader = lend_reader();
            result = run_method(*reader, *method, params, caller, produced);
        } else {
            // Held through both the commit inside run_method and the publishing; released in
            // between, a later call could commit and publish first.
            const std::lock_guard turn(writer_turn_);
            result = run_method(writer_, *method, params, caller, produced);
            if (publish_ && !produced.empty()) {
                publish_(produced);
            }
        }
        for (Event& event : produced) {
            events.push_back(std::move(event));
        }
        if (notification) {
            return nullptr;
        }
        return json{{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}};
    } catch (const RpcError& error) {
        return notification ? json(nullptr) : error_reply(id, error.code, error.what());
    } catch (const DatabaseError& error) {
        // A broken constraint is the request's conflict with stored data, so the database's
        // message goes to the caller; for other failures it goes to the log alone.
        if (error.is_constraint()) {
            return notification ? json(nullptr)
                                : error_reply(id, rpc_code::conflict,
                                              std::string("Conflict: ") + error.what());
        }
        // The deadline set in run_method surfaces here, as an interrupted query.
        if (error.is_interrupted()) {
            spdlog::warn("{} stopped after {} ms", name, options_.call_time_limit.count());
            return notification ? json(nullptr)
                                : error_reply(id, rpc_code::internal_error,
                                              "Internal error: the query took too long (over " +
                                                  std::to_string(options_.call_time_limit.count()) +
                                                  " ms) and was stopped");
        }
        spdlog::error("{} failed: {}", name, error.what());
        return notification ? json(nullptr)
                            : error_reply(id, rpc_code::internal_error,
                                          "Internal error: the database failed");
    } catch (const json::exception& error) {
        return notification ? json(nullptr)
                            : error_reply(id, rpc_code::invalid_params,
                                          std::string("Invalid params: ") + error.what());
    }
}

// Runs guard and handler in one transaction, so the rights are checked against the same data the
// method works on. An exception leaves through the Transaction destructor, which rolls back, and
// the caller's events stay untouched.
json Backend::run_method(Database& db, const MethodSpec& method, const json& params,
                         const std::optional<User>& caller, std::vector<Event>& events) {
    const double uptime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    CallContext context(db, methods_, caller, uptime);
    json result;
    {
        // Declared before the deadline and so destroyed after it: the time limit is lifted first,
        // then the rollback runs.
        Transaction transaction(
            db, method.read_only ? Transaction::Kind::read : Transaction::Kind::write);
        // Inside the transaction, so that its rollback never runs past the deadline.
        const Database::Deadline deadline(
            db, std::chrono::steady_clock::now() + options_.call_time_limit);
        if (options_.on_call_start) {
            options_.on_call_start(method.name);
        }
        const Params checked(params);
        // The right table, before the method runs; without identity (the development mode,
        // see resolve_caller) every call is trusted.
        if (method.guard && caller) {
            method.guard(context, checked);
        }
        result = method.handler(context, checked);
        // The handler's result is already built here, so a method that throws while building it
        // has changed nothing.
        transaction.commit();
    }
    if (method.read_only && !context.events.empty()) {
        // Only the writer's turn keeps events in commit order.
        throw std::logic_error(method.name + " is declared read-only but produced events");
    }
    events = std::move(context.events);
    return result;
}

// A missing file and a forbidden one both give nothing, so the two cannot be told apart. The
// rights are checked before the file's bytes are loaded.
std::optional<StoredAttachment> Backend::attachment(std::uint64_t id,
                                                    const std::optional<User>& caller) {
    ReaderLease reader = lend_reader();
    CallContext context(*reader, methods_, caller, 0);
    if (!may_read_attachment(context, id)) {
        return std::nullopt;
    }
    Statement& row = (*reader).query(
        "SELECT filename, mime_type, etag, data FROM attachments WHERE id = ?1", id);
    if (!row.step()) {
        return std::nullopt;
    }
    StoredAttachment stored{row.text(0), row.text(1), row.text(2), row.blob(3)};
    // Ends the read before the lease returns the connection, so that no idle reader keeps an old
    // snapshot open.
    row.finish();
    return stored;
}

// The length counts the bytes of the JSON text, without the 4 of the prefix. A text of 300 bytes,
// 0x12c, starts with 00 00 01 2c.
std::string envelope_frame(const Event& event) {
    const std::string text = json{{"recipients", event.recipients}, {"event", event.body}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string frame;
    frame.reserve(4 + text.size());
    frame += static_cast<char>(size >> 24 & 0xff);
    frame += static_cast<char>(size >> 16 & 0xff);
    frame += static_cast<char>(size >> 8 & 0xff);
    frame += static_cast<char>(size & 0xff);
    frame += text;
    return frame;
}

}  // namespace orvo::backend
