#include "backend.hpp"

#include <spdlog/spdlog.h>

#include "attachments.hpp"
#include "identity.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

json error_reply(const json& id, int code, const std::string& message) {
    return json{{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", id}};
}

}  // namespace

Backend::Backend(const std::string& database_path, bool trust_anonymous)
    : db_(database_path), methods_(build_method_table()), trust_anonymous_(trust_anonymous) {
    migrate(db_);
}

std::optional<User> Backend::caller(std::optional<std::string_view> identity) {
    return resolve_caller(db_, identity, trust_anonymous_);
}

RpcOutcome Backend::handle_rpc(std::string_view body, std::optional<std::string_view> identity) {
    RpcOutcome outcome;
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded()) {
        outcome.body =
            error_reply(nullptr, rpc_code::parse_error, "Parse error: the body is not JSON").dump();
        return outcome;
    }
    std::optional<User> caller;
    try {
        caller = this->caller(identity);
    } catch (const RpcError& refusal) {
        const json id =
            request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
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

json Backend::handle_one(const json& request, const std::optional<User>& caller,
                         std::vector<Event>& events) {
    if (!request.is_object()) {
        return error_reply(nullptr, rpc_code::invalid_request,
                           "Invalid Request: expected an object");
    }
    const auto id_member = request.find("id");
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
    static const json no_params = json::object();
    const auto params_member = request.find("params");
    const json& params =
        params_member == request.end() || params_member->is_null() ? no_params : *params_member;
    try {
        if (!params.is_object()) {
            throw invalid_params("params must be an object");
        }
        check_params(*method, params);
        const double uptime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        CallContext context(db_, methods_, caller, uptime);
        json result;
        {
            Transaction transaction(db_);
            const Params checked(params);
            // The right table, before the method runs; without identity (the development mode,
            // see resolve_caller) every call is trusted.
            if (method->guard && caller) {
                method->guard(context, checked);
            }
            result = method->handler(context, checked);
            transaction.commit();
        }
        for (Event& event : context.events) {
            events.push_back(std::move(event));
        }
        if (notification) {
            return nullptr;
        }
        return json{{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}};
    } catch (const RpcError& error) {
        return notification ? json(nullptr) : error_reply(id, error.code, error.what());
    } catch (const DatabaseError& error) {
        if (error.is_constraint()) {
            return notification ? json(nullptr)
                                : error_reply(id, rpc_code::conflict,
                                              std::string("Conflict: ") + error.what());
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

std::optional<StoredAttachment> Backend::attachment(std::uint64_t id,
                                                    const std::optional<User>& caller) {
    CallContext context(db_, methods_, caller, 0);
    if (!may_read_attachment(context, id)) {
        return std::nullopt;
    }
    Statement& row =
        db_.query("SELECT filename, mime_type, etag, data FROM attachments WHERE id = ?1", id);
    if (!row.step()) {
        return std::nullopt;
    }
    StoredAttachment stored{row.text(0), row.text(1), row.text(2), row.blob(3)};
    row.finish();
    return stored;
}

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
