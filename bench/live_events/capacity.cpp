/*
 * Compares server builds by memory per idle socket, delivery rate per CPU and delivery delay, and
 * prints the outcome as a Markdown table on stdout, with progress on stderr. Each build has one
 * Side that collects its results; the same index finds its program, label and running server. The
 * phases depend on each other: idle memory comes first, then the throughput runs, whose median
 * peak sets the pace of the delay run, and the table is printed after the servers have stopped.
 * The option lists must hold at least one program and one frame size, with a label for each
 * program.
 */
#include "capacity.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "basics.hpp"
#include "report.hpp"
#include "runs.hpp"
#include "wire.hpp"

namespace bench {

namespace {

struct Side {
    std::string program;
    std::string label;
    std::string version;
    IdleResult idle;
    std::vector<std::vector<Result>> throughput;  // per frame size, one per repeat
    // The rate asked of the delay run, summed over the sockets, not a measured one.
    double pace_frames_per_s = 0;
    Result delay;
    std::uint64_t delay_p50 = 0;
    std::uint64_t delay_p99 = 0;
    ServerLog log;
    bool alive_at_end = false;
};

std::string mib_text(std::uint64_t bytes) {
    const double mib = double(bytes) / (1024.0 * 1024.0);
    char text[32];
    // One decimal below 100 MiB and none from there on: 12.34 prints as 12.3 and 150.4 as 150.
    std::snprintf(text, sizeof text, mib < 100 ? "%.1f" : "%.0f", mib);
    return text;
}

std::string kib_text(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / 1024.0);
    return text;
}

// 28345 -> "28,345"
std::string count_text(double value) {
    // Adding 0.5 before the cast rounds to the nearest whole number, and negative values become 0,
    // since casting them to an unsigned type would be undefined.
    const std::string digits =
        std::to_string(static_cast<unsigned long long>(std::max(0.0, value) + 0.5));
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits is left: in 28345 that is at index
        // 2, with three to go. The check on i keeps 345 from starting with one.
        if (i != 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

std::string size_text(std::size_t wire_bytes) {
    char text[32];
    // Only whole multiples of 1024 are shown in KB: 2048 gives "~2 KB", while 1500 stays "~1500
    // B".
    if (wire_bytes >= 1000 && wire_bytes % 1024 == 0) {
        std::snprintf(text, sizeof text, "~%zu KB", wire_bytes / 1024);
    } else {
        std::snprintf(text, sizeof text, "~%zu B", wire_bytes);
    }
    return text;
}

// Memory per idle socket, from the fresh server to `open` sockets held.
double per_socket(std::uint64_t fresh, std::uint64_t held, std::size_t sockets) {
    // The comparison comes first because the counts are unsigned and a shrinking server would wrap
    // around to a huge value. No growth gives 0, which the per-GiB row turns into a dash.
    return held > fresh ? double(held - fresh) / double(sockets) : 0;
}

double per_core(const std::vector<Result>& results) {
    std::vector<double> values;
    for (const Result& result : results) {
        values.push_back(result.writer_cpu_share > 0 ? result.frames_per_s / result.writer_cpu_share
                                                     : 0);
    }
    return median(values);
}

void print_row(const std::string& measure, const std::vector<Side>& sides,
               const std::function<std::string(const Side&)>& cell) {
    std::printf("| %s |", measure.c_str());
    for (const Side& side : sides)
        std::printf(" %s |", cell(side).c_str());
    std::printf("\n");
}

// Needs at least one side, as the heading takes its version from the first. Columns follow the
// order of `sides` in the header and in each row, so a new row should go through print_row to stay
// aligned.
void print_table(const CapacityOptions& options, const std::vector<Side>& sides,
                 const std::string& load_before, double other_load, double elapsed_s) {
    const IdleOptions& idle = options.idle;
    std::printf("## Capacity: orvo_assistance_ui %s\n\n", sides.front().version.c_str());
    std::printf("- Machine: %s; load average %s before, %s after\n", machine_text().c_str(),
                load_before.c_str(), loadavg().c_str());
    if (options.server_cpu >= 0) {
        std::printf("- Pinning: the server on CPU %d, the load generator (one thread) on CPU %d\n",
                    options.server_cpu, options.client_cpu);
    } else {
        std::printf("- Pinning: none\n");
    }
    // The load is a fraction of one CPU, so the warning starts above 20%.
    std::printf("- Other processes used %.0f%% of a CPU on average during the throughput runs%s\n",
                100 * other_load,
                other_load > 0.2
                    ? " — WARNING: the machine was not quiet, throughput and delay are depressed"
                    : "");
    std::printf(
        "- Idle sockets: %zu per user, `GET /ws/user/{id}` on ui.sock with `COLLAB_AUTH_MODE=dev`; "
        "memory is "
        "the server's VmRSS %d ms after /health counts the sockets\n\n",
        idle.tabs, idle.settle_ms);

    std::printf("| measure |");
    for (const Side& side : sides)
        std::printf(" %s |", side.label.c_str());
    std::printf("\n|---|");
    for (std::size_t i = 0; i < sides.size(); ++i)
        std::printf("---:|");
    std::printf("\n");

    print_row("idle WebSockets per GiB of server memory", sides, [&](const Side& side) {
        const double bytes = per_socket(side.idle.fresh, side.idle.large_open, idle.large);
        // For example, 8192 bytes per socket gives 131,072 sockets per GiB.
        return bytes > 0 ? count_text(1024.0 * 1024.0 * 1024.0 / bytes) : std::string("—");
    });
    // Both figures start from the same fresh server, so any fixed cost of the first connections
    // weighs more on the smaller count.
    print_row(
        "server memory per idle WebSocket, " + count_text(double(idle.small)) + " / " +
            count_text(double(idle.large)) + " open",
        sides, [&](const Side& side) {
            return kib_text(per_socket(side.idle.fresh, side.idle.small_open, idle.small)) + " / " +
                   kib_text(per_socket(side.idle.fresh, side.idle.large_open, idle.large)) + " KiB";
        });
    print_row("server memory, fresh / " + count_text(double(idle.large)) + " idle WebSockets",
              sides, [&](const Side& side) {
                  return mib_text(side.idle.fresh) + " / " + mib_text(side.idle.large_open) +
                         " MiB";
              });
    print_row("server memory after those " + count_text(double(idle.large)) + " close: at once / " +
                  std::to_string(idle.later_s) + " s later (share given back)",
              sides, [&](const Side& side) {
                  // With 10 MiB fresh, 110 open and 30 later, 100 were taken and 80 came back, so
                  // the share is 80%. The values become doubles before subtracting because memory
                  // may end above its peak; the negative result is then shown as 0%.
                  const double taken = double(side.idle.large_open) - double(side.idle.fresh);
                  const double back = double(side.idle.large_open) - double(side.idle.closed_later);
                  char share[32];
                  std::snprintf(share, sizeof share, "%.0f%%",
                                taken > 0 ? 100 * std::max(0.0, back) / taken : 0.0);
                  return mib_text(side.idle.closed) + " / " + mib_text(side.idle.closed_later) +
                         " MiB (" + share + ")";
              });
    print_row("server memory after each of " + std::to_string(idle.rounds) + " rounds of " +
                  count_text(double(idle.round_size)) + " opened and closed (fresh server first)",
              sides, [&](const Side& side) {
                  // Starts from the rounds' own fresh value, not the one used in the rows above.
                  // The text reads like "12.0: 14.0 → 14.1 MiB", where a chain that keeps climbing
                  // means memory grows with each round.
                  std::string text = mib_text(side.idle.rounds_fresh) + ":";
                  for (std::size_t i = 0; i < side.idle.after_round.size(); ++i) {
                      text += (i ? " → " : " ") + mib_text(side.idle.after_round[i]);
                  }
                  return text + " MiB";
              });
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        print_row("deliveries per second per core, " + count_text(double(options.sockets)) +
                      " sockets, " + size_text(options.sizes[s]) +
                      " frames (peak; server CPU used)",
                  sides, [&](const Side& side) {
                      // The outer index of throughput is the position in options.sizes, so both
                      // must keep the same order.
                      const std::vector<Result>& results = side.throughput[s];
                      char share[32];
                      std::snprintf(share, sizeof share, "%.0f%%",
                                    100 * median(field(results, &Result::writer_cpu_share)));
                      return rate_text(per_core(results)) + " (" +
                             rate_text(median(field(results, &Result::frames_per_s))) + "/s; " +
                             share + ")";
                  });
    }
    print_row("delay p50 / p99, " + count_text(double(options.sockets)) + " sockets, " +
                  size_text(options.sizes[0]) + ", at half the peak (frames/s)",
              sides, [&](const Side& side) {
                  return micros_text(side.delay_p50) + " / " + micros_text(side.delay_p99) + " (" +
                         rate_text(side.pace_frames_per_s) + ")";
              });

    std::printf("\n");
    for (const Side& side : sides) {
        // Adds up the faults of all three phases, so one lost frame or closed socket in any run
        // replaces the clean verdict with the warning.
        std::uint64_t faults = side.idle.closed_by_server;
        for (const auto& results : side.throughput) {
            for (const Result& result : results)
                faults += result.lost + result.gaps + result.others + result.closed;
        }
        faults += side.delay.lost + side.delay.gaps + side.delay.others + side.delay.closed;
        // The joined warning is a temporary string that lives until printf returns, which is what
        // keeps its c_str() valid here.
        std::printf("%s: %s; %s; %zu log lines at warn or above%s%s.\n", side.label.c_str(),
                    faults == 0
                        ? "no frame lost, repeated or out of order, no socket closed by the server"
                        : ("WARNING: " + std::to_string(faults) +
                           " faults (lost or repeated frames, "
                           "sockets closed by the server)")
                              .c_str(),
                    side.alive_at_end ? "running at the end" : "NOT running at the end",
                    side.log.lines, side.log.lines ? ", first: " : "", side.log.first_line.c_str());
    }
    std::printf(
        "Throughput: %d runs of %.1f s (after %.1f s warm-up) per build and size, interleaved, "
        "median; delay "
        "over %.1f s. Whole run %.0f s.\n",
        options.repeats, options.seconds, options.warmup, options.latency_seconds, elapsed_s);
}

}  // namespace

// Faults and a server that died show up in the printed text only; the return value is 0 whenever
// the run gets this far to the end.
int run_capacity(const CapacityOptions& options) {
    const std::uint64_t began = now_ns();
    const std::string load_before = loadavg();
    std::vector<Side> sides;
    for (std::size_t i = 0; i < options.programs.size(); ++i) {
        Side side;
        side.program = options.programs[i];
        side.label = options.labels[i];
        // One empty list per frame size, so that the repeats can be appended by index later.
        side.throughput.resize(options.sizes.size());
        sides.push_back(std::move(side));
    }

    // Runs before the servers for the throughput phase are started, so those do not take memory or
    // CPU while the idle figures are read.
    for (Side& side : sides) {
        std::fprintf(stderr, "==> idle sockets: %s\n", side.label.c_str());
        side.idle = measure_idle(side.program, options.server_cpu, options.idle);
    }

    RunOptions run_options;
    run_options.warmup = options.warmup;
    run_options.window = options.window;
    run_options.server_cpu = options.server_cpu;
    const Topology topology = topology_for(options.sockets);
    std::vector<std::size_t> text_lens;
    for (const std::size_t size : options.sizes)
        text_lens.push_back(text_len_for(size));

    // Every build's server runs through the throughput and delay runs; only one is sent events at
    // a time, and the repeats alternate between them so that drift hits all alike.
    std::vector<Server> servers;
    for (Side& side : sides) {
        // Appended in the order of `sides`, so servers[i] belongs to sides[i] from here on.
        servers.push_back(start_server(side.program, options.server_cpu));
        side.version = servers.back().version;
    }
    // Moves on by topology.users after each run, across builds and sizes alike: with 100 users the
    // first run starts at 1, the next at 101. A new kind of run has to advance it as well.
    std::uint64_t next_user = 1;
    std::vector<double> other_loads;
    for (int repeat = 0; repeat < options.repeats; ++repeat) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            for (std::size_t s = 0; s < options.sizes.size(); ++s) {
                // The 0 stands where the delay run passes its envelope rate; the rates measured
                // here are the ones taken as the peak.
                Result result = run_server(servers[i], topology, text_lens[s], run_options,
                                           next_user, 0, options.seconds);
                next_user += topology.users;
                std::fprintf(stderr, "  run %d/%d  %s  %zu B: %s frames/s at %.0f%% CPU\n",
                             repeat + 1, options.repeats, sides[i].label.c_str(), options.sizes[s],
                             rate_text(result.frames_per_s).c_str(), 100 * result.writer_cpu_share);
                // Has to be read before the result is moved into its list on the next line.
                other_loads.push_back(result.other_cpu_share);
                sides[i].throughput[s].push_back(std::move(result));
            }
        }
    }
    for (std::size_t i = 0; i < sides.size(); ++i) {
        Side& side = sides[i];
        // The pace comes from the first frame size alone, the same one the delay run sends.
        const double peak = median(field(side.throughput[0], &Result::frames_per_s));
        // An envelope goes out to every socket, so the frame rate is divided by their number. A
        // peak of 400,000 frames/s, a fraction of 0.5 and 1000 sockets give 200 envelopes per
        // second. The floor of 1 keeps a slow build from being passed 0 or a tiny rate; its pace
        // can then lie above the chosen fraction.
        const double envelopes =
            std::max(1.0, peak * options.pace_fraction / double(options.sockets));
        // Worked out again from the envelopes so that the table shows the pace after the floor was
        // applied.
        side.pace_frames_per_s = envelopes * double(options.sockets);
        side.delay = run_server(servers[i], topology, text_lens[0], run_options, next_user,
                                envelopes, options.latency_seconds);
        next_user += topology.users;
        side.delay_p50 = percentile(side.delay.latencies, 0.50);
        side.delay_p99 = percentile(side.delay.latencies, 0.99);
        std::fprintf(stderr, "  delay %s at %s frames/s: p99 %s\n", side.label.c_str(),
                     rate_text(side.pace_frames_per_s).c_str(),
                     micros_text(side.delay_p99).c_str());
    }
    for (std::size_t i = 0; i < sides.size(); ++i) {
        // The order matters: the log is read before its files are removed, and the server is asked
        // whether it runs before it is stopped, or none would count as running at the end.
        sides[i].log = read_server_log(servers[i]);
        sides[i].alive_at_end = server_running(servers[i]);
        stop_server(servers[i]);
        remove_server_files(servers[i]);
    }

    double other_load = 0;
    for (const double value : other_loads)
        other_load += value;
    // The lower bound of 1 avoids dividing by zero when no throughput run took place.
    other_load /= double(std::max<std::size_t>(1, other_loads.size()));
    print_table(options, sides, load_before, other_load, double(now_ns() - began) / 1e9);
    return 0;
}

}  // namespace bench
