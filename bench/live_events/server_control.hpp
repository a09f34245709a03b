#pragma once

// The server under test: started in a temporary socket directory with events.sock already
// listening (the benchmark is its backend), asked over /health how many WebSockets it holds, and
// watched through /proc (CPU time, resident memory).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bench {

class ClientSet;

struct Server {
    pid_t pid = -1;
    std::string dir;  // the temporary ORVO_SOCKET_DIR
    std::string ui_sock;
    std::string log_path;
    int events_fd = -1;  // the server's connection to our events.sock
    std::string version;
};

// Starts `program` with ORVO_SOCKET_DIR=<a new temporary directory>, COLLAB_AUTH_MODE=dev and
// ORVO_LOG=warn, pinned to `cpu` (-1: not pinned); returns once it has taken its events.sock
// connection and answers /health.
Server start_server(const std::string& program, int cpu);

// SIGTERM, then SIGKILL after 2 s.
void stop_server(Server& server);

// Removes the socket directory and the log.
void remove_server_files(const Server& server);

// What the server logged at warn or above, leaving out the dev-mode notice it always gives.
struct ServerLog {
    std::size_t lines = 0;
    std::string first_line;
};
ServerLog read_server_log(const Server& server);

bool server_running(const Server& server);

// GET `target` on ui.sock with Connection: close; the whole answer, or nothing when the
// connection was refused.
std::optional<std::string> http_get(const std::string& ui_sock, const std::string& target);

std::optional<std::uint64_t> active_ws_connections(const std::string& ui_sock);

// Polls /health until the server counts `expected` WebSockets (at most `timeout_s`); meanwhile
// keeps `reading` read (its sockets may be sent pings that want an answer).
void wait_for_active(const Server& server, std::uint64_t expected, ClientSet* reading = nullptr,
                     double timeout_s = 10);

// utime + stime of a process or thread, from its /proc stat file.
double cpu_seconds(const std::string& stat_path);

// Busy time of all CPUs together (everything but idle and iowait), from /proc/stat.
double machine_busy_seconds();

double thread_cpu_seconds_self();

// VmRSS of the process, from /proc/<pid>/status.
std::uint64_t resident_bytes(pid_t pid);

// The part after "key: " of the first line of `path` that starts with `key`.
std::string read_first_line_with(const std::string& path, const std::string& key);

// The three load averages of /proc/loadavg.
std::string loadavg();

}  // namespace bench
