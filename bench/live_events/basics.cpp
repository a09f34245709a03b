/*
 * Wraps clock, process and socket calls so that most errors end the run at once instead of
 * reaching the caller. Those errors go through fail(), which works on the shared list of
 * registered servers, kills and reaps each one, and exits with status 1. The list has no lock.
 */
#include "basics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

namespace {

struct Started {
    pid_t pid;
    std::string log_path;
};
std::vector<Started> g_servers;

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison keeps one byte for the terminating null: with the 108-byte field on Linux,
    // 107 characters is the longest path accepted.
    if (path.size() >= sizeof address.sun_path) {
        fail("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

void end_on_failure(pid_t pid, const std::string& log_path) {
    g_servers.push_back(Started{pid, log_path});
}

// Drop a pid once it has been reaped elsewhere, or a later fail() could signal an unrelated
// process that got the same number.
void forget_on_failure(pid_t pid) {
    std::erase_if(g_servers, [pid](const Started& started) { return started.pid == pid; });
}

void fail(const std::string& what) {
    std::fprintf(stderr, "live_events_bench: %s\n", what.c_str());
    for (const Started& server : g_servers) {
        std::fprintf(stderr, "live_events_bench: server log: %s\n", server.log_path.c_str());
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
    }
    std::exit(1);
}

// Reads errno, so call it straight after the call that failed.
void fail_errno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool pin_current_thread(int cpu) {
    if (cpu < 0) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;  // 0: the calling thread
}

// Without the right to raise the hard limit, the soft limit only climbs to it: soft 1024, hard
// 4096 and wanted 10000 gives 4096, so compare the result with what was asked. It can also exceed
// `wanted` when the hard limit already does. 0 means the limit could not be read.
std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    if (files.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return wanted;  // needs root
    }
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
}

// Looks only at the first occurrence of the key and skips nothing after it: key "n=" in "n=42;"
// gives 42, while "n= 42" and "n=-1" give nullopt, as does a number too large for 64 bits.
std::optional<std::uint64_t> parse_uint_after(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* first = text.data() + at + key.size();
    std::uint64_t value = 0;
    const auto result = std::from_chars(first, text.data() + text.size(), value);
    if (result.ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

int connect_unix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno("socket");
    }
    const sockaddr_un address = unix_address(path);
    // Only a failed connect returns -1; a path that is too long or a failed socket call ends the
    // run.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_unix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno("socket");
    }
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    const sockaddr_un address = unix_address(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail_errno("bind " + path);
    }
    if (listen(fd, 16) != 0) {
        fail_errno("listen " + path);
    }
    return fd;
}

void set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
        fail_errno("fcntl");
    }
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // The write is tried again after at most a second, whatever poll reports, and
                // there is no overall time limit.
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 1000);
                continue;
            }
            fail_errno("write");
        }
        data += written;
        size -= std::size_t(written);
    }
}

}  // namespace bench
