// message.search over the word index: words and prefixes, ranking, user text that looks like
// index syntax, the access rules, the length limit, and the index kept in step with the
// messages (edits, deletions, databases written before the index existed).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "backend_fixture.hpp"

namespace orvo::backend {
namespace {

class SearchTest : public ::testing::Test, public TestBackend {
  protected:
    std::uint64_t send(std::uint64_t channel, std::uint64_t author, const std::string& text) {
        return ok("message.send",
                  {{"channel_id", channel}, {"user_id", author}, {"content", text}})["id"]
            .get<std::uint64_t>();
    }
    std::vector<std::uint64_t> found(const std::string& query,
                                     std::optional<std::string> identity = std::nullopt,
                                     json params = json::object()) {
        params["query"] = query;
        std::vector<std::uint64_t> ids;
        for (const json& message : ok("message.search", params, identity)) {
            ids.push_back(message["id"].get<std::uint64_t>());
        }
        return ids;
    }
};

TEST_F(SearchTest, FindsWordsAndPrefixesAndTakesQuerySyntaxAsText) {
    const auto fish = send(general, bob, "zebrafish 100% done_now");
    const auto crossing = send(general, bob, R"(Zébra crossing: "quoted" words)");
    const auto stripes = send(general, bob, "zebra zebra zebra stripes");
    struct Case {
        const char* query;
        std::vector<std::uint64_t> ids;  // in the order expected; empty: nothing found
    };
    const std::vector<Case> cases{
        {"zebrafish", {fish}},
        {"ZEBRA stripes", {stripes}},
        {"zeb str", {stripes}},                // every word as a prefix
        {"zebra", {stripes, crossing, fish}},  // "zébra" folds; best match first
        {"100%", {fish}},                      // the sign is no word
        {"done_now", {fish}},                  // two words, in that order
        {"e_n", {}},                           // no longer a substring search
        {"%", {}},                             // nothing to look for
        {"_", {}},
        {"'; DROP TABLE messages; --", {}},
        {R"("quoted")", {crossing}},            // quotes are text, not a phrase
        {R"(zebra" stripes)", {stripes}},       // an unbalanced quote
        {"zebra*", {stripes, crossing, fish}},  // a star is text
        {"NEAR(zebra stripes)", {}},            // not the NEAR operator
        {"stripes OR crossing", {}},            // "or" is a word to find
        {"stripes AND zebra", {}},
        {"zebra NOT stripes", {}},
        {"content:zebra", {}},  // not a column filter
        {"-zebra", {stripes, crossing, fish}},
        {"^zebra", {stripes, crossing, fish}},
        {"(zebra):", {stripes, crossing, fish}},
    };
    for (const Case& test : cases) {
        const json reply = call("message.search", {{"query", test.query}});
        ASSERT_TRUE(reply.contains("result")) << test.query << " -> " << reply.dump();
        std::vector<std::uint64_t> ids;
        for (const json& message : reply["result"]) {
            ids.push_back(message["id"].get<std::uint64_t>());
        }
        EXPECT_EQ(ids, test.ids) << test.query;
    }
    // The result is the message record the chat shows.
    const json first = ok("message.search", {{"query", "zebrafish"}})[0];
    EXPECT_EQ(first["content"], "zebrafish 100% done_now");
    EXPECT_EQ(first["channel_id"], general);
    EXPECT_EQ(first["user_id"], bob);
    EXPECT_EQ(found("zebra", std::nullopt, {{"limit", 2}}), (std::vector{stripes, crossing}));
}

TEST_F(SearchTest, OnlyReadableChannelsAreSearched) {
    const auto secret = send(leadership, alice, "quokka budget");
    const auto direct_message = send(direct, bob, "quokka lunch");
    const auto open = send(general, dave, "quokka party");
    struct Case {
        std::string who;
        std::vector<std::uint64_t> ids;
    };
    const std::vector<Case> cases{
        {"alice", {open, direct_message, secret}},  // an admin reads everything
        {"bob", {open, direct_message}},            // in the direct message, not in leadership
        {"carol", {open, secret}},                  // in leadership, not in the direct message
        {"dave", {open}},
    };
    for (const Case& test : cases) {
        auto ids = found("quokka", test.who);
        std::sort(ids.begin(), ids.end(), std::greater<>());
        EXPECT_EQ(ids, test.ids) << test.who;
    }
    EXPECT_EQ(found("planning doc", "bob"), std::vector<std::uint64_t>{}) << "leadership's seed";
    EXPECT_EQ(found("planning doc", "carol").size(), 1u);
    EXPECT_EQ(found("quokka", "dave", {{"workspace_id", 1}}), std::vector{open});
    EXPECT_EQ(found("quokka", "dave", {{"workspace_id", 999}}), std::vector<std::uint64_t>{});
}

TEST_F(SearchTest, TheQueryLengthIsLimited) {
    struct Case {
        std::string query;
        bool accepted;
    };
    std::string accented;
    for (int i = 0; i < 256; ++i) {
        accented += "\xc3\xa9";  // é: 256 characters in 512 bytes
    }
    const std::vector<Case> cases{
        {std::string(256, 'a'), true},
        {"  " + std::string(256, 'a') + "  ", true},  // the outer spaces do not count
        {accented, true},
        {std::string(257, 'a'), false},
        {accented + "e", false},
        {std::string(2001, 'x'), false},
        {std::string(1024 * 1024, 'x'), false},
    };
    for (const Case& test : cases) {
        const json reply = call("message.search", {{"query", test.query}});
        if (test.accepted) {
            EXPECT_TRUE(reply.contains("result")) << test.query.size() << " bytes";
        } else {
            ASSERT_TRUE(reply.contains("error")) << test.query.size() << " bytes";
            EXPECT_EQ(reply["error"]["code"], -32602);
            EXPECT_NE(reply["error"]["message"].get<std::string>().find("at most 256 characters"),
                      std::string::npos)
                << reply.dump();
        }
    }
}

TEST_F(SearchTest, EditsAndDeletionsReachTheIndex) {
    const auto edited = send(general, bob, "marmot sighting");
    const auto deleted = send(general, bob, "marmot burrow");
    ok("message.update", {{"id", edited}, {"content", "wombat sighting"}}, "bob");
    ok("message.delete", {{"id", deleted}}, "bob");
    EXPECT_EQ(found("marmot"), std::vector<std::uint64_t>{});
    EXPECT_EQ(found("wombat"), std::vector{edited});
    EXPECT_EQ(found("sighting"), std::vector{edited});

    // Rows removed with their channel leave the index too.
    const json channel =
        ok("channel.create", {{"workspace_id", 1}, {"name", "doomed"}, {"created_by", alice}});
    const auto gone = send(channel["id"], alice, "wombat doomed");
    EXPECT_EQ(found("wombat").size(), 2u);
    ok("channel.delete", {{"id", channel["id"]}}, "alice");
    EXPECT_EQ(found("wombat"), std::vector{edited});
    EXPECT_EQ(found("doomed"), std::vector<std::uint64_t>{}) << gone;
    // The index agrees with the messages it was built from.
    EXPECT_NO_THROW(backend().database().exec(
        "INSERT INTO message_words(message_words) VALUES ('integrity-check')"));
}

TEST(SearchMigration, MessagesWrittenBeforeTheIndexAreFound) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("orvo-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "collab.db").string();
    {
        // A database as the release before the index left it: schema 5, messages only.
        Backend older(path);
        seed_demo_data(older.database());
        older.database().exec(R"sql(
            DROP TRIGGER message_words_insert;
            DROP TRIGGER message_words_delete;
            DROP TRIGGER message_words_update;
            DROP TABLE message_words;
            INSERT INTO messages (channel_id, user_id, content) VALUES (1, 2, 'pangolin parade');
            PRAGMA user_version = 5;
        )sql");
    }
    {
        Backend upgraded(path);
        const json request{{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "message.search"},
                           {"params", {{"query", "pangolin"}}}};
        const json reply = json::parse(upgraded.handle_rpc(request.dump(), "carol").body);
        ASSERT_EQ(reply["result"].size(), 1u) << reply.dump();
        EXPECT_EQ(reply["result"][0]["content"], "pangolin parade");
        const json seeded =
            json::parse(upgraded
                            .handle_rpc(R"({"jsonrpc":"2.0","id":2,"method":"message.search",)"
                                        R"("params":{"query":"planning"}})",
                                        "carol")
                            .body);
        EXPECT_EQ(seeded["result"].size(), 1u) << seeded.dump();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvo::backend
