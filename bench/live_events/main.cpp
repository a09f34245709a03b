// live_events_bench: how fast orvo_assistance_ui carries live events from the backend's
// events.sock to the browsers' WebSockets, next to a raw writer that writes the very same
// WebSocket-framed bytes to Unix sockets itself, with no server in between.
//
// The program plays both the backend (it listens on events.sock before the server starts) and
// the browsers (WebSocket clients on ui.sock). It starts the server in a temporary socket
// directory, pins the server and the raw writer to one CPU and itself to another, and prints
// Markdown tables:
//   throughput  frames delivered per second, producer kept at most --window envelopes ahead of
//               the slowest socket (so nothing is dropped for lag), median of --repeats runs
//   cpu         server CPU seconds (utime+stime of /proc/<pid>/stat) per million deliveries
//   latency     write to events.sock -> arrival at a client, paced at half the peak rate
//   replay      500 buffered events through ?resume_from=0 against 500 raw writes
//
// With --capacity it prints the capacity table instead (capacity.hpp): idle sockets against
// server memory, deliveries per core and the delay at half the peak, for one build or two.
//
// Plain POSIX (epoll, socketpair, timerfd); one client thread, one writer thread for the raw
// side. Usage: live_events_bench --server PATH [options]; --help lists them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "basics.hpp"
#include "capacity.hpp"
#include "clients.hpp"
#include "report.hpp"
#include "runs.hpp"
#include "server_control.hpp"
#include "wire.hpp"

namespace {

using namespace bench;

struct Options {
    std::string server;
    double seconds = 2.0;  // measured interval of one throughput point
    double warmup = 0.5;   // before each measured interval
    int repeats = 3;
    std::uint64_t window = 256;  // envelopes the producer may be ahead of the slowest socket
    double latency_seconds = 4.0;
    int replay_repeats = 20;
    int client_cpu = 0;
    int server_cpu = 1;
    std::vector<std::size_t> counts{1, 10, 100, 1000};
    std::vector<std::size_t> sizes{100, 1024};
    double pace_fraction = 0.5;  // of the server's peak, for the delay measurement

    bool capacity = false;
    std::string label = "this build";
    std::string baseline_server;
    std::string baseline_label = "baseline";
    std::size_t sockets = 1000;
    IdleOptions idle;
};

void usage() {
    std::puts(
        "usage: live_events_bench --server PATH [--seconds S] [--warmup S] [--repeats N]\n"
        "                         [--window N] [--latency-seconds S] [--replay-repeats N]\n"
        "                         [--client-cpu N] [--server-cpu N] [--no-pin] [--counts "
        "1,10,100,1000]\n"
        "                         [--sizes 100,1024] [--pace-fraction F]\n"
        "       live_events_bench --capacity --server PATH [--label TEXT]\n"
        "                         [--baseline-server PATH --baseline-label TEXT] [--sockets 1000]\n"
        "                         [--idle-small 1000] [--idle-large 10000] [--idle-round 5000]\n"
        "                         [--idle-rounds 6] [--idle-tabs 1] [--idle-later 12]\n"
        "                         [--repeats N] [--seconds S] [--sizes 100,1024] ...\n"
        "Starts PATH (orvo_assistance_ui) in a temporary socket directory, plays the backend on\n"
        "events.sock and the browsers on ui.sock, and prints Markdown tables. --capacity prints "
        "the\n"
        "capacity table (idle sockets against memory, deliveries per core, delay at half the "
        "peak),\n"
        "with a column for the baseline server when one is given.");
}

std::vector<std::size_t> parse_list(const std::string& list) {
    std::vector<std::size_t> values;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        values.push_back(std::stoull(list.substr(at, comma - at)));
        at = comma + 1;
    }
    if (values.empty())
        fail("empty list");
    return values;
}

Options parse_options(int argc, char** argv) {
    Options options;
    bool pin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--server")
            options.server = value();
        else if (arg == "--seconds")
            options.seconds = std::stod(value());
        else if (arg == "--warmup")
            options.warmup = std::stod(value());
        else if (arg == "--repeats")
            options.repeats = std::stoi(value());
        else if (arg == "--window")
            options.window = std::stoull(value());
        else if (arg == "--latency-seconds")
            options.latency_seconds = std::stod(value());
        else if (arg == "--replay-repeats")
            options.replay_repeats = std::stoi(value());
        else if (arg == "--client-cpu")
            options.client_cpu = std::stoi(value());
        else if (arg == "--server-cpu")
            options.server_cpu = std::stoi(value());
        else if (arg == "--no-pin")
            pin = false;
        else if (arg == "--pace-fraction")
            options.pace_fraction = std::stod(value());
        else if (arg == "--counts")
            options.counts = parse_list(value());
        else if (arg == "--sizes")
            options.sizes = parse_list(value());
        else if (arg == "--capacity")
            options.capacity = true;
        else if (arg == "--label")
            options.label = value();
        else if (arg == "--baseline-server")
            options.baseline_server = value();
        else if (arg == "--baseline-label")
            options.baseline_label = value();
        else if (arg == "--sockets")
            options.sockets = std::stoull(value());
        else if (arg == "--idle-small")
            options.idle.small = std::stoull(value());
        else if (arg == "--idle-large")
            options.idle.large = std::stoull(value());
        else if (arg == "--idle-round")
            options.idle.round_size = std::stoull(value());
        else if (arg == "--idle-rounds")
            options.idle.rounds = std::stoi(value());
        else if (arg == "--idle-tabs")
            options.idle.tabs = std::stoull(value());
        else if (arg == "--idle-later")
            options.idle.later_s = std::stoi(value());
        else if (arg == "-h" || arg == "--help") {
            usage();
            std::exit(0);
        } else {
            usage();
            fail("unknown option " + std::string(arg));
        }
    }
    if (options.server.empty()) {
        usage();
        fail("--server is required");
    }
    if (options.window == 0 || options.window >= ClientSet::level_ring / 2 ||
        options.window > 1000) {
        fail("--window must be 1..1000 (the server keeps 1024 live events per user)");
    }
    if (options.repeats < 1 || options.replay_repeats < 1)
        fail("repeats must be at least 1");
    const IdleOptions& idle = options.idle;
    if (idle.tabs == 0 || idle.small == 0 || idle.small >= idle.large ||
        idle.small % idle.tabs != 0 || idle.round_size == 0 || idle.rounds < 1 ||
        idle.later_s < 0) {
        fail(
            "idle sockets: need 0 < --idle-small < --idle-large, --idle-small a multiple of "
            "--idle-tabs, "
            "at least one round");
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (!pin || cpus < 2) {
        options.client_cpu = -1;
        options.server_cpu = -1;
    }
    return options;
}

int run_capacity_table(const Options& options) {
    CapacityOptions capacity;
    capacity.programs.push_back(options.server);
    capacity.labels.push_back(options.label);
    if (!options.baseline_server.empty()) {
        capacity.programs.push_back(options.baseline_server);
        capacity.labels.push_back(options.baseline_label);
    }
    capacity.server_cpu = options.server_cpu;
    capacity.client_cpu = options.client_cpu;
    capacity.idle = options.idle;
    capacity.sockets = options.sockets;
    capacity.sizes = options.sizes;
    capacity.repeats = options.repeats;
    capacity.warmup = options.warmup;
    capacity.seconds = options.seconds;
    capacity.latency_seconds = options.latency_seconds;
    capacity.pace_fraction = options.pace_fraction;
    capacity.window = options.window;
    return run_capacity(capacity);
}

int run_live_events(const Options& options) {
    LiveEventsReport report;
    report.server_cpu = options.server_cpu;
    report.client_cpu = options.client_cpu;
    report.warmup = options.warmup;
    report.seconds = options.seconds;
    report.repeats = options.repeats;
    report.window = options.window;
    report.replay_repeats = options.replay_repeats;
    report.counts = options.counts;
    report.sizes = options.sizes;
    RunOptions run_options;
    run_options.warmup = options.warmup;
    run_options.window = options.window;
    run_options.server_cpu = options.server_cpu;
    run_options.replay_repeats = options.replay_repeats;

    const std::uint64_t began = now_ns();
    report.load_before = loadavg();
    Server server = start_server(options.server, options.server_cpu);
    report.version = server.version;

    std::uint64_t next_user = 1;
    for (const std::size_t size : options.sizes) {
        report.text_lens.push_back(text_len_for(size));
        const std::string difference =
            check_frame_bytes(server, report.text_lens.back(), next_user++);
        if (!difference.empty()) {
            std::fprintf(stderr, "  WARNING: frames differ: %s\n", difference.c_str());
            report.frame_differences.push_back(difference);
        }
    }

    // 1, 2, 4: throughput and CPU, repeats interleaved so that drift hits both sides alike.
    std::vector<Point>& points = report.points;
    for (const std::size_t sockets : options.counts) {
        for (const std::size_t size : options.sizes)
            points.push_back(Point{sockets, size, {}, {}});
    }
    for (int repeat = 0; repeat < options.repeats; ++repeat) {
        for (Point& point : points) {
            const Topology topology = topology_for(point.sockets);
            const std::size_t text_len =
                report.text_lens[std::size_t(&point - points.data()) % options.sizes.size()];
            point.server.push_back(
                run_server(server, topology, text_len, run_options, next_user, 0, options.seconds));
            next_user += topology.users;
            point.raw.push_back(run_raw(topology, text_len, run_options, 0, options.seconds));
            std::fprintf(stderr, "  run %d/%d  %4zu sockets  %4zu B: server %s/s, raw %s/s\n",
                         repeat + 1, options.repeats, point.sockets, point.wire_bytes,
                         rate_text(point.server.back().frames_per_s).c_str(),
                         rate_text(point.raw.back().frames_per_s).c_str());
        }
    }

    // 3: latency at half the server's peak, for the largest socket count.
    const std::size_t largest = *std::max_element(options.counts.begin(), options.counts.end());
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        const Point* peak = nullptr;
        for (const Point& point : points) {
            if (point.sockets == largest && point.wire_bytes == options.sizes[s])
                peak = &point;
        }
        const double frames = median(field(peak->server, &Result::frames_per_s));
        const double envelopes = std::max(1.0, frames * options.pace_fraction / double(largest));
        const Topology topology = topology_for(largest);
        LatencyRow row{largest, options.sizes[s], envelopes, {}, {}};
        row.server = run_server(server, topology, report.text_lens[s], run_options, next_user,
                                envelopes, options.latency_seconds);
        next_user += topology.users;
        row.raw =
            run_raw(topology, report.text_lens[s], run_options, envelopes, options.latency_seconds);
        std::fprintf(stderr,
                     "  latency %zu sockets %zu B at %.0f envelopes/s: server p99 %s, raw p99 %s\n",
                     largest, options.sizes[s], envelopes,
                     micros_text(percentile(row.server.latencies, 0.99)).c_str(),
                     micros_text(percentile(row.raw.latencies, 0.99)).c_str());
        report.latency_rows.push_back(std::move(row));
    }

    // 5: replay.
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        ReplayRow row{options.sizes[s],
                      run_server_replay(server, report.text_lens[s], run_options, next_user++),
                      run_raw_replay(report.text_lens[s], run_options)};
        report.replay_rows.push_back(std::move(row));
    }

    // The server's own account: anything it logged at warn or above.
    report.log = read_server_log(server);
    report.server_alive = server_running(server);
    stop_server(server);
    remove_server_files(server);
    report.elapsed_s = double(now_ns() - began) / 1e9;
    print_live_events_report(report);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // Every socket is a descriptor on both sides; the server inherits the limit.
    const std::uint64_t wanted =
        options.capacity ? std::max(options.idle.large, options.idle.round_size) + 4096 : 0;
    const std::uint64_t limit = raise_open_file_limit(wanted);
    if (limit < wanted) {
        fail("open files are limited to " + std::to_string(limit) + ", " + std::to_string(wanted) +
             " needed: raise it (ulimit -n) or run as root");
    }
    pin_current_thread(options.client_cpu);
    return options.capacity ? run_capacity_table(options) : run_live_events(options);
}
