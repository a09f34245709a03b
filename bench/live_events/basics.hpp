#pragma once

// What every part of the live-event benchmark leans on: one clock, failing loudly (and taking the
// server down with us), pinning threads, and plain blocking Unix-socket calls.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: the clock the events carry and the clients read.
std::uint64_t now_ns();

// fail() ends the servers started (and waits for them) before exiting, so that a failed run
// leaves nothing behind, and names their logs so that the server's side can be read.
void end_on_failure(pid_t pid, const std::string& log_path);
void forget_on_failure(pid_t pid);

[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail_errno(const std::string& what);

void sleep_ms(int ms);

// Pins the calling thread (or, before exec, the process to be) to one CPU; -1 pins nothing.
bool pin_current_thread(int cpu);

// Raises this process's limit on open descriptors to at least `wanted` (the server inherits it);
// as root the hard limit is raised too. Returns the soft limit now in force.
std::uint64_t raise_open_file_limit(std::uint64_t wanted);

// The unsigned number right after `key` in `text`.
std::optional<std::uint64_t> parse_uint_after(std::string_view text, std::string_view key);

// -1 when nothing listens at `path`.
int connect_unix(const std::string& path);
int listen_unix(const std::string& path);
void set_nonblocking(int fd, bool on);
// Writes everything, waiting on a descriptor left non-blocking until it takes more.
void write_all(int fd, const char* data, std::size_t size);

}  // namespace bench
