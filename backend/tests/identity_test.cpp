// Who a call is made by: one unique login per user, no call trusted without identity outside the
// development mode, and no profile field that could make another user's login reach oneself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend_fixture.hpp"
#include "database.hpp"
#include "directory.hpp"
#include "seed.hpp"

namespace orvo::backend {
namespace {

constexpr std::uint64_t admins_group = 1;  // the seed's "Admins"

std::string error_message(const json& reply) {
    return reply.contains("error") ? reply["error"]["message"].get<std::string>() : reply.dump();
}

TEST(BackendIdentity, AMissingIdentityIsTrustedOnlyInTheDevelopmentMode) {
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusting anonymous callers" : "the default");
        TestBackend backend(true, trusted);
        const json anonymous = backend.call("user.me");
        if (trusted) {
            EXPECT_EQ(anonymous["result"]["authenticated"], false);
            backend.ok("group.member.add", {{"group_id", admins_group}, {"member_id", 2}});
        } else {
            EXPECT_EQ(anonymous["error"]["code"], -32001);
            EXPECT_NE(error_message(anonymous).find("authentication required"), std::string::npos)
                << anonymous.dump();
            EXPECT_EQ(backend.error_code("group.member.add",
                                         {{"group_id", admins_group}, {"member_id", 2}}),
                      -32001);
            // A batch is refused as a whole: none of its calls runs.
            const json batch =
                json::parse(backend.backend()
                                .handle_rpc(R"([{"jsonrpc":"2.0","id":1,"method":"user.delete",)"
                                            R"("params":{"id":4}}])",
                                            std::nullopt)
                                .body);
            EXPECT_EQ(batch["error"]["code"], -32001) << batch.dump();
            EXPECT_EQ(backend.ok("user.get", {{"id", 4}}, "alice")["name"], "Dave Okafor");
        }
        // An identity that is there but says nobody is refused in both modes.
        for (const std::string blank : {"", " ", "\t", " \t  "}) {
            const json reply = backend.call("user.me", json::object(), blank);
            EXPECT_EQ(reply["error"]["code"], -32001) << "'" << blank << "'";
            EXPECT_NE(error_message(reply).find("authentication required"), std::string::npos);
        }
        // Bob became an admin only where the anonymous call was trusted.
        const json as_bob = backend.call("user.delete", {{"id", TestBackend::dave}}, "bob");
        EXPECT_EQ(as_bob.contains("result"), trusted) << as_bob.dump();
    }
}

TEST(BackendIdentity, TheLoginAloneIdentifies) {
    TestBackend backend;
    struct Case {
        std::string identity;
        std::optional<std::uint64_t> user;  // nothing: refused with -32001
    };
    const std::vector<Case> cases{
        {"bob", TestBackend::bob},
        {"BoB", TestBackend::bob},          // logins compare without regard to case
        {"Bob Chen", std::nullopt},         // a name is not a login
        {"bob@example.com", std::nullopt},  // nor an e-mail address
        {"bob ", std::nullopt},             // nor anything around a login
        {"mallory", std::nullopt},
        {"erin", std::nullopt},  // a directory entry signs in once claimed
    };
    for (const Case& test : cases) {
        const json reply = backend.call("user.me", json::object(), test.identity);
        if (test.user) {
            EXPECT_EQ(reply["result"]["user"]["id"], *test.user) << test.identity;
            EXPECT_EQ(reply["result"]["user"]["login"], "bob");
        } else {
            EXPECT_EQ(reply["error"]["code"], -32001) << test.identity << ": " << reply.dump();
        }
    }
}

TEST(BackendIdentity, ALoginThatIsNotAsciiSignsInAndHasNoMoreRightsThanItsUser) {
    TestBackend backend;
    const json jose =
        backend.ok("user.create", {{"name", "José Álvarez"}, {"login", "josé"}}, "alice");
    EXPECT_EQ(jose["login"], "josé");
    const json me = backend.ok("user.me", json::object(), "josé");
    EXPECT_EQ(me["user"]["id"], jose["id"]);
    EXPECT_EQ(backend.error_code("user.me", json::object(), "jose"), -32001);
    EXPECT_EQ(backend.error_code("group.member.add",
                                 {{"group_id", admins_group}, {"member_id", jose["id"]}}, "josé"),
              -32003);
    // Without a login the alias, else the name, is the login, as the password file had it.
    EXPECT_EQ(backend.ok("user.create", {{"name", "Zoë"}, {"alias", "zoe"}}, "alice")["login"],
              "zoe");
    EXPECT_EQ(backend.ok("user.create", {{"name", "Ørjan"}}, "alice")["login"], "Ørjan");
}

// Every way a user could make another's login or e-mail address (or a directory entry's) name
// himself is refused, and the owner of that login still signs in as himself.
TEST(BackendIdentity, NoProfileFieldTakesAnotherUsersLogin) {
    TestBackend backend;
    struct Case {
        const char* method;
        json params;
        std::string caller;
        int code;  // 0: allowed
    };
    const std::uint64_t bob = TestBackend::bob;
    const std::vector<Case> cases{
        {"user.update", {{"id", bob}, {"name", "alice"}}, "bob", -32009},  // another's login
        {"user.update", {{"id", bob}, {"name", "ALICE"}}, "bob", -32009},
        {"user.update", {{"id", bob}, {"alias", "alice"}}, "bob", -32009},
        {"user.update", {{"id", bob}, {"name", "alice@example.com"}}, "bob", -32009},  // e-mail
        {"user.update", {{"id", bob}, {"alias", "Carol@Example.com"}}, "bob", -32009},
        {"user.update", {{"id", bob}, {"email", "alice@example.com"}}, "bob", -32009},
        {"user.update", {{"id", bob}, {"email", "carol"}}, "bob", -32009},
        {"user.update", {{"id", bob}, {"alias", "erin"}}, "bob", -32009},  // directory alias
        {"user.update", {{"id", bob}, {"name", "erin@partner.example"}}, "bob", -32009},
        {"user.update", {{"id", bob}, {"email", "farid@partner.example"}}, "bob", -32009},
        {"user.update", {{"id", bob}, {"login", "bobby"}}, "bob", -32003},    // admins only
        {"user.update", {{"id", bob}, {"login", "carol"}}, "alice", -32009},  // even for them
        {"user.create", {{"name", "Alice Two"}, {"login", "ALICE"}}, "alice", -32009},
        {"user.create", {{"name", "dave"}}, "alice", -32009},
        {"user.create", {{"name", "Dave Two"}, {"alias", "dave"}}, "alice", -32009},
        {"user.create", {{"name", "Dave Two"}, {"login", "erin"}}, "alice", -32009},
        {"user.create", {{"name", "Dave Two"}, {"email", "DAVE@example.com"}}, "alice", -32009},
        // One's own login and e-mail address are one's own to use.
        {"user.update", {{"id", bob}, {"alias", "BOB"}, {"name", "bob@example.com"}}, "bob", 0},
        {"user.update", {{"id", bob}, {"email", "bob@example.com"}}, "bob", 0},
        {"user.update", {{"id", bob}, {"login", "robert"}}, "alice", 0},
    };
    for (const Case& test : cases) {
        const json reply = backend.call(test.method, test.params, test.caller);
        if (test.code == 0) {
            EXPECT_TRUE(reply.contains("result")) << test.params.dump() << ": " << reply.dump();
        } else {
            EXPECT_EQ(reply["error"]["code"], test.code)
                << test.method << " " << test.params.dump() << ": " << reply.dump();
        }
    }
    EXPECT_EQ(backend.ok("user.me", json::object(), "alice")["user"]["id"], TestBackend::alice);
    EXPECT_EQ(backend.ok("user.me", json::object(), "carol")["user"]["id"], TestBackend::carol);
    EXPECT_EQ(backend.ok("user.me", json::object(), "robert")["user"]["id"], bob);
    EXPECT_EQ(backend.error_code("user.me", json::object(), "bob"), -32001);  // login changed
    // Erin claims her entry and signs in as herself; nobody else answers to "erin".
    const json erin = backend.ok("collab.users.claim_federated", {{"username", "erin"}}, "dave");
    EXPECT_EQ(backend.ok("user.me", json::object(), "erin")["user"]["id"], erin["id"]);
}

TEST(BackendIdentity, ClaimingADirectoryEntryTakesNoOtherUsersLogin) {
    TestBackend backend;
    Database& db = backend.backend().database();
    const auto file = backend.dir() / "directory.json";
    std::ofstream(file) << R"([
        {"name": "Mallory", "alias": "mal", "email": "alice@example.com"},
        {"name": "alice", "alias": "ally"},
        {"name": "Nadia", "email": "bob"},
        {"name": "Omar", "alias": "omar", "email": "omar@partner.example"}
    ])";
    load_directory_file(db, file.string());
    for (const char* username : {"mal", "ally"}) {
        EXPECT_EQ(
            backend.error_code("collab.users.claim_federated", {{"username", username}}, "carol"),
            -32009)
            << username;
    }
    // An entry whose claim name is a local user's login is that user (claimed before, or known
    // to the directory under another name): nothing new is made.
    EXPECT_EQ(backend.ok("collab.users.claim_federated", {{"username", "Nadia"}}, "carol")["id"],
              TestBackend::bob);
    const json omar =
        backend.ok("collab.users.claim_federated", {{"username", "omar@partner.example"}}, "carol");
    EXPECT_EQ(backend.ok("user.me", json::object(), "omar")["user"]["id"], omar["id"]);
    // A new user of a name that is someone's login (admins only) is refused the same way.
    EXPECT_EQ(backend.error_code("collab.users.claim_federated", {{"username", "DAVE@example.com"}},
                                 "alice"),
              -32009);
    EXPECT_EQ(backend.ok("user.me", json::object(), "alice")["user"]["id"], TestBackend::alice);
    EXPECT_EQ(backend.ok("user.list", json::object(), "alice").size(), 5u);  // only Omar added
}

// A database written before logins: the users table of the first schema, with the clashes an
// attacker could make (a name that is another's alias, a repeated alias or e-mail address).
TEST(BackendIdentity, AnOlderDatabaseGetsOneLoginPerUserTheLowestIdKeepingAClash) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("orvo-logins-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "collab.db").string();
    {
        Database old(path);
        old.exec(R"sql(
CREATE TABLE users (
    id          INTEGER PRIMARY KEY,
    name        TEXT NOT NULL UNIQUE COLLATE NOCASE,
    email       TEXT COLLATE NOCASE,
    alias       TEXT COLLATE NOCASE,
    status      TEXT NOT NULL DEFAULT 'offline',
    status_text TEXT NOT NULL DEFAULT '',
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX users_email ON users(email);
CREATE INDEX users_alias ON users(alias);
-- The part of the other tables that later steps read.
CREATE TABLE messages (id INTEGER PRIMARY KEY, content TEXT NOT NULL DEFAULT '');
INSERT INTO users (id, name, alias, email) VALUES
    (1, 'Alice Martin', 'alice', 'alice@example.com'),
    (2, 'alice', NULL, 'bob@example.com'),
    (3, 'Carol Diaz', 'carol', 'ALICE@example.com'),
    (4, 'Zed', 'Alice', NULL),
    (5, 'carol', NULL, NULL),
    (6, 'José', 'josé', NULL);
PRAGMA user_version = 3;
)sql");
    }
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> signs_in{
        {"alice", 1},
        {"bob@example.com", 2},
        {"carol", 3},
        {"Zed", 4},
        {"josé", 6},
        {"Alice Martin", std::nullopt},
        {"Carol Diaz", std::nullopt},
    };
    for (int opening = 0; opening < 2; ++opening) {  // migrated, then reopened as it is
        SCOPED_TRACE(opening);
        Backend backend(path);
        for (const auto& [login, user] : signs_in) {
            const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"user.me"})";
            const json reply = json::parse(backend.handle_rpc(request, login).body);
            if (user) {
                EXPECT_EQ(reply["result"]["user"]["id"], *user) << login << ": " << reply.dump();
            } else {
                EXPECT_EQ(reply["error"]["code"], -32001) << login << ": " << reply.dump();
            }
        }
        Statement& rows = backend.database().query(
            "SELECT id, login IS NULL, email FROM users WHERE id IN (3, 5) ORDER BY id");
        ASSERT_TRUE(rows.step());
        EXPECT_TRUE(rows.is_null(2));  // carol's repeat of alice's e-mail address is gone
        ASSERT_TRUE(rows.step());
        EXPECT_EQ(rows.int64(1), 1);  // user 5 had only keys of others: no login
        rows.finish();
        // The unique indexes hold from now on.
        EXPECT_THROW(backend.database().run("UPDATE users SET login = 'ALICE' WHERE id = 5"),
                     DatabaseError);
        EXPECT_THROW(
            backend.database().run("UPDATE users SET email = 'Alice@Example.com' WHERE id = 5"),
            DatabaseError);
    }
    // The password file names each login once, and nobody without one.
    {
        Database db(path);
        const std::string htpasswd = (dir / "htpasswd").string();
        ASSERT_TRUE(write_htpasswd_if_missing(db, htpasswd));
        std::ifstream in(htpasswd);
        std::vector<std::string> logins;
        for (std::string line; std::getline(in, line);) {
            logins.push_back(line.substr(0, line.find(':')));
        }
        EXPECT_EQ(logins,
                  (std::vector<std::string>{"alice", "bob@example.com", "carol", "Zed", "josé"}));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvo::backend
