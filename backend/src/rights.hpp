#pragma once

// The right table: who may call each method that changes shared structure. An identified caller
// is checked before the method runs; a call without identity (the development stack) is trusted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rpc.hpp"

namespace orvo::backend {

// Every right a group can grant, in the order the dashboard shows them.
inline const std::vector<std::string> all_rights{"admin", "workspace_manage", "channel_manage",
                                                 "workspace_admin", "group_manage"};

// channel_manage and workspace_admin hold for the workspaces their list names (every workspace
// when it is empty); the other rights hold everywhere.
inline bool is_scoped_right(std::string_view right) {
    return right == "channel_manage" || right == "workspace_admin";
}

struct RightRule {
    std::string method;
    std::string who;        // who may call it, in words: the README and the API description
    Guard guard = nullptr;  // nullptr: every user may
};

const std::vector<RightRule>& right_table();

// Attaches every row of the right table to its method.
void apply_right_table(MethodTable& table);

// The creator of a workspace holds workspace_admin for it through its owner group, "{name}
// owners": a group like any other, shown in the dashboard, removed with the workspace.
void add_owner_group(Database& db, std::uint64_t workspace_id, std::uint64_t user_id);

// Before a workspace goes: its owner groups go too, and the rights that name it forget it. A
// scoped right that named only this workspace is dropped rather than left with an empty list
// (which would mean every workspace), so that a later workspace reusing the id gets nothing.
void forget_workspace_in_rights(Database& db, std::uint64_t workspace_id);

}  // namespace orvo::backend
