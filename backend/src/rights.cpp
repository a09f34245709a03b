/*
 * Decides who may call the methods that change workspaces, channels, documents, groups and users,
 * and maintains the group rows those decisions rest on. right_table() pairs a method name with a
 * description and, where needed, a guard; apply_right_table() hangs both on the method table once
 * the methods are registered. A guard reads its ids from the params, looks up the target's
 * workspace and creator, and returns to allow the call or throws to refuse it. Rights come from
 * CallContext::holds, which follows group membership, so add_owner_group and
 * forget_workspace_in_rights change later answers by writing or removing group rows.
 */
#include "rights.hpp"

#include <initializer_list>

#include "directory.hpp"
#include "identity.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

// Refuses unless the caller holds one of `rights` (the scoped ones in `workspace`); the refusal
// names the first: "Forbidden: workspace_manage needed to delete workspace 3".
void require(CallContext& context, std::initializer_list<std::string_view> rights,
             std::optional<std::uint64_t> workspace, const std::string& action) {
    // One matching right is enough. An admin passes whatever the list says, because holds()
    // accepts admin in place of any right. The list must not be empty, since the refusal below
    // reads its first entry.
    for (const std::string_view right : rights) {
        if (context.holds(right, workspace)) {
            return;
        }
    }
    throw forbidden(std::string(*rights.begin()) + " needed to " + action);
}

// What the guards need to know of a channel, a document or a canvas.
struct Owned {
    std::uint64_t id;
    std::uint64_t workspace_id;
    // Empty when the row records no creator; then nobody passes as creator and the caller needs a
    // right.
    std::optional<std::uint64_t> created_by;
    // Filled by channel_of; a document or canvas keeps the default.
    bool is_private = false;
};

// Reads the facts the channel guards decide on, so an unknown channel is reported as not found
// before any right is weighed.
Owned channel_of(Database& db, std::uint64_t id) {
    Statement& row =
        db.query("SELECT workspace_id, created_by, is_private FROM channels WHERE id = ?1", id);
    if (!row.step()) {
        throw not_found("channel", id);
    }
    // The columns are copied out before finish() ends the row; id is the caller's argument, not a
    // column.
    Owned channel{id, row.id(0), row.optional_id(1), row.int64(2) != 0};
    row.finish();
    return channel;
}

// Documents and canvases share one table, so the kind is part of the lookup: the id of a canvas
// passed to document.delete gives "document 7 not found" and does not reach the canvas.
Owned document_of(Database& db, std::uint64_t id, const char* kind) {
    Statement& row = db.query(
        "SELECT workspace_id, created_by FROM documents WHERE id = ?1 AND kind = ?2", id, kind);
    if (!row.step()) {
        throw not_found(kind, id);
    }
    Owned document{id, row.id(0), row.optional_id(1)};
    row.finish();
    return document;
}

// The member's role in a channel; empty when not a member.
std::string member_role(Database& db, std::uint64_t channel, std::uint64_t user) {
    // An empty result also differs from every real role, so callers can compare with a role name
    // without asking about membership first.
    Statement& row = db.query(
        "SELECT role FROM channel_members WHERE channel_id = ?1 AND user_id = ?2", channel, user);
    std::string role = row.step() ? row.text(0) : std::string();
    row.finish();
    return role;
}

// Needs an identified caller, because it reads context.caller without testing it.
bool created_by_caller(const CallContext& context, const Owned& owned) {
    return owned.created_by && *owned.created_by == context.caller->id;
}

// The workspace check comes before the rights check. Either right suffices, but workspace_admin
// must cover this very id, while workspace_manage is not scoped and holds for any workspace.
void manage_workspace(CallContext& context, const Params& params, const char* verb) {
    const std::uint64_t id = params.id("id");
    require_workspace(context.db, id);
    require(context, {"workspace_manage", "workspace_admin"}, id,
            std::string(verb) + " workspace " + std::to_string(id));
}

// The creator passes without holding any right. Anyone else needs a right that covers the
// workspace the channel belongs to, which is read from the channel's row and not taken from the
// params.
void manage_channel(CallContext& context, std::uint64_t id, const std::string& action) {
    const Owned channel = channel_of(context.db, id);
    if (!created_by_caller(context, channel)) {
        require(context, {"channel_manage", "workspace_admin"}, channel.workspace_id, action);
    }
}

// Works like manage_channel, but channel_manage does not help here: besides the creator, it takes
// workspace_admin for the document's workspace. The kind selects the row and also appears in the
// refusal, as in "delete canvas 7".
void manage_document(CallContext& context, const Params& params, const char* kind,
                     const char* verb) {
    const Owned document = document_of(context.db, params.id("id"), kind);
    if (!created_by_caller(context, document)) {
        require(context, {"workspace_admin"}, document.workspace_id,
                std::string(verb) + " " + kind + " " + std::to_string(document.id));
    }
}

// A group's members hold the rights of the group and of every group that contains it.
bool grants_rights(Database& db, std::uint64_t group) {
    // Starts from the group itself and climbs to the groups that contain it. If group 5 is a
    // member of group 8 and 8 has a right, the answer for 5 is true; if instead 5 has the right
    // and 8 has none, the answer for 8 is false, since rights pass from container to member and
    // not back. UNION drops ids already found, which ends the recursion even when groups contain
    // each other.
    Statement& row = db.query(R"sql(
        WITH RECURSIVE containing(id) AS (
            SELECT ?1
            UNION
            SELECT m.group_id FROM group_members m
            JOIN containing c ON m.member_type = 'group' AND m.member_id = c.id)
        SELECT 1 FROM group_rights r JOIN containing c ON r.group_id = c.id LIMIT 1)sql",
                              group);
    const bool grants = row.step();
    row.finish();
    return grants;
}

// group_manage changes groups. A group that grants rights (its own, or those of a group that
// contains it) decides who holds them: changing it is for admins, like changing the rights
// themselves, or group_manage would be a way to become admin.
void manage_group(CallContext& context, std::uint64_t group, const std::string& action) {
    // Called for its exception; the record itself is not used.
    group_record(context.db, group);  // throws not_found
    // Both checks must pass, in this order. An admin satisfies the first as well, so a caller
    // without group_manage is told about that right, and one who has it learns why it is not
    // enough for this group.
    require(context, {"group_manage"}, std::nullopt, action);
    if (grants_rights(context.db, group)) {
        require(context, {"admin"}, std::nullopt, action + ", which grants rights");
    }
}

// These texts are copied into the table when right_table() first runs, so it must not be called
// while globals of other source files are still being initialised.
const std::string channel_managers =
    "the channel's creator, channel_manage or workspace_admin "
    "for its workspace";
const std::string document_managers = "its author, or workspace_admin for its workspace";
const std::string group_managers =
    "group_manage; admin when the group grants rights (its own or those of a group containing it)";

}  // namespace

// The table is built on the first call and shared afterwards. A row without a guard lets every
// user call the method but still supplies its description. Guards assume an identified caller, and
// many read context.caller directly. The description and the guard are separate, so a change to
// one needs the same change in the other.
const std::vector<RightRule>& right_table() {
    static const std::vector<RightRule> table{
        {"workspace.create",
         "every user; the creator holds workspace_admin for the new workspace through its owner "
         "group \"{name} owners\""},
        {"workspace.update", "workspace_manage, or workspace_admin for the workspace",
         [](CallContext& context, const Params& params) {
             manage_workspace(context, params, "change");
         }},
        {"workspace.delete", "workspace_manage, or workspace_admin for the workspace",
         [](CallContext& context, const Params& params) {
             manage_workspace(context, params, "delete");
         }},

        {"channel.create", "every user"},
        {"channel.update", channel_managers,
         [](CallContext& context, const Params& params) {
             manage_channel(context, params.id("id"),
                            "change channel " + std::to_string(params.id("id")));
         }},
        {"channel.archive", channel_managers,
         [](CallContext& context, const Params& params) {
             manage_channel(context, params.id("id"),
                            "archive channel " + std::to_string(params.id("id")));
         }},
        {"channel.delete", channel_managers,
         [](CallContext& context, const Params& params) {
             manage_channel(context, params.id("id"),
                            "delete channel " + std::to_string(params.id("id")));
         }},
        {"channel.member.add",
         "every user for a public channel; for a private channel or direct message its members",
         [](CallContext& context, const Params& params) {
             const Owned channel = channel_of(context.db, params.id("channel_id"));
             // A public channel needs no further check. For a private one, workspace_admin or
             // channel_manage is not enough for an outsider: only membership or admin passes.
             if (channel.is_private &&
                 !is_channel_member(context.db, channel.id, context.caller->id)) {
                 require(context, {"admin"}, std::nullopt,
                         "add members to private channel " + std::to_string(channel.id) +
                             ", which you are not in");
             }
         }},
        {"channel.member.remove",
         "every user to leave; to remove someone else " + channel_managers +
             "; in a private channel (not a direct message) also its members, of members who are "
             "not owners",
         [](CallContext& context, const Params& params) {
             const std::uint64_t user = params.id("user_id");
             const std::uint64_t channel = params.id("channel_id");
             // Leaving is settled before the channel is looked up, so it needs no role or right.
             if (user == context.caller->id) {
                 return;
             }
             // The chat offers every member of a private channel to remove the others: a
             // private channel keeps its own company, as it adds its own members. Its owners
             // stay for the managers to remove.
             const ChannelInfo info = channel_info(context.db, channel);
             // The caller must be a member and the target's role exactly "member". An owner, or a
             // user who is not in the channel and so has an empty role, falls through to
             // manage_channel, as do both kinds of direct message.
             if (info.is_private && info.kind != "dm" && info.kind != "group_dm" &&
                 is_channel_member(context.db, channel, context.caller->id) &&
                 member_role(context.db, channel, user) == "member") {
                 return;
             }
             manage_channel(context, channel,
                            "remove user " + std::to_string(user) + " from channel " +
                                std::to_string(channel));
         }},

        {"document.create", "every user"},
        {"document.update", document_managers,
         [](CallContext& context, const Params& params) {
             manage_document(context, params, "document", "change");
         }},
        {"document.delete", document_managers,
         [](CallContext& context, const Params& params) {
             manage_document(context, params, "document", "delete");
         }},
        {"canvas.create", "every user"},
        {"canvas.delete", document_managers,
         [](CallContext& context, const Params& params) {
             manage_document(context, params, "canvas", "delete");
         }},

        {"group.create", "group_manage",
         [](CallContext& context, const Params&) {
             require(context, {"group_manage"}, std::nullopt, "create a group");
         }},
        {"group.update", group_managers,
         [](CallContext& context, const Params& params) {
             // The id is read once and serves both the check and the wording of a refusal.
             const std::uint64_t group = params.id("id");
             manage_group(context, group, "change group " + std::to_string(group));
         }},
        {"group.delete", group_managers,
         [](CallContext& context, const Params& params) {
             const std::uint64_t group = params.id("id");
             manage_group(context, group, "delete group " + std::to_string(group));
         }},
        {"group.member.add", group_managers,
         [](CallContext& context, const Params& params) {
             const std::uint64_t group = params.id("group_id");
             manage_group(context, group, "change the members of group " + std::to_string(group));
         }},
        {"group.member.remove", group_managers,
         [](CallContext& context, const Params& params) {
             const std::uint64_t group = params.id("group_id");
             manage_group(context, group, "change the members of group " + std::to_string(group));
         }},
        {"group.rights.set", "admin",
         [](CallContext& context, const Params& params) {
             const std::uint64_t group = params.id("group_id");
             // An unknown group is reported as such even to a caller who is not an admin.
             group_record(context.db, group);  // throws not_found
             require(context, {"admin"}, std::nullopt,
                     "change the rights of group " + std::to_string(group));
         }},

        {"user.create", "admin",
         [](CallContext& context, const Params&) {
             require(context, {"admin"}, std::nullopt, "create a user");
         }},
        {"user.update", "the user themself (but for the login), or admin",
         [](CallContext& context, const Params& params) {
             const std::uint64_t user = params.id("id");
             // The login is tested before the user's identity, so changing one's own login also
             // needs admin, even when other fields are sent with it. A null login counts as not
             // sent, because has() treats null as absent.
             if (params.has("login")) {
                 require(context, {"admin"}, std::nullopt,
                         "change the login of user " + std::to_string(user));
             } else if (user != context.caller->id) {
                 require(context, {"admin"}, std::nullopt, "change user " + std::to_string(user));
             }
         }},
        {"user.delete", "admin",
         [](CallContext& context, const Params& params) {
             require(context, {"admin"}, std::nullopt,
                     "delete user " + std::to_string(params.id("id")));
         }},
        {"collab.users.claim_federated",
         "every user for an existing user or a federated directory entry; admin to create any "
         "other",
         [](CallContext& context, const Params& params) {
             // The lookups use the name as checked_name returns it, trimmed, so surrounding spaces
             // do not make an existing user look new.
             const std::string name = checked_name(params.string("username"), "username");
             // Admin is needed only when both lookups fail, which is the case where the claim
             // would create a user nobody has listed.
             if (!find_user_by_login(context.db, name) && !find_directory_entry(context.db, name)) {
                 require(context, {"admin"}, std::nullopt, "create a user");
             }
         }},
    };
    return table;
}

void apply_right_table(MethodTable& table) {
    // Run this once, after the methods are added: guard() throws for a name it does not find, and
    // a second run would append the description to each summary again.
    for (const RightRule& rule : right_table()) {
        table.guard(rule.method, rule.who, rule.guard);
    }
}

// Gives a new workspace its owner group in four linked rows: the group, its workspace, its first
// member and its right. The workspace row must already exist, because the group's name is built
// from it.
void add_owner_group(Database& db, std::uint64_t workspace_id, std::uint64_t user_id) {
    Statement& workspace = db.query("SELECT name FROM workspaces WHERE id = ?1", workspace_id);
    workspace.step();
    const std::string base = workspace.text(0) + " owners";
    workspace.finish();
    std::string name = base;
    // Tries the plain name first, then numbers from 2: for a workspace "Sales" that is "Sales
    // owners", "Sales owners 2", "Sales owners 3", until one is free.
    for (int number = 2;; ++number) {
        Statement& taken = db.query("SELECT 1 FROM groups WHERE name = ?1", name);
        const bool is_taken = taken.step();
        taken.finish();
        if (!is_taken) {
            break;
        }
        name = base + " " + std::to_string(number);
    }
    // owner_of ties the group to the workspace; forget_workspace_in_rights finds it by this
    // column, so renaming the group does not detach it.
    db.run("INSERT INTO groups (name, description, owner_of) VALUES (?1, ?2, ?3)", name,
           "Created with the workspace; holds workspace_admin for it", workspace_id);
    // Must be read before the next insert, which would replace the last id.
    const std::uint64_t group = db.last_insert_id();
    db.run("INSERT INTO group_workspaces (group_id, workspace_id) VALUES (?1, ?2)", group,
           workspace_id);
    db.run("INSERT INTO group_members (group_id, member_type, member_id) VALUES (?1, 'user', ?2)",
           group, user_id);
    // The scope is stored as JSON text, "[3]" for workspace 3. The list must name the workspace,
    // because an empty one would extend the right to all of them.
    db.run(
        "INSERT INTO group_rights (group_id, right_name, workspace_ids) VALUES (?1, "
        "'workspace_admin', ?2)",
        group, json::array({workspace_id}).dump());
}

// Works in two stages: it removes the owner groups, then takes the id out of the scopes that other
// groups hold.
void forget_workspace_in_rights(Database& db, std::uint64_t workspace_id) {
    // Memberships of the owner groups in other groups go first, because the subquery finds them
    // through the groups rows that the next statement deletes.
    db.run(
        "DELETE FROM group_members WHERE member_type = 'group' AND member_id IN "
        "(SELECT id FROM groups WHERE owner_of = ?1)",
        workspace_id);
    db.run("DELETE FROM groups WHERE owner_of = ?1", workspace_id);

    struct Scoped {
        std::uint64_t group;
        std::string right;
        json workspace_ids;
    };
    std::vector<Scoped> naming;
    // Rows with an empty list are left out: they cover every workspace and name none, so they must
    // stay as they are.
    Statement& rows = db.query(
        "SELECT group_id, right_name, workspace_ids FROM group_rights WHERE "
        "workspace_ids != '[]'");
    while (rows.step()) {
        // With exceptions turned off, text that does not parse yields a value that is not an
        // array, and the row is skipped unchanged.
        json ids = json::parse(rows.text(2), nullptr, false);
        if (!ids.is_array()) {
            continue;
        }
        const auto before = ids.size();
        // Removes every occurrence of the id, so a duplicate does not survive; comparing sizes
        // then shows whether the row named this workspace at all.
        ids.erase(std::remove(ids.begin(), ids.end(), json(workspace_id)), ids.end());
        if (ids.size() != before) {
            naming.push_back(Scoped{rows.id(0), rows.text(1), std::move(ids)});
        }
    }
    // The writes wait until the query has been read to its end, so the table is not changed under
    // a running read. With workspace 3 going, a list [3,7] is stored as [7], while [3] would
    // become empty and its row is deleted.
    for (const Scoped& right : naming) {
        if (right.workspace_ids.empty()) {
            db.run("DELETE FROM group_rights WHERE group_id = ?1 AND right_name = ?2", right.group,
                   right.right);
        } else {
            db.run(
                "UPDATE group_rights SET workspace_ids = ?3 WHERE group_id = ?1 AND right_name = "
                "?2",
                right.group, right.right, right.workspace_ids.dump());
        }
    }
}

}  // namespace orvo::backend
