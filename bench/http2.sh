#!/usr/bin/env bash
# HTTP/2 next to HTTP/1.1 on the same ui.sock: builds the Release server into build-bench/,
# starts it, and runs h2load (Debian's nghttp2-client) against a small and a large embedded
# file over both protocols, one after the other, printing a Markdown table: the median of
# --rounds runs per row, with the lowest and highest.
#   bash bench/http2.sh [--rounds N] [--seconds S] [--warmup S]
# With 2 or more CPUs the server runs on CPU 1 and h2load on CPU 0 (taskset).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
rounds=3
seconds=3
warmup=1
while (($#)); do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    *) echo "usage: bash bench/http2.sh [--rounds N] [--seconds S] [--warmup S]" >&2; exit 2 ;;
  esac
done
for tool in h2load taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 2; }
done

# The same configuration as the other benchmarks, so that they share one build directory.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvo_assistance_ui >/dev/null

server_pin=() client_pin=() pinning="none (1 CPU)"
if (($(nproc) >= 2)); then
  server_pin=(taskset -c 1) client_pin=(taskset -c 0)
  pinning="server on CPU 1, h2load on CPU 0"
fi

dir="$(mktemp -d /tmp/orvo-bench-h2-XXXXXX)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
sock="$dir/orvo_assistance/ui.sock"
env -i PATH=/usr/bin:/bin HOME="$dir" ORVO_SOCKET_DIR="$dir" ORVO_LOG=warn \
  "${server_pin[@]}" "$build/orvo_assistance_ui" >"$dir/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  [[ -S "$sock" ]] && break
  sleep 0.05
done
[[ -S "$sock" ]] || { echo "the server did not start:" >&2; cat "$dir/server.log" >&2; exit 1; }

# One run: prints "req/s MB/s succeeded failed" from h2load's summary.
measure() {
  local path="$1"; shift
  local output
  output="$("${client_pin[@]}" h2load -B "unix:$sock" -t 1 -D "$seconds" --warm-up-time="$warmup" \
            "$@" "http://localhost$path" 2>&1)" || { echo "$output" >&2; exit 1; }
  if ! kill -0 "$server_pid" 2>/dev/null; then
    local status=0
    wait "$server_pid" || status=$?
    server_pid=""
    echo "the server ended (status $status) during h2load $*:" >&2
    cat "$dir/server.log" >&2
    exit 1
  fi
  awk '
    /^finished in/ {
      rate = $4
      amount = $6; unit = amount; sub(/^[0-9.]+/, "", unit); sub(/[^0-9.].*$/, "", amount)
      factor = (unit == "GB/s") ? 1024 : (unit == "KB/s") ? 1 / 1024 : (unit == "B/s") ? 1 / 1048576 : 1
      mbps = amount * factor
    }
    /^requests:/ { succeeded = $8; failed = $10 }
    END { printf "%.0f %.0f %s %s\n", rate, mbps, succeeded, failed }
  ' <<<"$output"
}

# "median (lowest–highest)" of the numbers on standard input.
spread() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%s (%s–%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "# HTTP/2 and HTTP/1.1 on ui.sock"
echo
echo "- Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(uname -r)"
echo "- Pinning: $pinning; the server runs one thread per CPU it may use"
echo "- h2load $(h2load --version | awk '{print $2; exit}'), one thread; each row ${rounds} runs of ${warmup} s warm-up + ${seconds} s"
echo
echo "| file | protocol | connections × streams | req/s | MB/s | failed |"
echo "|---|---|---|---:|---:|---:|"
while read -r label path protocol connections streams; do
  args=(-c "$connections" -m "$streams")
  [[ "$protocol" == "HTTP/1.1" ]] && args+=(--h1)
  rates=() volumes=() failures=0
  for _ in $(seq "$rounds"); do
    read -r rate mbps succeeded failed < <(measure "$path" "${args[@]}")
    rates+=("$rate") volumes+=("$mbps") failures=$((failures + failed))
  done
  printf "| %s | %s | %s × %s | %s | %s | %s |\n" "$label" "$protocol" "$connections" "$streams" \
    "$(printf '%s\n' "${rates[@]}" | spread)" "$(printf '%s\n' "${volumes[@]}" | spread)" "$failures"
done <<'ROWS'
css/github.min.css /static/css/github.min.css HTTP/1.1 8 1
css/github.min.css /static/css/github.min.css HTTP/2 8 1
css/github.min.css /static/css/github.min.css HTTP/2 8 16
js/mermaid.min.js /static/js/mermaid.min.js HTTP/1.1 4 1
js/mermaid.min.js /static/js/mermaid.min.js HTTP/2 4 1
js/mermaid.min.js /static/js/mermaid.min.js HTTP/2 1 4
ROWS
echo
echo "Load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)."
