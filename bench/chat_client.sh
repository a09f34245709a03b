#!/usr/bin/env bash
# The chat client in headless Chromium against the real dev stack: page loads, channel switches,
# and live delivery next to a bare WebSocket client. Builds the Release programs into build/ when
# they are missing, then runs bench/chat_client_bench.mjs. Extra arguments go to the benchmark
# (--loads, --traces, --switches, --messages, --rate, --rounds). The Markdown report goes to
# standard output and to build/chat_client.md; progress goes to standard error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"

for tool in node nginx /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 2; }
done
/usr/bin/python3 -c "import websockets" 2>/dev/null ||
  { echo "python3-websockets is missing: apt-get install python3-websockets" >&2; exit 2; }
[ -d "$root/web/node_modules/playwright-core" ] ||
  { echo "web/node_modules is missing: (cd web && npm ci)" >&2; exit 2; }

if [ ! -x "$build/orvo_assistance_ui" ] || [ ! -x "$build/backend/orvo_assistance_server" ]; then
  echo "==> building the Release programs into $build" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_TESTS=OFF >&2
  cmake --build "$build" -j"$(nproc)" >&2
fi

echo "==> chat_client_bench (load average now: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
node "$root/bench/chat_client_bench.mjs" --build-dir "$build" --out "$build/chat_client.md" "$@"
