#!/usr/bin/env bash
# HTTP benchmarks: builds the Release programs into build-bench/ and runs bench/http_bench.py.
#   bash bench/http.sh [--rounds N] [--seconds S] [--only small,large,pages,relay,proxy]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for tool in h2load wrk nginx taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 2; }
done
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target orvo_assistance_ui orvo_assistance_server connect_floor >/dev/null
exec /usr/bin/python3 "$root/bench/http_bench.py" --build-dir "$root/build-bench" "$@"
