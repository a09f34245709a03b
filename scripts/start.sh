#!/usr/bin/env bash
# Installs everything, builds the programs and starts the dev stack in the foreground: the
# backend, the web front server and nginx on http://127.0.0.1:8080/apps/collab/ui/ (Ctrl-C
# stops all three). Arguments go to devstack/run.sh, e.g. --port 9090 or --dev (no sign-in);
# see devstack/README.md.
#   ORVO_SOCKET_DIR  socket directory (default: .run/sockets in this checkout)
#   ORVO_LOG         log filter (default: info)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

echo "==> Building (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"

exec bash devstack/run.sh --build-dir "$root/build" "$@"
