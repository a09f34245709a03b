/*
 * Holds the common ground of the RPC methods: errors, typed access to params, the caller's rights,
 * and the method table with its OpenRPC description. Types are checked in one place, check_params,
 * and the Params getters convert without checking again, so the check has to come first.
 * CallContext loads the caller's rights at the first question and keeps them for the rest of the
 * call. build_method_table registers the methods before it attaches the guards, which need an
 * existing entry.
 */
#include "rpc.hpp"

#include <algorithm>
#include <charconv>

#include "rights.hpp"

namespace orvo::backend {

// The three error helpers build the exception and return it; the caller has to write throw.
RpcError invalid_params(const std::string& message) {
    return RpcError(rpc_code::invalid_params, "Invalid params: " + message);
}

RpcError not_found(const std::string& what, std::uint64_t id) {
    return RpcError(rpc_code::not_found, what + " " + std::to_string(id) + " not found");
}

RpcError forbidden(const std::string& message) {
    return RpcError(rpc_code::forbidden, "Forbidden: " + message);
}

namespace {

// The one definition of an id, used for params, id lists and stored workspace scopes. Both 7 and
// "7" give 7, while -1, 7.0, "" and "7a" give nothing.
std::optional<std::uint64_t> as_id(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // Parsed JSON holds non-negative integers as unsigned, but a value built in C++ from a signed
    // integer stays signed, so its sign is tested before the cast.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::uint64_t id = 0;
        // from_chars stops at the first character that is not a digit and still reports success,
        // so "7a" is caught by comparing end with the end of the text. A number too large for 64
        // bits sets error.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
            return id;
        }
    }
    return std::nullopt;
}

const char* type_name(ParamType type) {
    switch (type) {
        case ParamType::id:
            return "a non-negative integer id";
        case ParamType::integer:
            return "an integer";
        case ParamType::string:
            return "a string";
        case ParamType::boolean:
            return "a boolean";
        case ParamType::id_list:
            return "an array of ids";
        case ParamType::object_list:
            return "an array of objects";
        case ParamType::any:
            return "any value";
    }
    return "?";
}

bool has_type(const json& value, ParamType type) {
    switch (type) {
        case ParamType::id:
            return as_id(value).has_value();
        case ParamType::integer:
            // Looks at how the number is stored, not at its value: 2 passes, 2.0 does not.
            return value.is_number_integer();
        case ParamType::string:
            return value.is_string();
        case ParamType::boolean:
            return value.is_boolean();
        case ParamType::id_list:
            // An empty array passes, and one bad item rejects the whole list.
            return value.is_array() &&
                   std::all_of(value.begin(), value.end(),
                               [](const json& item) { return as_id(item).has_value(); });
        case ParamType::object_list:
            return value.is_array() &&
                   std::all_of(value.begin(), value.end(),
                               [](const json& item) { return item.is_object(); });
        case ParamType::any:
            return true;
    }
    return false;
}

// Describes a type for the API document. Ids are announced as integers, although as_id also takes
// them as strings of digits.
json schema_of(ParamType type) {
    switch (type) {
        case ParamType::id:
            return id_schema();
        case ParamType::integer:
            return json{{"type", "integer"}};
        case ParamType::string:
            return string_schema();
        case ParamType::boolean:
            return json{{"type", "boolean"}};
        case ParamType::id_list:
            return array_of(id_schema());
        case ParamType::object_list:
            return array_of(json{{"type", "object"}});
        case ParamType::any:
            return json::object();
    }
    return json::object();
}

}  // namespace

// An explicit null counts as absent, so the getters built on this give the fallback, or "missing",
// for both.
bool Params::has(const std::string& name) const {
    const auto found = params_.find(name);
    return found != params_.end() && !found->is_null();
}

const json& Params::raw(const std::string& name) const {
    // Static, so that the reference returned for an absent name stays valid after the call.
    static const json null_value;
    const auto found = params_.find(name);
    return found == params_.end() ? null_value : *found;
}

std::uint64_t Params::id(const std::string& name) const {
    const auto value = optional_id(name);
    // A value that is present but not an id also ends here, because optional_id gives nothing for
    // it; check_params reports that case more precisely when it has run.
    if (!value) {
        throw invalid_params("missing " + name);
    }
    return *value;
}

std::optional<std::uint64_t> Params::optional_id(const std::string& name) const {
    return has(name) ? as_id(raw(name)) : std::nullopt;
}

std::int64_t Params::integer(const std::string& name, std::int64_t fallback) const {
    // The fallback covers absence only. A value that is not a number makes get() throw the JSON
    // library's own exception instead of invalid_params.
    return has(name) ? raw(name).get<std::int64_t>() : fallback;
}

std::string Params::string(const std::string& name) const {
    if (!has(name)) {
        throw invalid_params("missing " + name);
    }
    return raw(name).get<std::string>();
}

std::optional<std::string> Params::optional_string(const std::string& name) const {
    return has(name) ? std::optional(raw(name).get<std::string>()) : std::nullopt;
}

bool Params::boolean(const std::string& name, bool fallback) const {
    return has(name) ? raw(name).get<bool>() : fallback;
}

std::vector<std::uint64_t> Params::id_list(const std::string& name) const {
    std::vector<std::uint64_t> ids;
    if (has(name)) {
        for (const json& item : raw(name)) {
            // Dereferences without a test, so the list must have passed check_params as an
            // id_list; an absent list gives an empty vector.
            ids.push_back(*as_id(item));
        }
    }
    return ids;
}

// Tells whether the caller has a right, directly or through nested groups, for a workspace if one
// is given. Without identity the answer is false, so code that lets such calls through must test
// caller itself.
bool CallContext::holds(std::string_view right, std::optional<std::uint64_t> workspace) {
    if (!caller) {
        return false;
    }
    if (!rights_) {
        // Set before the query, so that a caller with no rights is remembered too and not looked
        // up again. Changes to groups made later in the same call are not seen here.
        rights_.emplace();
        // Starts from the user's own groups and climbs to the groups containing them, collecting
        // the rights of each. UNION drops groups already found, so groups that contain each other
        // do not loop.
        Statement& rows = db.query(R"sql(
            WITH RECURSIVE containing(group_id) AS (
                SELECT group_id FROM group_members WHERE member_type = 'user' AND member_id = ?1
                UNION
                SELECT m.group_id FROM group_members m
                JOIN containing c ON m.member_type = 'group' AND m.member_id = c.group_id)
            SELECT r.right_name, r.workspace_ids FROM group_rights r
            JOIN containing c ON r.group_id = c.group_id)sql",
                                   caller->id);
        while (rows.step()) {
            HeldRight held{rows.text(0), {}};
            const json ids = json::parse(rows.text(1), nullptr, false);
            if (ids.is_array()) {
                for (const json& id : ids) {
                    if (const auto value = as_id(id)) {
                        held.workspace_ids.push_back(*value);
                    }
                }
            }
            rights_->push_back(std::move(held));
        }
    }
    // One sufficient right is enough: admin answers for any right, and a right that is not scoped
    // ignores the workspace.
    return std::any_of(rights_->begin(), rights_->end(), [&](const HeldRight& held) {
        if (held.name == "admin") {
            return true;
        }
        if (held.name != right) {
            return false;
        }
        if (!is_scoped_right(right) || held.workspace_ids.empty()) {
            return true;
        }
        // A list [3] holds for workspace 3 but not for 4, and not when no workspace is given.
        return workspace && std::find(held.workspace_ids.begin(), held.workspace_ids.end(),
                                      *workspace) != held.workspace_ids.end();
    });
}

// Passes for the caller's own id, for an admin and for a call without identity; otherwise the
// refusal names the param and the caller.
void CallContext::check_acts_as(std::uint64_t user_id, const char* param) {
    if (caller && caller->id != user_id && !caller_is_admin()) {
        throw forbidden(std::string(param) + " " + std::to_string(user_id) + " is not you (" +
                        caller->name + ")");
    }
}

std::optional<std::uint64_t> CallContext::actor(std::optional<std::uint64_t> asserted) const {
    // A known caller overrides the asserted id, which counts only for a call without identity.
    if (caller) {
        return caller->id;
    }
    return asserted;
}

void CallContext::emit(std::vector<std::uint64_t> recipients, json body) {
    // An event without recipients is dropped, so callers need not test their list first.
    if (!recipients.empty()) {
        events.push_back(Event{std::move(recipients), std::move(body)});
    }
}

void MethodTable::add(MethodSpec spec, Access access) {
    // The access argument decides read_only, whatever the spec held before.
    spec.read_only = access == Access::reads;
    // Copied because the next line moves the spec, and its name with it. Adding a name again
    // replaces the whole entry, including a guard already attached.
    const std::string name = spec.name;
    methods_.insert_or_assign(name, std::move(spec));
}

const MethodSpec* MethodTable::find(const std::string& name) const {
    const auto found = methods_.find(name);
    // The pointer refers to the table's own entry, so it must not outlive the table.
    return found == methods_.end() ? nullptr : &found->second;
}

void MethodTable::guard(const std::string& name, std::string_view who, Guard guard) {
    const auto found = methods_.find(name);
    if (found == methods_.end()) {
        // A right for a method that does not exist is a programming error, so it stops the
        // building of the table and is not an RpcError.
        throw std::logic_error("the right table names an unknown method: " + name);
    }
    // The rule becomes part of the summary, which is how openrpc() comes to show it.
    found->second.summary += " Rights: " + std::string(who) + ".";
    found->second.guard = guard;
}

// Stops at the first problem, in the order the method declares its params. Names the method does
// not declare are not looked at, and null is accepted for an optional param of any type.
void check_params(const MethodSpec& method, const json& params) {
    for (const ParamSpec& spec : method.params) {
        const auto found = params.find(spec.name);
        if (found == params.end() || found->is_null()) {
            if (spec.required) {
                throw invalid_params("missing " + spec.name);
            }
            continue;
        }
        if (!has_type(*found, spec.type)) {
            throw invalid_params(spec.name + " must be " + type_name(spec.type));
        }
    }
}

// Builds the description from the same specs that check_params uses, so a param added to a method
// shows up in both. Call it after the guards are attached, or the summaries lack their rights.
json MethodTable::openrpc() const {
    json methods = json::array();
    for (const auto& [name, method] : methods_) {
        json params = json::array();
        for (const ParamSpec& param : method.params) {
            params.push_back(json{{"name", param.name},
                                  {"required", param.required},
                                  {"description", param.description},
                                  {"schema", schema_of(param.type)}});
        }
        methods.push_back(json{{"name", name},
                               {"description", method.summary},
                               {"params", std::move(params)},
                               {"result", json{{"name", "result"},
                                               {"description", method.result_description},
                                               {"schema", method.result_schema}}}});
    }
    return json{{"openrpc", "1.2.6"},
                {"info", json{{"title", "Orvo Collab API"},
                              {"description",
                               "The reference backend of Orvo Collab: users, workspaces, "
                               "channels, messages, files, groups and rights."},
                              {"version", "0.5.0"}}},
                {"methods", std::move(methods)}};
}

json id_schema() {
    return json{{"type", "integer"}, {"minimum", 0}};
}
json string_schema() {
    return json{{"type", "string"}};
}
json object_schema(const std::string& title) {
    return json{{"type", "object"}, {"title", title}};
}
json array_of(json items) {
    return json{{"type", "array"}, {"items", std::move(items)}};
}
json nothing_schema() {
    return json{{"type", "null"}};
}

MethodTable build_method_table() {
    MethodTable table;
    add_user_methods(table);
    add_workspace_methods(table);
    add_channel_methods(table);
    add_message_methods(table);
    add_history_methods(table);
    add_activity_methods(table);
    add_file_methods(table);
    add_group_methods(table);
    add_group_right_methods(table);
    add_system_methods(table);
    // Must stay last: guard() throws for a method that has not been added yet.
    apply_right_table(table);
    return table;
}

}  // namespace orvo::backend
