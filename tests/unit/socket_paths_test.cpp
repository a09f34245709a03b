/*
 * Checks where the three sockets are placed, given an environment, and how that environment is
 * read. The path functions take a lookup function, so most tests feed them a map and never touch
 * the real environment; only the last test sets real variables, through process_env. The ui,
 * events and rpc paths follow different rules, and the table pins those differences byte for byte.
 */
#include <map>

#include <gtest/gtest.h>

#include "common/socket_paths.hpp"

namespace orvo {
namespace {

// The lambda holds its own copy of the map, so it stays valid after the argument is gone. A
// missing name gives nullopt and an empty value an empty string, a difference the path rules
// depend on.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end())
            return std::nullopt;
        return found->second;
    };
}

TEST(JoinPath, OneSeparatorNoneAfterEmptyBase) {
    EXPECT_EQ(join_path("/a", "b"), "/a/b");
    EXPECT_EQ(join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(join_path("", "b"), "b");
    EXPECT_EQ(join_path("/", "b"), "/b");
}

TEST(SocketPaths, TheThreeRules) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string ui, events, rpc;
    };
    // ORVO_SOCKET_DIR goes before HOME. The rpc path puts its slash after the base
    // unconditionally, hence "/run/x//orvo_assistance" and a leading slash for an empty base;
    // events does the same under HOME only. An empty variable still counts as set. With neither
    // set, ui and events fall back to /tmp, but rpc to /root.
    const std::vector<Case> cases{
        {"socket dir",
         {{"ORVO_SOCKET_DIR", "/run/x"}, {"HOME", "/home/u"}},
         "/run/x/orvo_assistance/ui.sock",
         "/run/x/orvo_assistance/events.sock",
         "/run/x/orvo_assistance/rpc.sock"},
        {"socket dir with trailing slash",
         {{"ORVO_SOCKET_DIR", "/run/x/"}},
         "/run/x/orvo_assistance/ui.sock",
         "/run/x/orvo_assistance/events.sock",
         "/run/x//orvo_assistance/rpc.sock"},
        {"empty socket dir",
         {{"ORVO_SOCKET_DIR", ""}},
         "orvo_assistance/ui.sock",
         "orvo_assistance/events.sock",
         "/orvo_assistance/rpc.sock"},
        {"home",
         {{"HOME", "/home/u"}},
         "/home/u/orvo/var/sockets/orvo_assistance/ui.sock",
         "/home/u/orvo/var/sockets/orvo_assistance/events.sock",
         "/home/u/orvo/var/sockets/orvo_assistance/rpc.sock"},
        {"home with trailing slash",
         {{"HOME", "/home/u/"}},
         "/home/u/orvo/var/sockets/orvo_assistance/ui.sock",
         "/home/u//orvo/var/sockets/orvo_assistance/events.sock",
         "/home/u//orvo/var/sockets/orvo_assistance/rpc.sock"},
        {"empty home",
         {{"HOME", ""}},
         "orvo/var/sockets/orvo_assistance/ui.sock",
         "/orvo/var/sockets/orvo_assistance/events.sock",
         "/orvo/var/sockets/orvo_assistance/rpc.sock"},
        {"nothing set",
         {},
         "/tmp/orvo/var/sockets/orvo_assistance/ui.sock",
         "/tmp/orvo/var/sockets/orvo_assistance/events.sock",
         "/root/orvo/var/sockets/orvo_assistance/rpc.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EnvLookup env = env_of(c.env);
        EXPECT_EQ(ui_sock_path(env), c.ui);
        EXPECT_EQ(events_sock_path(env), c.events);
        EXPECT_EQ(rpc_sock_path(env), c.rpc);
    }
}

// Works on the real process environment, so the variable is removed again at the end. The EXPECT
// checks let the test go on after a failure and reach that step.
TEST(ProcessEnv, NonUtf8ValuesReadAsUnset) {
    ::setenv("ORVO_TEST_VALUE", "caf\xC3\xA9", 1);
    EXPECT_EQ(process_env("ORVO_TEST_VALUE"), "caf\xC3\xA9");
    ::setenv("ORVO_TEST_VALUE", "caf\xE9", 1);
    EXPECT_EQ(process_env("ORVO_TEST_VALUE"), std::nullopt);
    ::setenv("ORVO_TEST_VALUE", "", 1);
    EXPECT_EQ(process_env("ORVO_TEST_VALUE"), "");
    ::unsetenv("ORVO_TEST_VALUE");
    EXPECT_EQ(process_env("ORVO_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace orvo
