// The right table against a real SQLite file: for each method that changes shared structure,
// which callers may and which are refused, with scoped and nested rights, development mode
// (no identity) and the first run on an empty database.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "backend_fixture.hpp"
#include "rights.hpp"

namespace orvo::backend {
namespace {

// The demo data plus one user for each right, set up without identity (as the development stack
// would). Every id is checked as it is made, so the table below can name them.
class RightsFixture : public TestBackend {
  public:
    // Users (sign-in name = alias): alice 1 is admin; bob 2, carol 3 and dave 4 hold nothing.
    static constexpr std::uint64_t wanda = 5;  // workspace_manage
    static constexpr std::uint64_t chad = 6;   // channel_manage for Acme
    static constexpr std::uint64_t cleo = 7;   // channel_manage for every workspace
    static constexpr std::uint64_t ivy = 8;    // workspace_admin for Acme, through a nested group
    static constexpr std::uint64_t gus = 9;    // group_manage
    // Workspaces; channels (general 1 alice, engineering 2 bob, random 3 carol, leadership 4
    // private, direct 5 alice and bob); documents and canvases.
    static constexpr std::uint64_t acme = 1, beta = 2;
    static constexpr std::uint64_t engineering = 2, random = 3, beta_talk = 6;
    static constexpr std::uint64_t onboarding = 1, roadmap_canvas = 2, beta_doc = 3, bobs_notes = 4,
                                   daves_canvas = 5;
    // Groups: Admins 1 (alice) grants admin; Acme ops 6 (ivy) sits inside Acme admins 5.
    static constexpr std::uint64_t admins = 1, acme_admins = 5, acme_ops = 6, book_club = 8;

    RightsFixture() {
        for (const auto& [name, id] : std::vector<std::pair<std::string, std::uint64_t>>{
                 {"wanda", wanda}, {"chad", chad}, {"cleo", cleo}, {"ivy", ivy}, {"gus", gus}}) {
            EXPECT_EQ(ok("user.create", {{"name", name}, {"alias", name}})["id"], id);
        }
        EXPECT_EQ(ok("workspace.create", {{"name", "Beta"}})["id"], beta);
        EXPECT_EQ(ok("channel.create",
                     {{"workspace_id", beta}, {"name", "beta-talk"}, {"created_by", alice}})["id"],
                  beta_talk);
        EXPECT_EQ(ok("document.create",
                     {{"workspace_id", beta}, {"title", "Beta plan"}, {"created_by", alice}})["id"],
                  beta_doc);
        EXPECT_EQ(ok("document.create",
                     {{"workspace_id", acme}, {"title", "Bob's notes"}, {"created_by", bob}})["id"],
                  bobs_notes);
        EXPECT_EQ(ok("canvas.create", {{"workspace_id", acme}, {"created_by", dave}})["id"],
                  daves_canvas);
        group(2, "Workspace managers", {{{"right", "workspace_manage"}}}, wanda);
        group(3, "Acme channel team", {{{"right", "channel_manage"}, {"workspace_ids", {acme}}}},
              chad);
        group(4, "Channel leads", {{{"right", "channel_manage"}, {"workspace_ids", json::array()}}},
              cleo);
        group(acme_admins, "Acme admins",
              {{{"right", "workspace_admin"}, {"workspace_ids", {acme}}}}, std::nullopt);
        group(acme_ops, "Acme ops", json::array(), ivy);
        ok("group.member.add",
           {{"group_id", acme_admins}, {"member_id", acme_ops}, {"member_type", "group"}});
        group(7, "Group managers", {{{"right", "group_manage"}}}, gus);
        group(book_club, "Book club", json::array(), bob);
    }

    // Every row of the tables a refused call could touch, as text.
    std::string snapshot() {
        std::string text;
        for (const char* table : {"users", "workspaces", "channels", "channel_members", "documents",
                                  "groups", "group_workspaces", "group_members", "group_rights"}) {
            Statement& rows =
                backend().database().query(std::string("SELECT * FROM ") + table + " ORDER BY 1");
            text += table;
            while (rows.step()) {
                text += "\n ";
                for (int column = 0; column < rows.column_count(); ++column) {
                    text += (rows.is_null(column) ? "NULL" : rows.text(column)) + "|";
                }
            }
            text += "\n";
        }
        return text;
    }

  private:
    void group(std::uint64_t id, const std::string& name, const json& rights,
               std::optional<std::uint64_t> member) {
        EXPECT_EQ(ok("group.create", {{"name", name}})["id"], id);
        ok("group.rights.set", {{"group_id", id}, {"rights", rights}});
        if (member) {
            ok("group.member.add", {{"group_id", id}, {"member_id", *member}});
        }
    }
};

struct RightCase {
    const char* who;  // sign-in name; "" calls without identity (development)
    const char* method;
    json params;
    const char* refusal;  // nullptr: allowed; else the -32003 message
};

// How a failing case is shown.
void PrintTo(const RightCase& test, std::ostream* out) {
    *out << (*test.who ? test.who : "(no identity)") << " " << test.method << " "
         << test.params.dump();
}

// Readable test names: 12_dave_workspace_delete.
std::string case_name(const ::testing::TestParamInfo<RightCase>& info) {
    std::string name = std::to_string(info.index) + "_" +
                       (*info.param.who ? info.param.who : "nobody") + "_" + info.param.method;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

using F = RightsFixture;

const std::vector<RightCase> right_cases{
    // Workspaces: creating is open; changing needs workspace_manage, or workspace_admin there.
    {"dave", "workspace.create", {{"name", "Side project"}}, nullptr},
    {"dave",
     "workspace.update",
     {{"id", F::acme}, {"name", "Mine"}},
     "Forbidden: workspace_manage needed to change workspace 1"},
    {"dave",
     "workspace.delete",
     {{"id", F::acme}},
     "Forbidden: workspace_manage needed to delete workspace 1"},
    {"wanda", "workspace.update", {{"id", F::beta}, {"name", "Beta 2"}}, nullptr},
    {"wanda", "workspace.delete", {{"id", F::acme}}, nullptr},
    {"ivy", "workspace.update", {{"id", F::acme}, {"description", "ours"}}, nullptr},
    {"ivy", "workspace.delete", {{"id", F::acme}}, nullptr},
    {"ivy",
     "workspace.delete",
     {{"id", F::beta}},
     "Forbidden: workspace_manage needed to delete workspace 2"},
    {"chad",
     "workspace.delete",
     {{"id", F::acme}},
     "Forbidden: workspace_manage needed to delete workspace 1"},
    {"gus",
     "workspace.delete",
     {{"id", F::acme}},
     "Forbidden: workspace_manage needed to delete workspace 1"},
    {"alice", "workspace.delete", {{"id", F::beta}}, nullptr},
    {"", "workspace.delete", {{"id", F::acme}}, nullptr},

    // Channels: creating is open; changing needs the creator, or channel_manage or
    // workspace_admin for the channel's workspace.
    {"dave", "channel.create", {{"workspace_id", F::acme}, {"name", "daves-corner"}}, nullptr},
    {"dave",
     "channel.create",
     {{"workspace_id", F::beta}, {"name", "hush"}, {"is_private", true}},
     nullptr},
    {"dave",
     "channel.update",
     {{"id", F::engineering}, {"name", "mine"}},
     "Forbidden: channel_manage needed to change channel 2"},
    {"dave",
     "channel.archive",
     {{"id", F::engineering}},
     "Forbidden: channel_manage needed to archive channel 2"},
    {"dave",
     "channel.delete",
     {{"id", F::engineering}},
     "Forbidden: channel_manage needed to delete channel 2"},
    {"bob", "channel.update", {{"id", F::engineering}, {"description", "ours"}}, nullptr},
    {"bob", "channel.archive", {{"id", F::engineering}}, nullptr},
    {"bob", "channel.delete", {{"id", F::engineering}}, nullptr},
    {"carol",
     "channel.delete",
     {{"id", F::leadership}},
     "Forbidden: channel_manage needed to delete channel 4"},
    {"bob",
     "channel.delete",
     {{"id", F::direct}},
     "Forbidden: channel_manage needed to delete channel 5"},
    {"chad", "channel.delete", {{"id", F::general}}, nullptr},
    {"chad", "channel.update", {{"id", F::leadership}, {"name", "leads"}}, nullptr},
    {"chad",
     "channel.delete",
     {{"id", F::beta_talk}},
     "Forbidden: channel_manage needed to delete channel 6"},
    {"cleo", "channel.delete", {{"id", F::beta_talk}}, nullptr},
    {"ivy", "channel.archive", {{"id", F::random}}, nullptr},
    {"ivy",
     "channel.delete",
     {{"id", F::beta_talk}},
     "Forbidden: channel_manage needed to delete channel 6"},
    {"wanda",
     "channel.delete",
     {{"id", F::general}},
     "Forbidden: channel_manage needed to delete channel 1"},
    {"alice", "channel.delete", {{"id", F::beta_talk}}, nullptr},
    {"", "channel.delete", {{"id", F::engineering}}, nullptr},

    // Channel members: anyone joins or adds to a public channel and leaves any; a private one
    // takes new members from its members only.
    {"dave", "channel.member.add", {{"channel_id", F::beta_talk}, {"user_id", F::dave}}, nullptr},
    {"dave", "channel.member.add", {{"channel_id", F::random}, {"user_id", F::wanda}}, nullptr},
    {"bob",
     "channel.member.add",
     {{"channel_id", F::leadership}, {"user_id", F::bob}},
     "Forbidden: admin needed to add members to private channel 4, which you are not in"},
    {"chad",
     "channel.member.add",
     {{"channel_id", F::leadership}, {"user_id", F::chad}},
     "Forbidden: admin needed to add members to private channel 4, which you are not in"},
    {"carol", "channel.member.add", {{"channel_id", F::leadership}, {"user_id", F::bob}}, nullptr},
    {"alice", "channel.member.add", {{"channel_id", F::direct}, {"user_id", F::dave}}, nullptr},
    {"dave", "channel.member.remove", {{"channel_id", F::general}, {"user_id", F::dave}}, nullptr},
    {"carol",
     "channel.member.remove",
     {{"channel_id", F::leadership}, {"user_id", F::carol}},
     nullptr},
    {"dave",
     "channel.member.remove",
     {{"channel_id", F::general}, {"user_id", F::bob}},
     "Forbidden: channel_manage needed to remove user 2 from channel 1"},
    {"carol",
     "channel.member.remove",
     {{"channel_id", F::leadership}, {"user_id", F::alice}},
     "Forbidden: channel_manage needed to remove user 1 from channel 4"},
    {"carol", "channel.member.remove", {{"channel_id", F::random}, {"user_id", F::bob}}, nullptr},
    {"chad", "channel.member.remove", {{"channel_id", F::general}, {"user_id", F::bob}}, nullptr},

    // Documents and canvases: writing is open; changing another's needs workspace_admin.
    {"dave", "document.create", {{"workspace_id", F::acme}, {"title", "Notes"}}, nullptr},
    {"dave",
     "document.update",
     {{"id", F::onboarding}, {"title", "Mine"}},
     "Forbidden: workspace_admin needed to change document 1"},
    {"dave",
     "document.delete",
     {{"id", F::onboarding}},
     "Forbidden: workspace_admin needed to delete document 1"},
    {"bob", "document.update", {{"id", F::bobs_notes}, {"content", "more"}}, nullptr},
    {"bob", "document.delete", {{"id", F::bobs_notes}}, nullptr},
    {"ivy", "document.delete", {{"id", F::onboarding}}, nullptr},
    {"ivy",
     "document.delete",
     {{"id", F::beta_doc}},
     "Forbidden: workspace_admin needed to delete document 3"},
    {"chad",
     "document.delete",
     {{"id", F::onboarding}},
     "Forbidden: workspace_admin needed to delete document 1"},
    {"dave", "canvas.create", {{"workspace_id", F::acme}}, nullptr},
    {"dave",
     "canvas.delete",
     {{"id", F::roadmap_canvas}},
     "Forbidden: workspace_admin needed to delete canvas 2"},
    {"dave", "canvas.delete", {{"id", F::daves_canvas}}, nullptr},

    // Groups: group_manage, but a group that grants rights (itself or through a group that
    // contains it) is changed by admins only; rights are set by admins only.
    {"dave",
     "group.create",
     {{"name", "Mine"}},
     "Forbidden: group_manage needed to create a group"},
    {"dave",
     "group.member.add",
     {{"group_id", F::book_club}, {"member_id", F::dave}},
     "Forbidden: group_manage needed to change the members of group 8"},
    {"gus", "group.create", {{"name", "Readers"}}, nullptr},
    {"gus", "group.update", {{"id", F::book_club}, {"description", "books"}}, nullptr},
    {"gus", "group.member.add", {{"group_id", F::book_club}, {"member_id", F::dave}}, nullptr},
    {"gus", "group.member.remove", {{"group_id", F::book_club}, {"member_id", F::bob}}, nullptr},
    {"gus",
     "group.member.add",
     {{"group_id", F::book_club}, {"member_id", F::admins}, {"member_type", "group"}},
     nullptr},
    {"gus", "group.delete", {{"id", F::book_club}}, nullptr},
    {"gus",
     "group.member.add",
     {{"group_id", F::admins}, {"member_id", F::gus}},
     "Forbidden: admin needed to change the members of group 1, which grants rights"},
    {"gus",
     "group.member.add",
     {{"group_id", F::acme_ops}, {"member_id", F::gus}},
     "Forbidden: admin needed to change the members of group 6, which grants rights"},
    {"gus",
     "group.member.remove",
     {{"group_id", F::admins}, {"member_id", F::alice}},
     "Forbidden: admin needed to change the members of group 1, which grants rights"},
    {"gus",
     "group.update",
     {{"id", F::admins}, {"name", "Book club 2"}},
     "Forbidden: admin needed to change group 1, which grants rights"},
    {"gus",
     "group.delete",
     {{"id", F::acme_admins}},
     "Forbidden: admin needed to delete group 5, which grants rights"},
    {"gus",
     "group.rights.set",
     {{"group_id", F::book_club}, {"rights", json::array()}},
     "Forbidden: admin needed to change the rights of group 8"},
    {"alice", "group.member.add", {{"group_id", F::admins}, {"member_id", F::dave}}, nullptr},
    {"alice",
     "group.rights.set",
     {{"group_id", F::book_club}, {"rights", {{{"right", "group_manage"}}}}},
     nullptr},
    {"",
     "group.rights.set",
     {{"group_id", F::book_club}, {"rights", {{{"right", "admin"}}}}},
     nullptr},

    // Users: admins add, change and remove users; everyone changes their own profile.
    {"dave", "user.create", {{"name", "Eve"}}, "Forbidden: admin needed to create a user"},
    {"wanda", "user.create", {{"name", "Eve"}}, "Forbidden: admin needed to create a user"},
    {"alice", "user.create", {{"name", "Eve"}}, nullptr},
    {"", "user.create", {{"name", "Eve"}}, nullptr},
    {"dave", "user.update", {{"id", F::dave}, {"status_text", "Out"}}, nullptr},
    {"dave",
     "user.update",
     {{"id", F::bob}, {"name", "Bobby"}},
     "Forbidden: admin needed to change user 2"},
    {"alice", "user.update", {{"id", F::bob}, {"name", "Bobby"}}, nullptr},
    {"dave", "user.delete", {{"id", F::dave}}, "Forbidden: admin needed to delete user 4"},
    {"gus", "user.delete", {{"id", F::bob}}, "Forbidden: admin needed to delete user 2"},
    {"alice", "user.delete", {{"id", F::bob}}, nullptr},
    {"dave", "collab.users.claim_federated", {{"username", "bob"}}, nullptr},
    {"dave",
     "collab.users.claim_federated",
     {{"username", "eve"}},
     "Forbidden: admin needed to create a user"},
    // The federated directory's people (the seed's Erin, by alias, and Farid, by e-mail) are
    // everyone's to claim.
    {"dave", "collab.users.claim_federated", {{"username", "erin"}}, nullptr},
    {"dave", "collab.users.claim_federated", {{"username", "FARID@partner.example"}}, nullptr},
};

class RightsTable : public ::testing::TestWithParam<RightCase>, public RightsFixture {};

TEST_P(RightsTable, TheCallersRightsDecide) {
    const RightCase& test = GetParam();
    const std::string before = snapshot();
    const json reply = call(test.method, test.params,
                            *test.who ? std::optional<std::string>(test.who) : std::nullopt);
    if (!test.refusal) {
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return;
    }
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], -32003);
    EXPECT_EQ(reply["error"]["message"], test.refusal);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Rights, RightsTable, ::testing::ValuesIn(right_cases), case_name);

class RightsTest : public ::testing::Test, public RightsFixture {};

TEST_F(RightsTest, AMissingTargetIsNotFoundBeforeItIsForbidden) {
    EXPECT_EQ(error_code("workspace.delete", {{"id", 99}}, "dave"), -32004);
    EXPECT_EQ(error_code("channel.delete", {{"id", 99}}, "dave"), -32004);
    EXPECT_EQ(error_code("group.delete", {{"id", 99}}, "dave"), -32004);
    // A canvas is not a document.
    EXPECT_EQ(error_code("document.delete", {{"id", roadmap_canvas}}, "ivy"), -32004);
}

TEST_F(RightsTest, AnEmptyDatabaseLetsTheFirstPersonSetUpAndOwnTheirWorkspace) {
    TestBackend fresh(false);
    fresh.ok("user.create", {{"name", "Ada Lovelace"}, {"alias", "ada"}});
    fresh.ok("user.create", {{"name", "Grace"}, {"alias", "grace"}});
    EXPECT_TRUE(fresh.ok("workspace.list").empty());

    // The chat's first run, as Ada: her workspace, its first channel, then her own changes.
    const json workspace = fresh.ok("workspace.create", {{"name", "Engines"}}, "ada");
    const std::uint64_t id = workspace["id"];
    fresh.ok("channel.create", {{"workspace_id", id}, {"name", "general"}}, "ada");
    const json groups = fresh.ok("group.list");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["name"], "Engines owners");
    EXPECT_EQ(groups[0]["owner_of"], id);
    EXPECT_EQ(groups[0]["workspace_ids"], json::array({id}));
    const std::uint64_t owners = groups[0]["id"];
    EXPECT_EQ(fresh.ok("group.rights.get", {{"group_id", owners}}),
              json::parse(R"([{"right":"workspace_admin","workspace_ids":[)" + std::to_string(id) +
                          "]}]"));
    EXPECT_EQ(fresh.ok("group.members.resolve", {{"group_id", owners}})["users"][0]["name"],
              "Ada Lovelace");
    fresh.ok("workspace.update", {{"id", id}, {"description", "Difference and analysis"}}, "ada");

    // Grace may work in it but not change it, nor make herself an owner.
    fresh.ok("channel.create", {{"workspace_id", id}, {"name", "graces-room"}}, "grace");
    const json refused = fresh.call("workspace.delete", {{"id", id}}, "grace");
    EXPECT_EQ(refused["error"]["message"],
              "Forbidden: workspace_manage needed to delete workspace " + std::to_string(id));
    EXPECT_EQ(
        fresh.error_code("group.member.add", {{"group_id", owners}, {"member_id", 2}}, "grace"),
        -32003);

    // A second workspace of the same name gets an owner group of its own name.
    const std::uint64_t second = fresh.ok("workspace.create", {{"name", "Engines"}}, "ada")["id"];
    EXPECT_EQ(fresh.ok("group.list").size(), 2u);
    EXPECT_EQ(fresh.ok("group.get", {{"id", owners + 1}})["name"], "Engines owners 2");

    // The owner group goes with its workspace; a workspace that later gets the same id (SQLite
    // reuses the highest) belongs to its own creator only.
    fresh.ok("workspace.delete", {{"id", second}}, "ada");
    EXPECT_EQ(fresh.ok("group.list").size(), 1u);
    const std::uint64_t reused = fresh.ok("workspace.create", {{"name", "Later"}}, "grace")["id"];
    ASSERT_EQ(reused, second);
    EXPECT_EQ(fresh.error_code("workspace.delete", {{"id", reused}}, "ada"), -32003);
    fresh.ok("workspace.delete", {{"id", reused}}, "grace");

    // Without identity (development) a workspace has no owner group.
    fresh.ok("workspace.create", {{"name", "Dev"}});
    EXPECT_EQ(fresh.ok("group.list").size(), 1u);
}

TEST_F(RightsTest, ADeletedWorkspaceLeavesNoRightBehindForItsId) {
    // cleo's right names every workspace; carol's only Beta; dave's Acme and Beta.
    ok("group.create", {{"name", "Beta admins"}});
    ok("group.rights.set",
       {{"group_id", 9}, {"rights", {{{"right", "workspace_admin"}, {"workspace_ids", {beta}}}}}});
    ok("group.member.add", {{"group_id", 9}, {"member_id", carol}});
    ok("group.create", {{"name", "Both"}});
    ok("group.rights.set",
       {{"group_id", 10},
        {"rights", {{{"right", "channel_manage"}, {"workspace_ids", {acme, beta}}}}}});
    ok("group.member.add", {{"group_id", 10}, {"member_id", dave}});

    ok("workspace.delete", {{"id", beta}}, "alice");
    EXPECT_EQ(ok("group.rights.get", {{"group_id", 9}}), json::array());
    EXPECT_EQ(ok("group.rights.get", {{"group_id", 10}}),
              json::parse(R"([{"right":"channel_manage","workspace_ids":[1]}])"));

    const std::uint64_t reused = ok("workspace.create", {{"name", "Gamma"}})["id"];
    ASSERT_EQ(reused, beta);
    const std::uint64_t channel =
        ok("channel.create", {{"workspace_id", reused}, {"name", "gamma"}})["id"];
    EXPECT_EQ(error_code("workspace.delete", {{"id", reused}}, "carol"), -32003);
    EXPECT_EQ(error_code("channel.delete", {{"id", channel}}, "dave"), -32003);
    ok("channel.delete", {{"id", channel}}, "cleo");  // an empty list: every workspace
}

TEST_F(RightsTest, ADeletedUserLeavesTheirGroups) {
    const std::uint64_t eve = ok("user.create", {{"name", "eve"}})["id"];
    ok("group.member.add", {{"group_id", admins}, {"member_id", eve}});
    ok("user.delete", {{"id", eve}}, "alice");
    // The next user gets the same id, and nothing of eve's.
    const std::uint64_t frank = ok("user.create", {{"name", "frank"}})["id"];
    ASSERT_EQ(frank, eve);
    EXPECT_EQ(ok("group.member.list", {{"group_id", admins}}).size(), 1u);
    EXPECT_EQ(error_code("user.delete", {{"id", bob}}, "frank"), -32003);
}

TEST_F(RightsTest, OnlyTheScopedRightsTakeWorkspaces) {
    EXPECT_EQ(
        error_code("group.rights.set",
                   {{"group_id", book_club},
                    {"rights", {{{"right", "workspace_manage"}, {"workspace_ids", {acme}}}}}}),
        -32602);
    ok("group.rights.set", {{"group_id", book_club},
                            {"rights",
                             {{{"right", "workspace_manage"}, {"workspace_ids", json::array()}},
                              {{"right", "workspace_admin"}, {"workspace_ids", {acme}}}}}});
}

TEST_F(RightsTest, TheChatsEverydayCallsNeedNoRights) {
    // What the chat client does as an ordinary member (dave holds nothing).
    const json channel =
        ok("channel.create", {{"workspace_id", acme}, {"name", "daves"}, {"created_by", dave}},
           "dave");
    ok("channel.member.add", {{"channel_id", channel["id"]}, {"user_id", bob}}, "dave");
    const json dm = ok("channel.create",
                       {{"workspace_id", acme}, {"name", "Bob Chen"}, {"kind", "dm"}}, "dave");
    ok("channel.member.add", {{"channel_id", dm["id"]}, {"user_id", bob}}, "dave");
    const json sent =
        ok("message.send", {{"channel_id", general}, {"user_id", dave}, {"content", "hi"}}, "dave");
    ok("message.update", {{"id", sent["id"]}, {"content", "hello"}}, "dave");
    ok("message.toggle_react", {{"message_id", sent["id"]}, {"user_id", dave}, {"emoji", "👍"}},
       "dave");
    ok("message.pin", {{"id", sent["id"]}}, "dave");
    ok("message.unpin", {{"id", sent["id"]}}, "dave");
    ok("read.mark", {{"channel_id", general}, {"user_id", dave}, {"last_read_msg", sent["id"]}},
       "dave");
    const json canvas = ok(
        "canvas.create", {{"workspace_id", acme}, {"title", "Plan"}, {"created_by", dave}}, "dave");
    ok("canvas.get_preview", {{"id", canvas["id"]}}, "dave");
    ok("channel.update", {{"id", channel["id"]}, {"description", "dave's place"}}, "dave");
    ok("message.delete", {{"id", sent["id"]}}, "dave");
    ok("channel.member.remove", {{"channel_id", dm["id"]}, {"user_id", dave}}, "dave");
    ok("channel.archive", {{"id", channel["id"]}}, "dave");
    // A direct message with someone of the federated directory: their account is made first.
    const json erin = ok("collab.users.claim_federated", {{"username", "erin"}}, "dave");
    const json erin_dm = ok(
        "channel.create", {{"workspace_id", acme}, {"name", "Erin Novak"}, {"kind", "dm"}}, "dave");
    ok("channel.member.add", {{"channel_id", erin_dm["id"]}, {"user_id", erin["id"]}}, "dave");
}

TEST_F(RightsTest, PrivateChannelMembersRemoveEachOtherButNotTheOwners) {
    // leadership: alice (owner) and carol; carol brings bob and dave in.
    ok("channel.member.add", {{"channel_id", leadership}, {"user_id", bob}}, "carol");
    ok("channel.member.add", {{"channel_id", leadership}, {"user_id", dave}}, "carol");
    ok("channel.member.remove", {{"channel_id", leadership}, {"user_id", dave}}, "bob");
    EXPECT_NE(event_of_type("channel.removed"), nullptr);
    ok("channel.member.remove", {{"channel_id", leadership}, {"user_id", bob}}, "carol");
    // The owner stays for the managers; someone outside cannot remove anyone.
    EXPECT_EQ(error_code("channel.member.remove", {{"channel_id", leadership}, {"user_id", alice}},
                         "carol"),
              -32003);
    EXPECT_EQ(error_code("channel.member.remove", {{"channel_id", leadership}, {"user_id", carol}},
                         "dave"),
              -32003);
    // Public channels and direct messages keep the managers' rule.
    EXPECT_EQ(
        error_code("channel.member.remove", {{"channel_id", random}, {"user_id", dave}}, "bob"),
        -32003);
    EXPECT_EQ(
        error_code("channel.member.remove", {{"channel_id", direct}, {"user_id", alice}}, "bob"),
        -32003);
}

// The table, the API description and the README say the same, and no method that changes shared
// structure is missing from the table.
TEST(RightTable, IsTheDocumentedOne) {
    TestBackend backend(false);
    std::ifstream readme_file(ORVO_BACKEND_README);
    ASSERT_TRUE(readme_file) << ORVO_BACKEND_README;
    std::stringstream readme;
    readme << readme_file.rdbuf();
    std::map<std::string, std::string> described;
    const json document = backend.ok("rpc.discover");
    for (const json& method : document["methods"]) {
        described[method["name"]] = method["description"];
    }
    std::set<std::string> guarded;
    for (const RightRule& rule : right_table()) {
        EXPECT_TRUE(guarded.insert(rule.method).second) << rule.method << " twice";
        ASSERT_TRUE(described.contains(rule.method)) << rule.method;
        EXPECT_TRUE(described[rule.method].ends_with(" Rights: " + rule.who + "."))
            << described[rule.method];
        EXPECT_NE(readme.str().find("| `" + rule.method + "` | " + rule.who + " |"),
                  std::string::npos)
            << rule.method << " is not in the README's right table as: " << rule.who;
    }
    // Messages, reactions, pins and attachments answer to their authors and channel members;
    // everything else that creates, changes or removes shared things has a row.
    const std::set<std::string> authored{"message.update", "message.delete", "attachment.delete"};
    for (const auto& [name, method] : backend.backend().methods().all()) {
        const bool structural = name.ends_with(".create") || name.ends_with(".update") ||
                                name.ends_with(".delete") || name.ends_with(".archive") ||
                                name.find(".member.") != std::string::npos ||
                                name.ends_with(".set");
        const bool lists = name.ends_with(".list");
        if (structural && !lists && !authored.contains(name)) {
            EXPECT_TRUE(guarded.contains(name)) << name << " changes shared structure";
        }
    }
}

}  // namespace
}  // namespace orvo::backend
