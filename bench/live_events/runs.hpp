#pragma once

// One measurement each: throughput or paced delay through the server, the same through the raw
// writer, replay of buffered events, and the byte check of the server's frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server_control.hpp"

namespace bench {

struct RunOptions {
    double warmup = 0.5;         // before each measured interval
    std::uint64_t window = 256;  // envelopes the producer may be ahead of the slowest socket
    int server_cpu = 1;          // where the raw writer runs, as the server does
    int replay_repeats = 20;
};

// Sockets as users × tabs: 1 = 1 × 1, 10 = 1 × 10, 100 = 10 × 10, 1000 = 100 × 10.
struct Topology {
    std::size_t users;
    std::size_t tabs;
    std::size_t sockets() const { return users * tabs; }
};

Topology topology_for(std::size_t sockets);

struct Result {
    double frames_per_s = 0;
    double writer_cpu_per_million = 0;  // CPU seconds per million deliveries
    double writer_cpu_share = 0;        // of one core
    double client_cpu_share = 0;
    double other_cpu_share = 0;  // busy CPU time of everything else on the machine
    std::uint64_t lost = 0;
    std::uint64_t gaps = 0;
    std::uint64_t others = 0;
    std::uint64_t closed = 0;
    std::vector<std::uint64_t> latencies;  // ns, paced runs only
};

// Through the server: `pace_per_s` 0 keeps the producer at most `window` envelopes ahead of the
// slowest socket; otherwise envelopes go out at that rate and every arrival is timed.
Result run_server(Server& server, Topology topology, std::size_t text_len,
                  const RunOptions& options, std::uint64_t first_user, double pace_per_s,
                  double seconds);

// The raw writer: one thread on the server's CPU writes each frame to every socket, one
// write() per frame and socket, the way the server writes; the same clients read them.
Result run_raw(Topology topology, std::size_t text_len, const RunOptions& options,
               double pace_per_s, double seconds);

inline constexpr std::uint64_t replay_events = 500;

struct ReplayResult {
    std::vector<double> total_ms;      // upgrade request written -> 500th event read
    std::vector<double> after_101_ms;  // 101 answer read -> 500th event read
    std::uint64_t faults = 0;          // runs that missed or repeated an event
};

ReplayResult run_server_replay(Server& server, std::size_t text_len, const RunOptions& options,
                               std::uint64_t user);
std::vector<double> run_raw_replay(std::size_t text_len, const RunOptions& options);

// Compares the server's frame for a known event with the one the raw writer sends for it, so
// that the two sides are known to move the same bytes. Empty when identical, else both texts.
std::string check_frame_bytes(Server& server, std::size_t text_len, std::uint64_t user);

}  // namespace bench
