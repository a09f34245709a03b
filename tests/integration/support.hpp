#pragma once

// Test fixtures that run the real program: a temporary socket directory, the server process,
// a scripted fake backend on rpc.sock and a raw HTTP client for Unix sockets.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvo::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct ServerOptions {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the child's whole environment besides PATH
    std::string working_dir;
    mode_t umask_bits = 022;
};

// The orvo_assistance_ui program, started with exactly the given arguments and environment.
class ServerProcess {
  public:
    explicit ServerProcess(ServerOptions options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until something accepts connections at `socket_path`; false if the process ended.
    bool wait_until_listening(const std::string& socket_path,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the process to end by itself; its exit status, or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void kill();

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until standard output holds `needle`.
    bool wait_for_output(const std::string& needle,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    TempDir output_dir_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

// One request as the fake backend received it.
struct ReceivedRequest {
    std::string head;  // up to and including the blank line
    std::string body;
};

// A scripted backend on rpc.sock: reads a request framed by its head (Content-Length), answers
// with the bytes the script returns, then closes. Every connection has its own thread.
class FakeBackend {
  public:
    using Script = std::function<std::string(const ReceivedRequest&)>;

    FakeBackend(const std::string& socket_path, Script script);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    std::vector<ReceivedRequest> requests() const;
    std::size_t connection_count() const { return connections_.load(); }

    // Closes each connection right after reading the head, without answering.
    void close_after_head(bool enabled) { close_after_head_ = enabled; }

  private:
    void accept_loop();
    void serve(int fd);

    std::string path_;
    Script script_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> close_after_head_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// The reply most relay tests want from the backend: 200 with a small JSON document.
inline const std::string json_ok_reply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"result\":1}";

// A script that answers every request with the same bytes.
FakeBackend::Script replying(std::string reply);

// An HTTP reply to a status line, header and body.
struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lowered, in order
    std::string body;
    std::string raw;

    std::optional<std::string> header(const std::string& lowered_name) const;
    std::size_t header_count(const std::string& lowered_name) const;
};

// Parses one reply: `raw` holds at least the head; the body is what follows it.
HttpReply parse_reply(const std::string& raw);

// Connects to `socket_path`, writes `raw_request`, reads until the server closes.
std::string exchange_raw(const std::string& socket_path, const std::string& raw_request,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether the client closes its sending side once the request is written (the server then
// reads the end of the stream after it).
enum class Sending { goes_on, ends };
std::string exchange_raw(const std::string& socket_path, const std::string& raw_request,
                         Sending sending,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends one request with "Connection: close" added and returns the parsed reply.
HttpReply http_request(const std::string& socket_path, const std::string& method,
                       const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});

int connect_unix(const std::string& path);  // -1 on failure
void write_all(int fd, const std::string& bytes);

// A started server with its socket directory and a fake backend slot.
struct ServerFixture {
    TempDir dir;
    std::string ui_sock = dir.path() + "/orvo_assistance/ui.sock";
    std::string rpc_sock = dir.path() + "/orvo_assistance/rpc.sock";
    std::unique_ptr<ServerProcess> server;

    void start(std::map<std::string, std::string> extra_env = {},
               std::vector<std::string> args = {});
};

std::string read_file(const std::string& path);

}  // namespace orvo::test
