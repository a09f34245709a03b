// group.rights.*: the security rights a group grants its members (see rights.cpp for the
// table of who may call what).

#include <set>

#include "records.hpp"
#include "rights.hpp"

namespace orvo::backend {

namespace {

// Reads and replaces the rights a group grants, held as one group_rights row per right with its
// workspace ids as JSON text. set_rights writes that text after checked_workspace_ids has vetted
// an entry, and get_rights parses it back. Both handlers start with existing_group. The all_rights
// list serves twice: set_rights accepts only names found in it, and get_rights sorts by position
// in it, so the answer does not depend on the order of the rows.
json get_rights(CallContext& context, const Params& params) {
    const std::uint64_t group = existing_group(context.db, params.id("group_id"));
    json rights = json::array();
    Statement& rows = context.db.query(
        R"sql(SELECT right_name, workspace_ids FROM group_rights WHERE group_id = ?1)sql", group);
    while (rows.step()) {
        rights.push_back(
            json{{"right", rows.text(0)}, {"workspace_ids", json::parse(rows.text(1))}});
    }
    // The rank is the distance from the start of all_rights; a stored name that is not in the list
    // ranks after the known ones.
    std::sort(rights.begin(), rights.end(), [](const json& a, const json& b) {
        const auto rank = [](const json& right) {
            return std::find(all_rights.begin(), all_rights.end(),
                             right["right"].get<std::string>()) -
                   all_rights.begin();
        };
        return rank(a) < rank(b);
    });
    return rights;
}

// The workspaces one entry of group.rights.set limits its right to, checked; empty for all.
json checked_workspace_ids(Database& db, const json& right, const std::string& name) {
    json workspaces = json::array();
    const auto ids = right.find("workspace_ids");
    // A missing workspace_ids and an explicit null both mean no limit, the same as an empty array.
    if (ids == right.end() || ids->is_null()) {
        return workspaces;
    }
    if (!ids->is_array()) {
        throw invalid_params("workspace_ids must be an array of ids");
    }
    // Only a non-empty list is refused for an unscoped right: admin with [] passes, admin with [3]
    // does not.
    if (!ids->empty() && !is_scoped_right(name)) {
        throw invalid_params("right " + name +
                             " holds in every workspace: workspace_ids applies "
                             "only to channel_manage and workspace_admin");
    }
    for (const json& id : *ids) {
        // Parsed JSON holds 3 as unsigned, but a value built in code may hold it as signed, so
        // both forms are accepted. Here -1, 2.5 and "3" are refused, before get could convert
        // them.
        if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
            throw invalid_params("workspace_ids must be an array of ids");
        }
        require_workspace(db, id.get<std::uint64_t>());
        workspaces.push_back(id.get<std::uint64_t>());
    }
    return workspaces;
}

// The given list replaces the old one entirely, so an empty list leaves the group without rights.
json set_rights(CallContext& context, const Params& params) {
    const std::uint64_t group = existing_group(context.db, params.id("group_id"));
    context.db.run(R"sql(DELETE FROM group_rights WHERE group_id = ?1)sql", group);
    std::set<std::string> seen;
    for (const json& right : params.raw("rights")) {
        // find also returns end() for an entry that is not an object, so such entries get the same
        // error. is_string is tested before get, which would otherwise throw its own type error.
        const auto name = right.find("right");
        if (name == right.end() || !name->is_string() ||
            std::find(all_rights.begin(), all_rights.end(), name->get<std::string>()) ==
                all_rights.end()) {
            throw invalid_params(
                "each right must name one of admin, workspace_manage, channel_manage, "
                "workspace_admin, group_manage");
        }
        // insert reports false in second when the name is already in the set, so a right listed
        // twice is refused even if its workspaces differ.
        if (!seen.insert(name->get<std::string>()).second) {
            throw invalid_params("right " + name->get<std::string>() + " is given twice");
        }
        const json workspaces = checked_workspace_ids(context.db, right, name->get<std::string>());
        // dump turns the ids into text such as [2,5], or [] for every workspace, which is the form
        // get_rights parses.
        context.db.run(
            R"sql(
                INSERT INTO group_rights (group_id, right_name, workspace_ids)
                VALUES (?1, ?2, ?3))sql",
            group, name->get<std::string>(), workspaces.dump());
    }
    return json(nullptr);
}

}  // namespace

// Only the get entry is marked Access::reads. The rights parameter is declared as an object_list,
// and set_rights checks the fields inside each object itself.
void add_group_right_methods(MethodTable& table) {
    table.add({"group.rights.get",
               "The rights a group grants.",
               {{"group_id", ParamType::id, true, "the group"}},
               "right and workspace_ids (empty: every workspace) for each",
               array_of(object_schema("Right")),
               get_rights},
              Access::reads);
    table.add(
        {"group.rights.set",
         "Replaces the rights a group grants to its members (and to the members of the groups "
         "inside it): admin, workspace_manage, channel_manage, workspace_admin, group_manage; "
         "workspace_ids limits channel_manage and workspace_admin to some workspaces (empty: "
         "every workspace).",
         {{"group_id", ParamType::id, true, "the group"},
          {"rights", ParamType::object_list, true, "right and workspace_ids for each"}},
         "nothing",
         nothing_schema(),
         set_rights});
}

}  // namespace orvo::backend
