#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// Reads one environment variable; absent when it is unset or its value is not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The live process environment, read afresh at every call.
std::optional<std::string> process_env(const char* name);

// Appends `component` to `base` with one separating slash: none after an empty base,
// and an existing trailing slash is not doubled.
std::string join_path(std::string_view base, std::string_view component);

// The three sockets of the `orvo_assistance` sub-directory of the socket directory
// (ORVO_SOCKET_DIR, else derived from HOME). Each socket has its own fallback for an
// unusable HOME, and rpc.sock is formed by plain concatenation.
std::string ui_sock_path(const EnvLookup& env = process_env);
std::string events_sock_path(const EnvLookup& env = process_env);
std::string rpc_sock_path(const EnvLookup& env = process_env);

}  // namespace orvo
