#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets (fuzz/) with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, runs each for the given seconds (60 unless told),
# one after the other, and prints per target the runs, the coverage and the findings.
#   bash bench/fuzz.sh [seconds] [target...]
# Targets: envelope_reader http1_request ws_frames backend_reply backend_rpc (all unless named).
# Each run starts from the committed seeds (fuzz/corpus/<target>/, read only) and the corpus
# grown by earlier runs (build-fuzz/corpus/<target>/). A crash, leak, timeout or sanitizer report
# is kept under build-fuzz/findings/<target>/ and makes the script fail; keep the input as a
# regression file in fuzz/corpus/<target>/ once the fault is mended.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(envelope_reader http1_request ws_frames backend_reply backend_rpc)
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: bash bench/fuzz.sh [seconds] [target...]" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "clang++ is missing: run scripts/install-deps.sh" >&2; exit 2; }

build="$root/build-fuzz"
# Builds share the machine: one at a time through the build lock.
lock="${ORVO_BUILD_LOCK:-/tmp/orvo-build.lock}"
echo "==> Building the fuzz targets (build-fuzz/, clang, ASan + UBSan)" >&2
# Debug keeps the assertions; -O1 runs several times faster than -O0 and keeps the reports exact.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_ASM_COMPILER=clang -DORVO_FUZZ=ON -DORVO_SANITIZE=address,undefined \
  -DORVO_BUILD_TESTS=OFF >/dev/null
flock "$lock" cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
results=()
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$target"
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$corpus" "$findings"
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  [[ -f "$root/fuzz/dict/$target.dict" ]] && args+=(-dict="$root/fuzz/dict/$target.dict")
  echo "==> Fuzzing $target for ${seconds} s" >&2
  # Slow units (over 10 s) are kept too but are no findings: on a loaded machine any input can be.
  before="$(find "$findings" -type f ! -name 'slow-unit-*' | wc -l)"
  status=0
  "$build/fuzz/fuzz_$target" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  line="$(grep -E '^#[0-9]+' "$log" | grep -E ' cov: ' | tail -1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")"
  units="$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$line")"
  found=$(($(find "$findings" -type f ! -name 'slow-unit-*' | wc -l) - before))
  if ((status != 0)); then
    failed=1
    found=$((found > 0 ? found : 1))
    echo "    $target stopped with status $status; see $log" >&2
    grep -E 'ERROR|SUMMARY|runtime error|_fuzz: ' "$log" | head -5 >&2 || true
  fi
  results+=("$(printf '%-16s %12s %8s %8s %14s %9s' "$target" "${runs:-?}" "${cov:-?}" \
    "${ft:-?}" "${units:-?}" "$found")")
done

printf '%-16s %12s %8s %8s %14s %9s\n' target runs coverage features corpus findings
printf '%s\n' "${results[@]}"
exit "$failed"
