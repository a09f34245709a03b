#pragma once

// The capacity table: what idle WebSockets cost in server memory and whether it comes back,
// deliveries per second per core, and the delay at half the peak, for one server build or two
// side by side.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "idle.hpp"

namespace bench {

struct CapacityOptions {
    std::vector<std::string> programs;  // the builds to measure, first the one under test
    std::vector<std::string> labels;    // their column headings
    int server_cpu = 1;
    int client_cpu = 0;
    IdleOptions idle;
    std::size_t sockets = 1000;  // for throughput and delay
    std::vector<std::size_t> sizes{100, 1024};
    int repeats = 3;
    double warmup = 0.5;
    double seconds = 2.0;
    double latency_seconds = 4.0;
    double pace_fraction = 0.5;
    std::uint64_t window = 256;
};

// Measures every build and prints the Markdown table; the exit status.
int run_capacity(const CapacityOptions& options);

}  // namespace bench
