// The backend's methods against a real SQLite file: the JSON-RPC protocol, the identity and
// access rules, the events each change produces, and the records the clients rely on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend_fixture.hpp"
#include "base64.hpp"
#include "directory.hpp"

namespace orvo::backend {
namespace {

// Runs the backend's JSON-RPC methods in process and checks their replies, error codes, stored
// records and events. Tests on this fixture each get their own seeded database; a call given a
// name runs as that user, and one without runs as the trusted development mode. Each call made
// through the fixture replaces `events`, so an event check has to come before the next call. Two
// tests stand apart from the fixture: one loads directory files into a backend, the other closes
// and reopens a database file.
class BackendTest : public ::testing::Test, public TestBackend {};

TEST_F(BackendTest, ProtocolErrorsAreJsonRpcErrors) {
    struct Case {
        const char* body;
        int code;
    };
    // The rows go from the outside in: text that is not JSON, JSON that is not a request, an
    // unknown method, bad parameters, and last the backend's own codes for a missing record
    // (-32004) and a conflict (-32009). The final row conflicts with the seeded "Alice Martin", so
    // user names are compared without regard to case.
    const std::vector<Case> cases{
        {"{not json", -32700},
        {"[]", -32600},
        {"42", -32600},
        {R"({"jsonrpc":"1.0","id":1,"method":"system.ping"})", -32600},
        {R"({"jsonrpc":"2.0","id":1})", -32600},
        {R"({"jsonrpc":"2.0","id":1,"method":"no.such"})", -32601},
        {R"({"jsonrpc":"2.0","id":1,"method":"message.list","params":[1]})", -32602},
        {R"({"jsonrpc":"2.0","id":1,"method":"message.list","params":{}})", -32602},
        {R"({"jsonrpc":"2.0","id":1,"method":"message.list","params":{"channel_id":"x"}})", -32602},
        {R"({"jsonrpc":"2.0","id":1,"method":"message.list","params":{"channel_id":1.5}})", -32602},
        {R"({"jsonrpc":"2.0","id":1,"method":"message.list","params":{"channel_id":999}})", -32004},
        {R"({"jsonrpc":"2.0","id":1,"method":"user.create","params":{"name":"  "}})", -32602},
        {R"({"jsonrpc":"2.0","id":1,"method":"user.create","params":{"name":"alice martin"}})",
         -32009},
    };
    for (const Case& test : cases) {
        // Calls handle_rpc directly because the fixture's `call` always wraps its arguments in a
        // well-formed request, which would make the malformed bodies impossible to send.
        const json reply = json::parse(backend().handle_rpc(test.body, std::nullopt).body);
        EXPECT_EQ(reply["error"]["code"], test.code) << test.body << " -> " << reply.dump();
        EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
    }
    // A notification gets no answer; a batch answers each request that has an id.
    EXPECT_EQ(
        backend().handle_rpc(R"({"jsonrpc":"2.0","method":"system.ping"})", std::nullopt).body, "");
    // Three requests go in and two answers come out: the middle one has no id. The unknown method
    // fails alone, without spoiling the answer to "a".
    const json batch = json::parse(
        backend()
            .handle_rpc(
                R"([{"jsonrpc":"2.0","id":"a","method":"system.ping"},{"jsonrpc":"2.0","method":"system.ping"},)"
                R"({"jsonrpc":"2.0","id":"b","method":"nope"}])",
                std::nullopt)
            .body);
    // An ASSERT, since the lines below index into the array.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["id"], "a");
    EXPECT_EQ(batch[1]["error"]["code"], -32601);
}

// A `user_id` parameter is only a claim about who is acting. With an identity present it must name
// the caller, unless the caller is an admin as alice is through the seeded Admins group.
TEST_F(BackendTest, AssertedUsersMustBeTheCallerUnlessAdmin) {
    struct Case {
        std::optional<std::string> identity;
        std::uint64_t as_user;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"bob", bob, true},           // oneself
        {"bob", carol, false},        // someone else
        {"alice", carol, true},       // an admin may
        {std::nullopt, carol, true},  // no identity: development mode trusts the params
    };
    for (const Case& test : cases) {
        const json reply = call(
            "message.send", {{"channel_id", general}, {"user_id", test.as_user}, {"content", "hi"}},
            test.identity);
        EXPECT_EQ(reply.contains("result"), test.allowed)
            << test.identity.value_or("(none)") << " as " << test.as_user;
        if (!test.allowed) {
            EXPECT_EQ(reply["error"]["code"], -32003);
        }
        // The same rule covers reading: another user's unread counts are refused just as posting
        // in their name is.
        const json unread = call("read.unread_counts",
                                 {{"workspace_id", 1}, {"user_id", test.as_user}}, test.identity);
        EXPECT_EQ(unread.contains("result"), test.allowed);
    }
}

TEST_F(BackendTest, OnlyTheAuthorOrAnAdminChangesAMessage) {
    const std::uint64_t id =
        ok("message.send", {{"channel_id", general}, {"user_id", bob}, {"content", "draft"}},
           "bob")["id"];
    // carol and dave can both see this public message, so they are told the action is forbidden,
    // not that the message is missing.
    EXPECT_EQ(error_code("message.update", {{"id", id}, {"content", "hijacked"}}, "carol"), -32003);
    EXPECT_EQ(error_code("message.delete", {{"id", id}}, "dave"), -32003);
    // The editor page sends the id as a string.
    EXPECT_EQ(
        ok("message.update", {{"id", std::to_string(id)}, {"content", "final"}}, "bob")["content"],
        "final");
    // Has to precede the message.get below, which would replace `events`.
    ASSERT_NE(event_of_type("message.updated"), nullptr);
    EXPECT_FALSE(ok("message.get", {{"id", id}})["edited_at"].is_null());
    // alice did not write the message; she may delete it as an admin.
    ok("message.delete", {{"id", id}}, "alice");
    const Event* deleted = event_of_type("message.deleted");
    ASSERT_NE(deleted, nullptr);
    // The whole body is compared, so the event may carry the two ids and nothing else, such as the
    // deleted text.
    EXPECT_EQ(deleted->body,
              (json{{"type", "message.deleted"}, {"message_id", id}, {"channel_id", general}}));
    // Once deleted, the message is not found even for its author.
    EXPECT_EQ(error_code("message.update", {{"id", id}, {"content", "again"}}, "bob"), -32004);
}

TEST_F(BackendTest, PrivateChannelsStayPrivate) {
    // A private channel answers a non-member with -32003, the forbidden code, and does not pretend
    // to be missing.
    EXPECT_EQ(error_code("message.list", {{"channel_id", leadership}}, "bob"), -32003);
    EXPECT_EQ(ok("message.list", {{"channel_id", leadership}}, "carol").size(), 1u);
    // Membership changes need a member; leaving is a member removing themself.
    EXPECT_EQ(error_code("channel.member.remove", {{"channel_id", leadership}, {"user_id", carol}},
                         "bob"),
              -32003);
    EXPECT_EQ(
        error_code("channel.member.add", {{"channel_id", leadership}, {"user_id", bob}}, "bob"),
        -32003);
    // carol needs no help from another member to leave, since she is one herself when the call is
    // made.
    ok("channel.member.remove", {{"channel_id", leadership}, {"user_id", carol}}, "carol");
    // One departure makes two events with separate audiences: the user who left is told the
    // channel is gone for her, and the remaining member is told that she left.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(event_of_type("channel.removed")->recipients, std::vector<std::uint64_t>{carol});
    EXPECT_EQ(event_of_type("channel.member_left")->recipients, std::vector<std::uint64_t>{alice});
    // Browsing lists public channels and one's own private ones.
    const json browse = ok("channel.list", {{"workspace_id", 1}}, "bob");
    // The direct message counts as private too, and it is the one private channel bob belongs to.
    // If leadership appeared in his list, this check would fail.
    for (const json& channel : browse) {
        EXPECT_TRUE(!channel["is_private"].get<bool>() || channel["id"] == direct)
            << channel.dump();
    }
}

// Recipient lists are compared as whole vectors, so a user too many, a user missing or a changed
// order all fail. Each block makes one change and inspects the events of that call.
TEST_F(BackendTest, EachChangeTellsTheUsersWhoMustSeeIt) {
    const json sent = ok(
        "message.send",
        {{"channel_id", direct}, {"user_id", bob}, {"content", "ping @alice and @dave."}}, "bob");
    ASSERT_EQ(events.size(), 2u);  // dave is not in the direct message: no mention for him
    EXPECT_EQ(events[0].body["type"], "message.created");
    // The sender is among the recipients, so bob's own clients hear of the message as well.
    EXPECT_EQ(events[0].recipients, (std::vector<std::uint64_t>{alice, bob}));
    // The event carries the same record as the reply, so a client can treat both sources alike.
    EXPECT_EQ(events[0].body["message"], sent);
    EXPECT_EQ(events[1].body["type"], "mention.created");
    EXPECT_EQ(events[1].recipients, std::vector<std::uint64_t>{alice});
    EXPECT_EQ(events[1].body["mention"]["data"]["message_id"], sent["id"]);

    // The notice names the typing user by the stored name, whatever name the caller offers.
    ok("typing.relay",
       {{"caller_id", bob}, {"channel_id", direct}, {"kind", "start"}, {"user_name", "Alice"}},
       "bob");
    ASSERT_EQ(events.size(), 1u);
    // Unlike a new message, a typing notice leaves out the user who caused it.
    EXPECT_EQ(events[0].recipients, std::vector<std::uint64_t>{alice});
    EXPECT_EQ(events[0].body, (json{{"type", "typing.start"},
                                    {"channel_id", direct},
                                    {"user_id", bob},
                                    {"user_name", "Bob Chen"}}));

    ok("presence.mark_connection", {{"caller_id", dave}, {"user_id", dave}, {"online", true}});
    ASSERT_EQ(events.size(), 1u);
    // dave's own id comes first and the other users follow; the comparison depends on that order.
    EXPECT_EQ(events[0].recipients, (std::vector<std::uint64_t>{dave, alice, bob, carol}));
    EXPECT_EQ(events[0].body["status"], "online");
    // The status is also stored, not just announced: a later read of the user returns it.
    EXPECT_EQ(ok("user.get", {{"id", dave}})["status"], "online");

    ok("read.mark", {{"channel_id", direct}, {"user_id", alice}, {"last_read_msg", sent["id"]}},
       "alice");
    ASSERT_EQ(events.size(), 1u);
    // The read position is private to its owner, so bob is not told that alice has read his
    // message.
    EXPECT_EQ(events[0].recipients, std::vector<std::uint64_t>{alice});
    // Reading the channel up to the message also marks the mention made there as read. alice had
    // two unread mentions, the seeded one and bob's, and one is left.
    EXPECT_EQ(ok("mention.list", {{"user_id", alice}, {"unread_only", true}}, "alice").size(),
              1u);  // the seeded one

    ok("message.toggle_react", {{"message_id", sent["id"]}, {"user_id", alice}, {"emoji", "👍"}},
       "alice");
    // The event carries the message's full list of reactions, not just the one that changed.
    EXPECT_EQ(event_of_type("message.reacted")->body["reactions"],
              (json::array({{{"emoji", "👍"}, {"user_id", alice}}})));
    // The same user, message and emoji a second time takes the reaction back.
    EXPECT_EQ(
        ok("message.toggle_react", {{"message_id", sent["id"]}, {"user_id", alice}, {"emoji", "👍"}},
           "alice")["action"],
        "removed");

    const json channel =
        ok("channel.create", {{"workspace_id", 1}, {"name", "design"}, {"created_by", carol}});
    // A new channel starts with its creator alone, so she is the only one told.
    EXPECT_EQ(event_of_type("channel.added")->recipients, std::vector<std::uint64_t>{carol});
    ok("channel.member.add",
       {{"channel_id", channel["id"]}, {"user_id", dave}, {"role", "member"}});
    // Adding a member again splits the audience: dave learns of a channel new to him, while carol,
    // already in it, gets an update.
    EXPECT_EQ(event_of_type("channel.added")->recipients, std::vector<std::uint64_t>{dave});
    EXPECT_EQ(event_of_type("channel.updated")->recipients, std::vector<std::uint64_t>{carol});
    ok("channel.archive", {{"id", channel["id"]}});
    EXPECT_EQ(event_of_type("channel.archived")->recipients,
              (std::vector<std::uint64_t>{carol, dave}));
    // An archived channel still exists, so posting to it is a conflict (-32009) and not a missing
    // record (-32004).
    EXPECT_EQ(error_code("message.send",
                         {{"channel_id", channel["id"]}, {"user_id", carol}, {"content", "x"}}),
              -32009);
}

TEST_F(BackendTest, AFailedCallLeavesNothingBehind) {
    const auto messages = ok("system.metrics")["messages"];
    // Everything here is valid except the attachment id, so the call can fail only on the file.
    // The message must not survive without it.
    EXPECT_EQ(error_code("message.send", {{"channel_id", general},
                                          {"user_id", bob},
                                          {"content", "with a file"},
                                          {"attachment_ids", {999}}}),
              -32004);
    // Checked before the metrics call, which would overwrite `events` and hide a stray one.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ok("system.metrics")["messages"], messages);
}

TEST_F(BackendTest, MessageListsThreadsAndUnreadCounts) {
    const json first =
        ok("message.send", {{"channel_id", general}, {"user_id", bob}, {"content", "one"}});
    const json second =
        ok("message.send", {{"channel_id", general}, {"user_id", bob}, {"content", "two"}});
    ok("message.send", {{"channel_id", general},
                        {"user_id", carol},
                        {"content", "reply"},
                        {"thread_id", first["id"]}});
    // `first` is in general and this reply is aimed at the direct message. A reply must stay in
    // its thread's channel, so the pair is refused as bad parameters.
    EXPECT_EQ(error_code("message.send", {{"channel_id", direct},
                                          {"user_id", bob},
                                          {"content", "x"},
                                          {"thread_id", first["id"]}}),
              -32602);

    // `since_id` is exclusive: `first` itself is not returned. carol's reply is newer too, but
    // belongs to the thread, which leaves `second` alone.
    const json since =
        ok("message.list", {{"channel_id", general}, {"since_id", first["id"]}, {"limit", 100}});
    ASSERT_EQ(since.size(), 1u);  // replies are not top-level messages
    EXPECT_EQ(since[0]["id"], second["id"]);
    // The limit picks the newest two messages, which are then returned in ascending order, so the
    // latest is at index 1 and not 0.
    const json newest = ok("message.list", {{"channel_id", general}, {"limit", 2}});
    EXPECT_EQ(newest[1]["id"], second["id"]);  // oldest first
    EXPECT_EQ(ok("thread.replies", {{"thread_id", first["id"]}}).size(), 1u);
    // The thread is searched for by id, so the test does not depend on its position or on other
    // threads in the channel.
    bool counted = false;
    for (const json& thread : ok("thread.list", {{"channel_id", general}})) {
        if (thread["message_id"] == first["id"])
            counted = thread["reply_count"] == 1;
    }
    EXPECT_TRUE(counted);

    // With dave's cursor at "one", only "two" is unread: the older messages lie behind the cursor
    // and carol's reply in the thread is not counted.
    ok("read.mark", {{"channel_id", general}, {"user_id", dave}, {"last_read_msg", first["id"]}});
    EXPECT_EQ(
        ok("read.unread_counts", {{"workspace_id", 1}, {"user_id", dave}})[std::to_string(general)],
        1);
    // The cursor never moves back.
    ok("read.mark", {{"channel_id", general}, {"user_id", dave}, {"last_read_msg", 1}});
    // Marking an older message is accepted without error but changes nothing, so no event goes
    // out. The earlier cursor stays in force.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(
        ok("read.unread_counts", {{"workspace_id", 1}, {"user_id", bob}})[std::to_string(general)],
        1)
        << "only alice's welcome: bob's own messages do not count";
}

TEST_F(BackendTest, AttachmentsRoundTripWithinTheLimit) {
    // The explicit length of 8 is needed because the data contains a zero byte; without it the
    // string would stop after the six bytes before it. Such bytes also show that the content is
    // not treated as text.
    const std::string bytes("\x89PNG\r\n\0\xff", 8);
    const json stored =
        ok("attachment.upload",
           {{"filename", "dot.png"}, {"data", encode_base64(bytes)}, {"mime_type", "image/png"}},
           "bob");
    // The size is that of the decoded bytes; their base64 form is 12 characters long.
    EXPECT_EQ(stored["size_bytes"], 8);
    EXPECT_EQ(
        decode_base64(ok("attachment.get", {{"id", stored["id"]}, {"include_data", true}})["data"]
                          .get<std::string>()),
        bytes);
    const auto file = backend().attachment(stored["id"], std::nullopt);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->data, bytes);
    // HTTP requires an entity tag to be enclosed in double quotes, so the value can go into a
    // header as it is.
    EXPECT_EQ(file->etag.front(), '"');
    const json sent = ok("message.send", {{"channel_id", general},
                                          {"user_id", bob},
                                          {"content", ""},
                                          {"attachment_ids", {stored["id"]}}});
    EXPECT_EQ(sent["attachments"][0]["filename"], "dot.png");

    EXPECT_EQ(error_code("attachment.upload", {{"filename", "x"}, {"data", "not base64!"}}),
              -32602);
    // One byte over 25 MiB, 26,214,401 bytes before encoding, gets a code of its own, distinct
    // from the bad-parameter code for broken base64.
    EXPECT_EQ(error_code("attachment.upload",
                         {{"filename", "big.bin"},
                          {"data", encode_base64(std::string(25 * 1024 * 1024 + 1, 'x'))}}),
              -32013);
    // By now the file is posted in a public channel, so carol can read it and is told that
    // deleting is forbidden. Before that post she would have been told it does not exist.
    EXPECT_EQ(error_code("attachment.delete", {{"id", stored["id"]}}, "carol"), -32003);
}

TEST_F(BackendTest, GroupsResolveNestedMembersAndRefuseCycles) {
    // The tree built here is Everyone holding Team and bob, with Team holding dave.
    const std::uint64_t outer = ok("group.create", {{"name", "Everyone"}})["id"];
    const std::uint64_t inner =
        ok("group.create", {{"name", "Team"}, {"workspace_ids", {1}}})["id"];
    // The member id is sent as a string here and as a number below; both forms are accepted.
    ok("group.member.add",
       {{"group_id", outer}, {"member_id", std::to_string(inner)}, {"member_type", "group"}});
    ok("group.member.add", {{"group_id", inner}, {"member_id", dave}, {"member_type", "user"}});
    // With `member_type` left out, the id is taken as a user's.
    ok("group.member.add", {{"group_id", outer}, {"member_id", bob}});
    const json users = ok("group.members.resolve", {{"group_id", outer}})["users"];
    // dave is reached through Team and bob directly. Team itself is expanded and not listed.
    ASSERT_EQ(users.size(), 2u);
    // Team is already inside Everyone, so putting Everyone inside Team would close a loop and
    // resolving members would have no end.
    EXPECT_EQ(error_code("group.member.add",
                         {{"group_id", inner}, {"member_id", outer}, {"member_type", "group"}}),
              -32602);
    // The shortest cycle, a group in itself, needs no existing membership to be refused.
    EXPECT_EQ(error_code("group.member.add",
                         {{"group_id", inner}, {"member_id", inner}, {"member_type", "group"}}),
              -32602);

    ok("group.rights.set",
       {{"group_id", inner},
        {"rights", {{{"right", "channel_manage"}, {"workspace_ids", {1}}}, {{"right", "admin"}}}}});
    const json rights = ok("group.rights.get", {{"group_id", inner}});
    // The rights come back in a different order than they were set, with admin first, and the
    // omitted `workspace_ids` becomes an empty list. JSON arrays compare in order, so both details
    // are fixed by this check.
    EXPECT_EQ(
        rights,
        json::parse(
            R"([{"right":"admin","workspace_ids":[]},{"right":"channel_manage","workspace_ids":[1]}])"));
    // Only known right names are accepted. The refused call must also leave the stored rights as
    // they were, because the last check in this test depends on them.
    EXPECT_EQ(
        error_code("group.rights.set", {{"group_id", inner}, {"rights", {{{"right", "root"}}}}}),
        -32602);
    // bob is no admin, so he may not even clear the rights. Had the empty list been applied, dave
    // would lose the admin right he uses below.
    EXPECT_EQ(
        error_code("group.rights.set", {{"group_id", inner}, {"rights", json::array()}}, "bob"),
        -32003);
    // Team grants admin, so dave (in Team) may act for others.
    EXPECT_TRUE(call("message.send",
                     {{"channel_id", general}, {"user_id", bob}, {"content", "as bob"}}, "dave")
                    .contains("result"));
}

TEST_F(BackendTest, TheApiDescriptionCoversEveryMethod) {
    const json document = ok("rpc.discover");
    // Compares the published description with the registered methods, so one cannot grow without
    // the other.
    EXPECT_EQ(document["methods"].size(), backend().methods().all().size());
    for (const json& method : document["methods"]) {
        EXPECT_FALSE(method["description"].get<std::string>().empty()) << method["name"];
        EXPECT_TRUE(method["result"].contains("schema")) << method["name"];
        for (const json& param : method["params"]) {
            EXPECT_TRUE(param.contains("schema") && param.contains("required")) << method["name"];
        }
    }
    // The count above would still match if a method vanished from both sides; naming these makes
    // such a loss visible.
    for (const char* name :
         {"user.me", "presence.mark_connection", "typing.relay", "channel.find_dm",
          "message.toggle_react", "read.unread_counts", "mention.mark_read", "canvas.get_preview",
          "collab.users.claim_federated", "system.metrics", "rpc.health", "group.members.resolve",
          "group.rights.set", "user.create"}) {
        EXPECT_NE(backend().methods().find(name), nullptr) << name;
    }
}

// The names collab.users.available lists, with their `local` flags, in order.
std::vector<std::string> available(TestBackend& backend, const std::string& caller) {
    std::vector<std::string> names;
    // Kept in a variable because looping over `["users"]` of a temporary reply would leave the
    // loop with a reference into a destroyed object.
    const json reply = backend.ok("collab.users.available", json::object(), caller);
    for (const json& user : reply["users"]) {
        names.push_back(user["name"].get<std::string>() + (user["local"] ? "" : " (federated)"));
        // A federated entry has no account here yet and so no id to offer; an id appears exactly
        // when the user is local.
        EXPECT_EQ(user.contains("id"), user["local"].get<bool>()) << user.dump();
    }
    return names;
}

TEST_F(BackendTest, TheFederatedDirectoryIsListedUntilClaimedAndClaimedOnce) {
    const std::vector<std::string> local{"Alice Martin", "Bob Chen", "Carol Diaz", "Dave Okafor"};
    std::vector<std::string> expected = local;
    // Directory entries follow the local users and are marked until someone claims them.
    expected.insert(expected.end(), {"Erin Novak (federated)", "Farid Haddad (federated)"});
    EXPECT_EQ(available(*this, "dave"), expected);

    // Claimed by alias, the entry becomes a local user with the directory's details.
    const json erin = ok("collab.users.claim_federated", {{"username", "erin"}}, "dave");
    const json record = ok("user.get", {{"id", erin["id"]}});
    EXPECT_EQ(record["name"], "Erin Novak");
    EXPECT_EQ(record["alias"], "erin");
    EXPECT_EQ(record["email"], "erin@partner.example");
    EXPECT_EQ(record["status_text"], "Partner design team");
    EXPECT_EQ(record["local"], true);
    // Erin keeps her place in the list but loses the mark, and bob sees the change although dave
    // made the claim.
    expected = {"Alice Martin", "Bob Chen",   "Carol Diaz",
                "Dave Okafor",  "Erin Novak", "Farid Haddad (federated)"};
    EXPECT_EQ(available(*this, "bob"), expected);

    // Claiming again, by any of the names, finds the same user.
    for (const char* name : {"erin", "Erin Novak", "ERIN@partner.example"}) {
        EXPECT_EQ(ok("collab.users.claim_federated", {{"username", name}}, "bob")["id"], erin["id"])
            << name;
    }
    // Farid has no alias: the e-mail is his claim name, and his account takes the entry's name.
    const json farid =
        ok("collab.users.claim_federated", {{"username", "farid@partner.example"}}, "carol");
    EXPECT_EQ(ok("user.get", {{"id", farid["id"]}})["name"], "Farid Haddad");
    // Four seeded users plus two claimed ones: the repeated claims added no duplicates.
    EXPECT_EQ(ok("user.list").size(), 6u);
    EXPECT_EQ(available(*this, "carol").back(), "Farid Haddad");
    // A claimed user can be written to at once.
    ok("channel.member.add", {{"channel_id", general}, {"user_id", farid["id"]}}, "carol");
}

TEST(BackendDirectory, AFileReplacesTheDirectoryOrLeavesItAsItWas) {
    TestBackend backend;
    // The file lies outside the backend's own temporary directory, so the fixture does not clean
    // it up. The process id keeps parallel runs apart.
    const auto file = std::filesystem::temp_directory_path() /
                      ("orvo-directory-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, so it is flushed and closed by the end of the statement, before
    // the loader opens the file. Each write replaces the previous contents.
    const auto write = [&](const std::string& text) { std::ofstream(file) << text; };
    Database& db = backend.backend().database();

    // The name contains markup and quotes on purpose: it has to come back unchanged, as plain
    // data.
    write(R"([{"name": "<b>Zed</b> \"Q\"", "alias": "zed", "email": " ", "status_text": "x"},
              {"name": "Yara", "email": "yara@example.org"}])");
    load_directory_file(db, file.string());
    const json listed = backend.ok("collab.users.available")["users"];
    // Four local users and the file's two entries; the directory starts at index 4.
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed[4]["name"], "<b>Zed</b> \"Q\"");
    EXPECT_EQ(listed[4]["email"], nullptr);  // blank counts as none
    EXPECT_EQ(listed[5]["name"], "Yara");
    EXPECT_TRUE(find_directory_entry(db, "yara@example.org"));
    EXPECT_FALSE(find_directory_entry(db, "erin"));  // the seed's entries are gone

    // The bad inputs are an object in place of a list, an entry without a name, a wrong type after
    // a good entry, a blank name and text that is not JSON. The third shows that loading is all or
    // nothing, since its first entry alone would be acceptable.
    for (const std::string& bad :
         {std::string("{}"), std::string("[{\"alias\": \"nameless\"}]"),
          std::string("[{\"name\": \"Ok\"}, {\"name\": \"Bad\", \"email\": 7}]"),
          std::string("[{\"name\": \"   \"}]"), std::string("not json")}) {
        write(bad);
        EXPECT_THROW(load_directory_file(db, file.string()), std::runtime_error) << bad;
        // Still four users plus the two entries loaded earlier. A partly applied file would change
        // this total.
        EXPECT_EQ(backend.ok("collab.users.available")["users"].size(), 6u) << bad;
    }
    std::filesystem::remove(file);
    // With the file gone, the loader reports an error and does not treat it as an empty directory.
    EXPECT_THROW(load_directory_file(db, file.string()), std::runtime_error);
}

TEST(BackendDatabase, ReopensInPlaceAndRefusesANewerSchema) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("orvo-schema-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "collab.db").string();
    {
        Backend first(path);
        // Seeding reports true when it has filled the database. The enclosing block then destroys
        // the backend, so the next one opens a closed file.
        EXPECT_TRUE(seed_demo_data(first.database()));
    }
    {
        Backend again(path);
        // The data survived the reopening, so seeding finds it and does nothing.
        EXPECT_FALSE(seed_demo_data(again.database()));
        // SQLite keeps `user_version` in the database file itself, so the number outlives this
        // connection and is what the next open sees.
        again.database().exec("PRAGMA user_version = 99");
    }
    // A file marked with a higher schema version than the backend knows is refused in the
    // constructor, before any method could work on it.
    EXPECT_THROW(Backend newer(path), DatabaseError);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvo::backend
