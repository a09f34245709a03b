#!/usr/bin/env bash
# Installs everything, builds the server and starts it in the foreground (Ctrl-C stops it).
#   ORVO_SOCKET_DIR  socket directory (default: .run/sockets in this checkout)
#   ORVO_LOG         log filter (default: info)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

echo "==> Building (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"

export ORVO_SOCKET_DIR="${ORVO_SOCKET_DIR:-$root/.run/sockets}"
ui_sock="$ORVO_SOCKET_DIR/orvo_assistance/ui.sock"
cat <<MSG

==> Starting orvo_assistance_ui
    socket directory: $ORVO_SOCKET_DIR
    listening on:     $ui_sock
    try:              curl --unix-socket $ui_sock http://localhost/health
    backend expected: $ORVO_SOCKET_DIR/orvo_assistance/rpc.sock and events.sock

MSG
exec build/orvo_assistance_ui
