/*
 * Builds each socket's path from an environment lookup passed in by the caller, the live
 * environment by default. A present ORVO_SOCKET_DIR wins, and HOME is then not consulted; without
 * it the path starts from HOME or a fallback.
 */
#include "common/socket_paths.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace orvo {

namespace {

constexpr std::string_view socket_subdir = "orvo_assistance";
constexpr std::string_view home_relative_dir = "orvo/var/sockets";

std::string home_or(const EnvLookup& env, std::string_view fallback) {
    // Only an absent HOME takes the fallback; an empty one is used as it stands.
    if (auto home = env("HOME")) {
        return *home;
    }
    return std::string(fallback);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string join_path(std::string_view base, std::string_view component) {
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/') {
        joined += '/';
    }
    joined += component;
    return joined;
}

std::string ui_sock_path(const EnvLookup& env) {
    if (auto dir = env("ORVO_SOCKET_DIR")) {
        return join_path(join_path(*dir, socket_subdir), "ui.sock");
    }
    const std::string sockets = join_path(home_or(env, "/tmp"), home_relative_dir);
    return join_path(join_path(sockets, socket_subdir), "ui.sock");
}

std::string events_sock_path(const EnvLookup& env) {
    if (auto dir = env("ORVO_SOCKET_DIR")) {
        return join_path(join_path(*dir, socket_subdir), "events.sock");
    }
    // Plain concatenation keeps a trailing slash of HOME: "/h/" gives "/h//orvo/var/sockets",
    // where ui_sock_path gives a single slash.
    const std::string sockets = home_or(env, "/tmp") + "/orvo/var/sockets";
    return join_path(join_path(sockets, socket_subdir), "events.sock");
}

std::string rpc_sock_path(const EnvLookup& env) {
    if (auto dir = env("ORVO_SOCKET_DIR")) {
        return *dir + "/orvo_assistance/rpc.sock";
    }
    // With neither variable set this is "/root/orvo/var/sockets/orvo_assistance/rpc.sock".
    return home_or(env, "/root") + "/orvo/var/sockets" + "/orvo_assistance/rpc.sock";
}

}  // namespace orvo
