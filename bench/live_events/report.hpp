#pragma once

// Turning results into Markdown: number formats, medians and percentiles, and the live-event
// report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runs.hpp"
#include "server_control.hpp"

namespace bench {

double median(std::vector<double> values);
// The sample at `fraction` of the sorted samples (partially sorts them).
std::uint64_t percentile(std::vector<std::uint64_t>& samples, double fraction);

std::string rate_text(double per_s);  // 406.3k, 1.44M
std::string fixed2(double value);
std::string micros_text(std::uint64_t ns);  // µs below 10 ms, ms above
// median (min–max)
std::string spread_text(const std::vector<double>& values, std::string (*format)(double));
std::string faults_text(std::uint64_t lost, std::uint64_t gaps, std::uint64_t others,
                        std::uint64_t closed);

std::vector<double> field(const std::vector<Result>& results, double Result::*member);

// "2 CPUs (nproc), <model>, Linux <release>"
std::string machine_text();

// One socket count and frame size, measured `repeats` times on each side.
struct Point {
    std::size_t sockets;
    std::size_t wire_bytes;
    std::vector<Result> server;
    std::vector<Result> raw;
};

struct LatencyRow {
    std::size_t sockets;
    std::size_t wire_bytes;
    double envelopes_per_s;
    Result server;
    Result raw;
};

struct ReplayRow {
    std::size_t wire_bytes;
    ReplayResult server;
    std::vector<double> raw;
};

// Everything one run of the live-event benchmark found, with what it was asked to do.
struct LiveEventsReport {
    std::string version;
    std::string load_before;
    int server_cpu = -1;
    int client_cpu = -1;
    double warmup = 0;
    double seconds = 0;
    int repeats = 0;
    std::uint64_t window = 0;
    int replay_repeats = 0;
    std::vector<std::size_t> counts;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> text_lens;
    std::vector<std::string> frame_differences;
    std::vector<Point> points;
    std::vector<LatencyRow> latency_rows;
    std::vector<ReplayRow> replay_rows;
    ServerLog log;
    bool server_alive = false;
    double elapsed_s = 0;
};

void print_live_events_report(LiveEventsReport& report);

}  // namespace bench
