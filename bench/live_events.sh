#!/usr/bin/env bash
# Builds orvo_assistance_ui and the live-event benchmark (Release, tests off) into build-bench/,
# then runs the benchmark against the freshly built server. Extra arguments go to the
# benchmark (see `build-bench/bench/live_events_bench --help`). The Markdown report goes to
# standard output and to build-bench/live_events.md; progress goes to standard error.
# ORVO_BENCH_BUILD names another build directory (relative to the checkout or absolute), so that
# two people's runs on one machine do not rebuild each other's trees.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVO_BENCH_BUILD:-build-bench}"
[[ "$build" = /* ]] || build="$root/$build"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >&2

echo "==> live_events_bench (load average now: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
"$build/bench/live_events_bench" --server "$build/orvo_assistance_ui" "$@" | tee "$build/live_events.md"
