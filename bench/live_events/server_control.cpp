/*
 * Runs the server as a child process and observes it from outside. start_server forks and execs it
 * in a new temporary directory and returns the Server record that carries its pid, paths and
 * events.sock connection to the other functions. Requests to /health over ui.sock tell when it is
 * up and how many WebSockets it holds, while /proc supplies CPU and memory figures. The CPU
 * figures are running totals, so a load is the difference between two readings. The log lies among
 * the files remove_server_files deletes, so read_server_log has to come before it.
 */
#include "server_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "basics.hpp"
#include "clients.hpp"

namespace bench {

std::optional<std::string> http_get(const std::string& ui_sock, const std::string& target) {
    const int fd = connect_unix(ui_sock);
    if (fd < 0)
        return std::nullopt;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    write_all(fd, request.data(), request.size());
    std::string answer;
    char piece[4096];
    ssize_t n;
    // Because the request asks for Connection: close, the end of the stream marks the end of the
    // answer and no Content-Length has to be parsed. A read error ends the loop too; the caller
    // then gets what had arrived until then, headers included.
    while ((n = read(fd, piece, sizeof piece)) > 0)
        answer.append(piece, std::size_t(n));
    close(fd);
    return answer;
}

std::optional<std::uint64_t> active_ws_connections(const std::string& ui_sock) {
    const auto answer = http_get(ui_sock, "/health");
    if (!answer)
        return std::nullopt;
    return parse_uint_after(*answer, "\"active_ws_connections\":");
}

void wait_for_active(const Server& server, std::uint64_t expected, ClientSet* reading,
                     double timeout_s) {
    const std::uint64_t deadline = now_ns() + std::uint64_t(timeout_s * 1e9);
    std::optional<std::uint64_t> active;
    // An empty optional is unequal to any number, so an unanswered /health keeps the loop going
    // even when `expected` is 0 and does not pass for a server without sockets.
    while ((active = active_ws_connections(server.ui_sock)) != expected) {
        if (now_ns() > deadline) {
            fail("server reports " + (active ? std::to_string(*active) : std::string("nothing")) +
                 " open WebSockets, expected " + std::to_string(expected));
        }
        if (reading != nullptr) {
            reading->poll(2);
        } else {
            sleep_ms(2);
        }
    }
}

Server start_server(const std::string& program, int cpu) {
    char dir_template[] = "/tmp/orvo-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        fail_errno("mkdtemp");
    Server server;
    server.dir = dir_template;
    const std::string socket_dir = server.dir + "/orvo_assistance";
    mkdir(socket_dir.c_str(), 0700);
    server.ui_sock = socket_dir + "/ui.sock";
    server.log_path = server.dir + "/server.log";
    const int listener = listen_unix(socket_dir + "/events.sock");  // before the server starts

    server.pid = fork();
    if (server.pid < 0)
        fail_errno("fork");
    if (server.pid == 0) {
        // CPU affinity survives execl and is inherited by new threads, so pinning the child here
        // also covers the threads the server starts later.
        if (cpu >= 0)
            pin_current_thread(cpu);
        setenv("ORVO_SOCKET_DIR", server.dir.c_str(), 1);
        setenv("COLLAB_AUTH_MODE", "dev", 1);
        setenv("ORVO_LOG", "warn", 1);
        const int log = open(server.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent; the parent's waitpid below then sees status 127.
        _exit(127);
    }
    end_on_failure(server.pid, server.log_path);

    pollfd waiting{listener, POLLIN, 0};
    // Waiting in 100 ms slices lets the loop notice a child that has died within about one slice,
    // where a single 10 s wait would sit out its full time.
    for (int slice = 0; ::poll(&waiting, 1, 100) != 1; ++slice) {
        int status = 0;
        if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
            forget_on_failure(server.pid);
            fail("the server exited at start (status " + std::to_string(WEXITSTATUS(status)) + ")");
        }
        if (slice == 100)
            fail("the server did not connect to events.sock within 10 s");
    }
    server.events_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server.events_fd < 0)
        fail_errno("accept events.sock");
    close(listener);

    const std::uint64_t deadline = now_ns() + 10'000'000'000u;
    std::optional<std::string> health;
    while (!(health = http_get(server.ui_sock, "/health"))) {
        if (now_ns() > deadline)
            fail("ui.sock did not answer within 10 s");
        sleep_ms(5);
    }
    const std::size_t at = health->find("\"version\":\"");
    if (at != std::string::npos) {
        // 11 is the length of the key `"version":"`, so the value starts at `at + 11` and runs to
        // the next quote.
        server.version = health->substr(at + 11, health->find('"', at + 11) - at - 11);
    }
    return server;
}

void stop_server(Server& server) {
    forget_on_failure(server.pid);
    kill(server.pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(server.pid, nullptr, WNOHANG) == server.pid) {
            server.pid = -1;
            break;
        }
        sleep_ms(10);
    }
    if (server.pid > 0) {
        kill(server.pid, SIGKILL);
        // A process cannot catch SIGKILL, so this wait may block; it also reaps the child, which
        // would otherwise stay as a zombie.
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;
    }
    close(server.events_fd);
    server.events_fd = -1;
}

void remove_server_files(const Server& server) {
    unlink((server.dir + "/orvo_assistance/ui.sock").c_str());
    unlink((server.dir + "/orvo_assistance/events.sock").c_str());
    unlink(server.log_path.c_str());
    // rmdir takes only empty directories, hence the order: the files first, then the inner
    // directory, then the outer one.
    rmdir((server.dir + "/orvo_assistance").c_str());
    rmdir(server.dir.c_str());
}

ServerLog read_server_log(const Server& server) {
    ServerLog result;
    std::ifstream log(server.log_path);
    std::string line;
    while (std::getline(log, line)) {
        if (line.find("UI auth mode: DEV") != std::string::npos)
            continue;
        if (result.first_line.empty())
            result.first_line = line;
        ++result.lines;
    }
    return result;
}

bool server_running(const Server& server) {
    // waitpid gives 0 while the child runs. The first call after its end reaps it and returns its
    // pid, later ones return -1, so the answer stays false.
    return server.pid > 0 && waitpid(server.pid, nullptr, WNOHANG) == 0;
}

double cpu_seconds(const std::string& stat_path) {
    std::ifstream file(stat_path);
    std::string line;
    std::getline(file, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        fail("cannot read " + stat_path);
    }
    // The command name stands in parentheses and may itself hold spaces or parentheses, so
    // counting starts after the last `)`; the 2 skips it and the space behind it.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the command: state is field 3, utime field 14, stime field 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::stoull(field);
        if (number == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double machine_busy_seconds() {
    std::ifstream file("/proc/stat");
    std::string name;
    file >> name;  // "cpu": the sum over all CPUs
    unsigned long long value = 0;
    unsigned long long busy = 0;
    for (int column = 0; column < 8 && file >> value; ++column) {
        // Stopping after 8 columns leaves out the guest times, which Linux already counts in the
        // user and nice columns.
        if (column != 3 && column != 4)
            busy += value;  // idle, iowait
    }
    return double(busy) / double(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds_self() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::uint64_t resident_bytes(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::uint64_t kib = 0;
            // The kernel's kB here means 1024 bytes: 1234 gives 1263616.
            if (std::istringstream(line.substr(6)) >> kib)
                return kib * 1024;  // "VmRSS:  1234 kB"
        }
    }
    fail("no VmRSS in " + path);
}

std::string read_first_line_with(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) == 0) {
            const std::size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string loadavg() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace bench
