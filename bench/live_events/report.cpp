/*
 * Prints the results of a finished benchmark to standard output as Markdown: a list of conditions,
 * three tables and a closing line about the server. Repeated runs travel as vectors of Result;
 * field() picks one number out of each run, and median() or spread_text() condenses those numbers
 * into a table cell. The small formatters keep no state. print_latency() reorders latency samples
 * in place, which is why the report is passed to it by non-const reference.
 */
#include "report.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "basics.hpp"
#include "wire.hpp"

namespace bench {

namespace {

// Everything else's CPU use during the measured intervals of both sides of a point.
std::vector<double> other_load(const Point& point) {
    std::vector<double> values = field(point.server, &Result::other_cpu_share);
    // Both sides go into one list, so three server runs and three raw runs give six values, the
    // server's first.
    for (const Result& result : point.raw)
        values.push_back(result.other_cpu_share);
    return values;
}

void print_header(const LiveEventsReport& report) {
    std::printf("## Live events: orvo_assistance_ui %s against a raw writer\n\n",
                report.version.c_str());
    // The first load figure was stored before the runs, the second is read at this moment, so the
    // header has to be printed once the measuring is over.
    std::printf("- Machine: %s; load average %s before, %s after\n", machine_text().c_str(),
                report.load_before.c_str(), loadavg().c_str());
    // CPU 0 is a valid choice, so the test is for >= 0 and not for non-zero; the default of -1
    // stands for no pinning.
    if (report.server_cpu >= 0) {
        std::printf(
            "- Pinning: the server process (all its threads) and the raw writer thread on CPU %d "
            "(`taskset -c %d`, via sched_setaffinity); the load generator (clients and events.sock "
            "producer, one thread) on CPU %d\n",
            report.server_cpu, report.server_cpu, report.client_cpu);
    } else {
        std::printf("- Pinning: none\n");
    }
    std::printf("- Sockets as users × tabs: ");
    for (std::size_t i = 0; i < report.counts.size(); ++i) {
        // The split is worked out again from the count: 200 sockets print as "200 = 20 × 10", 5
        // sockets as "5 = 1 × 5".
        const Topology topology = topology_for(report.counts[i]);
        std::printf("%s%zu = %zu × %zu", i ? ", " : "", report.counts[i], topology.users,
                    topology.tabs);
    }
    std::printf("; every envelope names every user, so each socket receives every event\n");
    std::printf("- Frame sizes on the wire (WebSocket header included): ");
    for (std::size_t s = 0; s < report.sizes.size(); ++s) {
        // A frame is built just to take its length. text_lens runs parallel to sizes and must have
        // an entry for each of them.
        TimedMessage message(report.text_lens[s]);
        std::string frame;
        message.append_browser_frame(frame, 1000, 1000, now_ns());
        std::printf("%s~%zu B (%zu)", s ? ", " : "", report.sizes[s], frame.size());
    }
    if (report.frame_differences.empty()) {
        std::printf(
            "; the server's frames were checked byte for byte against the raw writer's: "
            "identical\n");
    } else {
        std::printf("; WARNING, the server's frames differ from the raw writer's: %s\n",
                    report.frame_differences.front().c_str());
    }
    std::printf(
        "- Throughput: %.1f s warm-up + %.1f s measured per run, %d runs per point, median "
        "(min–max); "
        "the producer stays at most %llu envelopes ahead of the slowest socket\n",
        report.warmup, report.seconds, report.repeats,
        static_cast<unsigned long long>(report.window));

    std::vector<double> others;
    // Each run has the same weight, whichever point it belongs to. Shares of 0.1 and 0.4 average
    // 0.25, which prints as 25% and exceeds the warning limit of 0.2, a fifth of one CPU. At least
    // one run must have been recorded, since the sum is divided by their number.
    for (const Point& point : report.points) {
        for (const double value : other_load(point))
            others.push_back(value);
    }
    double sum = 0;
    for (const double value : others)
        sum += value;
    const double mean = sum / double(others.size());
    std::printf(
        "- Other processes used %.0f%% of a CPU on average during the measured throughput "
        "intervals%s\n\n",
        100 * mean,
        mean > 0.2 ? " — WARNING: the machine was not quiet, figures are depressed and noisy" : "");
}

void print_throughput(const LiveEventsReport& report) {
    std::printf("### Throughput and CPU\n\n");
    std::printf(
        "| sockets | frame | server frames/s | raw frames/s | server / raw | server CPU s per 1M "
        "deliveries "
        "| raw writer CPU s per 1M | server CPU used | client CPU used | other load | faults "
        "(server / raw) |\n");
    std::printf("|---:|---:|---|---|---:|---|---|---:|---:|---:|---|\n");
    // Faults are added up over the repeats, not reduced to a median, so a single bad run stays
    // visible: 0, 2 and 1 lost events print as "3 lost".
    const auto fault_sum = [](const std::vector<Result>& results) {
        Result sum;
        for (const Result& result : results) {
            sum.lost += result.lost;
            sum.gaps += result.gaps;
            sum.others += result.others;
            sum.closed += result.closed;
        }
        return faults_text(sum.lost, sum.gaps, sum.others, sum.closed);
    };
    for (const Point& point : report.points) {
        // The "server / raw" column divides one median by the other and is not a median of per-run
        // ratios: 300k against 400k frames/s gives 75%. CPU shares are fractions of one CPU, so a
        // server with several threads and no pinning can show more than 100%.
        const auto server_rates = field(point.server, &Result::frames_per_s);
        const auto raw_rates = field(point.raw, &Result::frames_per_s);
        std::printf(
            "| %zu | ~%zu B | %s | %s | %.0f%% | %s | %s | %.0f%% | %.0f%% | %.0f%% | %s / %s |\n",
            point.sockets, point.wire_bytes, spread_text(server_rates, rate_text).c_str(),
            spread_text(raw_rates, rate_text).c_str(),
            100 * median(server_rates) / median(raw_rates),
            spread_text(field(point.server, &Result::writer_cpu_per_million), fixed2).c_str(),
            spread_text(field(point.raw, &Result::writer_cpu_per_million), fixed2).c_str(),
            100 * median(field(point.server, &Result::writer_cpu_share)),
            100 * median(field(point.server, &Result::client_cpu_share)),
            100 * median(other_load(point)), fault_sum(point.server).c_str(),
            fault_sum(point.raw).c_str());
    }
}

void print_latency(LiveEventsReport& report) {
    std::printf(
        "\n### Delay from events.sock write to arrival at a client (paced, half the server's "
        "peak)\n\n");
    std::printf(
        "| sockets | frame | pace | side | p50 | p99 | p99.9 | max | samples | CPU s per 1M | CPU "
        "used "
        "| other load | faults |\n");
    std::printf("|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (LatencyRow& row : report.latency_rows) {
        for (int side = 0; side < 2; ++side) {
            // The order percentile() leaves behind matters neither to the next call nor to the
            // maximum, which scans all samples. A side without samples prints zeros.
            Result& result = side == 0 ? row.server : row.raw;
            const std::size_t samples = result.latencies.size();
            const std::uint64_t p50 = percentile(result.latencies, 0.50);
            const std::uint64_t p99 = percentile(result.latencies, 0.99);
            const std::uint64_t p999 = percentile(result.latencies, 0.999);
            const std::uint64_t max =
                samples ? *std::max_element(result.latencies.begin(), result.latencies.end()) : 0;
            // Each envelope becomes one frame per socket, hence the product: 2,500 envelopes/s on
            // 100 sockets is 250.0k frames/s.
            std::printf(
                "| %zu | ~%zu B | %.0f envelopes/s = %s frames/s | %s | %s | %s | %s | %s | %zu | "
                "%s | %.0f%% "
                "| %.0f%% | %s |\n",
                row.sockets, row.wire_bytes, row.envelopes_per_s,
                rate_text(row.envelopes_per_s * double(row.sockets)).c_str(),
                side == 0 ? "server" : "raw writer", micros_text(p50).c_str(),
                micros_text(p99).c_str(), micros_text(p999).c_str(), micros_text(max).c_str(),
                samples, fixed2(result.writer_cpu_per_million).c_str(),
                100 * result.writer_cpu_share, 100 * result.other_cpu_share,
                faults_text(result.lost, result.gaps, result.others, result.closed).c_str());
        }
    }
}

void print_replay(const LiveEventsReport& report) {
    // The 500 in these headings is fixed text while the runs use replay_events, so the two have to
    // change together.
    std::printf(
        "\n### Replay of 500 buffered events (`?resume_from=0`, one other socket of the user "
        "open)\n\n");
    std::printf(
        "| frame | server: request → 500th event, ms | server: 101 answer → 500th event, ms "
        "| raw: 500 writes → 500th event read, ms | faults |\n");
    std::printf("|---:|---|---|---|---|\n");
    for (const ReplayRow& row : report.replay_rows) {
        // The last column counts server replays that went wrong, not lost events.
        std::printf("| ~%zu B | %s | %s | %s | %llu of %d runs |\n", row.wire_bytes,
                    spread_text(row.server.total_ms, fixed2).c_str(),
                    spread_text(row.server.after_101_ms, fixed2).c_str(),
                    spread_text(row.raw, fixed2).c_str(),
                    static_cast<unsigned long long>(row.server.faults), report.replay_repeats);
    }
    std::printf("\nMedian (min–max) of %d replays each.\n", report.replay_repeats);
}

}  // namespace

// Works on a copy, so sorting leaves the caller's run order alone. An even count averages the two
// middle values: {4, 1, 3, 2} gives 2.5, {3, 1, 2} gives 2. There must be at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::uint64_t percentile(std::vector<std::uint64_t>& samples, double fraction) {
    if (samples.empty())
        return 0;
    // The product is cut to a whole index: 500 samples at 0.999 give 499.5, so index 499. The
    // clamp matters for a fraction of 1.0, which would otherwise point one past the end.
    const std::size_t at =
        std::min(samples.size() - 1, std::size_t(fraction * double(samples.size())));
    // Only the sample at this index has to land in its sorted place, which is cheaper than a full
    // sort of a long list.
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(at), samples.end());
    return samples[at];
}

// The unit is chosen before rounding, so 999.6 prints as "1000" and not as "1.0k".
std::string rate_text(double per_s) {
    char text[32];
    if (per_s >= 1e6) {
        std::snprintf(text, sizeof text, "%.2fM", per_s / 1e6);
    } else if (per_s >= 1e3) {
        std::snprintf(text, sizeof text, "%.1fk", per_s / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f", per_s);
    }
    return text;
}

std::string fixed2(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// 12,340,000 ns prints as "12.3 ms", while 9,999,999 ns is still under the limit and prints as
// "10000 µs".
std::string micros_text(std::uint64_t ns) {
    char text[32];
    if (ns >= 10'000'000) {
        std::snprintf(text, sizeof text, "%.1f ms", double(ns) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f µs", double(ns) / 1e3);
    }
    return text;
}

// {2, 1, 4} with fixed2 gives "2.00 (1.00–4.00)". The list must not be empty, because both
// iterators are dereferenced.
std::string spread_text(const std::vector<double>& values, std::string (*format)(double)) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return format(median(values)) + " (" + format(*low) + "–" + format(*high) + ")";
}

std::string faults_text(std::uint64_t lost, std::uint64_t gaps, std::uint64_t others,
                        std::uint64_t closed) {
    if (lost == 0 && gaps == 0 && others == 0 && closed == 0)
        return "0";
    // Once anything went wrong the lost count is shown even when it is zero: two gaps alone read
    // "0 lost, 2 seq gaps".
    std::string text = std::to_string(lost) + " lost";
    if (gaps)
        text += ", " + std::to_string(gaps) + " seq gaps";
    if (others)
        text += ", " + std::to_string(others) + " other frames";
    if (closed)
        text += ", " + std::to_string(closed) + " closed by server";
    return text;
}

std::vector<double> field(const std::vector<Result>& results, double Result::*member) {
    std::vector<double> values;
    for (const Result& result : results)
        values.push_back(result.*member);
    return values;
}

std::string machine_text() {
    // Zeroed first, so that release is an empty string if uname() fails.
    utsname machine{};
    uname(&machine);
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs (nproc), " +
           read_first_line_with("/proc/cpuinfo", "model name") + ", Linux " + machine.release;
}

void print_live_events_report(LiveEventsReport& report) {
    print_header(report);
    print_throughput(report);
    print_latency(report);
    print_replay(report);
    // The "first:" label appears only when lines were logged.
    std::printf("\nServer: %s at the end; %zu log lines at warn or above%s%s. Whole run %.0f s.\n",
                report.server_alive ? "running" : "NOT running", report.log.lines,
                report.log.lines ? ", first: " : "", report.log.first_line.c_str(),
                report.elapsed_s);
}

}  // namespace bench
