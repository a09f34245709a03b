// The free text of a user's profile is bounded like the name, since every user.list carries it
// to everyone: on create, on update, and when a directory entry becomes a user.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend_fixture.hpp"
#include "directory.hpp"

namespace orvo::backend {
namespace {

// The limits count characters, while the result here grows in bytes: 80 times the two-byte e_acute
// gives 160 bytes but 80 characters. Zero times gives an empty string.
std::string repeated(const std::string& unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

// The rows run in order against one backend, so an accepted update stays in force for the rows
// after it.
TEST(ProfileLimits, AliasEmailAndStatusTextAreBoundedOnCreateAndUpdate) {
    TestBackend backend;
    const std::string e_acute = "\xC3\xA9";  // two bytes, one character
    struct Case {
        std::string method;
        json params;
        std::optional<std::string> error;  // the message of the -32602, when refused
    };
    // Rows sit on both sides of each limit. With the four characters of "@x.y", 250 m's make an
    // email of 254, accepted, and 251 make 255, refused. The alias with two spaces at each end is
    // 84 characters long yet accepted, so outer spaces do not count towards the 80. 200 times
    // e_acute is 400 bytes and still fits status_text.
    const std::vector<Case> cases{
        {"user.create", {{"name", "elsa"}, {"alias", repeated(e_acute, 80)}}, std::nullopt},
        {"user.create",
         {{"name", "frank"}, {"alias", repeated("a", 81)}},
         "alias is longer than 80 characters"},
        {"user.create",
         {{"name", "gina"}, {"alias", repeated("a", 1024 * 1024)}},
         "alias is longer than 80 characters"},
        {"user.create", {{"name", "hugo"}, {"email", repeated("m", 250) + "@x.y"}}, std::nullopt},
        {"user.create",
         {{"name", "ivan"}, {"email", repeated("m", 251) + "@x.y"}},
         "email is longer than 254 characters"},
        {"user.update", {{"id", 2}, {"alias", "  " + repeated("b", 80) + "  "}}, std::nullopt},
        {"user.update",
         {{"id", 2}, {"alias", repeated("b", 81)}},
         "alias is longer than 80 characters"},
        {"user.update", {{"id", 2}, {"status_text", repeated(e_acute, 200)}}, std::nullopt},
        {"user.update", {{"id", 2}, {"status_text", ""}}, std::nullopt},
        {"user.update",
         {{"id", 2}, {"status_text", repeated("s", 201)}},
         "status_text is longer than 200 characters"},
        {"user.update",
         {{"id", 2}, {"status_text", repeated("s", 1024 * 1024)}},
         "status_text is longer than 200 characters"},
        {"user.update",
         {{"id", 2}, {"email", repeated("m", 255)}},
         "email is longer than 254 characters"},
    };
    for (const Case& c : cases) {
        // The trace is cut to 120 bytes because some params hold a mebibyte of text.
        SCOPED_TRACE(c.method + " " + c.params.dump().substr(0, 120));
        // Read anew for each row, since accepted updates have changed user 2 in between.
        const json before = backend.ok("user.get", {{"id", 2}});
        const json reply = backend.call(c.method, c.params);
        if (!c.error) {
            EXPECT_TRUE(reply.contains("result")) << reply.dump().substr(0, 200);
            continue;
        }
        const json expected{{"code", -32602}, {"message", "Invalid params: " + *c.error}};
        // The null default turns a reply without an error into a failed comparison. The whole
        // error object is compared, so an extra member fails too.
        EXPECT_EQ(reply.value("error", json()), expected);
        EXPECT_EQ(backend.ok("user.get", {{"id", 2}}), before)
            << "a refused update changes nothing";
    }
}

TEST(ProfileLimits, ADirectoryEntryBeyondTheLimitsIsNotClaimedNorLoaded) {
    TestBackend backend;
    Database& db = backend.backend().database();
    // Entries stored before the limits existed.
    add_directory_entry(db, {"Long Alias", repeated("a", 81), std::nullopt, ""});
    // This entry is claimed below by its short alias, "status"; the other two are claimed by name.
    add_directory_entry(db, {"Long Status", "status", std::nullopt, repeated("s", 201)});
    add_directory_entry(db, {"Fits", repeated("f", 80), std::nullopt, repeated("s", 200)});
    // Refused claims must leave this count as it is, and the one for "Fits", exactly at both
    // limits, must raise it by one.
    const std::size_t users = backend.ok("user.list").size();
    for (const auto& [username, message] : std::vector<std::pair<std::string, std::string>>{
             {"Long Alias", "alias is longer than 80 characters"},
             {"status", "status_text is longer than 200 characters"}}) {
        const json expected{{"code", -32602}, {"message", "Invalid params: " + message}};
        EXPECT_EQ(
            backend.call("collab.users.claim_federated", {{"username", username}}, "dave")["error"],
            expected)
            << username;
    }
    EXPECT_EQ(backend.ok("user.list").size(), users);
    backend.ok("collab.users.claim_federated", {{"username", "Fits"}}, "dave");
    EXPECT_EQ(backend.ok("user.list").size(), users + 1);

    // The process id keeps test processes running at the same time from writing to the same file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("orvo-directory-limits-" + std::to_string(::getpid()) + ".json");
    for (const json& entry : {json{{"name", "A"}, {"alias", repeated("a", 81)}},
                              json{{"name", "B"}, {"email", repeated("e", 255)}},
                              json{{"name", "C"}, {"status_text", repeated("s", 201)}}}) {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the load reads it. Each round overwrites the last. The valid entry comes first, so the
        // error must name entry 2, counting from one.
        std::ofstream(file) << json::array({json{{"name", "Ok"}}, entry}).dump();
        try {
            load_directory_file(db, file.string());
            ADD_FAILURE() << entry.dump().substr(0, 60) << " was loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("entry 2: "), std::string::npos)
                << error.what();
            // Only the shared wording is checked, as the three fields have different limits.
            EXPECT_NE(std::string(error.what()).find(" is longer than "), std::string::npos)
                << error.what();
        }
    }
    std::filesystem::remove(file);
    // The entry was stored directly before the three refused loads, so finding it shows that none
    // of them cleared what was there.
    EXPECT_TRUE(find_directory_entry(db, "Long Status")) << "a refused file leaves the directory";
}

}  // namespace
}  // namespace orvo::backend
